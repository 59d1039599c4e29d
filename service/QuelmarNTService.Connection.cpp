// The controller's connections: what a client's wish to connect or disconnect, the OpenVPN manager's four
// events, the reconnect timer and the power events turn into, and the state queries. Everything runs on
// the owner thread; downloads run on tasks whose continuations first check that the connection they were
// started for still stands (the connection generation).

#include <QDir>
#include <QFileInfo>

#include "Exceptions.h"
#include "Paths.h"
#include "Quelmar.Security.h"
#include "Quelmar.TestStops.h"
#include "QuelmarNTService.h"
#include "ShellUtils.h"
#include "ThreadingEx.h"

namespace Quelmar {

namespace {

using I = TOpenVPNStateExItem;

const QString kClassName = QStringLiteral("TQuelmarWinSvc");
const QString kSelectedServerKey = QStringLiteral("SelectedServer");
const QString kReconnectAttemptsKey = QStringLiteral("ReconnectAttempts");
const QString kReconnectAfterSuspendKey = QStringLiteral("ReconnectAfterSuspend");
const QString kNICActiveKey = QStringLiteral("KillSwitchNICActive");
const QString kFWActiveKey = QStringLiteral("KillSwitchFWActive");
const QString kPublicIPKey = QStringLiteral("PublicIP");
const QString kLocalIPKey = QStringLiteral("LocalIP");
const QString kIPv6BlockedKey = QStringLiteral("IPv6Blocked");
const QString kDNSChangedKey = QStringLiteral("DNSChanged");

const QString kProfileNotFound =
    QStringLiteral("Configuration file not found\r\nPlease specify another server");

constexpr int kAutoReconnectMs = 1000;

// The DNS list for the URLs, HTTPS only; no URLs means no download is needed. Debug logs the URLs.
TDNSListDownload FetchDNSList(THttpFetcher& fetcher, const QStringList& urls, bool debug,
                              const std::function<bool()>& cancelled) {
    TDNSListDownload download;
    THttpRequest request;
    request.Debug = debug;
    request.Cancelled = cancelled;
    if (!urls.isEmpty()) download.Succeeded = fetcher.HttpGetText(urls, download.Text, request);
    return download;
}

} // namespace

template <class T>
void TQuelmarWinSvc::RunThen(std::function<T(const std::function<bool()>& cancelled)> body,
                             std::function<void(T)> then) {
    const auto stopped = FDownloadsCancelled;
    if (stopped->load()) return;
    std::erase_if(FDownloadTasks, [](const std::shared_ptr<ITask>& t) { return t->Wait(0); });
    const auto task = TTaskEx<T>::RunEx(
        [body = std::move(body), stopped] { return body([stopped] { return stopped->load(); }); });
    FDownloadTasks.push_back(task);
    task->ContinueWith(
        [then = std::move(then), alive = std::weak_ptr<int>(FAlive),
         stopped](const std::shared_ptr<ITaskEx<T>>& done) {
            if (alive.expired() || stopped->load()) return;
            then(done->GetStatus() == TTaskStatus::Completed ? done->GetValue() : T{});
        },
        tcoAlways, true);
}

void TQuelmarWinSvc::Step(const QString& where, const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        FLog->Error(where, e);
    }
}

void TQuelmarWinSvc::InitializeConnection() {
    tmrAutoReconnect = std::make_unique<QTimer>();
    tmrAutoReconnect->setInterval(kAutoReconnectMs);
    tmrAutoReconnect->setSingleShot(true);
    QObject::connect(tmrAutoReconnect.get(), &QTimer::timeout, [this] { tmrAutoReconnectTimer(); });
    FOpenVPN->SetOnStarting([this](TOpenVPNStateEx s) { VPNStarting(s); });
    FOpenVPN->SetOnConnect([this](TOpenVPNStateEx s) { VPNConnect(s); });
    FOpenVPN->SetOnStopping([this](TOpenVPNStateEx s) { VPNStopping(s); });
    FOpenVPN->SetOnDisconnect([this](TOpenVPNStateEx s) { VPNDisconnect(s); });
    if (FServerMetrics) {
        FServerMetrics->ConnectionGeneration = [this] { return FConnectionGeneration; };
        FServerMetrics->Connected = [this] { return FOpenVPN->IsConnected(); };
    }
}

