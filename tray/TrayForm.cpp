#include "TrayForm.h"

#include <QApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <cstdio>
#include <sys/stat.h>

#include "QuelmarSvcLib_TLB.h"
#include "ShellUtils.h"
#include "TaskDialogs.h"

namespace Quelmar {

namespace {

const QString ManagerWindowClass = QStringLiteral("FMTfmMain");
const QString TrayWindowClass = QStringLiteral("TfmTray");
const QString ManagerProgram = QStringLiteral("Quelmar");
const QString BalloonTitle = QStringLiteral("Quelmar");
constexpr int ServiceConnectIntervalMs = 10000;
constexpr int StateCallTimeoutMs = 10000;
// How long the manager gets to finish after it accepted the exit.
constexpr int ManagerExitWaitMs = 5000;

enum TStateImage { siNotConnected = 0, siConnected = 1, siConnecting = 2, siDisconnecting = 3 };

const QString KeyConnectionState = QStringLiteral("ConnectionState");
const QString KeyError = QStringLiteral("Error");
const QString KeyKillSwitchNIC = QStringLiteral("KillSwitchNICActive");
const QString KeyKillSwitchFW = QStringLiteral("KillSwitchFWActive");
const QString KeyDismissAlert = QStringLiteral("DismissKillSwitchAlert");

QString Hint(const QString& text) {
    return QStringLiteral("Quelmar (") + text + QLatin1Char(')');
}

// The start time field of /proc/<pid>/stat as written there; empty when the process is gone.
QByteArray ProcessStartTime(std::uint32_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return {};
    const QByteArray line = stat.readAll();
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses; the start time is field 22.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0) return {};
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    return fields.size() > 19 ? fields.at(19) : QByteArray();
}

// The records that change what the tray shows.
bool ChangesDisplay(std::int32_t code) {
    return code == rcStateConnecting || code == rcStateDisconnecting || code == rcEventAppConnected ||
           code == rcEventAppDisconnected || code == rcEventConnectionError;
}

} // namespace

TfmTray::TfmTray(TMsgBoxResolver msgBox) : FMsgBox(std::move(msgBox)) {
    QuelmarSvcLib::RegisterTypes();
    setObjectName(QStringLiteral("fmTray"));
    setWindowTitle(QStringLiteral("Quelmar"));
    setWindowFlag(Qt::FramelessWindowHint);
    resize(247, 127);

    for (const char* name : {"state0", "state1", "state2", "state3"})
        ImageList1 << QIcon(QStringLiteral(":/tray/%1.png").arg(QLatin1String(name)));

    pmTray = new QMenu(this);
    pmTray->setObjectName(QStringLiteral("pmTray"));
    miOpenVPNManager = pmTray->addAction(QStringLiteral("Open VPN Manager"));
    miOpenVPNManager->setObjectName(QStringLiteral("miOpenVPNManager"));
    miSeparator = pmTray->addSeparator();
    miSeparator->setObjectName(QStringLiteral("miSeparator"));
    miExit = pmTray->addAction(QStringLiteral("Exit..."));
    miExit->setObjectName(QStringLiteral("miExit"));
    connect(miOpenVPNManager, &QAction::triggered, this, &TfmTray::OpenManager);
    connect(miExit, &QAction::triggered, this, &TfmTray::miExitClick);

    TrayIcon = new QSystemTrayIcon(this);
    TrayIcon->setObjectName(QStringLiteral("TrayIcon"));
    TrayIcon->setIcon(QIcon(QStringLiteral(":/tray/Quelmar.png")));
    TrayIcon->setToolTip(Hint(QStringLiteral("not connected")));
    TrayIcon->setContextMenu(pmTray);
    connect(TrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) TrayIconClick();
    });
    TrayIcon->show();

    FNotifications = new TDesktopNotifications(
        BalloonTitle,
        [this](const TBalloon& balloon) {
            if (balloon.IconName.isEmpty())
                TrayIcon->showMessage(balloon.Summary, balloon.Body, TrayIcon->icon());
            else
                TrayIcon->showMessage(balloon.Summary, balloon.Body, QSystemTrayIcon::Warning);
        },
        this);

    pclTray = new TPipeClient(this);
    pclTray->setObjectName(QStringLiteral("pclTray"));
    connect(pclTray, &TPipeClient::MessageReceived, this, &TfmTray::pclTrayPipeMessage);
    connect(pclTray, &TPipeClient::Disconnected, this, &TfmTray::pclTrayPipeDisconnect);
    connect(pclTray, &TPipeClient::Error, this, &TfmTray::pclTrayPipeDisconnect);

    tmrServiceConnect = new QTimer(this);
    tmrServiceConnect->setObjectName(QStringLiteral("tmrServiceConnect"));
    tmrServiceConnect->setInterval(ServiceConnectIntervalMs);
    connect(tmrServiceConnect, &QTimer::timeout, this, &TfmTray::tmrServiceConnectTimer);
    tmrServiceConnect->start();

    FExitWait = new QTimer(this);
    FExitWait->setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the manager is owed its whole wait.
    FExitWait->setTimerType(Qt::PreciseTimer);
    FExitWait->setInterval(ManagerExitWaitMs);
    connect(FExitWait, &QTimer::timeout, this, &TfmTray::Terminate);

    FChannel = new TWindowChannelServer(
        TrayWindowClass, [this](const TWindowRequest& request) { return WindowRequest(request); }, this);
    if (!FChannel->Listen())
        std::fprintf(stderr, "QuelmarTray: no window channel: %s\n", qPrintable(FChannel->ErrorString()));

    FormCreate();
}

