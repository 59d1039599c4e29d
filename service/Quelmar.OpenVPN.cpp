#include "Quelmar.OpenVPN.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "Paths.h"
#include "Quelmar.ProfileFilter.h"
#include "Quelmar.ServiceLocator.h"
#include "ShellUtils.h"
#include "ThreadingEx.h"

namespace Quelmar {

namespace {

using I = TOpenVPNStateExItem;

// Management ports taken in this run of the service; never reused within it.
std::atomic<quint16> GPortCounter{0};

// OpenVPN opens its management socket a moment after it starts, later on a busy machine. Each try is a
// failed connect on a path and costs next to nothing; the connection waits for it.
constexpr int ConnectWaitMs = 10000;
constexpr int ConnectRetryMs = 2;
// Each management command is answered at once; a process that stays silent this long is lost.
constexpr int ReplyWaitMs = 10000;
constexpr int StopPauseMs = 1000;
constexpr int StunnelReadyWaitMs = 10000;
constexpr int CleanupPauseMs = 5000;

// One word of a management command, as OpenVPN's command parser reads it back.
QString QuoteManagementArgument(const QString& text) {
    QString escaped;
    for (const QChar c : text) {
        if (c == QLatin1Char('\\') || c == QLatin1Char(' ') || c == QLatin1Char('"'))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

// A management command is one line.
bool BreaksLine(const QString& text) {
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n')) || text.contains(QChar(0));
}

// OpenVPN takes at most 255 characters in a parameter, and reads a management command into a buffer of
// 1,024 bytes: the rest of a longer line runs as a command of its own. Characters are counted as the user
// types them (code points), so 255 of them can still take over 1,000 bytes.
constexpr qsizetype MaxCredentialLength = 255;
constexpr qsizetype MaxCommandBytes = 1000;

// A credential goes to OpenVPN as one parameter of one command line.
bool FitsOneCommand(const QString& value, const QString& command) {
    return !BreaksLine(value) && value.toUcs4().size() <= MaxCredentialLength &&
           command.toUtf8().size() <= MaxCommandBytes;
}

// The folder only root can enter: whoever reaches a management socket can drive OpenVPN.
void PrepareManagementFolder(const QString& folder) {
    QDir().mkpath(QFileInfo(folder).absolutePath());
    const QByteArray path = QFile::encodeName(folder);
    const auto fail = [&](const char* what) {
        const int error = errno;
        throw EOSError(QStringLiteral("%1 %2: %3")
                           .arg(QLatin1String(what), folder, QString::fromLocal8Bit(std::strerror(error))),
                       error);
    };
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) fail("Cannot create");
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) fail("Cannot read");
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw EOSError(QStringLiteral("%1 is not a folder of the service").arg(folder), EPERM);
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.constData(), 0700) != 0) fail("Cannot restrict");
}

// The socket of a management port, named by the port.
QString ManagementSocketPath(quint16 port) {
    return QDir(Paths::ManagementFolder()).filePath(QStringLiteral("mgmt-%1.sock").arg(port));
}

} // namespace

QString StateExText(TOpenVPNStateEx StateEx) {
    return TEnum<TOpenVPNStateEx>(StateEx).ToString();
}

QString RedactManagementSecrets(const QString& Line) {
    static const QLatin1String echo("MANAGEMENT: CMD '");
    const bool echoed = Line.startsWith(echo);
    const QStringView command = QStringView(Line).mid(echoed ? echo.size() : 0);
    for (const QLatin1String word : {QLatin1String("username"), QLatin1String("password")}) {
        if (!command.startsWith(word) || command.size() <= word.size() || command[word.size()] != u' ')
            continue;
        // The realm stays when a value follows it: a word, or quoted with backslash escapes.
        qsizetype i = word.size() + 1;
        if (i < command.size() && command[i] == u'"') {
            for (++i; i < command.size() && command[i] != u'"'; ++i)
                if (command[i] == u'\\') ++i;
            ++i;
        } else {
            while (i < command.size() && command[i] != u' ')
                ++i;
        }
        const bool realmKept = i < command.size() && command[i] == u' ';
        const qsizetype kept = realmKept ? i : word.size();
        return Line.left(Line.size() - command.size() + kept) + QStringLiteral(" [...]") +
               (echoed && Line.endsWith(u'\'') ? QStringLiteral("'") : QString());
    }
    return Line;
}