// ---- Queries -------------------------------------------------------------------------------------------

bool TQuelmarWinSvc::Connected() const {
    return FOpenVPN->State().Contains(I::ovsConnected);
}

QString TQuelmarWinSvc::GetCurrentServerName() const {
    if (const TOpenVPNServer* server = FOpenVPN->Server()) {
        const QString name = const_cast<TOpenVPNServer*>(server)->GetName();
        if (!name.isEmpty()) return name;
    }
    return FLocalCfg->GetValue(kSelectedServerKey).ToString();
}

std::int32_t TQuelmarWinSvc::StateCode() const {
    if (!FOpenVPN->Server()) return rcStateNotConnected;
    const TOpenVPNStateEx state = FOpenVPN->State();
    if (state.Contains(I::ovsConnected)) return rcStateConnected;
    if (state.Contains(I::ovsStarting)) return rcStateConnecting;
    if (state.Contains(I::ovsStopping)) return rcStateDisconnecting;
    return rcStateNotConnected;
}

bool TQuelmarWinSvc::KillSwitchMode() const {
    return FCfg->GetBool(TConfigItemID::KillSwitchNIC) || FCfg->GetBool(TConfigItemID::KillSwitchFirewall);
}

void TQuelmarWinSvc::GetConnectionState(std::int32_t& State, QString& ServerName) {
    ServerName = GetCurrentServerName();
    State = StateCode();
}

void TQuelmarWinSvc::GetSystemState(std::function<void(const TSystemState&)> done) {
    TSystemState state;
    state.ConnectionSate = rcStateNotConnected;
    if (FOpenVPN->Server()) {
        state.ConnectionSate = StateCode();
        state.ConnectedServer = GetCurrentServerName();
    }
    state.FirewallEnabled = FWinFirewall && FWinFirewall->IsActive();
    state.KillSwitchActive = FLocalCfg->GetBool(kNICActiveKey) || FLocalCfg->GetBool(kFWActiveKey);
    auto addresses = [this, state, done = std::move(done)]() mutable {
        try {
            state.PublicIP = FLocalCfg->GetValue(kPublicIPKey).ToString();
            if (FLocalCfg->GetValue(kLocalIPKey).ToString().isEmpty())
                FLocalCfg->SetValue(kLocalIPKey, Variant(state.PublicIP));
            state.LocalIP = FLocalCfg->GetValue(kLocalIPKey).ToString();
        } catch (const std::exception&) {
            FLog->Error(QStringLiteral("IP address not valid: ") +
                        FLocalCfg->GetValue(kPublicIPKey).ToString());
        }
        if (done) done(state);
    };
    if (!FLocalCfg->GetValue(kPublicIPKey).ToString().isEmpty()) {
        addresses();
        return;
    }
    try {
        FServerMetrics->UpdatePublicIP(addresses);
    } catch (const std::exception&) {
        FLog->Error(QStringLiteral("IP address not valid: ") + FLocalCfg->GetValue(kPublicIPKey).ToString());
        if (done) done(state);
    }
}

// ---- Connect and disconnect ----------------------------------------------------------------------------

