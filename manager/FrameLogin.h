#pragma once
// The sign-in frame: user name and password, whether they are kept, and the way on to the server list. The
// pair lives only as the protected credentials text: in the in-memory store for this run and, when the user
// keeps it, in the setting Credentials.

#include "FrameBase.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace Quelmar {

class TfLogin : public TfBase {
    Q_OBJECT
public:
    explicit TfLogin(QWidget* owner = nullptr);

    // Loads the credentials, then focuses the first empty edit, else the server list button.
    void Start() override;
    // Stores the credentials; an error goes to the application's handler and the frame stops all the same.
    void Stop() override;

    // The edits and the box from the store (set first from Credentials when empty) and SaveCredentials; on
    // any error the Error line "Failed to get credentials: ...", empty edits and a cleared box.
    void LoadCredentials();
    // Only while started: the protected pair into the store, SaveCredentials from the box, Credentials kept
    // only when saving (else deleted), and the pending changes to the service. Raises ECryptoError when the
    // pair cannot be protected, before anything is changed.
    void StoreCredentials();

    QLabel* lblConnectHint = nullptr;
    QLabel* lblCredUsername = nullptr;
    QLineEdit* edtCredUsername = nullptr;
    QLabel* lblCredPassword = nullptr;
    QLineEdit* edtCredPassword = nullptr;
    QCheckBox* chkCredSave = nullptr;
    QPushButton* btnServerList = nullptr;

private:
    void chkCredSaveChange();
    void btnServerListClick();
    void StoreReportingErrors();
};

} // namespace Quelmar