// ---- TOpenVPNProcessManager ----------------------------------------------------------------------------

std::shared_ptr<TOpenVPNProcessManager> TOpenVPNProcessManager::CreateInstance(const IVPNServerPtr& AServer) {
    const auto* server = dynamic_cast<TOpenVPNServer*>(AServer.get());
    if (!server) throw Exception(QStringLiteral("No server has been prepared for the connection"));
    std::shared_ptr<TOpenVPNProcessManager> instance;
    Synchronize([&] {
        TContainer* container = Container();
        if (!container) throw EInvalidOperation(QStringLiteral("No container to create the OpenVPN process"));
        instance = container->Resolve<TOpenVPNProcessManager>();
    });
    instance->FServer = AServer;
    instance->FConfigFile = server->FullPath();
    return instance;
}

TOpenVPNProcessManager::~TOpenVPNProcessManager() {
    FCmdIntf.reset();
    if (FPort != 0) QFile::remove(ManagementSocketPath(FPort));
}

bool TOpenVPNProcessManager::IsRunning() {
    return TConsoleProcessManager::IsRunning() && FCmdIntf && FCmdIntf->CanSend();
}

bool TOpenVPNProcessManager::SendCommand(const QString& Command, bool ShowInLog) {
    bool ok = false;
    try {
        ok = IsRunning() && FCmdIntf->SendCommand(Command);
    } catch (const std::exception& e) {
        // A write that failed is no success. Whether OpenVPN's end was seen closing before the write or
        // only by it, the log names the command the same way.
        LogError(QStringLiteral("SendCommand: ") + ExceptionMessage(e));
    }
    if (ShowInLog && FLog) {
        const QString shown = RedactManagementSecrets(Command);
        if (ok)
            FLog->Info(QStringLiteral("< ") + shown);
        else
            FLog->Warn(QStringLiteral("< ") + shown + QStringLiteral(": send failed"));
    }
    return ok;
}

QString TOpenVPNProcessManager::GetExePath() {
    return FCfg->GetValue(TConfigItemID::OpenVPNApp).ToString();
}

QString TOpenVPNProcessManager::GetCommandLine() {
    const QString program = QStringLiteral("OpenVPN");
    const QString config = QuotedPath(FConfigFile, program);
    const QString socket = QuotedPath(ManagementSocketPath(FPort), program);
    QString line =
        QStringLiteral(" --ignore-unknown-option ") + OvpnWindowsOnlyOptions.join(QLatin1Char(' '));
    line += QStringLiteral(" --config ") + config;
    line += QStringLiteral(" --script-security 1");
    line += QStringLiteral(" --management ") + socket + QStringLiteral(" unix");
    line += QStringLiteral(" --management-query-passwords");
    line += QStringLiteral(" --management-hold");
    line += QStringLiteral(" --management-signal");
    line += QStringLiteral(" --management-forget-disconnect");
    line += QStringLiteral(" --suppress-timestamps");
    line += QStringLiteral(" --verb ") +
            QString::number(qMax(3, FCfg->GetValue(TConfigItemID::OpenVPNVerbosity).ToInt()));
    // No "--block-outside-dns": a Windows-only option, which OpenVPN here rejects on every connection; the
    // service's DNS forcing keeps DNS in the tunnel instead.
    line += QStringLiteral(" --auth-retry interact");
    return line;
}

QString TOpenVPNProcessManager::GetWorkingDir() {
    return FCfg->GetValue(TConfigItemID::OpenVPNConfigPath).ToString();
}

void TOpenVPNProcessManager::Initialize() {
    FPort = quint16(FCfg->GetValue(TConfigItemID::OpenVPNManagementPort).ToInt() + ++GPortCounter);
    FCmdIntf = std::make_unique<TTCPCommandSender>(ManagementSocketPath(FPort));
    // The sender's reader lives no longer than this manager: it is joined when the sender goes.
    FCmdIntf->SetOnReceived([this] { WakeWaiter(); });
    TConsoleProcessManager::Initialize();
}

TLineRedaction TOpenVPNProcessManager::LogRedaction() const {
    return &RedactManagementSecrets;
}

bool TOpenVPNProcessManager::DoStart() {
    PrepareManagementFolder(Paths::ManagementFolder());
    // Left by a run of the service that ended without cleaning up.
    QFile::remove(ManagementSocketPath(FPort));
    if (!StartLauncher()) return false;
    return AttachManagementInterface();
}