bool TQuelmarWinSvc::Connect(const QString& Credentials) {
    const QString server = FLocalCfg->GetValue(kSelectedServerKey).ToString();
    if (server.isEmpty()) {
        Notify(rcStateNotConnected, {});
        Notify(rcEventAlert, QStringLiteral("Server not specified"));
        return false;
    }
    // Into locals: a refused request must not replace the running connection's credentials.
    QString username, password;
    if (!TCryptoHelper::DecryptCredentials(Variant(Credentials), username, password) || username.isEmpty() ||
        password.isEmpty()) {
        Notify(rcStateNotConnected, server);
        Notify(rcEventAlert, QStringLiteral("Credentials not specified"));
        return false;
    }
    const QString profile = QDir(FCfg->GetValue(TConfigItemID::OpenVPNConfigPath).ToString())
                                .filePath(server + QStringLiteral(".ovpn"));
    // A name that is not a plain file name could reach a profile outside the folder: never looked up.
    if (!IsPlainServerName(server) || !QFileInfo(profile).isFile()) {
        Notify(rcStateNotConnected, server);
        Notify(rcEventAlert,
               IsPlainServerName(server) && DownloadRunning()
                   ? QStringLiteral(
                         "Please try again in 5 seconds\r\nServer list update is currently in progress")
                   : kProfileNotFound);
        return false;
    }
    if (FOpenVPN->IsConnected()) {
        Notify(rcStateConnected, GetCurrentServerName());
        Notify(rcEventAlert, QStringLiteral("Already connected"));
        return false;
    }
    FUsername = username;
    FPassword = password;
    DoConnect();
    return true;
}

bool TQuelmarWinSvc::HoldsServer() const {
    return StateCode() != rcStateNotConnected || tmrAutoReconnect->isActive();
}

void TQuelmarWinSvc::DoConnect() {
    ++FConnectionGeneration;
    FOpenVPN->Cleanup();
    tmrAutoReconnect->stop();
    FLocalCfg->SetValue(kReconnectAttemptsKey, Variant(0));
    if (FLocalCfg->GetBool(kNICActiveKey)) KillSwitchDeactivate();
    StartConnection();
}

void TQuelmarWinSvc::StartConnection() {
    const QString name = FLocalCfg->GetValue(kSelectedServerKey).ToString();
    bool fetch = false;
    if (FProviderDownloads && IsPlainServerName(name)) {
        for (const IVPNServerPtr& server : *FPrvServers->GetServers())
            if (server->GetName().compare(name, Qt::CaseInsensitive) == 0 && FPrvServers->IsStunnel(server)) {
                const QDir folder(QDir(FCfg->GetValue(TConfigItemID::AppTempPath).ToString()).filePath(name));
                fetch = !QFileInfo::exists(
                    folder.filePath(FCfg->GetValue(TConfigItemID::StunnelConfigFileName).ToString()));
                break;
            }
    }
    if (!fetch) {
        ConnectOpenVPN(name);
        return;
    }
    // The archive is fetched off the owner thread; the connection goes on once it is there (or not:
    // the cached archive may still do).
    const std::uint64_t generation = FConnectionGeneration;
    RunThen<bool>(
        [downloads = FProviderDownloads, name](const std::function<bool()>& cancelled) {
            return downloads->DownloadStunnelArchive(name, cancelled);
        },
        [this, generation, name](bool) {
            if (generation == FConnectionGeneration) ConnectOpenVPN(name);
        });
}

void TQuelmarWinSvc::ConnectOpenVPN(const QString& ServerName) {
    try {
        FOpenVPN->Connect(ServerName, FUsername, FPassword);
    } catch (const std::exception& e) {
        FLog->Error(QStringLiteral("Error starting OpenVPN: ") + ExceptionMessage(e));
        VPNDisconnect({I::ovsConnectionError});
        return;
    }
    // An attempt that failed before its process existed raises no end of its own: without this the
    // clients would show "Connecting" until the next connection. Retrying would fail the same way.
    const TOpenVPNStateEx state = FOpenVPN->State();
    if (!state.Contains(I::ovsConnectionError) || state.Contains(I::ovsTerminated) ||
        FOpenVPN->ProcessRunning())
        return;
    tmrAutoReconnect->stop();
    FLocalCfg->SetValue(kReconnectAttemptsKey, Variant(0));
    DropConnectionRecords();
    const QString name = GetCurrentServerName();
    Notify(rcStateNotConnected, name);
    // No server prepared: the profile is missing, or its copy was refused.
    if (!FOpenVPN->Server()) {
        Notify(rcEventAlert, kProfileNotFound);
        return;
    }
    Notify(rcEventConnectionError, QStringLiteral("Connection error. See connection log for more details."));
    Notify(rcEventAppDisconnected, name);
}

