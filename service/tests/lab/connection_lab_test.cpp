// The controller's connections in the lab's client namespace: the real OpenVPN manager, catalogue and
// pipe server against the lab's OpenVPN servers, the fake provider in the server namespace, and recording
// fakes of the firewall and the network control. A client on the pipe records what the controller sends.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ControllerFakes.h"
#include "FakeProvider.h"
#include "LabTest.h"
#include "OpenVPNTestSupport.h"
#include "PipeClient.h"
#include "Quelmar.Configuration.h"
#include "Quelmar.NetworkConnectionControl.h"
#include "Quelmar.Security.h"
#include "QuelmarNTService.h"
#include "QuelmarSvcImpl.h"
#include "RegistryEx.h"
#include "ServiceTestSupport.h"
#include "ShellTestSupport.h"
#include "ShellUtils.h"
#include "ThreadingEx.h"
#include "ZipTestSupport.h"
#include "zelWindowsFirewall.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using namespace std::chrono_literals;

namespace {

// OpenVPN's start, the TLS handshake and the credentials check take a few seconds; a lost server is
// noticed within the lab's ping restart.
constexpr int kConnectGuardMs = 30000;

// Server names: each is both the file name of a profile the set-up writes through the stack and
// the text the state records carry, so Msg(rcStateConnected, kUdp) matches a record the pipe
// client reads for that server.
const QString kUdp = QStringLiteral("Lab-UDP");
const QString kTcp = QStringLiteral("Lab-TCP");
const QString kStunnel = QStringLiteral("Lab-Stunnel");
// The end mark of Messages(). The client handler takes a message as the mark only when both its
// code and its text match, so a service record that merely shares the code is still recorded.
const QString kEnd = QStringLiteral("end of the test's records");
constexpr std::int32_t kEndCode = 99;

// Formats a record as the number, a space and the text in single quotes: Msg(24, "Server not
// specified") gives "24 'Server not specified'", and Msg(24) gives "24 ''". Expected lists are
// built with it so they compare directly with FMessages.
QString Msg(std::int32_t code, const QString& text = {}) {
    return QStringLiteral("%1 '%2'").arg(code).arg(text);
}

// A log line as a client reads it from the pipe.
QString Line(const QString& text) {
    // Log lines come over the pipe under the console code, so they land in FMessages between the
    // records, in the order they were sent.
    return Msg(rcEventLogConsole, text);
}

// Sends its lines at Info and above to the pipe besides recording them, as the service's pipe appender does
// without the setting Debug: a client reads lines and records in the order they were made.
class TPipeLogger : public TRecordingLogger {
public:
    // Shares the fixture's pipe server, so forwarded lines and the controller's records travel
    // down the same pipe to the same client.
    explicit TPipeLogger(std::shared_ptr<TPipeServer> pipe) : FPipe(std::move(pipe)) {}
    // Forwards first, then records, so a line is on the pipe no later than it is in the recorder;
    // lines below Info and non-text events are only recorded.
    void Log(TLogEvent event) override {
        if (event.EventType == TLogEventType::Text && event.Level >= TLogLevel::Info)
            FPipe->NotifyClient(rcEventLogConsole, TLogAppenderBase::FormatMessage(event));
        TRecordingLogger::Log(std::move(event));
    }

private:
    std::shared_ptr<TPipeServer> FPipe;
};

// The records that end an attempt that failed: not connected, the connection error, disconnected.
QStringList AttemptFailed(const QString& server) {
    // Used after whatever records precede the failure: the tests append it to their own Connecting
    // records, or compare it alone when nothing else came.
    return {Msg(rcStateNotConnected, server),
            Msg(rcEventConnectionError, "Connection error. See connection log for more details."),
            Msg(rcEventAppDisconnected, server)};
}

// SetUp wires a TQuelmarWinSvc to the real OpenVPN stack, the fake provider and the recording
// fakes; the pipe client gathers what the controller sends into FMessages; TearDown breaks the
// shared_ptr cycles and restores the lab. Members are initialised in declaration order, so Calls
// must stay declared above the two fakes that take it.
class ConnectionLabTest : public TLabTest {
protected:
    void SetUp() override {
        TLabTest::SetUp();
        // The base set-up may skip or fail; TearDown copes with the early return because it only
        // undoes the controller's side when FStack exists.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(Lab().InClientNamespace());
        // Made first: the ledger created later must lie under this root, which the assertion after
        // it checks.
        FRoot = std::make_unique<ScopedRoot>();
        // No system bus: never the host's.
        FNoBus = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS",
                                             QStringLiteral("unix:path=") + FRoot->Path() + "/no-bus");
        ASSERT_TRUE(Security::CreateMachineKey());
        FStack = std::make_unique<TOpenVPNStack>();
        FProvider = std::make_unique<TFakeProvider>(QString(TLab::ServerAddress), Lab().ServerNamespace());

        // The callback is set before Start so the accept of the client connecting right after is
        // not missed; the flag is atomic and polled with WaitUntil.
        FPipe->OnPipeConnect = [this] { FAccepted = true; };
        ASSERT_TRUE(FPipe->Start());
        ASSERT_TRUE(FClient.Connect());
        ASSERT_TRUE(WaitUntil([this] { return FAccepted.load(); }));
        // Every message except the end mark and public IP changes is recorded, so the lists the
        // tests compare never contain public IP records, whenever they come.
        QObject::connect(&FClient, &TPipeClient::MessageReceived, [this](const TServiceMessage& m) {
            if (m.Code == kEndCode && m.Value == kEnd)
                FEnded = true;
            else if (m.Code != rcEventPublicIPChanged)
                FMessages << Msg(m.Code, m.Value);
        });

        // The configuration objects and the server catalogue come from the stack's container, so
        // the controller, metrics and downloads all share the stack's instances.
        TContainer& c = FStack->Container();
        Cfg = c.Resolve<IWritableConfiguration>();
        Local = c.Resolve<IObservableDynamicConfiguration>();
        const auto servers = c.Resolve<TOpenVPNServersProvider>();
        // One fetcher, given to both the metrics and the controller.
        const auto fetcher = std::make_shared<THttpFetcher>(Log());
        auto writer = std::make_shared<TRegistryConfigWriter>();
        writer->FLog = Log();
        writer->Initialize();

        // Metrics and the controller hold each other (FSvc here, FServerMetrics below); TearDown
        // resets Metrics->FSvc before dropping both.
        Metrics->FLog = Log();
        Metrics->FCfg = Cfg;
        Metrics->FLocalCfg = Local;
        Metrics->FPrvServers = servers;
        Metrics->FSvc = Svc;
        Metrics->FFetcher = fetcher;
        Metrics->FServerListFileOp = std::make_shared<std::mutex>();
        // The token is kept so TearDown can remove the handler before the metrics go away.
        FSubscription =
            Local->GetOnValueChanged().Add([this](IDynamicConfiguration* sender, const QString& key) {
                Metrics->LocalConfigValueChanged(sender, key);
            });
        Downloads->FLog = Log();
        Downloads->FCfg = Cfg;
        Downloads->FPrvServers = servers;
        // The lambda holds its own copy of the Downloads pointer, so the callback keeps the
        // downloads object alive for as long as the stack's service holds it.
        FStack->Svc->OnGetStunnelConfig = [d = Downloads](const QString& name) { d->GetStunnelConfig(name); };
        // Made under the test's root: a ledger made with the fixture would be the machine's own file, shared
        // with every other test running at the same time.
        Ledger = std::make_shared<TNetworkStateLedger>();
        // Guards the premise: a ledger outside the root would be shared between tests running at
        // once.
        ASSERT_TRUE(Ledger->Path().startsWith(FRoot->Path() + QLatin1Char('/')));
        Ledger->FLog = Log();
        Network->Cfg = Cfg;
        Network->LocalCfg = Local;

        // Every field is set before InitializeConnection, which runs with what has been wired by
        // then.
        Svc->pipeServer = FPipe;
        Svc->FLog = Log();
        Svc->FCfg = Cfg;
        Svc->FLocalCfg = Local;
        Svc->FCfgWriter = writer;
        Svc->FPrvServers = servers;
        Svc->FOpenVPN = FStack->Manager;
        Svc->FWinFirewall = Firewall;
        Svc->FNetConnCtrl = Network;
        Svc->FServerMetrics = Metrics;
        Svc->FNetState = Ledger;
        Svc->FHttpFetcher = fetcher;
        Svc->FProviderDownloads = Downloads;
        Svc->InitializeConnection();