bool TOpenVPNProcessManager::AttachManagementInterface() {
    // Connects as soon as OpenVPN accepts, and waits for its greeting; both end at once when the process
    // ends (its end disposes this manager, which drops the sender).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ConnectWaitMs);
    const auto left = [&] {
        return int(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
    };
    QString failure;
    while (FCmdIntf) {
        try {
            FCmdIntf->Initialize();
            failure.clear();
            break;
        } catch (const std::exception& e) {
            failure = QStringLiteral("%1 in AttachManagementInterface: %2")
                          .arg(ExceptionClassName(e), ExceptionMessage(e));
        }
        if (left() <= 0) break;
        WaitServing(std::min(ConnectRetryMs, left()), [this] { return !FCmdIntf; });
    }
    if (!failure.isEmpty()) LogError(failure);
    if (FCmdIntf && FCmdIntf->CanSend())
        WaitServing(std::max(left(), 0),
                    [this] { return !FCmdIntf || !FCmdIntf->CanSend() || FCmdIntf->GreetingReceived(); });
    const bool running = IsRunning() && FCmdIntf->GreetingReceived();
    if (!running) LogError(QStringLiteral("Connection aborted"));
    return running;
}

std::optional<QString> TOpenVPNProcessManager::WaitReply(int TimeoutMs, const std::function<bool()>& Stop) {
    std::optional<QString> reply;
    WaitServing(TimeoutMs, [&] {
        if (FCmdIntf) reply = FCmdIntf->TakeReply();
        return reply || !FCmdIntf || !FCmdIntf->CanSend() || (Stop && Stop());
    });
    return reply;
}

void TOpenVPNProcessManager::Dispose() {
    FServer.reset();
    if (FCmdIntf) {
        FCmdIntf->Dispose();
        FCmdIntf.reset();
    }
    TConsoleProcessManager::Dispose();
}

// ---- TOpenVPNManager -----------------------------------------------------------------------------------

TOpenVPNServer* TOpenVPNManager::Server() const {
    return dynamic_cast<TOpenVPNServer*>(FServer.get());
}

void TOpenVPNManager::Connect(const QString& AServerName, const QString& AUsername, const QString& APass) {
    FUsername = AUsername;
    FPassword = APass;
    FServer = FPrvServers->InitializeServer(AServerName);
    if (!FPrvServers->IsStunnel(FServer)) {
        StartOpenVPN();
        return;
    }

    FStunnel->LoadConfiguration(AServerName);
    FStunnel->StartProcess();
    if (!FStunnel->ProcessRunning()) return;
    // OpenVPN connects to stunnel's endpoint at once; stunnel must be listening by then. A stunnel that
    // does not get there leaves OpenVPN to fail its connection as it would anyway.
    FStunnel->WaitReady(StunnelReadyWaitMs);
    try {
        TOvpnFile& profile = Server()->Config();
        profile.SetParam(QStringLiteral("proto"), QStringLiteral("tcp"));
        // Without a configuration read there is no "accept" line either.
        const TStunnelConfig* stunnel = FStunnel->Config();
        if (!stunnel)
            throw Exception(QStringLiteral("Parameter '%1' not found").arg(QStringLiteral("accept")));
        QString accept = stunnel->GetParam(QStringLiteral("accept"));
        profile.SetParam(QStringLiteral("remote"), accept.replace(QLatin1Char(':'), QLatin1Char(' ')));
        profile.Save();
    } catch (...) {
        // Nothing of the attempt stays behind.
        FStunnel->Cleanup();
        FServer.reset();
        throw;
    }
    StartOpenVPN();
}

void TOpenVPNManager::StartOpenVPN() {
    FLog->Info(QStringLiteral("Starting OpenVPN..."));
    FState = {};
    try {
        SetState(I::ovsStarting);
        const auto instance = TOpenVPNProcessManager::CreateInstance(FServer);
        const std::uint64_t attempt = ++FAttempt;
        const std::weak_ptr<TOpenVPNManager> weak = weak_from_this();
        instance->SetOnStart([weak, attempt](IProcessManager*) {
            if (auto self = weak.lock()) self->ProcessStarted(attempt);
        });
        instance->SetOnTerminate([weak, attempt](IProcessManager*) {
            if (auto self = weak.lock()) self->ProcessTerminated(attempt);
        });
        instance->SetOnStdOut([weak, attempt](TConsoleProcessLauncherThread*, const QString& line) {
            if (auto self = weak.lock()) self->ProcessOutputLine(attempt, line);
        });
        FOpenVPNInst = instance;
        if (!instance->Start()) SetState(I::ovsConnectionError);
    } catch (const std::exception& e) {
        FLog->Error(QStringLiteral("Error starting OpenVPN: ") + ExceptionMessage(e));
        SetState(I::ovsConnectionError);
    }
}

void TOpenVPNManager::ProcessStarted(std::uint64_t Attempt) {
    if (!IsCurrent(Attempt)) return;
    const QString auth = QStringLiteral("\"Auth\" ");
    const QString userCommand = QStringLiteral("username ") + auth + QuoteManagementArgument(FUsername);
    const QString passwordCommand = QStringLiteral("password ") + auth + QuoteManagementArgument(FPassword);
    if (!FitsOneCommand(FUsername, userCommand) || !FitsOneCommand(FPassword, passwordCommand)) {
        FLog->Error(QStringLiteral("The user name or the password is too long or holds a line break or a NUL "
                                   "character and cannot be handed to OpenVPN"));
        SetState(I::ovsConnectionError);
        return;
    }
    const bool sent = SendManagementCommand(QStringLiteral("hold release")) &&
                      SendManagementCommand(QStringLiteral("state on")) &&
                      SendManagementCommand(QStringLiteral("log on")) && SendManagementCommand(userCommand) &&
                      SendManagementCommand(passwordCommand, false);
    if (!sent) SetState(I::ovsConnectionError);
}

void TOpenVPNManager::ProcessOutputLine(std::uint64_t Attempt, const QString& Line) {
    if (!IsCurrent(Attempt)) return;
    // OpenVPN's echo of a command we sent carries the user name, which may hold any of the texts below.
    if (Line.startsWith(QLatin1String("MANAGEMENT: CMD "))) return;
    static const QStringList connectionErrors{QStringLiteral("RECONNECTING"),
                                              QStringLiteral("tls-error"),
                                              QStringLiteral("WSAECONNREFUSED"),
                                              QStringLiteral("WSATIMEOUT"),
                                              QStringLiteral("Inactivity timeout"),
                                              QStringLiteral("Client disconnected"),
                                              QStringLiteral("error:"),
                                              QStringLiteral("error connecting"),
                                              QStringLiteral("fatal error"),
                                              QStringLiteral("Completed With Errors")};
    const auto contains = [&](const QStringList& texts) { return ContainsAny(Line, texts, false); };
    if (contains({QStringLiteral("CONNECTED,ERROR")}))
        SetState(I::ovsConnectionError);
    else if (contains({QStringLiteral("CONNECTED,"), QStringLiteral("SUCCESS,")}))
        SetState(I::ovsConnected);
    else if (contains(connectionErrors))
        SetState(I::ovsConnectionError);
    else if (contains({QStringLiteral("AUTH:"), QStringLiteral("AUTH_FAILED")}))
        SetState(I::ovsAuthFailed);
    else if (contains({QStringLiteral("ASSIGN_IP")}))
        FAssignedIP = IPv4::FindInString(Line);
}

void TOpenVPNManager::ProcessTerminated(std::uint64_t Attempt) {
    if (!IsCurrent(Attempt)) return;
    // Ended without being asked to.
    if (!FState.Contains(I::ovsUserRequest)) FState.Include(I::ovsConnectionError);
    FLog->Info(QStringLiteral("OpenVPN stopped"));
    FAssignedIP.clear();
    try {
        SetState(I::ovsTerminated);
    } catch (...) {
        // An error of the handler goes on to the caller; the ended process is dropped all the same.
        ResetInstance();
        throw;
    }
    ResetInstance();
}

void TOpenVPNManager::SetState(TOpenVPNStateExItem Item) {
    if (FState.Contains(Item)) return;
    TOpenVPNStateEx removed;
    switch (Item) {
    case I::ovsConnected:
        removed = {I::ovsTerminated, I::ovsStarting, I::ovsStopping, I::ovsConnectionError, I::ovsAuthFailed};
        break;
    case I::ovsTerminated:
        removed = {I::ovsConnected, I::ovsStarting, I::ovsStopping};
        break;
    case I::ovsStarting:
        removed = {I::ovsConnected, I::ovsTerminated, I::ovsStopping};
        break;
    case I::ovsStopping:
    case I::ovsConnectionError:
        removed = {I::ovsConnected, I::ovsStarting};
        break;
    default:
        break;
    }
    FState = (FState + TOpenVPNStateEx{Item}) - removed;
    FLog->Debug(QStringLiteral("State = %1").arg(StateExText(FState)));
    switch (Item) {
    case I::ovsConnected:
        Raise(FOnConnect);
        break;
    case I::ovsTerminated:
        Raise(FOnDisconnect);
        break;
    case I::ovsStarting:
        Raise(FOnStarting);
        break;
    case I::ovsStopping:
        Raise(FOnStopping);
        break;
    case I::ovsConnectionError:
        StopOpenVPN();
        break;
    default:
        break;
    }
}

void TOpenVPNManager::Raise(const TStateUpdatedEvent& Event) const {
    if (Event) Event(FState);
}

void TOpenVPNManager::StopOpenVPN() {
    const auto instance = FOpenVPNInst;
    if (!instance || FState.Contains(I::ovsStopping)) return;
    FLog->Info(QStringLiteral("Stopping OpenVPN..."));
    SetState(I::ovsStopping);
    SendManagementCommand(QStringLiteral("signal SIGTERM"), StopPauseMs);
    instance->Terminate();
    if (FStunnel->ProcessRunning()) FStunnel->StopProcess();
}

void TOpenVPNManager::ResetInstance() {
    // The process goes before its profile copy, and before the stunnel it talks through.
    auto instance = std::exchange(FOpenVPNInst, nullptr);
    auto server = std::exchange(FServer, nullptr);
    FAssignedIP.clear();
    instance.reset();
    server.reset();
    FStunnel->Cleanup();
}

bool TOpenVPNManager::SendManagementCommand(const QString& Command, bool ShowInLog) {
    const auto instance = FOpenVPNInst;
    if (!instance || !instance->SendCommand(Command, ShowInLog)) return false;
    // The next command goes only once OpenVPN has answered this one.
    const auto reply = instance->WaitReply(ReplyWaitMs, [&] { return FOpenVPNInst != instance; });
    if (!reply) {
        if (FOpenVPNInst == instance) FLog->Error(QStringLiteral("Connection aborted"));
        return false;
    }
    // OpenVPN goes on after a refused command, and so does the hand-shake.
    if (reply->startsWith(QLatin1String("ERROR:")))
        FLog->Warn(ShowInLog ? QStringLiteral("< ") + RedactManagementSecrets(Command) +
                                   QStringLiteral(": ") + *reply
                             : *reply);
    return true;
}

void TOpenVPNManager::Disconnect(bool Forced) {
    if (Forced || FState.Contains(I::ovsUserRequest)) FState.Include(I::ovsForcedTerminate);
    FState.Include(I::ovsUserRequest);
    if (!FOpenVPNInst) return;
    if (FState.Contains(I::ovsForcedTerminate)) {
        FLog->Info(QStringLiteral("Terminating OpenVPN..."));
        ResetInstance();
        SetState(I::ovsTerminated);
    } else if (!FState.Contains(I::ovsTerminated) && !FState.Contains(I::ovsStopping)) {
        FLog->Info(QStringLiteral("Disconnecting..."));
        StopOpenVPN();
    }
}

void TOpenVPNManager::Cleanup() {
    const bool leftOver =
        FOpenVPNInst ||
        !(FState * TOpenVPNStateEx{I::ovsConnected, I::ovsStarting, I::ovsStopping}).IsEmpty();
    if (const auto instance = FOpenVPNInst) {
        FLog->Debug(QStringLiteral("Previous OpenVPN instance detected"));
        if (FState.Contains(I::ovsStarting))
            instance->WaitServing(CleanupPauseMs, [&] { return FOpenVPNInst != instance; });
        if (FState.Contains(I::ovsConnected)) {
            FLog->Warn(
                QStringLiteral("OpenVPN already running, you need to terminate the previous instance"));
            return;
        }
    }
    if (leftOver)
        FLog->Error(
            QStringLiteral("Last OpenVPN instance has not been finished correctly. Resource leaks are "
                           "possible."));
    ResetInstance();
}

bool TOpenVPNManager::IsConnected() {
    return FOpenVPNInst && FOpenVPNInst->IsRunning() && FState == TOpenVPNStateEx{I::ovsConnected};
}

} // namespace Quelmar