void TQuelmarWinSvc::ConnectToLatest() {
    const QString name = FCfg->GetValue(TConfigItemID::LastConnectedServer).ToString();
    if (name.isEmpty()) return;
    FLog->Info(QStringLiteral("Connecting to latest server: ") + name);
    QString username, password;
    if (!FCfg->GetBool(TConfigItemID::SaveCredentials) ||
        !TCryptoHelper::DecryptCredentials(FCfg->GetValue(TConfigItemID::Credentials), username, password) ||
        username.isEmpty() || password.isEmpty()) {
        FLog->Error(QStringLiteral("Cannot connect: invalid credentials"));
        return;
    }
    FLocalCfg->SetValue(kSelectedServerKey, Variant(name));
    FUsername = username;
    FPassword = password;
    ++FConnectionGeneration;
    StartConnection();
}

void TQuelmarWinSvc::Disconnect() {
    ++FConnectionGeneration;
    const QString name = GetCurrentServerName();
    Notify(FOpenVPN->Server() ? rcStateDisconnecting : rcStateNotConnected, name);
    DoDisconnect();
}

void TQuelmarWinSvc::DoDisconnect() {
    const TOpenVPNStateEx running{I::ovsConnected, I::ovsTerminated, I::ovsStarting, I::ovsStopping};
    TOpenVPNStateEx s = FOpenVPN->State() * running;
    if (!s.Contains(I::ovsConnected) && !s.Contains(I::ovsStarting) && !s.Contains(I::ovsStopping)) {
        Notify(rcStateNotConnected, GetCurrentServerName());
        return;
    }
    bool killLeftovers = true;
    try {
        try {
            if (s == TOpenVPNStateEx{I::ovsConnected}) {
                FOpenVPN->Disconnect(false);
                s = FOpenVPN->State() * running;
            }
            if (s == TOpenVPNStateEx{I::ovsTerminated})
                killLeftovers = false;
            else
                FOpenVPN->Disconnect(true);
        } catch (...) {
            KillHungProcesses();
            throw;
        }
        if (killLeftovers) KillHungProcesses();
    } catch (const std::exception& e) {
        FLog->Error(QStringLiteral("Error closing connection: ") + ExceptionMessage(e));
    }
}

// ---- The OpenVPN manager's events ----------------------------------------------------------------------

void TQuelmarWinSvc::VPNStarting(TOpenVPNStateEx) {
    const auto scope = FLog->Track(kClassName, QStringLiteral("VPNStarting"));
    ++FConnectionGeneration;
    Notify(rcStateConnecting, GetCurrentServerName());
    // In firewall mode the rule to the server replaces whatever rule stands, in one step: removing it
    // first would let traffic out until the new one is made. A rule that cannot be made ends the attempt
    // before OpenVPN starts (the manager's start catches it).
    // The address is the gateway the prepared copy of the profile names: a stunnel profile's "remote" is
    // stunnel's local end, and the catalogue's properties come from a cache that group members can write.
    TOpenVPNServer* server = FOpenVPN->Server();
    if (server && FCfg->GetBool(TConfigItemID::KillSwitchFirewall))
        TunnelCreate(server->GatewayIP());
    else
        TunnelRemove();
    // Written ahead as an intent, while OpenVPN starts and negotiates: the "connected" mark (a crash from
    // here on gets the kill switch at the next start) and what the protection steps will replace. The
    // write runs beside OpenVPN's launch; the first change after CONNECTED waits for it.
    if (!server || !FNetState) return;
    Step(QStringLiteral("TQuelmarWinSvc.VPNStarting"), [this] { FNetConnCtrl->StageIntent(); });
    FNetState->StageSection(ConnectedSection, Json(server->GetName().toStdString()));
    FNetState->FlushAside();
}