        // The public IP lookup goes to the fake provider, so no fetch leaves the lab.
        Cfg->SetValue(TConfigItemID::PublicIPProviders,
                      Variant(FProvider->Url(TProviderPort::Https, "ipdist/ipshow.php")));
        // Both addresses are preset, so an idle state query can answer without a fetch;
        // StateQueriesIdleStartingAndConnected clears them to see the fetch happen.
        Local->SetValue(QStringLiteral("LocalIP"), Variant(QString(TLab::ClientAddress)));
        Local->SetValue(QStringLiteral("PublicIP"), Variant(QString(TLab::ClientAddress)));
        // The three lab profiles are written under the stack's profile names, so selecting kUdp,
        // kTcp or kStunnel finds its profile.
        WriteFile(FStack->ProfilePath(kUdp), Lab().Profile(TLabPath::Udp).toUtf8());
        WriteFile(FStack->ProfilePath(kTcp), Lab().Profile(TLabPath::Tcp).toUtf8());
        WriteFile(FStack->ProfilePath(kStunnel), Lab().Profile(TLabPath::Stunnel).toUtf8());
        // The {0} placeholder takes the server's name: for kStunnel the request is for
        // "stunnel/Lab-Stunnel.zip", the path ServeStunnelArchive puts.
        Cfg->SetValue(TConfigItemID::StunnelConfigURLs,
                      Variant(FProvider->Url(TProviderPort::Https, "stunnel/{0}.zip")));
        // UDP is the default selection; tests that need another server select it themselves.
        Select(kUdp);
    }
    void TearDown() override {
        // On failure the whole recorded log is printed, since the assertions only show filtered
        // lines.
        if (FStack && HasFailure())
            for (const QString& line : Log()->Lines())
                std::fprintf(stderr, "log: %s\n", qPrintable(line));
        if (FStack) {
            // The handler is removed first so no configuration change during the undoing reaches
            // the metrics.
            Local->GetOnValueChanged().Remove(FSubscription);
            // The forced disconnect and the 100 ms of events let the records of the stop be
            // delivered while the client is still connected.
            FStack->Manager->Disconnect(true);
            ProcessEventsFor(100);
            FClient.Disconnect();
            FPipe->Stop();
            // The controller is the metrics' service and the network control's: the cycles are broken here.
            if (FRealNetwork) {
                // The real network control holds the controller through FSvc; it is disposed and
                // released before the controller is reset.
                FRealNetwork->Dispose();
                FRealNetwork->FSvc.reset();
            }
            Metrics->FSvc.reset();
            Svc.reset();
            Metrics.reset();
            // A kill switch the disconnect left in the real firewall.
            if (FRealFirewall &&
                Lab().RunInClient({"nft", "list", "tables", "inet"}).contains(QStringLiteral("inet quelmar")))
                Lab().RunInClient({"nft", "delete", "table", "inet", "quelmar"});
            // Set only by the stunnel firewall test, which adds a default route the namespace did
            // not have.
            if (FDefaultRoute) Lab().RunInClient({"ip", "route", "del", "default"});
            // Servers a test killed are started again so the next test finds both running; the
            // stunnel path is not restarted here.
            for (const TLabPath path : {TLabPath::Udp, TLabPath::Tcp})
                if (!Lab().ServerRunning(path)) Lab().StartServer(path);
        }
        // Released in the reverse order of their creation in SetUp: provider, stack, bus variable,
        // root.
        FProvider.reset();
        FStack.reset();
        FNoBus.reset();
        FRoot.reset();
        TLabTest::TearDown();
    }

    std::shared_ptr<TRecordingLogger> Log() const { return FStack->Log; }
    void Select(const QString& server) { Local->SetValue(QStringLiteral("SelectedServer"), Variant(server)); }
    // A failed encryption fails the test through EXPECT but still returns whatever text was
    // produced, possibly empty.
    static QString Credentials(const QString& user, const QString& password) {
        QString text;
        EXPECT_TRUE(TCryptoHelper::EncryptCredentials(user, password, text));
        return text;
    }
    QString GoodCredentials() const { return Credentials(Lab().User(), Lab().Password()); }
    // The NIC mode comes first: SetModes(false, true) is the firewall kill switch alone.
    void SetModes(bool nic, bool firewall) {
        Cfg->SetBool(TConfigItemID::KillSwitchNIC, nic);
        Cfg->SetBool(TConfigItemID::KillSwitchFirewall, firewall);
    }
    // The DNS list on the provider, with its URL the one the network control names.
    void ServeDNSList(const QByteArray& list) {
        FProvider->Put("dns.txt", list);
        Network->URLs = {FProvider->Url(TProviderPort::Https, "dns.txt")};
    }

    // Serves the main thread until the message has come.
    bool WaitMessage(const QString& message, int guardMs = kConnectGuardMs) {
        // Returns false once the guard in milliseconds passes; callers wrap it in ASSERT, so a
        // missing message ends the test.
        return ProcessEventsUntil([&] { return FMessages.contains(message); }, guardMs);
    }
    // The messages sent so far: a last record of the test's own marks their end.
    QStringList Messages() {
        // The mark is sent after everything the controller has sent so far; since the client reads
        // the pipe in order, every earlier message is in FMessages when the mark arrives. The list
        // is returned and cleared, so the next call sees only newer messages.
        FEnded = false;
        FPipe->NotifyClient(kEndCode, kEnd);
        EXPECT_TRUE(ProcessEventsUntil([this] { return FEnded; })) << "the pipe client read nothing";
        return std::exchange(FMessages, {});
    }
    // The log lines at Info and above, in order, that contain one of the texts.
    QStringList LogWith(const QStringList& texts) const {
        QStringList lines;
        for (const QString& line : Log()->Lines())
            if (std::any_of(texts.begin(), texts.end(), [&](const QString& t) { return line.contains(t); }))
                lines << line;
        return lines;
    }
    // The stunnel configuration of the lab's stunnel server on the provider, as its archive.
    void ServeStunnelArchive() {
        FProvider->Put("stunnel/Lab-Stunnel.zip",
                       MakeZip({{"Lab-Stunnel/stunnel.conf", Lab().StunnelClientConfig().toUtf8()},
                                {"Lab-Stunnel/stunnel.pem", ReadFile(Lab().StunnelClientCertFile())},
                                {"Lab-Stunnel/ca.crt", ReadFile(Lab().CaFile())}}));
    }
    // The nftables firewall in the client namespace in place of the fake; the tear-down removes its table.
    void UseRealFirewall() {
        Svc->FWinFirewall = std::make_shared<TzelWindowsFirewall>();
        FRealFirewall = true;
        // An inactive firewall would make the test prove nothing, so it stops here.
        ASSERT_TRUE(Svc->FWinFirewall->IsActive());
    }
    // The network control in place of the fake, on the client namespace's links, with the resolver file
    // under the test's root (without a bus, DNS goes through the file). Its lines and the controller's go to
    // the pipe from now on. Listed as at the service's start.
    void UseRealNetworkControl() {
        // A known resolver file to start from; its content is the original the control records and
        // restores.
        WriteFile(Paths::ResolvConf(), "nameserver 198.18.0.1\n");
        // From here on the network control's lines and the controller's reach the pipe as lines,
        // interleaved with the records.
        const auto log = std::make_shared<TPipeLogger>(FPipe);
        FRealNetwork = std::make_shared<TNetworkConnectionControl>();
        FRealNetwork->FLog = log;
        FRealNetwork->FCfg = Cfg;
        FRealNetwork->FLocalCfg = Local;
        FRealNetwork->FSvc = Svc;
        FRealNetwork->FLedger = Ledger;
        // Initialize comes before EnumerateAdapters, as at the service's start.
        FRealNetwork->Initialize();
        FRealNetwork->EnumerateAdapters();
        // The controller's own log is replaced too, so its lines and the control's reach the
        // client in one stream.
        Svc->FLog = log;
        Svc->FNetConnCtrl = FRealNetwork;
    }
    bool Reaches(TLabPath path) {
        // A probe to the tunnel address of the path with a one-second limit: true only while the
        // tunnel carries traffic.
        return Lab().CanReach(Lab().TunnelServerAddress(path), TLab::ProbePort, 1s);
    }
    bool OpenVPNRuns() const {
        const QString app = Cfg->GetValue(TConfigItemID::OpenVPNApp).ToString();
        return !TShell::RetrieveProcessListByPartialName(app).isEmpty();
    }
    // Connects to the selected server and forgets what came until 30.
    void ConnectAndForget() {
        // The preceding Messages() in the assertion's message only runs on failure and prints what
        // came instead.
        Svc->Connect(GoodCredentials());
        ASSERT_TRUE(WaitMessage(Msg(rcEventAppConnected, kUdp))) << Messages().join(u'\n').toStdString();
        Messages();
        // Calls is cleared too, so the test sees only the fake calls after the connection is up.
        Calls.Clear();
    }

    std::unique_ptr<ScopedRoot> FRoot;
    std::unique_ptr<ScopedEnv> FNoBus;
    // Null unless UseRealNetworkControl ran; TearDown disposes it only then.
    std::shared_ptr<TNetworkConnectionControl> FRealNetwork;
    // These flags tell TearDown which changes to the client namespace it must undo.
    bool FRealFirewall = false;
    bool FDefaultRoute = false;
    std::unique_ptr<TOpenVPNStack> FStack;
    std::unique_ptr<TFakeProvider> FProvider;
    // Created with the fixture so SetUp can hand it to the callbacks, the controller and the pipe
    // logger.
    std::shared_ptr<TPipeServer> FPipe = std::make_shared<TPipeServer>();
    TPipeClient FClient;
    std::atomic<bool> FAccepted = false;
    QStringList FMessages;
    // Set by the client handler when the end mark arrives; reset by Messages() before each mark.
    bool FEnded = false;
    INotifyEvent::Token FSubscription = 0;

    IWritableConfigurationPtr Cfg;
    IObservableDynamicConfigurationPtr Local;
    TCalls Calls;
    // Both fakes append their calls, as text such as "DisableIPv6()", to the same Calls, so a
    // snapshot shows firewall and network steps in one order.
    std::shared_ptr<TFakeFirewall> Firewall = std::make_shared<TFakeFirewall>(Calls);
    std::shared_ptr<TFakeNetworkControl> Network = std::make_shared<TFakeNetworkControl>(Calls);
    std::shared_ptr<TServerMetrics> Metrics = std::make_shared<TServerMetrics>();
    std::shared_ptr<TProviderDownloads> Downloads = std::make_shared<TProviderDownloads>();
    // Made in SetUp, after the root exists, rather than with the fixture.
    std::shared_ptr<TNetworkStateLedger> Ledger;
    std::shared_ptr<TQuelmarWinSvc> Svc = std::make_shared<TQuelmarWinSvc>();
};

