/*
 * Builds the dialog for adding a user's own server and runs the flow behind it. Create lays out
 * the labels, edits and buttons, and gives each edit a TKeyFilter whose predicate, edtIPKeyDown or
 * edtServerNameKeyDown, swallows typed characters that the field does not allow. RunAddServerFlow
 * shows the dialog modally and reads both fields before deleting it. It then asks the catalogue to
 * add the server under a busy token. On success it reloads the list on a task whose continuation
 * calls Added and only then releases the token.
 */
#include "FormAddServer.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>

#include "Quelmar.Dialogs.h"
#include "Quelmar.FMX.Controls.h"
#include "Quelmar.ServerCollection.h"
#include "ThreadingEx.h"

namespace Quelmar {

namespace {

// Shown for every refusal, whatever the catalogue's reason, an exception included.
const QString RefusedText = QStringLiteral("IP or Server Name wrong or exist.");

// A key that types a character: it carries printable text and no Control or Meta, which would make it a
// shortcut (Ctrl+V carries "v" when a test sends it, and a control character from a keyboard).
bool TypesCharacter(const QKeyEvent& event) {
    constexpr Qt::KeyboardModifiers Shortcut = Qt::ControlModifier | Qt::MetaModifier;
    const QString text = event.text();
    // Testing only the first character is enough for the printable check; the callers then examine
    // every character of the text.
    return !text.isEmpty() && !(event.modifiers() & Shortcut) && text.at(0).isPrint();
}

bool IsAsciiDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

bool IsAsciiLetter(QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

// Discards, for the edit it watches, the key presses the predicate names.
class TKeyFilter : public QObject {
public:
    TKeyFilter(QObject* parent, bool (*discard)(const QKeyEvent&)) : QObject(parent), FDiscard(discard) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Returning true consumes the key press, so the edit never sees it; every other event goes
        // on as usual.
        if (event->type() == QEvent::KeyPress && FDiscard(*static_cast<QKeyEvent*>(event))) return true;
        return QObject::eventFilter(watched, event);
    }

private:
    bool (*FDiscard)(const QKeyEvent&);
};

QLineEdit* FilteredEdit(QWidget* parent, const char* name, bool (*discard)(const QKeyEvent&)) {
    QLineEdit* edit = NewEdit(parent, name);
    // The filter is parented to the edit, so it is deleted together with it.
    edit->installEventFilter(new TKeyFilter(edit, discard));
    return edit;
}

} // namespace

bool edtIPKeyDown(const QKeyEvent& event) {
    if (!TypesCharacter(event)) return false;
    const QString text = event.text();
    // One character outside digits and '.' rejects the whole text of the event, not just that
    // character.
    for (const QChar c : text)
        if (c != QLatin1Char('.') && !IsAsciiDigit(c)) return true;
    return false;
}

bool edtServerNameKeyDown(const QKeyEvent& event) {
    if (!TypesCharacter(event)) return false;
    const QString text = event.text();
    // Only ASCII letters and digits pass, so typed spaces, hyphens and non-Latin letters are
    // swallowed.
    for (const QChar c : text)
        if (!IsAsciiDigit(c) && !IsAsciiLetter(c)) return true;
    return false;
}

void TAddServerControls::Create(QWidget* parent) {
    lblConnectHint = NewLabel(parent, "lblConnectHint",
                              QStringLiteral("Enter the IP Address of your Dedicated IP server"));
    lblConnectHint->setAlignment(Qt::AlignCenter);
    lblCredUsername = NewLabel(parent, "lblCredUsername", QStringLiteral("IP:"));
    edtIP = FilteredEdit(parent, "edtIP", edtIPKeyDown);
    lblCredUsername->setBuddy(edtIP);
    lblCredPassword = NewLabel(parent, "lblCredPassword", QStringLiteral("Server Name:"));
    edtServerName = FilteredEdit(parent, "edtServerName", edtServerNameKeyDown);
    lblCredPassword->setBuddy(edtServerName);
    btnAdd = NewButton(parent, "btnAdd", QStringLiteral("Add Server"));
    btnCancel = NewButton(parent, "btnCancel", QStringLiteral("Cancel"));

    auto* layout = new QVBoxLayout(parent);
    layout->setContentsMargins(40, 20, 40, 20);
    layout->addStretch();
    layout->addWidget(lblConnectHint);
    auto* fields = new QGridLayout();
    fields->addWidget(lblCredUsername, 0, 0);
    fields->addWidget(edtIP, 0, 1);
    fields->addWidget(lblCredPassword, 1, 0);
    fields->addWidget(edtServerName, 1, 1);
    layout->addLayout(fields);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    buttons->addWidget(btnAdd);
    buttons->addWidget(btnCancel);
    buttons->addStretch();
    layout->addLayout(buttons);
    layout->addStretch();
}

TfmAddServer::TfmAddServer(QWidget* owner) : TfmBase(owner) {
    setObjectName(QStringLiteral("fmAddServer"));
    setWindowTitle(QStringLiteral("fmBase1"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    SetSizeable(false);
    setFixedSize(527, 265);
    Create(this);
    btnAdd->setDefault(true);
    connect(btnAdd, &QPushButton::clicked, this, [this] { done(mrOk); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { done(mrCancel); });
    edtIP->setFocus();
}

QString TfmAddServer::IP() const {
    return edtIP->text();
}

QString TfmAddServer::ServerName() const {
    return edtServerName->text();
}

void RunAddServerFlow(const TAddServerFlow& flow) {
    QString ip;
    QString serverName;
    {
        // The owner may go while the dialog runs (the program ends): then it has taken the dialog along.
        QPointer<TfmAddServer> dialog = new TfmAddServer(flow.Owner);
        const int result = dialog->exec();
        // A null pointer here means the dialog was destroyed during exec, so neither field can be
        // read.
        if (!dialog) return;
        ip = dialog->IP();
        serverName = dialog->ServerName();
        // Deleted right away, before the catalogue call, so the window is gone while the add runs.
        delete dialog.data();
        if (result != TfmAddServer::mrOk) return;
    }

    // Without StartBusy the token is empty and there is nothing to release.
    IScopeExitNotifier busy = flow.StartBusy ? flow.StartBusy() : nullptr;
    bool added = false;
    try {
        added = flow.Catalogue->AddPrivateServer(ip, serverName);
    } catch (const std::exception&) {
        // Refused (address, name, existing profile, a folder that cannot be written): the box says it all.
        added = false;
    }
    if (!added) {
        // Released before the modal box, so the busy state ends before the box waits for the user.
        busy.reset();
        TAppDialogs::Get()->WithText(RefusedText)->ShowModal();
        return;
    }

    // Copying the shared pointer into the task keeps the catalogue alive until the reload
    // finishes, even if the flow's holder lets go of it.
    const std::shared_ptr<TOpenVPNServersProvider> catalogue = flow.Catalogue;
    TTaskEx<>::RunEx([catalogue] { catalogue->ReloadServerList(); })
        ->ContinueWith(
            [busy, done = flow.Added](const std::shared_ptr<ITaskEx<>>& reload) mutable {
                // The profile is written; the list shows whatever the reload managed.
                if (const std::exception_ptr error = reload->GetExceptObj()) HandleUnhandledException(error);
                if (done) done();
                busy.reset();
            },
            tcoAlways, true);
}

} // namespace Quelmar