TfmTray::~TfmTray() {
    FormDestroy();
}

void TfmTray::FormCreate() {
    ConnectPipe();
}

void TfmTray::ConnectPipe() {
    if (pclTray->Connect()) AskServiceState();
}

// A pipe just connected hears only what comes after: like every client of the service, the tray asks for
// the state of this moment, so that a tray started while a connection stands does not show none. The call
// never starts the service, and only the display follows the answer: no balloon, no sound.
void TfmTray::AskServiceState() {
    QDBusMessage call =
        QDBusMessage::createMethodCall(QuelmarSvcLib::ServiceName, QuelmarSvcLib::ObjectPath,
                                       QuelmarSvcLib::InterfaceName, QStringLiteral("GetSystemState"));
    call.setAutoStartService(false);
    auto* watcher = new QDBusPendingCallWatcher(FBus.Get().asyncCall(call, StateCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, records = FStateRecords] {
                watcher->deleteLater();
                const QDBusPendingReply<TCOMResult> reply = *watcher;
                if (reply.isError() || FStateRecords != records || FClosing || FTerminating) return;
                try {
                    ShowServiceState(TSystemState::FromValue(reply.value().Value));
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "QuelmarTray: dropped the service's state: %s\n", e.what());
                }
            });
}

void TfmTray::ShowServiceState(const TSystemState& state) {
    switch (state.ConnectionSate) {
    case rcStateConnected:
        SetState(siConnected, Hint(QStringLiteral("connected to ") + state.ConnectedServer.toHtmlEscaped()));
        // What the connected record would have stored: its balloon is not repeated when it comes.
        FLocalCfg->SetValue(KeyConnectionState, Variant(std::int32_t(rcStateConnected)));
        break;
    case rcStateNotConnected:
        // Only a tray that showed a connection changes; one that showed none keeps its first look.
        if (StateIs(rcStateConnected)) {
            SetState(siNotConnected, Hint(QStringLiteral("not connected")));
            FLocalCfg->SetValue(KeyConnectionState, Variant(std::int32_t(rcStateNotConnected)));
        }
        break;
    case rcStateConnecting:
        SetState(siConnecting, Hint(QStringLiteral("connecting")));
        break;
    case rcStateDisconnecting:
        SetState(siDisconnecting, Hint(QStringLiteral("disconnecting")));
        break;
    default:
        break;
    }
}

void TfmTray::FormDestroy() {
    FChannel->Close();
    pclTray->Disconnect();
    KillManagerProcesses();
}

// Requests are answered first; a close runs afterwards (the sender waits for our reply).
std::int32_t TfmTray::WindowRequest(const TWindowRequest& request) {
    if (request.Message == WM_CLOSE) {
        // The manager that asks waits for the reply: a manager started after its end is not ours to end.
        NoteManagersToEnd();
        QTimer::singleShot(0, this, &TfmTray::Close);
    }
    return 0;
}