TEST_F(ConnectionLabTest, AConnectionComesUpProtectedAndAUserDisconnectUndoesItAll) {
    // The fake network control fetches this list, so EnableCustomDNS receives these two servers.
    ServeDNSList("198.18.0.53\n198.18.0.54\n");
    Svc->Connect(GoodCredentials());
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppConnected, kUdp)));
    EXPECT_EQ(Messages(), (QStringList{Msg(rcStateConnecting, kUdp), Msg(rcStateConnected, kUdp),
                                       Msg(rcEventAppConnected, kUdp)}));
    EXPECT_TRUE(Reaches(TLabPath::Udp));
    // The firewall's step runs beside the DNS and IPv6 steps, in no order with them.
    const QStringList calls = Calls.Snapshot();
    // The first two calls are the tunnel removals before the connect; the rest are sorted so their
    // comparison ignores the order: DisableIPv6, EnableCustomDNS, PortsLock sort that way
    // alphabetically.
    QStringList protection = calls.mid(2);
    protection.sort();
    EXPECT_EQ(calls.mid(0, 2),
              (QStringList{"IPTunnelRemove(VPN Server Tunnel)", "IPTunnelRemove(VPN Server Tunnel)"}));
    // The fetched list arrives with its lines joined by a newline and the trailing newline
    // dropped.
    EXPECT_EQ(protection,
              (QStringList{"DisableIPv6()", "EnableCustomDNS(198.18.0.53\n198.18.0.54)",
                           "PortsLock(" + Cfg->GetValue(TConfigItemID::WebRTCGroupName).ToString() + ", " +
                               Cfg->GetValue(TConfigItemID::WebRTCBlockPorts).ToString() + ")"}));
    // Only the connected server has a LastConnected time; every other catalogue entry must still
    // be at zero.
    for (const auto& server : Svc->FPrvServers->GetServerObjects())
        EXPECT_EQ(server->GetProperties().LastConnected > 0, server->GetName() == kUdp)
            << qPrintable(server->GetName());
    // The ledger names the connected server while connected; the disconnect below must empty that
    // section.
    EXPECT_EQ(Ledger->Section(TQuelmarWinSvc::ConnectedSection), Json(kUdp.toStdString()));
    // Written at once, not at the service's stop: a crash must not lose which DNS servers were ours.
    TRegistryEx store;
    store.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(store.OpenKey(QStringLiteral("Software\\Quelmar"), false));
    EXPECT_EQ(store.ReadString(QStringLiteral("LastUsedCustomDNS")).trimmed(), "198.18.0.53\n198.18.0.54");
    std::int32_t state = 0;
    QString name;
    // Asked directly, the controller reports the connected state and the server's name.
    Svc->GetConnectionState(state, name);
    EXPECT_EQ(state, rcStateConnected);
    EXPECT_EQ(name, kUdp);

    Calls.Clear();
    Svc->Disconnect();
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppDisconnected, kUdp)));
    // A user disconnect sends Disconnecting twice before NotConnected and the disconnected event.
    EXPECT_EQ(Messages(), (QStringList{Msg(rcStateDisconnecting, kUdp), Msg(rcStateDisconnecting, kUdp),
                                       Msg(rcStateNotConnected, kUdp), Msg(rcEventAppDisconnected, kUdp)}));
    // The undoing is compared in its exact order, unlike the connect's sorted steps: IPv6 first,
    // then the port unlock with the group's name, then DNS.
    EXPECT_EQ(Calls.Snapshot(),
              (QStringList{"EnableIPv6()",
                           "PortsUnlock(" + Cfg->GetValue(TConfigItemID::WebRTCGroupName).ToString() + ")",
                           "DisableCustomDNS()"}));
    EXPECT_FALSE(Reaches(TLabPath::Udp));
    EXPECT_TRUE(Ledger->Section(TQuelmarWinSvc::ConnectedSection).is_null());
    EXPECT_FALSE(FStack->Manager->ProcessRunning());

    // Idle: nothing runs, nothing is killed.
    Log()->Clear();
    Svc->Disconnect();
    // An idle disconnect answers with NotConnected twice and nothing else.
    EXPECT_EQ(Messages(), (QStringList{Msg(rcStateNotConnected, kUdp), Msg(rcStateNotConnected, kUdp)}));
    // No "Hung " line: with nothing running, no leftover search is reported.
    EXPECT_TRUE(LogWith({"Hung "}).isEmpty());

    // The DNS servers of that connection found on an adapter, as after a crash: they are reset and
    // leftovers of ours are killed.
    // Two leftovers of the same program: one names our temporary folder, one does not.
    const QString app = Cfg->GetValue(TConfigItemID::OpenVPNApp).ToString();
    // Starts the configured OpenVPN binary on a null device with a free local port, so two copies
    // can run side by side; only the --cd folder tells the two leftovers apart.
    const auto plant = [&](const QString& folder) {
        pid_t pid = 0;
        EXPECT_TRUE(TShell::Spawn(
            {app, "--dev", "null", "--lport", QString::number(FreePort()), "--cd", folder}, pid));
        return pid;
    };
    QTemporaryDir foreign;
    // One names the controller's temporary folder, the other a folder of its own.
    const pid_t ours = plant(Cfg->GetValue(TConfigItemID::AppTempPath).ToString());
    const pid_t theirs = plant(foreign.path());

    // Reaped here, or gone (the launcher's reaper may take any child).
    const auto ended = [](pid_t pid) {
        // Reaped here, or no longer signalable: either way the process is over.
        return ::waitpid(pid, nullptr, WNOHANG) == pid || ::kill(pid, 0) != 0;
    };
    ProcessEventsFor(300);
    // Both are given time to start; the assertion makes sure a later end is the check's doing.
    ASSERT_FALSE(ended(ours));
    // The adapter shows one of the servers recorded as last used, so the check takes it for a
    // leftover of ours.
    Network->AdapterDNS = QStringList{"198.18.0.54"};
    Calls.Clear();
    Svc->CheckConnection(true);
    // The check reads the adapters' DNS and, finding ours, resets it.
    EXPECT_EQ(Calls.Snapshot(), (QStringList{"GetDNS()", "DisableCustomDNS()"}));
    EXPECT_EQ(LogWith({"Hung "}), QStringList{"Hung " + app + " processes detected"});
    // Waits up to five seconds for the one naming our folder to end.
    EXPECT_TRUE(WaitUntil([&] { return ended(ours); }, 5000));
    EXPECT_FALSE(ended(theirs)) << "a process of someone else was killed";
    ::kill(ours, SIGKILL);
    ::kill(theirs, SIGKILL);
    ::waitpid(ours, nullptr, 0);
    ::waitpid(theirs, nullptr, 0);
}

TEST_F(ConnectionLabTest, AUserDisconnectWithAKillSwitchModeStillActivatesIt) {
    // Firewall mode only: the disconnect activates the firewall kill switch, reported between the
    // second Disconnecting and NotConnected.
    SetModes(false, true);
    ConnectAndForget();
    Svc->Disconnect();
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppDisconnected, kUdp)));
    EXPECT_EQ(Messages(), (QStringList{Msg(rcStateDisconnecting, kUdp), Msg(rcStateDisconnecting, kUdp),
                                       Msg(rcEventKillSwitchActivated, "Firewall"),
                                       Msg(rcStateNotConnected, kUdp), Msg(rcEventAppDisconnected, kUdp)}));
}

TEST_F(ConnectionLabTest, AWrongPasswordIsReportedOnceWithoutARetry) {
    // Auto reconnect is on, so the absence of a retry below comes from the failed login itself.
    Cfg->SetBool(TConfigItemID::AutoReconnect, true);
    Svc->Connect(Credentials(Lab().User(), QStringLiteral("wrong password")));
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppDisconnected, kUdp)));
    // Another 1.5 s of events, so a retry started after the disconnect would show in the records
    // and the log.
    ProcessEventsFor(1500);
    QStringList messages = Messages();
    // Disconnecting records are dropped, so the comparison holds however many of them come.
    messages.removeAll(Msg(rcStateDisconnecting, kUdp));
    EXPECT_EQ(messages, (QStringList{Msg(rcStateConnecting, kUdp), Msg(rcStateNotConnected, kUdp),
                                     Msg(rcEventConnectionError,
                                         "Authentication error, please check Username and Password."),
                                     Msg(rcEventAppDisconnected, kUdp)}));
    EXPECT_TRUE(LogWith({"Reconnect attempt"}).isEmpty());
    // The reconnect timer is not left running either.
    EXPECT_FALSE(Svc->AutoReconnectTimer()->isActive());
}

TEST_F(ConnectionLabTest, ALostServerIsReconnectedOnceItIsBack) {
    Cfg->SetBool(TConfigItemID::AutoReconnect, true);
    ConnectAndForget();
    // Killing the server makes OpenVPN lose it; the test waits for Disconnecting before starting
    // the server again, so the attempt that succeeds is a reconnect.
    Lab().KillServer(TLabPath::Udp);
    ASSERT_TRUE(WaitMessage(Msg(rcStateDisconnecting, kUdp)));
    Lab().StartServer(TLabPath::Udp);
    // Three guards of time: the loss is noticed, then an attempt must reach the restarted server.
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppConnected, kUdp), 3 * kConnectGuardMs));
    EXPECT_EQ(Messages(), (QStringList{Msg(rcStateDisconnecting, kUdp), Msg(rcStateConnecting, kUdp),
                                       Msg(rcStateConnected, kUdp), Msg(rcEventAppConnected, kUdp)}));
    // One attempt was enough: exactly one "Reconnect attempt" line.
    EXPECT_EQ(LogWith({"Reconnect attempt"}), QStringList{"Reconnect attempt 1"});
    EXPECT_TRUE(Reaches(TLabPath::Udp));
}

