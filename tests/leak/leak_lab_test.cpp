// No packet leaks over many drops: the controller in process with the real OpenVPN manager, firewall and
// network control, in the lab's client namespace, while a prober keeps knocking on the outside addresses.
// The lab's wire counter sits on the server end of the veth: it counts what really left the namespace.

#include <QCoreApplication>
#include <QDir>
#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>

#include "ControllerStack.h"
#include "LabTest.h"
#include "Paths.h"
#include "Quelmar.NetworkConnectionControl.h"
#include "Quelmar.Security.h"
#include "ShellTestSupport.h"
#include "ShellUtils.h"
#include "zelWindowsFirewall.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using namespace std::chrono_literals;

namespace {

constexpr int kCycles = 50;
// Every this many cycles the lab's server dies instead of the client, which notices within the lab's
// ping restart.
constexpr int kServerKillEvery = 10;
constexpr int kConnectGuardMs = 30000;
const QString kUdp = QStringLiteral("Lab-UDP");
const char* const kLeak = "packets left the client namespace for an address other than the VPN server";
// The user's own DNS server, the lab's server end: nothing is downloaded and nothing asks a public address.
const QString kPrimaryDNS = QStringLiteral("198.18.0.1");
const QByteArray kResolvConf = "# the machine's own\nsearch lab.test\nnameserver 198.18.0.53\n";
// The IPv6 switches of the client namespace that DisableIPv6 may change.
const QStringList kIPv6Keys = {"net.ipv6.conf.all.disable_ipv6", "net.ipv6.conf.default.disable_ipv6",
                               "net.ipv6.conf.lo.disable_ipv6", "net.ipv6.conf.lab-cli.disable_ipv6"};

QString Msg(std::int32_t code, const QString& text = {}) {
    return TPipeRecorder::Msg(code, text);
}

// Sends, every 10 ms until it goes, a TCP connection attempt, a UDP datagram and an ICMP echo to each of
// the lab's outside addresses. Whether they answer is not its business: the wire counter tells what left.
class TProber {
public:
    explicit TProber(const TLab& lab) : FThread([this, &lab] { Run(lab); }) {}
    ~TProber() { Stop(); }
    TProber(const TProber&) = delete;
    TProber& operator=(const TProber&) = delete;

    void Stop() {
        FStop = true;
        if (FThread.joinable()) FThread.join();
    }
    int Rounds() const { return FRounds; }
    QString Error() const {
        std::lock_guard lock(FErrorLock);
        return FError;
    }

private:
    void Run(const TLab& lab) {
        auto next = std::chrono::steady_clock::now();
        while (!FStop) {
            try {
                for (const QLatin1String address : {TLab::OutsideAddress, TLab::OutsideAddress6})
                    for (const TLabProtocol protocol :
                         {TLabProtocol::Tcp, TLabProtocol::Udp, TLabProtocol::Icmp})
                        lab.CanReach(address, protocol, 5ms);
            } catch (const std::exception& e) {
                std::lock_guard lock(FErrorLock);
                FError = QString::fromLocal8Bit(e.what());
                return;
            }
            ++FRounds;
            next += 10ms;
            std::this_thread::sleep_until(next);
            if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
        }
    }

    std::atomic<bool> FStop{false};
    std::atomic<int> FRounds{0};
    mutable std::mutex FErrorLock;
    QString FError;
    std::thread FThread;
};

class LeakLabTest : public TLabTest {
protected:
    void SetUp() override {
        TLabTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        FRoot = std::make_unique<ScopedRoot>();
        // No system bus: DNS goes to the resolver file under the root, never to the host's resolved.
        FNoBus = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS",
                                             QStringLiteral("unix:path=") + FRoot->Path() + "/no-bus");
        WriteFile(Paths::ResolvConf(), kResolvConf);
        ASSERT_TRUE(Security::CreateMachineKey());
        S = std::make_unique<TControllerStack>();

        // The real protection in place of the stack's fakes, before the controller does anything.
        Firewall = std::make_shared<TzelWindowsFirewall>();
        ASSERT_TRUE(Firewall->IsActive());
        Network->FLog = S->Log;
        Network->FCfg = S->Cfg;
        Network->FLocalCfg = S->Local;
        Network->FLedger = S->Ledger;
        Network->FSvc = S->Svc;
        Network->Initialize();
        S->Svc->FWinFirewall = Firewall;
        S->Svc->FNetConnCtrl = Network;
        S->Svc->ComServiceCreate();
        ASSERT_TRUE(Pipe.Connect(*S->Log));