void TfmTray::Close() {
    if (FClosing) return;
    FClosing = true;
    TShell::TrySetMutex(TrayEndingMutex);
    NoteManagersToEnd();
    FormClose();
}

void TfmTray::FormClose() {
    TrayIcon->hide();
    // The wait is a timer, so that the window channel keeps answering the manager meanwhile.
    if (NotifyManagerOfExit())
        FExitWait->start();
    else
        Terminate();
}

void TfmTray::Terminate() {
    FTerminating = true;
    QCoreApplication::quit();
}

void TfmTray::TrayIconClick() {
    OpenManager();
}

void TfmTray::OpenManager() {
    if (FClosing) return;
    if (!ActivateManager()) StartManager();
}

void TfmTray::miExitClick() {
    Close();
}

void TfmTray::pclTrayPipeDisconnect() {
    if (!FTerminating) tmrServiceConnect->start();
}

void TfmTray::pclTrayPipeMessage(const TServiceMessage& message) {
    if (FTerminating || FClosing) return;
    HandleServiceMessage(message);
}

void TfmTray::tmrServiceConnectTimer() {
    if (pclTray->IsConnected())
        tmrServiceConnect->stop();
    else
        ConnectPipe();
}

bool TfmTray::StateIs(int code) {
    return !FLocalCfg->GetEmpty(KeyConnectionState) &&
           FLocalCfg->GetValue(KeyConnectionState).ToInt() == code;
}

void TfmTray::SetState(int image, const QString& hint) {
    TrayIcon->setIcon(ImageList1.value(image));
    TrayIcon->setToolTip(hint);
}

void TfmTray::HandleServiceMessage(const TServiceMessage& message) {
    const QString text = message.Value;
    // Tool tips are read as markup by the hosts; a server name is shown as it is.
    const QString name = text.toHtmlEscaped();
    if (ChangesDisplay(message.Code)) ++FStateRecords;
    switch (message.Code) {
    case rcStateConnecting:
        if (!StateIs(rcStateConnecting)) {
            SetState(siConnecting, Hint(QStringLiteral("connecting")));
            ShowBalloon(QStringLiteral("Connecting ") + text);
        }
        break;
    case rcStateDisconnecting:
        if (!StateIs(rcStateDisconnecting)) {
            SetState(siDisconnecting, Hint(QStringLiteral("disconnecting")));
            ShowBalloon(QStringLiteral("Disconnecting ") + text);
        }
        break;
    case rcEventAppConnected:
        if (!StateIs(rcStateConnected)) {
            SetState(siConnected, Hint(QStringLiteral("connected to ") + name));
            PlaySound(TConfigItemID::ConnectedSoundEvent);
            ShowBalloonWithFlags(QStringLiteral("Connected to ") + text, false);
        }
        FLocalCfg->SetValue(KeyConnectionState, Variant(std::int32_t(rcStateConnected)));
        FLocalCfg->SetBool(KeyError, false);
        FLocalCfg->SetBool(KeyKillSwitchNIC, false);
        FLocalCfg->SetBool(KeyKillSwitchFW, false);
        break;
    case rcEventAppDisconnected:
        if (!StateIs(rcStateNotConnected)) {
            SetState(siNotConnected, Hint(QStringLiteral("not connected")));
            PlaySound(TConfigItemID::DisconnectedSoundEvent);
            ShowBalloon(QStringLiteral("Disconnected from ") + text);
            // The modal alert runs from the event loop, not inside the pipe's read: the next records are
            // read and handled while it is open.
            if (FLocalCfg->GetBool(KeyError) &&
                (FLocalCfg->GetBool(KeyKillSwitchNIC) || FLocalCfg->GetBool(KeyKillSwitchFW)))
                QTimer::singleShot(0, this, &TfmTray::ShowKillSwitchAlert);
        }
        FLocalCfg->SetValue(KeyConnectionState, Variant(std::int32_t(rcStateNotConnected)));
        break;
    case rcEventConnectionError:
        FLocalCfg->SetBool(KeyError, true);
        SetState(siDisconnecting, Hint(QStringLiteral("connection error")));
        ShowBalloon(QStringLiteral("Connection Error"));
        break;
    case rcEventKillSwitchActivated:
        FLocalCfg->SetBool(KeyKillSwitchNIC, text.compare(QLatin1String("NIC"), Qt::CaseInsensitive) == 0);
        FLocalCfg->SetBool(KeyKillSwitchFW,
                           text.compare(QLatin1String("Firewall"), Qt::CaseInsensitive) == 0);
        break;
    default:
        break;
    }
}