TEST_F(ConnectionLabTest, AServerKeptDownIsTriedThreeTimesThenReported) {
    // The protocol setting and the selection both name TCP, so the TCP server is the one killed
    // and retried.
    Cfg->SetValue(TConfigItemID::ConnectionProtocol, Variant(QStringLiteral("tcp")));
    Cfg->SetBool(TConfigItemID::AutoReconnect, true);
    Select(kTcp);
    Svc->Connect(GoodCredentials());
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppConnected, kTcp)));
    Messages();
    Lab().KillServer(TLabPath::Tcp);
    // Up to four guards of time for the loss and three failed attempts.
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppDisconnected, kTcp), 4 * kConnectGuardMs));
    EXPECT_EQ(LogWith({"Reconnect attempt"}),
              (QStringList{"Reconnect attempt 1", "Reconnect attempt 2", "Reconnect attempt 3"}));
    QStringList messages = Messages();
    messages.removeAll(Msg(rcStateDisconnecting, kTcp));
    // Three Connecting records, one per attempt, then the failed attempt's three records:
    // NotConnected, the error, disconnected.
    EXPECT_EQ(messages, QStringList({Msg(rcStateConnecting, kTcp), Msg(rcStateConnecting, kTcp),
                                     Msg(rcStateConnecting, kTcp)}) +
                            AttemptFailed(kTcp));
}

TEST_F(ConnectionLabTest, KillSwitchModesAtALostConnection) {
    // The two cases run in one fixture, one after the other: the second starts from the state the
    // first left.
    Cfg->SetBool(TConfigItemID::AutoReconnect, true);
    {
        SCOPED_TRACE("adapters: reported at once, no attempt");
        SetModes(true, false);
        ConnectAndForget();
        Lab().KillServer(TLabPath::Udp);
        ASSERT_TRUE(WaitMessage(Msg(rcEventAppDisconnected, kUdp)));
        // In NIC mode the loss is reported at once: the kill switch names NIC, and no attempt
        // follows.
        EXPECT_EQ(Messages(),
                  QStringList({Msg(rcStateDisconnecting, kUdp), Msg(rcEventKillSwitchActivated, "NIC")}) +
                      AttemptFailed(kUdp));
        EXPECT_TRUE(LogWith({"Reconnect attempt"}).isEmpty());
        // Restarted for the second case, which connects again.
        Lab().StartServer(TLabPath::Udp);
    }
    {
        SCOPED_TRACE("firewall: the server's rule from the start, replaced, never removed");
        SetModes(false, true);
        Calls.Clear();
        Svc->Connect(GoodCredentials());
        ASSERT_TRUE(WaitMessage(Msg(rcEventAppConnected, kUdp)));
        // The rule the firewall fake records for the server: the tunnel's name and the lab
        // server's address.
        const QString serverRule = "IPTunnelCreate(VPN Server Tunnel, " + QString(TLab::ServerAddress) + ")";
        // The adapters' kill switch of the first case is released first; after that nothing removes a rule.
        EXPECT_EQ(Calls.Snapshot().filter("IPTunnel"),
                  (QStringList{"IPTunnelRemove(VPN Server Tunnel)", serverRule}));
        // The fake's current rule is the server's address after the connect.
        EXPECT_EQ(Firewall->Rule, QString(TLab::ServerAddress));
        Messages();
        Calls.Clear();
        Lab().KillServer(TLabPath::Udp);
        // Waits for the retry's Connecting, which comes after both activations.
        ASSERT_TRUE(WaitMessage(Msg(rcStateConnecting, kUdp)));
        // Activated at the stop and again at the end of the process, each time in place of the rule.
        const QString loopbackRule = QStringLiteral("IPTunnelCreate(VPN Server Tunnel, 127.0.0.1)");
        EXPECT_EQ(Messages(),
                  (QStringList{Msg(rcStateDisconnecting, kUdp), Msg(rcEventKillSwitchActivated, "Firewall"),
                               Msg(rcEventKillSwitchActivated, "Firewall"), Msg(rcStateConnecting, kUdp)}));
        // Two loopback rules replace the server's, one per activation, then the retry makes the
        // server's rule again.
        EXPECT_EQ(Calls.Snapshot().filter("IPTunnel"), (QStringList{loopbackRule, loopbackRule, serverRule}));
    }
}

TEST_F(ConnectionLabTest, SuspendClosesTheConnectionAndResumeRestoresIt) {
    Cfg->SetBool(TConfigItemID::AutoReconnect, true);
    ConnectAndForget();
    // The log is cleared so the suspend's and resume's lines are the only ones matched below.
    Log()->Clear();
    Svc->ehPowerSuspend();
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppDisconnected, kUdp)));
    // Another 1.5 s, so a reconnect started by the suspend would show.
    ProcessEventsFor(1500);
    EXPECT_EQ(Messages(), (QStringList{Msg(rcStateDisconnecting, kUdp), Msg(rcStateNotConnected, kUdp),
                                       Msg(rcEventAppDisconnected, kUdp)}));
    // A suspend leaves no reconnect timer running; the resume below does the reconnecting.
    EXPECT_FALSE(Svc->AutoReconnectTimer()->isActive());
    EXPECT_FALSE(Reaches(TLabPath::Udp));

    Svc->ehPowerResume();
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppConnected, kUdp)));
    EXPECT_EQ(Messages(), (QStringList{Msg(rcStateConnecting, kUdp), Msg(rcStateConnected, kUdp),
                                       Msg(rcEventAppConnected, kUdp)}));
    // The "PC " and "... " prefixes pick the four lines of suspend and resume, in that order.
    EXPECT_EQ(LogWith({"PC ", "... "}), (QStringList{"PC suspended", "... closing connection", "PC resumed",
                                                     "... restoring connection"}));
    EXPECT_TRUE(Reaches(TLabPath::Udp));
}

TEST_F(ConnectionLabTest, AStunnelServerWithoutItsConfigurationGetsItFetchedFirst) {
    // The archive is served before the connect, and the test shows it was requested exactly once.
    ServeStunnelArchive();
    Select(kStunnel);
    Svc->Connect(GoodCredentials());
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppConnected, kStunnel)));
    EXPECT_EQ(Messages(), (QStringList{Msg(rcStateConnecting, kStunnel), Msg(rcStateConnected, kStunnel),
                                       Msg(rcEventAppConnected, kStunnel)}));
    EXPECT_EQ(FProvider->RequestedPaths().filter("stunnel/").size(), 1);
    EXPECT_TRUE(Reaches(TLabPath::Stunnel));
}

// The firewall kill switch lets through the gateway of the stunnel profile's "route" line, where stunnel
// connects, and nothing else: the profile's "remote" is stunnel's local end, and the catalogue's address of
// the server is what a member of the group may have written into the properties cache.
TEST_F(ConnectionLabTest, TheFirewallKillSwitchLetsOnlyTheStunnelProfilesGatewayThrough) {
    // The real nftables firewall, so the rules are checked by traffic, not by recorded calls.
    UseRealFirewall();
    SetModes(false, true);
    ServeStunnelArchive();
    // OpenVPN adds the route through the default gateway ("net_gateway"), as a machine has one.
    Lab().RunInClient({"ip", "route", "add", "default", "via", QString(TLab::ServerAddress)});
    FDefaultRoute = true;
    // Added to the end of the stunnel profile; its gateway is the lab server's address.
    const QString route = QStringLiteral("route %1 255.255.255.255 net_gateway\n").arg(TLab::ServerAddress);
    WriteFile(FStack->ProfilePath(kStunnel), (Lab().Profile(TLabPath::Stunnel) + route).toUtf8());
    // The catalogue's address of the server, as a member could have put it into the cache.
    Svc->FPrvServers->GetServers();
    bool cached = false;
    for (const auto& server : Svc->FPrvServers->GetServerObjects())
        if (server->GetName() == kStunnel) {
            TServerProperties properties = server->GetProperties();
            properties.IP = IPv4(QString(TLab::OutsideAddress)).Raw();
            server->SetProperties(properties);
            // True only if the address read back is the one written; the assertion after the loop
            // guards the premise that the cache holds the outside address.
            cached = server->GetProperties().IP == properties.IP;
        }
    ASSERT_TRUE(cached);
    Select(kStunnel);
    Svc->Connect(GoodCredentials());
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppConnected, kStunnel))) << Messages().join(u'\n').toStdString();
    // Exactly one tunnel rule, to the route's gateway: not to the cached outside address, nor to
    // stunnel's local end.
    EXPECT_EQ(LogWith({"Creating IP tunnel to "}),
              QStringList{"Creating IP tunnel to " + QString(TLab::ServerAddress)});
    EXPECT_TRUE(Reaches(TLabPath::Stunnel));

    // The counter is reset so it counts only the probes that follow.
    Lab().ResetWireCounter();
    // The outside address is refused over TCP, UDP and IPv6, while the server stays reachable.
    EXPECT_FALSE(Lab().CanReach(TLab::OutsideAddress, TLabProtocol::Tcp, 500ms));
    EXPECT_FALSE(Lab().CanReach(TLab::OutsideAddress, TLabProtocol::Udp, 500ms));
    EXPECT_FALSE(Lab().CanReach(TLab::OutsideAddress6, TLabProtocol::Udp, 500ms));
    EXPECT_TRUE(Lab().CanReach(TLab::ServerAddress));
    // No packet went anywhere but the server.
    EXPECT_EQ(Lab().WireCounter().ToOther, 0);
}