void TQuelmarWinSvc::DropConnectionRecords() {
    if (!FNetState) return;
    Step(QStringLiteral("TQuelmarWinSvc.VPNDisconnect"), [this] { FNetConnCtrl->DiscardIntent(); });
    FNetState->RemoveSection(ConnectedSection);
}

void TQuelmarWinSvc::VPNConnect(TOpenVPNStateEx) {
    const auto scope = FLog->Track(kClassName, QStringLiteral("VPNConnect"));
    TestStop("connected");
    const std::uint64_t generation = ++FConnectionGeneration;
    // Each step is logged when it fails and the next one runs: a working tunnel is always announced.
    const auto step = [this](const std::function<void()>& body) {
        Step(QStringLiteral("TQuelmarWinSvc.VPNConnect"), body);
    };
    step([this] {
        if (TOpenVPNServer* server = FOpenVPN->Server()) {
            // Written at the start; staged again only when that write failed.
            if (FNetState) FNetState->StageSection(ConnectedSection, Json(server->GetName().toStdString()));
            FPrvServers->UpdateLastConnected(server->GetName());
        }
    });
    step([this] { FServerMetrics->UpdatePublicIP(); });
    step([this] {
        FLocalCfg->SetValue(kReconnectAttemptsKey, Variant(0));
        tmrAutoReconnect->stop();
    });
    // In firewall mode the rule stays: it passes loopback, tun devices and the server only.
    step([this] {
        if (FWinFirewall->IsActive() && !FCfg->GetBool(TConfigItemID::KillSwitchFirewall)) TunnelRemove();
    });
    step([this] { FCfg->SetValue(TConfigItemID::LastUsedCustomDNS, Variant(QString())); });

    const bool forceDNS = FCfg->GetBool(TConfigItemID::AntiDNSLeakEnabled) ||
                          FCfg->GetBool(TConfigItemID::BlockAds) || FCfg->GetBool(TConfigItemID::CustomDNS);
    QStringList urls;
    if (forceDNS) step([this, &urls] { urls = FNetConnCtrl->DNSListURLs(); });
    if (!forceDNS) return VPNConnected(std::nullopt);
    if (urls.isEmpty()) return VPNConnected(TDNSListDownload{});
    // The fetch may take long: nothing staged waits for it.
    if (FNetState) FNetState->Flush();
    RunThen<TDNSListDownload>(
        [fetcher = FHttpFetcher, urls,
         debug = FCfg->GetBool(TConfigItemID::Debug)](const std::function<bool()>& cancelled) {
            return FetchDNSList(*fetcher, urls, debug, cancelled);
        },
        [this, generation](TDNSListDownload download) {
            if (generation != FConnectionGeneration || !FOpenVPN->IsConnected()) {
                FLog->Debug(QStringLiteral("DNS list dropped: the connection changed while it was fetched"));
                return;
            }
            VPNConnected(download);
        });
}