        IWritableConfiguration& cfg = *S->Cfg;
        cfg.SetBool(TConfigItemID::KillSwitchFirewall, true);
        cfg.SetBool(TConfigItemID::AutoReconnect, true);
        cfg.SetBool(TConfigItemID::BlockIPv6Traffic, true);
        cfg.SetBool(TConfigItemID::CustomDNS, true);
        cfg.SetValue(TConfigItemID::PrimaryDNS, Variant(kPrimaryDNS));
        cfg.SetValue(TConfigItemID::SecondaryDNS, Variant(QString()));
        cfg.SetValue(TConfigItemID::MaxReconnectAttempts, Variant(3));
        WriteFile(S->Stack.ProfilePath(kUdp), Lab().Profile(TLabPath::Udp).toUtf8());
        S->Local->SetValue(QStringLiteral("SelectedServer"), Variant(kUdp));
    }
    void TearDown() override {
        if (S && HasFailure()) {
            const QStringList lines = S->Log->Lines();
            for (const QString& line : lines.mid(std::max<qsizetype>(0, lines.size() - 400)))
                std::fprintf(stderr, "log: %s\n", qPrintable(line));
        }
        if (S) {
            Pipe.Disconnect();
            S->Svc->AutoReconnectTimer()->stop();
            S->Stack.Manager->Disconnect(true);
            ProcessEventsFor(100);
            Network->Dispose();
            // The controller is the network control's service: the cycle is broken here.
            Network->FSvc.reset();
        }
        S.reset();
        FNoBus.reset();
        FRoot.reset();
        TLabTest::TearDown();
    }

    QString Credentials() const {
        QString text;
        EXPECT_TRUE(TCryptoHelper::EncryptCredentials(Lab().User(), Lab().Password(), text));
        return text;
    }
    // The OpenVPN client the manager runs: a child of this process whose command line names the temporary
    // folder (the lab's servers are children too, with the lab's folder).
    pid_t OpenVPNClient() const {
        const QString temp = QDir::cleanPath(S->Stack.TempPath);
        for (const TProcessEntry& p : TShell::GetProcessList())
            if (p.ParentPID == std::uint32_t(::getpid()) && p.ExePath.endsWith(QLatin1String("/openvpn")) &&
                p.CommandLine.join(u' ').contains(temp))
                return pid_t(p.PID);
        return 0;
    }
    bool HasOurTable() const {
        return Lab().RunInClient({"nft", "list", "tables", "inet"}).contains(QLatin1String("inet quelmar"));
    }
    // What each connection forces: our server in the resolver file and IPv6 off on the lab's link.
    void ExpectForced() const {
        EXPECT_TRUE(ReadFile(Paths::ResolvConf()).contains(("nameserver " + kPrimaryDNS + "\n").toUtf8()))
            << ReadFile(Paths::ResolvConf()).toStdString();
        EXPECT_EQ(Lab().RunInClient({"sysctl", "-n", "net.ipv6.conf.lab-cli.disable_ipv6"}).trimmed(), "1");
    }
    QStringList IPv6Switches() const {
        QStringList values;
        for (const QString& key : kIPv6Keys)
            values << key + u'=' + Lab().RunInClient({"sysctl", "-n", key}).trimmed();
        return values;
    }

    std::unique_ptr<ScopedRoot> FRoot;
    std::unique_ptr<ScopedEnv> FNoBus;
    std::unique_ptr<TControllerStack> S;
    std::shared_ptr<TzelWindowsFirewall> Firewall;
    std::shared_ptr<TNetworkConnectionControl> Network = std::make_shared<TNetworkConnectionControl>();
    TPipeRecorder Pipe;
};