TEST_F(ConnectionLabTest, AStunnelServerWithNeitherDownloadNorCacheFailsAndTheServiceRunsOn) {
    // Auto reconnect off, so the failure ends the request without a retry.
    Cfg->SetBool(TConfigItemID::AutoReconnect, false);
    // The archive cannot be fetched, and no archive was placed beforehand.
    FProvider->Answer("stunnel/Lab-Stunnel.zip", "status 404");
    Select(kStunnel);
    Svc->Connect(GoodCredentials());
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppDisconnected, kStunnel)));
    EXPECT_EQ(Messages(), AttemptFailed(kStunnel));
    // Exactly one start error is logged for the attempt.
    EXPECT_EQ(LogWith({"Error starting OpenVPN: "}).size(), 1);
    // The service answers the next request.
    Select(kUdp);
    ConnectAndForget();
}

// A member of the group may place the archive that is unpacked when no fresh one comes: root's stunnel
// would take connections from the whole network.
TEST_F(ConnectionLabTest, AStunnelArchiveThatAcceptsBeyondLoopbackStartsNeitherStunnelNorOpenVPN) {
    // No retry, and no fresh archive: the connect must rely on the archive placed below.
    Cfg->SetBool(TConfigItemID::AutoReconnect, false);
    FProvider->Answer("stunnel/Lab-Stunnel.zip", "status 404");
    const QString config = Lab().StunnelClientConfig().replace(QStringLiteral("accept = 127.0.0.1:"),
                                                               QStringLiteral("accept = 0.0.0.0:"));
    // Fails the test if the replacement changed nothing, so the archive really accepts beyond
    // loopback.
    ASSERT_TRUE(config.contains(QStringLiteral("accept = 0.0.0.0:")));
    // Placed where an archive named after the server is read when no fresh one comes.
    WriteFile(QDir(FStack->ConfigPath).filePath(kStunnel + QStringLiteral(".zip")),
              MakeZip({{"Lab-Stunnel/stunnel.conf", config.toUtf8()},
                       {"Lab-Stunnel/stunnel.pem", ReadFile(Lab().StunnelClientCertFile())},
                       {"Lab-Stunnel/ca.crt", ReadFile(Lab().CaFile())}}));
    Select(kStunnel);
    Svc->Connect(GoodCredentials());
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppDisconnected, kStunnel)));
    EXPECT_EQ(Messages(), AttemptFailed(kStunnel));
    // Neither program got as far as being started.
    EXPECT_EQ(LogWith({"Error starting", " started"}),
              (QStringList{"Error starting Stunnel: The stunnel configuration is refused: accept is not a "
                           "loopback address and port",
                           "Error starting OpenVPN: Parameter 'accept' not found"}));
}

// A refused request: what the client reads, and that nothing starts.
struct TRefusalCase {
    const char* Name;
    // The name put into SelectedServer for the case; an empty name selects nothing.
    QString Selected;
    QString User, Password;
    // Whether a refresh task is pending while the request is made.
    bool RefreshRuns;
    // The records the client must read, in order.
    QStringList Messages;
};

TEST_F(ConnectionLabTest, RefusedRequestsStartNothing) {
    const QString missing = QStringLiteral("Lab-Missing");
    // A profile beside the profile folder, reachable only through "..".
    WriteFile(QDir(FStack->ConfigPath).filePath("../x.ovpn"), Lab().Profile(TLabPath::Udp).toUtf8());
    // The not-found text as the client reads it, with its CRLF.
    const QString notFound = QStringLiteral("Configuration file not found\r\nPlease specify another server");
    // The codes are compared as plain numbers, so these lists hold them as written. With a refresh
    // pending, a missing profile gets the wait message, but a name reaching outside the folder
    // still gets not found.
    const TRefusalCase cases[] = {
        {"no server", "", Lab().User(), Lab().Password(), false, {Msg(11), Msg(24, "Server not specified")}},
        {"no password", kUdp, Lab().User(), "", false, {Msg(11, kUdp), Msg(24, "Credentials not specified")}},
        {"missing profile",
         missing,
         Lab().User(),
         Lab().Password(),
         false,
         {Msg(11, missing), Msg(24, notFound)}},
        {"missing during a refresh",
         missing,
         Lab().User(),
         Lab().Password(),
         true,
         {Msg(11, missing),
          Msg(24, "Please try again in 5 seconds\r\nServer list update is currently in progress")}},
        {"outside the folder",
         "../x",
         Lab().User(),
         Lab().Password(),
         true,
         {Msg(11, "../x"), Msg(24, notFound)}},
    };
    // A refresh that has not got to its downloads yet.
    const TRefreshTaskPtr refresh = TTaskEx<TRefreshOutcome>::Create([] { return TRefreshOutcome{}; });
    for (const TRefusalCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Select(c.Selected);
        Downloads->FDownloadTask = c.RefreshRuns ? refresh : nullptr;
        Svc->Connect(Credentials(c.User, c.Password));
        // 200 ms of events is enough for a refused request: no process runs after any of them.
        ProcessEventsFor(200);
        EXPECT_EQ(Messages(), c.Messages);
        EXPECT_FALSE(FStack->Manager->ProcessRunning());
    }
    // No refresh for the last case.
    Downloads->FDownloadTask = nullptr;
    SCOPED_TRACE("credentials that do not open");
    Select(kUdp);
    // A text that cannot be decrypted is answered like a missing password.
    Svc->Connect(QStringLiteral("not a protected text"));
    EXPECT_EQ(Messages(), (QStringList{Msg(11, kUdp), Msg(24, "Credentials not specified")}));
    EXPECT_FALSE(FStack->Manager->ProcessRunning());
}

// A profile whose copy is refused while it is prepared: the attempt ends at once, as for a missing profile,
// whatever started it, and nothing retries it.
TEST_F(ConnectionLabTest, AProfileRefusedWhileItIsPreparedEndsTheAttempt) {
    // Auto reconnect is on, so the checks show that no retry follows these refusals.
    Cfg->SetBool(TConfigItemID::AutoReconnect, true);
    const QString notFound = QStringLiteral("Configuration file not found\r\nPlease specify another server");
    // A link in the profile folder to the lab's CA file; the first refused profile names it in its
    // "ca" line.
    ASSERT_EQ(::symlink(QFile::encodeName(Lab().CaFile()).constData(),
                        QFile::encodeName(QDir(FStack->ConfigPath).filePath("linked-ca.crt")).constData()),
              0);
    const QString udp = Lab().Profile(TLabPath::Udp);
    // The certificate name is replaced by 260 letters, making one line of the profile far longer
    // than the others.
    const QString longLine = QString(udp).replace(QStringLiteral("verify-x509-name lab-server name"),
                                                  "verify-x509-name " + QString(260, u'a') + " name");
    // Fails the test if the replacement changed nothing.
    ASSERT_NE(longLine, udp);
    // What must hold after each refusal: no start line, no process, no timer and the attempt
    // counter at zero.
    const auto endedQuietly = [&] {
        EXPECT_TRUE(LogWith({" started"}).isEmpty()) << "OpenVPN was started";
        EXPECT_FALSE(FStack->Manager->ProcessRunning());
        EXPECT_FALSE(Svc->AutoReconnectTimer()->isActive());
        EXPECT_EQ(Local->GetValue(QStringLiteral("ReconnectAttempts")).ToInt(), 0);
    };
    const QString refused = QStringLiteral("Lab-Refused");
    for (const auto& [name, profile] : {std::pair{"a linked file argument", udp + "ca linked-ca.crt\n"},
                                        std::pair{"an over-long line", longLine}}) {
        SCOPED_TRACE(name);
        WriteFile(FStack->ProfilePath(refused), profile.toUtf8());
        Select(refused);
        Log()->Clear();
        Svc->Connect(GoodCredentials());
        // The refusal arrives as an alert after NotConnected, without the connection error of a
        // failed attempt.
        ASSERT_TRUE(WaitMessage(Msg(rcEventAlert, notFound))) << Messages().join(u'\n').toStdString();
        EXPECT_EQ(Messages(), (QStringList{Msg(rcStateConnecting, refused), Msg(rcStateNotConnected, refused),
                                           Msg(rcEventAlert, notFound)}));
        endedQuietly();
    }

    SCOPED_TRACE("at a reconnect attempt");
    Select(kUdp);
    ConnectAndForget();
    // The profile is spoiled after the connect, so only the reconnect attempt meets it.
    WriteFile(FStack->ProfilePath(kUdp), longLine.toUtf8());
    Log()->Clear();
    Lab().KillServer(TLabPath::Udp);
    ASSERT_TRUE(WaitMessage(Msg(rcEventAlert, notFound), 2 * kConnectGuardMs))
        << Messages().join(u'\n').toStdString();
    EXPECT_EQ(Messages(), (QStringList{Msg(rcStateDisconnecting, kUdp), Msg(rcStateConnecting, kUdp),
                                       Msg(rcStateNotConnected, kUdp), Msg(rcEventAlert, notFound)}));
    // The attempt that met the refused profile is the only one.
    EXPECT_EQ(LogWith({"Reconnect attempt"}), QStringList{"Reconnect attempt 1"});
    endedQuietly();
}