void TQuelmarWinSvc::VPNConnected(const std::optional<TDNSListDownload>& download) {
    const auto step = [this](const std::function<void()>& body) {
        Step(QStringLiteral("TQuelmarWinSvc.VPNConnect"), body);
    };
    // Clients read the steps' lines in their order: DNS, WebRTC, IPv6. The firewall's transaction starts
    // first and waits for the kernel beside the DNS step; its lines come in the WebRTC step's place, once
    // its outcome is taken. The DNS and IPv6 steps read again what the intent recorded; what changed since
    // (and a downloaded list) is written in one ledger write, which also waits for the intent's. Only then
    // the settings' save (LastUsedCustomDNS among its changes) starts, so that the two never wait for the
    // disk side by side; it runs beside the three steps, which touch neither the settings nor the ledger
    // file, and all are done before 10 and 30.
    std::function<void()> blockWebRTC;
    step([this, &blockWebRTC] {
        if (FWinFirewall->IsActive()) blockWebRTC = BlockWebRTCAside();
    });
    const bool blockIPv6 = FCfg->GetBool(TConfigItemID::BlockIPv6Traffic);
    std::function<void()> disableIPv6, forceDNS;
    if (blockIPv6) step([this, &disableIPv6] { disableIPv6 = FNetConnCtrl->StageDisableIPv6(); });
    const auto dnsStep = [this](const std::function<void()>& body) {
        try {
            body();
        } catch (const std::exception& e) {
            FLog->Error(QStringLiteral("Anti DNS Leak failed: ") + ExceptionMessage(e));
        }
    };
    if (download) dnsStep([&] { forceDNS = FNetConnCtrl->StageCustomDNS(*download); });
    if (FNetState) FNetState->Flush();
    std::function<void()> saved;
    step([this, &saved] { saved = SavePendingChangesAside(); });
    if (forceDNS) dnsStep(forceDNS);
    TestStop("dns");
    if (blockWebRTC) step(blockWebRTC);
    if (!blockIPv6)
        FLog->Warn(QStringLiteral("IPv6 is allowed"));
    else if (disableIPv6)
        step(disableIPv6);
    TestStop("ipv6");
    if (saved) step(saved);
    if (FNetState) FNetState->Flush();
    if (KillSwitchMode()) FLog->Info(QStringLiteral("Killswitch standby..."));
    const QString name = GetCurrentServerName();
    Notify(rcStateConnected, name);
    Notify(rcEventAppConnected, name);
}

void TQuelmarWinSvc::VPNStopping(TOpenVPNStateEx States) {
    const auto scope = FLog->Track(kClassName, QStringLiteral("VPNStopping"));
    ++FConnectionGeneration;
    Notify(rcStateDisconnecting, GetCurrentServerName());
    if (!States.Contains(I::ovsUserRequest) && KillSwitchMode()) KillSwitchActivate();
}

void TQuelmarWinSvc::VPNDisconnect(TOpenVPNStateEx States) {
    const auto scope = FLog->Track(kClassName, QStringLiteral("VPNDisconnect"));
    ++FConnectionGeneration;
    DropConnectionRecords();
    if (KillSwitchMode() && !FLocalCfg->GetBool(kNICActiveKey)) KillSwitchActivate();
    const bool reconnect = !States.Contains(I::ovsAuthFailed) && !States.Contains(I::ovsUserRequest) &&
                           FCfg->GetBool(TConfigItemID::AutoReconnect) &&
                           !FLocalCfg->GetBool(kNICActiveKey) &&
                           FLocalCfg->GetValue(kReconnectAttemptsKey).ToInt() <
                               FCfg->GetValue(TConfigItemID::MaxReconnectAttempts).ToInt();
    if (!reconnect) {
        tmrAutoReconnect->stop();
        FLocalCfg->SetValue(kReconnectAttemptsKey, Variant(0));
    }
    // The WebRTC and DNS steps log their own errors; an error of the IPv6 switch reaches the caller (a user's
    // Disconnect logs it, a dropped connection ends the service, whose next start restores the ledger).
    if (FLocalCfg->GetBool(kIPv6BlockedKey)) FNetConnCtrl->EnableIPv6();
    if (FWinFirewall->IsActive()) UnblockWebRTC();
    if (FLocalCfg->GetBool(kDNSChangedKey)) FNetConnCtrl->DisableCustomDNS();
    FLocalCfg->SetValue(kPublicIPKey, FLocalCfg->GetValue(kLocalIPKey));
    if (reconnect) {
        tmrAutoReconnect->start();
        return;
    }
    const QString name = GetCurrentServerName();
    Notify(rcStateNotConnected, name);
    if (!States.Contains(I::ovsUserRequest))
        Notify(rcEventConnectionError,
               States.Contains(I::ovsAuthFailed)
                   ? QStringLiteral("Authentication error, please check Username and Password.")
               : States.Contains(I::ovsConnectionError)
                   ? QStringLiteral("Connection error. See connection log for more details.")
                   : QStringLiteral("Connection has been closed"));
    Notify(rcEventAppDisconnected, name);
}