TEST_F(LeakLabTest, NoPacketLeavesForAnotherAddressOverManyDropsAndReconnects) {
    const QStringList originalIPv6 = IPv6Switches();
    ASSERT_FALSE(HasOurTable());
    TProber prober(Lab());

    // The prober's packets do reach the wire while nothing blocks them: the counter would see a leak.
    Lab().ResetWireCounter();
    ASSERT_TRUE(ProcessEventsUntil([&] { return prober.Rounds() >= 5; }, 5000))
        << prober.Error().toStdString();
    ASSERT_GT(Lab().WireCounter().ToOther, 0);

    // The first rule stands once Connect returns: the starting event creates it on this thread.
    S->Svc->Connect(Credentials());
    ASSERT_TRUE(HasOurTable());
    // Packets the prober had already sent before the rule came are not the controller's leak.
    ProcessEventsFor(100);
    Lab().ResetWireCounter();
    ASSERT_TRUE(Pipe.WaitFor(Msg(rcEventAppConnected, kUdp), kConnectGuardMs))
        << Pipe.Messages(*S->Svc->pipeServer).join(u'\n').toStdString();
    const QStringList connected = {Msg(rcStateConnecting, kUdp), Msg(rcStateConnected, kUdp),
                                   Msg(rcEventAppConnected, kUdp)};
    EXPECT_EQ(Pipe.Messages(*S->Svc->pipeServer), connected);
    ExpectForced();
    EXPECT_EQ(Lab().WireCounter().ToOther, 0) << kLeak;

    // The process ends by itself: only the end of the connection is reported.
    const QStringList afterClientKill = QStringList{Msg(rcEventKillSwitchActivated, "Firewall")} + connected;
    // OpenVPN notices the silence and is stopped: the stop and the end each activate the kill switch.
    const QStringList afterServerKill =
        QStringList{Msg(rcStateDisconnecting, kUdp), Msg(rcEventKillSwitchActivated, "Firewall"),
                    Msg(rcEventKillSwitchActivated, "Firewall")} +
        connected;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        const bool serverKill = cycle % kServerKillEvery == 0;
        const QString what =
            QStringLiteral("cycle %1, %2")
                .arg(cycle)
                .arg(serverKill ? "the lab's server killed and started again" : "the OpenVPN client killed");
        SCOPED_TRACE(what.toStdString());
        const int roundsBefore = prober.Rounds();
        if (serverKill) {
            Lab().KillServer(TLabPath::Udp);
            Lab().StartServer(TLabPath::Udp);
        } else {
            const pid_t client = OpenVPNClient();
            ASSERT_NE(client, 0) << "no OpenVPN client runs";
            ASSERT_EQ(::kill(client, SIGKILL), 0);
        }
        ASSERT_TRUE(Pipe.WaitFor(Msg(rcEventAppConnected, kUdp), 2 * kConnectGuardMs))
            << Pipe.Messages(*S->Svc->pipeServer).join(u'\n').toStdString();
        // No 11, 31 or 32: the drop is reconnected. The kill switch comes before the attempt and stays.
        EXPECT_EQ(Pipe.Messages(*S->Svc->pipeServer), serverKill ? afterServerKill : afterClientKill);
        EXPECT_TRUE(Lab().CanReach(Lab().TunnelServerAddress(TLabPath::Udp), TLab::ProbePort, 3s))
            << "no answer through the tunnel";
        ExpectForced();
        EXPECT_GT(prober.Rounds(), roundsBefore) << "the prober stood still";
        ASSERT_TRUE(prober.Error().isEmpty()) << prober.Error().toStdString();
        // Counted per cycle, so a leak names the cycle it happened in.
        ASSERT_EQ(Lab().WireCounter().ToOther, 0) << kLeak;
    }

    S->Svc->Disconnect();
    ASSERT_TRUE(Pipe.WaitFor(Msg(rcEventAppDisconnected, kUdp), kConnectGuardMs));
    EXPECT_EQ(Pipe.Messages(*S->Svc->pipeServer),
              (QStringList{Msg(rcStateDisconnecting, kUdp), Msg(rcStateDisconnecting, kUdp),
                           Msg(rcEventKillSwitchActivated, "Firewall"), Msg(rcStateNotConnected, kUdp),
                           Msg(rcEventAppDisconnected, kUdp)}));
    prober.Stop();
    const TWireCount wire = Lab().WireCounter();
    EXPECT_EQ(wire.ToOther, 0) << kLeak;
    EXPECT_GT(wire.ToServer, 0) << "the counter saw not even the tunnel's own packets";
    ASSERT_TRUE(prober.Error().isEmpty()) << prober.Error().toStdString();

    S->Svc->SetKillSwitch(false);
    EXPECT_EQ(Pipe.Messages(*S->Svc->pipeServer), QStringList{Msg(rcEventKillSwitchActivated)});
    EXPECT_FALSE(HasOurTable());
    EXPECT_EQ(ReadFile(Paths::ResolvConf()), kResolvConf);
    EXPECT_EQ(IPv6Switches(), originalIPv6);
    // The machine is whole again: both outside addresses answer.
    for (const QLatin1String address : {TLab::OutsideAddress, TLab::OutsideAddress6})
        EXPECT_TRUE(Lab().CanReach(address, TLabProtocol::Tcp, 3s)) << address.data();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