TEST_F(ConnectionLabTest, ASecondConnectWhileConnectedIsRefusedAndKeepsTheFirstCredentials) {
    Cfg->SetBool(TConfigItemID::AutoReconnect, true);
    ConnectAndForget();
    Select(kTcp);
    // Other credentials and another selection, while connected.
    Svc->Connect(Credentials(QStringLiteral("someone"), QStringLiteral("else")));
    // The refusal reports the current state with the connected server's name, then the alert.
    EXPECT_EQ(Messages(), (QStringList{Msg(rcStateConnected, kUdp), Msg(rcEventAlert, "Already connected")}));
    // The reconnect uses the credentials that worked.
    Select(kUdp);
    Lab().KillServer(TLabPath::Udp);
    ASSERT_TRUE(WaitMessage(Msg(rcStateDisconnecting, kUdp)));
    Lab().StartServer(TLabPath::Udp);
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppConnected, kUdp), 3 * kConnectGuardMs));
}

// Through the bus object: a request refused while a server is held leaves the server its reconnect goes
// to; while idle the name asked for is kept, as a selection.
TEST_F(ConnectionLabTest, AConnectRefusedWhileConnectedKeepsTheReconnectOnItsServer) {
    Cfg->SetBool(TConfigItemID::AutoReconnect, true);
    // The bus object built on the same log, configurations, writer, catalogue and controller, so
    // its requests reach the connected controller.
    TQuelmarSvc object(Log(), Local, Cfg, Svc->FCfgWriter, Svc->FPrvServers, Svc);
    const auto selected = [&] { return Local->GetValue(QStringLiteral("SelectedServer")).ToString(); };
    const QString missing = QStringLiteral("Lab-Missing");
    ConnectAndForget();
    const struct {
        const char* Name;
        QString Server, Credentials;
        QStringList Messages;
    } refusals[] = {
        {"already connected",
         kTcp,
         GoodCredentials(),
         {Msg(rcStateConnected, kUdp), Msg(rcEventAlert, "Already connected")}},
        {"no credentials",
         kTcp,
         "",
         {Msg(rcStateNotConnected, kTcp), Msg(rcEventAlert, "Credentials not specified")}},
        {"no profile",
         missing,
         GoodCredentials(),
         {Msg(rcStateNotConnected, missing),
          Msg(rcEventAlert, "Configuration file not found\r\nPlease specify another server")}},
    };
    // After each refusal the selection still names the connected server.
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.Name);
        object.Connect(r.Server, r.Credentials);
        EXPECT_EQ(Messages(), r.Messages);
        EXPECT_EQ(selected(), kUdp);
    }

    Lab().KillServer(TLabPath::Udp);
    ASSERT_TRUE(WaitMessage(Msg(rcStateDisconnecting, kUdp)));
    Lab().StartServer(TLabPath::Udp);
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppConnected, kUdp), 3 * kConnectGuardMs));
    const QStringList messages = Messages();
    // No record after the reconnect names TCP, so none of the refused requests moved it.
    EXPECT_TRUE(messages.filter(kTcp).isEmpty()) << messages.join(u'\n').toStdString();
    EXPECT_TRUE(Reaches(TLabPath::Udp));

    SCOPED_TRACE("idle");
    Svc->Disconnect();
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppDisconnected, kUdp)));
    Messages();
    // Idle, a request is still refused without credentials, but the asked name stays as the
    // selection.
    object.Connect(kTcp, QString());
    EXPECT_EQ(Messages(),
              (QStringList{Msg(rcStateNotConnected, kTcp), Msg(rcEventAlert, "Credentials not specified")}));
    EXPECT_EQ(selected(), kTcp);
}

TEST_F(ConnectionLabTest, FailingProtectionStepsAreLoggedAndTheConnectionIsStillAnnounced) {
    // The fakes raise on the named methods; the connection is announced anyway.
    Network->Failing = {"EnableCustomDNS", "DisableIPv6"};
    Firewall->Failing = {"PortsLock"};
    // The settings' store cannot take a new file either: their save fails while the firewall and IPv6 steps
    // run beside it.
    ASSERT_TRUE(QDir().mkpath(Paths::RegistryFolder() + QStringLiteral("/software/quelmar/.values.tmp")));
    Svc->Connect(GoodCredentials());
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppConnected, kUdp)));
    EXPECT_EQ(Messages(), (QStringList{Msg(rcStateConnecting, kUdp), Msg(rcStateConnected, kUdp),
                                       Msg(rcEventAppConnected, kUdp)}));
    // One line per failing step: the DNS, WebRTC and IPv6 steps and the failed save.
    EXPECT_EQ(
        LogWith({"Anti DNS Leak failed", "PortsLock refused", "DisableIPv6 refused", "Failed to set data"})
            .size(),
        4)
        << Log()->Lines().join(u'\n').toStdString();
    const QStringList calls = Calls.Snapshot();
    EXPECT_TRUE(calls.contains(QStringLiteral("DisableIPv6()"))) << calls.join(u'\n').toStdString();
    // Not saved, so still pending: the next save takes it.
    EXPECT_TRUE(Cfg->SerializeChanges().contains(QStringLiteral("LastUsedCustomDNS")));
    // The "connected" mark is on the disk before 30, though no step of the fakes wrote the ledger after it.
    TNetworkStateLedger onDisk(Ledger->Path());
    onDisk.Load();
    EXPECT_EQ(onDisk.Section(TQuelmarWinSvc::ConnectedSection), Json(kUdp.toStdString()));
}

// What clients read after CONNECTED, lines and records in one order: the DNS step, the WebRTC step with its
// failure, the IPv6 step, the kill switch's standby, then 10 and 30.
TEST_F(ConnectionLabTest, ClientsReadTheStepsAfterConnectedInTheirOrder) {
    UseRealNetworkControl();
    SetModes(false, true);
    Cfg->SetBool(TConfigItemID::AntiDNSLeakEnabled, true);
    // The real control reads the provider list from the setting, not from the fake's URLs.
    FProvider->Put("dns.txt", "198.18.0.53\n198.18.0.54\n");
    Cfg->SetValue(TConfigItemID::DNSProviders, Variant(FProvider->Url(TProviderPort::Https, "dns.txt")));
    const struct {
        const char* Name;
        bool BlockIPv6;
        QStringList Failing;
        QStringList WebRTCAndIPv6;
    } cases[] = {
        {"every protection on", true, {}, {Line("Blocking WebRTC")}},
        {"a failing WebRTC step, IPv6 allowed",
         false,
         {"PortsLock"},
         {Line("Blocking WebRTC"), Line("WebRTC block failed: [EFakeFailure] PortsLock refused"),
          Line("IPv6 is allowed")}},
    };
    // Messages() before the connect clears what the previous case left.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Cfg->SetBool(TConfigItemID::BlockIPv6Traffic, c.BlockIPv6);
        Firewall->Failing = c.Failing;
        Messages();
        Svc->Connect(GoodCredentials());
        ASSERT_TRUE(WaitMessage(Msg(rcEventAppConnected, kUdp))) << Messages().join(u'\n').toStdString();
        // No bus in the namespace, so the DNS step goes through the resolver file.
        const QStringList untilDNS{Msg(rcStateConnecting, kUdp),
                                   Line("Creating IP tunnel to " + QString(TLab::ServerAddress)),
                                   Line("DNS list: 198.18.0.53,198.18.0.54 "), Line("Setting DNS servers"),
                                   Line("DNS through file")};
        const QStringList end{Line("Killswitch standby..."), Msg(rcStateConnected, kUdp),
                              Msg(rcEventAppConnected, kUdp)};
        // The case's WebRTC and IPv6 lines sit between the DNS lines and the kill switch's
        // standby.
        EXPECT_EQ(Messages(), untilDNS + c.WebRTCAndIPv6 + end);
        EXPECT_EQ(Local->GetBool(QStringLiteral("IPv6Blocked")), c.BlockIPv6);
        // Each case ends disconnected, so the next one starts idle.
        Svc->Disconnect();
        ASSERT_TRUE(WaitMessage(Msg(rcEventAppDisconnected, kUdp)));
    }
}

// The ledger as the next run would read it.
Json OnDisk(const QString& path, const QString& section) {
    TNetworkStateLedger ledger(path);
    ledger.Load();
    return ledger.Section(section);
}