void TfmTray::ShowBalloon(const QString& text) {
    ShowBalloonWithFlags(text, FLocalCfg->GetBool(KeyError));
}

void TfmTray::ShowBalloonWithFlags(const QString& text, bool warning) {
    TBalloon balloon;
    balloon.Summary = BalloonTitle;
    balloon.Body = text;
    if (warning)
        balloon.IconName = QStringLiteral("dialog-warning");
    else
        balloon.Image = TrayIcon->icon().pixmap(32, 32).toImage();
    FNotifications->Show(balloon);
}

void TfmTray::PlaySound(TConfigItemID alias) {
    if (FCfg->GetBool(TConfigItemID::SoundNotifications)) FSound.Play(FCfg->GetValue(alias).ToString());
}

void TfmTray::ShowKillSwitchAlert() {
    if (FLocalCfg->GetBool(KeyDismissAlert)) return;
    const std::shared_ptr<TMsgBox> box = FMsgBox();
    int modalResult = mrNone;
    bool dismiss = false;
    box->Init(
           tdiWarning, QStringLiteral("KillSwitch has been executed"),
           QStringLiteral("Internet has been stopped. To get Internet back do one of the following:\r\n\r\n"
                          "1) Reconnect Quelmar\r\n2) Disable Killswitch from Settings\r\n3) Exit Quelmar "
                          "with right-click from tray icon\r\n"))
        .CommonButtons({tcbClose})
        .VerificationText(QStringLiteral("Do not show this message again"),
                          FLocalCfg->GetBool(KeyDismissAlert))
        .Execute(modalResult, dismiss);
    FLocalCfg->SetBool(KeyDismissAlert, dismiss);
}

bool TfmTray::ActivateManager() {
    // No window of the class gives 0 as well.
    return WindowChannel::SendMessage(ManagerWindowClass, WM_MANAGER_RESTORE, 0, 0) == 1;
}

bool TfmTray::NotifyManagerOfExit() {
    return WindowChannel::SendMessage(ManagerWindowClass, WM_MANAGER_EXIT, 0, 0) == 1;
}

void TfmTray::StartManager() {
    TSpawnOptions options;
    options.NewProcessGroup = true;
    pid_t pid = 0;
    if (TShell::Spawn({TShell::GetAppPath() + ManagerProgram}, pid, options)) TShell::ReapWhenEnded(pid);
}

// Only our own manager: the program folder's "Quelmar" exactly, run by this user. Noted when the close is
// asked for: the tray takes a while to end, and a manager the user starts meanwhile must live on.
void TfmTray::NoteManagersToEnd() {
    if (FManagersToEnd) return;
    FManagersToEnd.emplace();
    const QString manager = QFileInfo(TShell::GetAppPath() + ManagerProgram).canonicalFilePath();
    if (manager.isEmpty()) return;
    for (const TProcessEntry& e : TShell::GetProcessList()) {
        if (e.ExePath != manager) continue;
        struct stat st {};
        if (::stat(QFile::encodeName(QStringLiteral("/proc/%1").arg(e.PID)).constData(), &st) != 0 ||
            st.st_uid != ::getuid())
            continue;
        const QByteArray started = ProcessStartTime(e.PID);
        if (!started.isEmpty()) FManagersToEnd->append({e.PID, started});
    }
}

void TfmTray::KillManagerProcesses() {
    NoteManagersToEnd();
    // The start time tells a noted manager from a later process that got its pid.
    for (const auto& [pid, started] : *FManagersToEnd)
        if (ProcessStartTime(pid) == started) TShell::KillProcess(pid);
}

} // namespace Quelmar
