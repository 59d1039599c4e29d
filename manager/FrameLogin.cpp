/*
 * Shows the sign-in fields and the save box, fills them at Start from the in-memory store and
 * writes them back at Stop and whenever the box is toggled. LoadCredentials opens the sealed pair
 * and StoreCredentials seals it again, working through the injected FLocalCfg and FCfg and, when
 * saving, FVPNService. StoreReportingErrors wraps the store for the two callers that must not let
 * an exception out. The server list button hands navigation to the main window.
 */
#include "FrameLogin.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>

#include "FormMain.h"
#include "Quelmar.FMX.Application.h"
#include "Quelmar.FMX.Controls.h"
#include "Quelmar.Security.h"

namespace Quelmar {

namespace {

// The in-memory store's key for the sealed pair. The server list reads the same key when it
// connects.
const QString StoreKey = QStringLiteral("credentials");

} // namespace

TfLogin::TfLogin(QWidget* owner) : TfBase(owner) {
    setObjectName(QStringLiteral("fLogin"));
    lblConnectHint = NewLabel(this, "lblConnectHint",
                              QStringLiteral("Please enter your credentials.\r\n"
                                             "You can always change your login details in “Settings”."));
    lblConnectHint->setAlignment(Qt::AlignCenter);
    lblCredUsername = NewLabel(this, "lblCredUsername", QStringLiteral("Username:"));
    edtCredUsername = NewEdit(this, "edtCredUsername");
    lblCredUsername->setBuddy(edtCredUsername);
    lblCredPassword = NewLabel(this, "lblCredPassword", QStringLiteral("Password:"));
    edtCredPassword = NewEdit(this, "edtCredPassword");
    edtCredPassword->setEchoMode(QLineEdit::Password);
    lblCredPassword->setBuddy(edtCredPassword);
    chkCredSave = new QCheckBox(QStringLiteral("Save username and password"), this);
    chkCredSave->setObjectName(QStringLiteral("chkCredSave"));
    btnServerList = NewButton(this, "btnServerList", QStringLiteral("Servers List"));

    auto* layout = new QVBoxLayout(this);
    layout->addStretch();
    layout->addWidget(lblConnectHint);
    auto* fields = new QGridLayout();
    // Both edits get one fixed width, so the grid column stays even and the stretches on either
    // side centre the fields.
    for (QLineEdit* edit : {edtCredUsername, edtCredPassword})
        edit->setFixedWidth(300);
    fields->addWidget(lblCredUsername, 0, 0);
    fields->addWidget(edtCredUsername, 0, 1);
    fields->addWidget(lblCredPassword, 1, 0);
    fields->addWidget(edtCredPassword, 1, 1);
    fields->addWidget(chkCredSave, 2, 1);
    auto* centred = new QHBoxLayout();
    centred->addStretch();
    centred->addLayout(fields);
    centred->addStretch();
    layout->addLayout(centred);
    layout->addWidget(btnServerList, 0, Qt::AlignHCenter);
    layout->addStretch();

    // Also on changes made by LoadCredentials; StoreCredentials ignores those until the frame has started.
    connect(chkCredSave, &QCheckBox::toggled, this, &TfLogin::chkCredSaveChange);
    connect(btnServerList, &QPushButton::clicked, this, &TfLogin::btnServerListClick);
}

void TfLogin::Start() {
    LoadCredentials();
    if (edtCredUsername->text().isEmpty())
        edtCredUsername->setFocus();
    else if (edtCredPassword->text().isEmpty())
        edtCredPassword->setFocus();
    else
        btnServerList->setFocus();
    TfBase::Start();
}

void TfLogin::Stop() {
    // Stores before the base clears FStarted; in the other order StoreCredentials would return at
    // once and the edits would be lost.
    StoreReportingErrors();
    TfBase::Stop();
}

void TfLogin::LoadCredentials() {
    try {
        // An empty store entry, as at the first Start of a run, is seeded from the saved
        // Credentials setting, so a pair kept from an earlier run comes back.
        if (FLocalCfg->GetValue(StoreKey).ToString().isEmpty())
            FLocalCfg->SetValue(StoreKey, FCfg->GetValue(TConfigItemID::Credentials));
        QString userName;
        QString password;
        // A pair that fails to open is handled like any other error, so the catch below clears
        // both edits instead of showing a partial result.
        if (!TCryptoHelper::DecryptCredentials(FLocalCfg->GetValue(StoreKey), userName, password))
            throw ECryptoError(QStringLiteral("The credentials cannot be opened"));
        edtCredUsername->setText(userName);
        edtCredPassword->setText(password);
        // The box follows the SaveCredentials setting, not the store.
        chkCredSave->setChecked(FCfg->GetBool(TConfigItemID::SaveCredentials));
    } catch (const std::exception& e) {
        FLog->Error(QStringLiteral("Failed to get credentials: ") + ExceptionMessage(e));
        edtCredUsername->clear();
        edtCredPassword->clear();
        chkCredSave->setChecked(false);
    }
}

void TfLogin::StoreCredentials() {
    if (!FStarted) return;
    QString credentials;
    // Trimmed here too, so that a name of blanks counts as none: sealed, it would give a text that never
    // opens again.
    const QString userName = edtCredUsername->text().trimmed();
    // A failed protection must not pass for an empty pair: that would delete the stored credentials.
    if (!TCryptoHelper::EncryptCredentials(userName, edtCredPassword->text(), credentials))
        throw ECryptoError(QStringLiteral("The credentials cannot be protected"));
    FLocalCfg->SetValue(StoreKey, credentials);
    FCfg->SetBool(TConfigItemID::SaveCredentials, chkCredSave->isChecked());
    // Credentials is kept only when the sealed text is non-empty and saving is on; otherwise the
    // setting is set to Null. So unchecking the box, which stores at once while started, removes a
    // saved pair from the configuration.
    const bool keep = !credentials.isEmpty() && FCfg->GetBool(TConfigItemID::SaveCredentials);
    FCfg->SetValue(TConfigItemID::Credentials, keep ? Variant(credentials) : Variant::Null());
    FVPNService->SaveConfigurationAsync(FCfg);
}

void TfLogin::StoreReportingErrors() {
    // No exception leaves a handler, and a failed store must not cut a change of frames in half.
    try {
        StoreCredentials();
    } catch (...) {
        // The frame is passed as the sender along with the captured exception; the caller, Stop or
        // the toggle slot, then carries on.
        Application::HandleException(this, std::current_exception());
    }
}

void TfLogin::chkCredSaveChange() {
    StoreReportingErrors();
}

void TfLogin::btnServerListClick() {
    // Only a main window can switch the context; with any other owner, or none, the button does
    // nothing.
    if (auto* main = qobject_cast<TfmMain*>(OwnerForm())) main->SetContext(TfmMain::TFormContext::ServersAll);
}

} // namespace Quelmar