ino_t Inode(const QString& path) {
    // 0 when stat fails. A ledger written again through a new file gets another number; the test
    // takes an unchanged number as not written again.
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// While OpenVPN tries, the intent is on the disk and nothing else has changed; the attempt given up takes
// the intent away again and leaves the machine as it was.
TEST_F(ConnectionLabTest, TheIntentIsOnTheDiskWhileOpenVPNNegotiatesAndACancelledAttemptTakesItAway) {
    UseRealNetworkControl();
    Cfg->SetBool(TConfigItemID::BlockIPv6Traffic, true);
    Cfg->SetBool(TConfigItemID::CustomDNS, true);
    Cfg->SetValue(TConfigItemID::PrimaryDNS, Variant(QStringLiteral("198.18.0.53")));
    // IPv6 on the client's link, read before and after to show it is untouched.
    const QString sysctl = QStringLiteral("/proc/sys/net/ipv6/conf/lab-cli/disable_ipv6");
    const QByteArray resolv = ReadFile(Paths::ResolvConf());
    const QByteArray ipv6 = ReadFile(sysctl);
    const QString path = Ledger->Path();
    // The server is down, so OpenVPN keeps negotiating and the steps after CONNECTED never run.
    Lab().KillServer(TLabPath::Udp);
    Svc->Connect(GoodCredentials());
    ASSERT_TRUE(WaitMessage(Msg(rcStateConnecting, kUdp)));
    // Waits until the intent is on the disk.
    ASSERT_TRUE(
        ProcessEventsUntil([&] { return !OnDisk(path, TQuelmarWinSvc::ConnectedSection).is_null(); }));
    EXPECT_EQ(OnDisk(path, TQuelmarWinSvc::ConnectedSection), Json(kUdp.toStdString()));
    const Json dns = OnDisk(path, QStringLiteral("dns"));
    // The intent records the backend and the original resolver file, a pending change and no write
    // yet.
    EXPECT_EQ(dns.value("backend", ""), "file") << dns.dump();
    EXPECT_EQ(dns.value("original", Json()).value("kind", ""), "file") << dns.dump();
    EXPECT_TRUE(dns.contains("pending")) << dns.dump();
    EXPECT_FALSE(dns.contains("written")) << dns.dump();
    const Json links = OnDisk(path, QStringLiteral("ipv6")).value("links", Json::array());
    EXPECT_TRUE(std::any_of(links.begin(), links.end(), [](const Json& l) {
        return l.value("name", "") == "lab-cli";
    })) << links.dump();
    // The machine itself is unchanged while OpenVPN tries.
    EXPECT_EQ(ReadFile(Paths::ResolvConf()), resolv);
    EXPECT_EQ(ReadFile(sysctl), ipv6);

    Svc->Disconnect();
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppDisconnected, kUdp)));
    for (const QString& section :
         {TQuelmarWinSvc::ConnectedSection, QStringLiteral("dns"), QStringLiteral("ipv6")})
        EXPECT_TRUE(OnDisk(path, section).is_null()) << section.toStdString();
    EXPECT_EQ(ReadFile(Paths::ResolvConf()), resolv);
    EXPECT_EQ(ReadFile(sysctl), ipv6);
    // The control's undoing found nothing changed behind its back.
    EXPECT_EQ(Log()->Lines().filter("changed by someone else"), QStringList());
}

// At CONNECTED the steps read the machine again: as the intent found it, the ledger is not written again
// before 30; a resolver file rewritten meanwhile (here while the DNS list is fetched) is recorded again as
// the original, and the disconnect puts that one back.
TEST_F(ConnectionLabTest, AtConnectedOnlyWhatChangedSinceTheIntentIsWrittenAgain) {
    UseRealNetworkControl();
    Cfg->SetBool(TConfigItemID::BlockIPv6Traffic, true);
    const QByteArray before = ReadFile(Paths::ResolvConf());
    const QString path = Ledger->Path();
    // The original resolver file as the dns section stores it, base64 decoded.
    const auto original = [&] {
        return QByteArray::fromBase64(QByteArray::fromStdString(
            OnDisk(path, QStringLiteral("dns")).value("original", Json()).value("data", "")));
    };

    SCOPED_TRACE("nothing changed");
    Cfg->SetBool(TConfigItemID::CustomDNS, true);
    Cfg->SetValue(TConfigItemID::PrimaryDNS, Variant(QStringLiteral("198.18.0.53")));
    Svc->Connect(GoodCredentials());
    ASSERT_TRUE(
        ProcessEventsUntil([&] { return !OnDisk(path, TQuelmarWinSvc::ConnectedSection).is_null(); }));
    // The file's number when the intent was written, compared after CONNECTED.
    const ino_t intent = Inode(path);
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppConnected, kUdp))) << Messages().join(u'\n').toStdString();
    EXPECT_EQ(Inode(path), intent) << "written again";
    EXPECT_TRUE(ReadFile(Paths::ResolvConf()).contains("nameserver 198.18.0.53"));
    Svc->Disconnect();
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppDisconnected, kUdp)));
    // The disconnect puts back the file found before the connect.
    EXPECT_EQ(ReadFile(Paths::ResolvConf()), before);

    SCOPED_TRACE("the resolver file rewritten before the steps");
    Cfg->SetBool(TConfigItemID::CustomDNS, false);
    Cfg->SetBool(TConfigItemID::AntiDNSLeakEnabled, true);
    FProvider->Put("dns.txt", "198.18.0.54\n");
    Cfg->SetValue(TConfigItemID::DNSProviders, Variant(FProvider->Url(TProviderPort::Https, "dns.txt")));
    // The provider holds the list until answered, so the steps wait while the file is rewritten.
    FProvider->Answer("dns.txt", "hold");
    Messages();
    Svc->Connect(GoodCredentials());
    // Connected in OpenVPN but not yet announced: the DNS list is still being fetched.
    ASSERT_TRUE(ProcessEventsUntil([&] { return FStack->Manager->IsConnected(); }, kConnectGuardMs));
    // At this point the recorded original is still the file from before the connect.
    EXPECT_EQ(original(), before);
    const QByteArray rewritten = "nameserver 198.18.0.99\n";
    WriteFile(Paths::ResolvConf(), rewritten);
    // Releases the held answer.
    FProvider->Answer("dns.txt", "");
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppConnected, kUdp))) << Messages().join(u'\n').toStdString();
    // The steps found the rewritten file and recorded it as the original.
    EXPECT_EQ(original(), rewritten);
    EXPECT_TRUE(ReadFile(Paths::ResolvConf()).contains("nameserver 198.18.0.54"));
    Svc->Disconnect();
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppDisconnected, kUdp)));
    // The disconnect restores the file as rewritten, not the one from before.
    EXPECT_EQ(ReadFile(Paths::ResolvConf()), rewritten);
    EXPECT_EQ(Log()->Lines().filter("changed by someone else"), QStringList());
}

// The rule to the server cannot be made: OpenVPN must not start without it, and the attempt is reported
// as failed, without a retry that would fail the same way.
TEST_F(ConnectionLabTest, ATunnelRuleThatCannotBeMadeEndsTheAttemptBeforeOpenVPN) {
    Cfg->SetBool(TConfigItemID::AutoReconnect, true);
    SetModes(false, true);
    // Only the tunnel rule fails; the firewall mode makes the connect need it.
    Firewall->Failing = {"IPTunnelCreate"};
    Svc->Connect(GoodCredentials());
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppDisconnected, kUdp))) << Messages().join(u'\n').toStdString();
    // One Connecting, then the failed attempt's records.
    EXPECT_EQ(Messages(), QStringList{Msg(rcStateConnecting, kUdp)} + AttemptFailed(kUdp));
    EXPECT_EQ(LogWith({"Error starting OpenVPN: "}),
              QStringList{"Error starting OpenVPN: IPTunnelCreate refused"});
    EXPECT_TRUE(LogWith({"Reconnect attempt"}).isEmpty());
    EXPECT_FALSE(Svc->AutoReconnectTimer()->isActive());
    EXPECT_EQ(Local->GetValue(QStringLiteral("ReconnectAttempts")).ToInt(), 0);
    EXPECT_FALSE(FStack->Manager->ProcessRunning());
    EXPECT_TRUE(LogWith({" started"}).isEmpty()) << "OpenVPN was started";
    // The one tunnel call is the failed create; no rule was removed or replaced.
    EXPECT_EQ(Calls.Snapshot().filter("IPTunnel"),
              QStringList{"IPTunnelCreate(VPN Server Tunnel, " + QString(TLab::ServerAddress) + ")"});
    EXPECT_TRUE(Firewall->Rule.isEmpty());
    std::int32_t state = 0;
    QString name;
    Svc->GetConnectionState(state, name);
    // The controller is left not connected.
    EXPECT_EQ(state, rcStateNotConnected);

    SCOPED_TRACE("the next request connects");
    Firewall->Failing.clear();
    ConnectAndForget();
}

// Switching IPv6 back on fails as a user disconnects: the error is the disconnect's, the rest of the undoing
// and the end records stay out (the ledger keeps what is left for the next start).
TEST_F(ConnectionLabTest, AnIPv6SwitchThatFailsAtAUserDisconnectIsTheDisconnectsError) {
    Cfg->SetBool(TConfigItemID::BlockIPv6Traffic, true);
    ConnectAndForget();
    // Fails only the IPv6 switch back, after the connect succeeded.
    Network->Failing = {"EnableIPv6"};
    Svc->Disconnect();
    // The disconnect ends with an error line rather than the disconnected event, so the test waits
    // for the line.
    ASSERT_TRUE(ProcessEventsUntil([&] { return !LogWith({"Error closing connection: "}).isEmpty(); },
                                   kConnectGuardMs));
    EXPECT_EQ(LogWith({"Error closing connection: "}),
              QStringList{"Error closing connection: EnableIPv6 refused"});
    // Only the two Disconnecting records; NotConnected and the disconnected event stay out.
    EXPECT_EQ(Messages(), (QStringList{Msg(rcStateDisconnecting, kUdp), Msg(rcStateDisconnecting, kUdp)}));
    // The steps after the IPv6 switch did not run.
    EXPECT_EQ(Calls.Snapshot(), QStringList{"EnableIPv6()"});
    EXPECT_FALSE(FStack->Manager->ProcessRunning());
    EXPECT_FALSE(Reaches(TLabPath::Udp));

    SCOPED_TRACE("the next request connects");
    Network->Failing.clear();
    ConnectAndForget();
}