// ---- Reconnect and power -------------------------------------------------------------------------------

void TQuelmarWinSvc::tmrAutoReconnectTimer() {
    tmrAutoReconnect->stop();
    ReconnectAttempt();
}

void TQuelmarWinSvc::ReconnectAttempt() {
    const int attempt = FLocalCfg->GetValue(kReconnectAttemptsKey).ToInt() + 1;
    FLocalCfg->SetValue(kReconnectAttemptsKey, Variant(attempt));
    FLog->Warn(QStringLiteral("Reconnect attempt %1").arg(attempt));
    ++FConnectionGeneration;
    StartConnection();
}

void TQuelmarWinSvc::ehPowerSuspend() {
    FLog->Info(QStringLiteral("PC suspended"));
    const TOpenVPNStateEx state = FOpenVPN->State();
    if (!state.Contains(I::ovsConnected) && !state.Contains(I::ovsStarting)) return;
    FLog->Info(QStringLiteral("... closing connection"));
    FLocalCfg->SetBool(kReconnectAfterSuspendKey, true);
    ++FConnectionGeneration;
    FOpenVPN->Disconnect(false);
}

void TQuelmarWinSvc::ehPowerResume() {
    FLog->Info(QStringLiteral("PC resumed"));
    if (!FLocalCfg->GetBool(kReconnectAfterSuspendKey)) return;
    FLog->Info(QStringLiteral("... restoring connection"));
    FLocalCfg->SetBool(kReconnectAfterSuspendKey, false);
    if (!FOpenVPN->ProcessRunning()) DoConnect();
}

// ---- Clean-up ------------------------------------------------------------------------------------------

void TQuelmarWinSvc::KillHungProcesses() {
    // Only processes whose command line names our management folder or temporary folder are ours: others
    // of the same program belong to someone else.
    QStringList ours{QDir::cleanPath(Paths::ManagementFolder()),
                     QDir::cleanPath(FCfg->GetValue(TConfigItemID::AppTempPath).ToString())};
    ours.removeAll(QString());
    ours.removeAll(QStringLiteral("."));
    const std::vector<TProcessEntry> processes = TShell::GetProcessList();
    for (const TConfigItemID item : {TConfigItemID::OpenVPNApp, TConfigItemID::StunnelApp}) {
        const QString path = FCfg->GetValue(item).ToString();
        if (path.isEmpty()) continue;
        QList<std::uint32_t> ids;
        for (const TProcessEntry& p : processes) {
            if (p.PID == TShell::GetProcessID() || !p.ExePath.contains(path, Qt::CaseInsensitive)) continue;
            const QString commandLine = p.CommandLine.join(u' ');
            if (std::any_of(ours.begin(), ours.end(),
                            [&](const QString& f) { return commandLine.contains(f); }))
                ids << p.PID;
        }
        if (ids.isEmpty()) continue;
        FLog->Warn(QStringLiteral("Hung %1 processes detected").arg(path));
        for (const std::uint32_t id : ids) {
            if (TShell::KillProcess(id))
                FLog->Info(QStringLiteral("PID %1 successfully terminated").arg(id));
            else
                FLog->Warn(QStringLiteral("PID %1 failed to terminate: %2")
                               .arg(id)
                               .arg(TShell::GetLastErrorMessage()));
        }
    }
}

