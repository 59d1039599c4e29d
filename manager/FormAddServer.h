#pragma once
// The add-private-server dialog: the address and the name of a user's own ("Dedicated IP") server, and the
// flow that turns them into a new profile of the catalogue.

#include <QString>
#include <functional>
#include <memory>

#include "FormBase.h"

class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;

namespace Quelmar {

class TOpenVPNServersProvider;

// The key filters of the two edits: true when the key is a typed character that the edit must not get.
// Editing keys, shortcuts (paste included) and composed text pass; the catalogue checks what arrives.
bool edtIPKeyDown(const QKeyEvent& event);
bool edtServerNameKeyDown(const QKeyEvent& event);

// The labels, edits and buttons that the dialog and the frame share, laid out in parent; the edits get
// their key filters.
struct TAddServerControls {
    QLabel* lblConnectHint = nullptr;
    QLabel* lblCredUsername = nullptr;
    QLineEdit* edtIP = nullptr;
    QLabel* lblCredPassword = nullptr;
    QLineEdit* edtServerName = nullptr;
    QPushButton* btnAdd = nullptr;
    QPushButton* btnCancel = nullptr;

    void Create(QWidget* parent);
};

class TfmAddServer : public TfmBase, public TAddServerControls {
    Q_OBJECT
public:
    static constexpr int mrOk = 1;
    static constexpr int mrCancel = 2;

    explicit TfmAddServer(QWidget* owner = nullptr);

    QString IP() const;
    QString ServerName() const;

    // Closing the window is Cancel.
    void reject() override { done(mrCancel); }
};

// The add button's flow: the dialog, owned by owner, modally; on "Add Server" the catalogue's
// AddPrivateServer under a busy token; a refusal or an error shows "IP or Server Name wrong or exist."
// and ends there. After an add the list is reloaded on a pool task and added runs on the main thread; the
// busy token is released after it. Cancel or closing does nothing.
struct TAddServerFlow {
    QWidget* Owner = nullptr;
    std::shared_ptr<TOpenVPNServersProvider> Catalogue;
    std::function<IScopeExitNotifier()> StartBusy;
    std::function<void()> Added;
};
void RunAddServerFlow(const TAddServerFlow& flow);

} // namespace Quelmar