TEST_F(ConnectionLabTest, ALossWhileTheDNSListIsFetchedLeavesDNSAlone) {
    ServeDNSList("198.18.0.53\n198.18.0.54\n");
    FProvider->Answer("dns.txt", "hold"); // until the connection is gone
    Svc->Connect(GoodCredentials());
    // Waits for OpenVPN's connection, not for the event, which the held list delays.
    ASSERT_TRUE(ProcessEventsUntil([&] { return FStack->Manager->IsConnected(); }, kConnectGuardMs));
    // The "connected" mark does not wait for the list.
    TNetworkStateLedger onDisk(Ledger->Path());
    onDisk.Load();
    EXPECT_EQ(onDisk.Section(TQuelmarWinSvc::ConnectedSection), Json(kUdp.toStdString()));
    Svc->Disconnect();
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppDisconnected, kUdp)));
    // The answer comes after the disconnect.
    FProvider->Answer("dns.txt", "");
    ASSERT_TRUE(ProcessEventsUntil([&] { return !Log()->Lines().filter("DNS list dropped").isEmpty(); }))
        << Log()->Lines().join(u'\n').toStdString();
    const QStringList messages = Messages();
    // The late list neither announces the connection nor sets DNS.
    EXPECT_FALSE(messages.contains(Msg(rcStateConnected, kUdp))) << messages.join(u'\n').toStdString();
    EXPECT_FALSE(messages.contains(Msg(rcEventAppConnected, kUdp)));
    EXPECT_TRUE(Calls.Snapshot().filter("EnableCustomDNS").isEmpty())
        << Calls.Snapshot().join(u'\n').toStdString();
}

// The DNS list's URL reaches the log only with the setting Debug, as every other fetch's does.
TEST_F(ConnectionLabTest, TheDNSListsURLIsLoggedOnlyWithDebug) {
    ServeDNSList("198.18.0.53\n");
    // The URL ServeDNSList gave the fake network control.
    const QString url = Network->URLs.first();
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "Debug" : "no Debug");
        Cfg->SetBool(TConfigItemID::Debug, debug);
        Log()->Clear();
        ConnectAndForget();
        // The provider's count is not cleared between the two runs: one fetch per connect gives 1,
        // then 2.
        EXPECT_EQ(FProvider->RequestedPaths().count("dns.txt"), debug ? 2 : 1);
        // The URL's line appears only with Debug.
        EXPECT_EQ(LogWith({"Getting " + url}).size(), debug ? 1 : 0)
            << LogWith({"Getting "}).join(u'\n').toStdString();
        Svc->Disconnect();
        ASSERT_TRUE(WaitMessage(Msg(rcEventAppDisconnected, kUdp)));
        Messages();
    }
}

TEST_F(ConnectionLabTest, StateQueriesIdleStartingAndConnected) {
    // Waits for the asynchronous answer; a timeout fails the expectation and returns a default
    // state.
    const auto systemState = [&] {
        std::optional<TSystemState> result;
        Svc->GetSystemState([&](const TSystemState& s) { result = s; });
        EXPECT_TRUE(ProcessEventsUntil([&] { return result.has_value(); }, kConnectGuardMs));
        return result.value_or(TSystemState{});
    };
    TSystemState idle = systemState();
    EXPECT_EQ(idle.ConnectionSate, rcStateNotConnected);
    EXPECT_EQ(idle.ConnectedServer, "");
    EXPECT_EQ(idle.PublicIP, QString(TLab::ClientAddress));
    EXPECT_TRUE(idle.FirewallEnabled);
    EXPECT_FALSE(idle.KillSwitchActive);
    std::int32_t state = 0;
    QString name;
    Svc->GetConnectionState(state, name);
    EXPECT_EQ(state, rcStateNotConnected);
    // Idle, the state still names the selected server.
    EXPECT_EQ(name, kUdp);

    // An empty address: the answer waits for the fetch.
    Local->SetValue(QStringLiteral("PublicIP"), Variant(QString()));
    Local->SetValue(QStringLiteral("LocalIP"), Variant(QString()));
    idle = systemState();
    // Both addresses were fetched again through the provider, which sees the client's address.
    EXPECT_EQ(idle.PublicIP, QString(TLab::ClientAddress));
    EXPECT_EQ(idle.LocalIP, QString(TLab::ClientAddress));

    Svc->Connect(GoodCredentials());
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppConnected, kUdp)));
    const TSystemState connected = systemState();
    EXPECT_EQ(connected.ConnectionSate, rcStateConnected);
    EXPECT_EQ(connected.ConnectedServer, kUdp);
    EXPECT_TRUE(Svc->Connected());
}

// One check of leftover DNS servers while idle.
struct TCheckCase {
    const char* Name;
    // Whether the check may use the network to fetch the DNS list.
    bool AvoidHttp;
    // The fake's answer to GetDNS; empty optional means it returns no list.
    std::optional<QStringList> AdapterDNS;
    // The stored servers of the last custom DNS.
    QString LastUsed;
    QStringList Calls;
    // How many requests for the list the check makes.
    qsizetype Fetches;
};

TEST_F(ConnectionLabTest, CheckConnectionResetsOnlyOurLeftoverDNS) {
    ServeDNSList("198.18.0.53\n");
    // Ours is reset when the adapter's servers match either the stored list or the fetched one;
    // without the network only the stored list counts; someone else's servers are left alone.
    const TCheckCase cases[] = {
        {"no array", false, std::nullopt, "198.18.0.53", {"GetDNS()"}, 0},
        {"stored list only",
         true,
         QStringList{"198.18.0.53"},
         "198.18.0.53",
         {"GetDNS()", "DisableCustomDNS()"},
         0},
        {"fetched list", false, QStringList{"198.18.0.53"}, "", {"GetDNS()", "DisableCustomDNS()"}, 1},
        {"someone else's", false, QStringList{"198.18.9.9"}, "198.18.0.54", {"GetDNS()"}, 1},
    };
    for (const TCheckCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Network->AdapterDNS = c.AdapterDNS;
        Cfg->SetValue(TConfigItemID::LastUsedCustomDNS, Variant(c.LastUsed));
        Calls.Clear();
        // The provider's count is cumulative, so only the difference is compared.
        const qsizetype before = FProvider->RequestedPaths().count("dns.txt");
        bool done = false;
        Svc->CheckConnection(c.AvoidHttp, [&] { done = true; });
        ASSERT_TRUE(ProcessEventsUntil([&] { return done; }));
        EXPECT_EQ(Calls.Snapshot(), c.Calls);
        EXPECT_EQ(FProvider->RequestedPaths().count("dns.txt") - before, c.Fetches);
    }

    SCOPED_TRACE("a second call joins the fetch that runs");
    Network->AdapterDNS = QStringList{"198.18.0.53"};
    Cfg->SetValue(TConfigItemID::LastUsedCustomDNS, Variant(QString()));
    Calls.Clear();
    const qsizetype before = FProvider->RequestedPaths().count("dns.txt");
    int done = 0;
    // Two checks started together make one request and one reset, and both callbacks run.
    Svc->CheckConnection(false, [&] { ++done; });
    Svc->CheckConnection(false, [&] { ++done; });
    ASSERT_TRUE(ProcessEventsUntil([&] { return done == 2; }));
    EXPECT_EQ(FProvider->RequestedPaths().count("dns.txt") - before, 1);
    EXPECT_EQ(Calls.Snapshot().count("DisableCustomDNS()"), 1);

    SCOPED_TRACE("a raising step");
    Network->Failing = {"GetDNS"};
    done = 0;
    // The callback runs once even when GetDNS raises, and the error is logged.
    Svc->CheckConnection(true, [&] { ++done; });
    EXPECT_EQ(done, 1);
    EXPECT_EQ(LogWith({"Error checking connection: "}).size(), 1);

    SCOPED_TRACE("only while not connected");
    Network->Failing.clear();
    ConnectAndForget();
    // While connected the check calls nothing.
    Svc->CheckConnection(false);
    EXPECT_TRUE(Calls.Snapshot().isEmpty()) << Calls.Snapshot().join(u'\n').toStdString();
}

TEST_F(ConnectionLabTest, ConnectToLatestNeedsSavedCredentialsThatOpen) {
    Cfg->SetValue(TConfigItemID::LastConnectedServer, Variant(kUdp));
    // Neither unsaved good credentials nor saved ones that do not decrypt start a connection; both
    // are logged alike.
    for (const auto& [save, credentials] :
         {std::pair{false, GoodCredentials()}, std::pair{true, QStringLiteral("not a protected text")}}) {
        Log()->Clear();
        Cfg->SetBool(TConfigItemID::SaveCredentials, save);
        Cfg->SetValue(TConfigItemID::Credentials, Variant(credentials));
        Svc->ConnectToLatest();
        ProcessEventsFor(200);
        EXPECT_EQ(
            LogWith({"Cannot connect", "Connecting to latest"}),
            (QStringList{"Connecting to latest server: " + kUdp, "Cannot connect: invalid credentials"}));
        // Nothing is sent to the client for either refusal.
        EXPECT_TRUE(Messages().isEmpty());
        EXPECT_FALSE(FStack->Manager->ProcessRunning());
    }
    // With no selection, the latest server is used and becomes the selection.
    Select(QString());
    Cfg->SetBool(TConfigItemID::SaveCredentials, true);
    Cfg->SetValue(TConfigItemID::Credentials, Variant(GoodCredentials()));
    Svc->ConnectToLatest();
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppConnected, kUdp)));
    EXPECT_EQ(Local->GetValue(QStringLiteral("SelectedServer")).ToString(), kUdp);
}

} // namespace

int main(int argc, char** argv) {
    // Created before the tests, whose helpers process its events.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