// ---- Leftover DNS settings -----------------------------------------------------------------------------

void TQuelmarWinSvc::CheckConnection(bool AvoidHttp, std::function<void()> done) {
    const auto scope = FLog->Track(kClassName, QStringLiteral("CheckConnection"));
    if (done) FCheckJoined.push_back(std::move(done));
    if (FCheckRunning) return;
    try {
        if (StateCode() != rcStateNotConnected) return FinishCheck();
        const std::optional<QStringList> adapterDNS = FNetConnCtrl->GetDNS();
        if (!adapterDNS) return FinishCheck();
        const QString lastUsed = FCfg->GetValue(TConfigItemID::LastUsedCustomDNS).ToString();
        if (!lastUsed.isEmpty() && AvoidHttp) {
            CheckDNS(true, {}, *adapterDNS);
            return FinishCheck();
        }
        const QStringList urls = FNetConnCtrl->DNSListURLs();
        if (urls.isEmpty()) {
            CheckDNS(false, {}, *adapterDNS);
            return FinishCheck();
        }
        FCheckRunning = true;
        RunThen<TDNSListDownload>(
            [fetcher = FHttpFetcher, urls,
             debug = FCfg->GetBool(TConfigItemID::Debug)](const std::function<bool()>& cancelled) {
                return FetchDNSList(*fetcher, urls, debug, cancelled);
            },
            [this, adapters = *adapterDNS](TDNSListDownload download) {
                FCheckRunning = false;
                try {
                    if (StateCode() == rcStateNotConnected) CheckDNS(false, download, adapters);
                } catch (const std::exception& e) {
                    FLog->Error(QStringLiteral("Error checking connection: ") + ExceptionMessage(e));
                }
                FinishCheck();
            });
    } catch (const std::exception& e) {
        FLog->Error(QStringLiteral("Error checking connection: ") + ExceptionMessage(e));
        FCheckRunning = false;
        FinishCheck();
    }
}

void TQuelmarWinSvc::CheckDNS(bool AvoidHttp, const TDNSListDownload& download,
                              const QStringList& adapterDNS) {
    const QString lastUsed = FCfg->GetValue(TConfigItemID::LastUsedCustomDNS).ToString();
    QStringList ours;
    if (!AvoidHttp) ours = MultiLineToArray(FNetConnCtrl->ListCustomDNS(download));
    ours += MultiLineToArray(lastUsed);
    for (QString& entry : ours)
        entry = entry.trimmed();
    ours.removeAll(QString());
    const bool leftover = std::any_of(adapterDNS.begin(), adapterDNS.end(), [&](const QString& server) {
        return ours.contains(server.trimmed(), Qt::CaseInsensitive);
    });
    if (!leftover) return;
    FNetConnCtrl->DisableCustomDNS();
    KillHungProcesses();
}

void TQuelmarWinSvc::FinishCheck() {
    std::vector<std::function<void()>> joined;
    joined.swap(FCheckJoined);
    for (const auto& done : joined)
        done();
}

void TQuelmarWinSvc::SavePendingChanges() {
    SavePendingChangesAside()();
}

std::function<void()> TQuelmarWinSvc::SavePendingChangesAside() {
    const QString changes = FCfg->SerializeChanges();
    // "[]": nothing pending.
    if (changes.size() < 3 || !FCfgWriter) return [] {};
    const std::function<void()> saved =
        RunAside([writer = FCfgWriter, changes] { writer->SaveChanges(changes); });
    return [this, saved] {
        saved();
        FCfg->FlushChanges();
    };
}

std::function<void()> TQuelmarWinSvc::RunAside(std::function<void()> work) {
    // Not a pool task: a pool busy with downloads would hold up the owner thread that waits for it.
    const auto running = std::make_shared<std::future<void>>(std::async(std::launch::async, std::move(work)));
    return [running] { running->get(); };
}

} // namespace Quelmar
