// The service's host around the controller, in process on the main thread: the stop, pause and continue
// signals read through its signalfd, logind's sleep announcements from a fake logind on a private bus with
// the delay lock it hands out, the last-chance handler, and the start and stop against the lab's OpenVPN
// server. A client on the real pipe records what the service sends.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QTimer>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
#include <thread>

#include "ControllerStack.h"
#include "LabTest.h"
#include "PrivateBus.h"
#include "Quelmar.Firewall.Nftables.h"
#include "Quelmar.Security.h"
#include "Quelmar.ServiceApplication.h"
#include "ShellTestSupport.h"
#include "ShellUtils.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// Drives TServiceApplication as a whole process would. Signals are sent with kill to this very
// process, and each test then spins the Qt event loop with ProcessEventsUntil or ProcessEventsFor
// until a log count, a pipe message or Ended() shows the outcome. THostFixture builds its pieces
// in a fixed order: the private bus first, so its address is exported before anything connects,
// then the optional fake logind, then the controller stack. The host and the pipe client come only
// in MakeHost, so tests can change the configuration in between, and the destructor takes
// everything down in the reverse order. The lab tests also need the client namespace, a ScopedRoot
// and a machine key, and they restart the UDP server if a test killed it.
constexpr int kConnectGuardMs = 30000;
// Name under which the lab's UDP profile is written. It is also the LastConnectedServer value and
// the server text in the expected pipe messages.
const QString kUdp = QStringLiteral("Lab-UDP");

// Formats an expected pipe message the way the recorder records one, so the expected lists read as
// codes and texts.
QString Msg(std::int32_t code, const QString& text = {}) {
    return TPipeRecorder::Msg(code, text);
}

// A firewall whose tunnel rule fails from its second change on, as nft does when the table is taken away.
class TBreakingFirewall : public TFakeFirewall {
public:
    using TFakeFirewall::TFakeFirewall;
    // The pre-increment lets the first call reach the base fake, while the second and every later
    // call throw EFirewallError before reaching it. Only a change after the first tunnel rule
    // fails, such as the one a drop asks for.
    void IPTunnelCreate(const QString& ATunnelName, IPv4 AIP) override {
        if (++FCreates >= 2) throw EFirewallError(QStringLiteral("table inet quelmar is gone"));
        TFakeFirewall::IPTunnelCreate(ATunnelName, AIP);
    }

private:
    // Counts calls over the whole life of this firewall and is never reset, so a fixture gets
    // exactly one working tunnel rule.
    int FCreates = 0;
};

// The controller on a private bus in place of the system bus, optionally with the fake logind on it.
class THostFixture {
public:
    // A session-kind bus exported under DBUS_SYSTEM_BUS_ADDRESS is what the host and the fake
    // logind reach when they ask for the system bus. The variable must be set before either is
    // created. The breaking firewall replaces FWinFirewall after the stack exists and shares its
    // Calls recorder, so its calls land in the same list as the other fakes' calls.
    explicit THostFixture(bool withLogind, bool breakingFirewall = false) {
        TPrivateBus::TOptions options;
        options.Kind = TPrivateBus::TKind::Session;
        options.AddressVariable = "DBUS_SYSTEM_BUS_ADDRESS";
        Bus = std::make_unique<TPrivateBus>(options);
        if (withLogind) StartLogind();
        Stack = std::make_unique<TControllerStack>();
        if (breakingFirewall) Stack->Svc->FWinFirewall = std::make_shared<TBreakingFirewall>(Stack->Calls);
    }
    // The pipe client leaves before the stack that owns the pipe server. The bus goes last because
    // the host and the fake logind are connected to it.
    ~THostFixture() {
        Pipe.Disconnect();
        Host.reset();
        Stack.reset();
        Logind.reset();
        Bus.reset();
    }
    // Kept apart from the constructor so a test can adjust the stack's configuration before the
    // host wraps the controller. The client connects to the pipe only once the host exists.
    void MakeHost() {
        Host = std::make_unique<TServiceApplication>(Stack->Svc);
        EXPECT_TRUE(Pipe.Connect(*Stack->Log));
    }
    void StartLogind() {
        // Blocks on the fake's first line, so the test goes on only after the fake has announced
        // that it is ready.
        Logind = std::make_unique<ChildProcess>(TestBinFolder() + "/fake_logind", QStringList{});
        EXPECT_EQ(Logind->ReadLine(), QStringLiteral("ready"));
    }
    // The fake's lines up to now.
    QStringList LogindSaid() {
        // Each ReadLine waits up to 300 ms, and an empty result ends the loop. The call therefore
        // returns after the first quiet 300 ms, and when the fake said nothing it costs that long
        // and returns an empty list.
        QStringList lines;
        for (QString line = Logind->ReadLine(300); !line.isEmpty(); line = Logind->ReadLine(300))
            lines << line;
        return lines;
    }
    // PrepareForSleep from the fake logind, or from a connection of the test's own that owns nothing.
    void PrepareForSleep(bool start, bool fromLogind = true) {
        // A fresh connection of the test's own. In the logind branch it only asks the fake to
        // emit, so the signal comes from the owner of org.freedesktop.login1. In the other branch
        // it emits the signal itself, from a sender that owns no name.
        QDBusConnection bus = Bus->Connect();
        if (fromLogind) {
            QDBusMessage call = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                QStringLiteral("com.tamsbury.Test.FakeLogind"), QStringLiteral("Emit"));
            call << start;
            // Waits up to 5000 ms, and only a method reply, not an error reply, passes.
            EXPECT_EQ(bus.call(call, QDBus::Block, 5000).type(), QDBusMessage::ReplyMessage);
        } else {
            QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                             QStringLiteral("org.freedesktop.login1.Manager"),
                                                             QStringLiteral("PrepareForSleep"));
            signal << start;
            // Sending only queues the signal; the caller must process events to see whether the
            // host reacts.
            EXPECT_TRUE(bus.send(signal));
        }
    }
    // Tests call this and drop the result to clear what was recorded before the step they check. A
    // later call then returns only the newer messages.
    QStringList Messages() { return Pipe.Messages(*Stack->Svc->pipeServer); }
    TRecordingLogger& Log() { return *Stack->Log; }
    // Prints both recording logs only when the current test has failed and the stack still exists.
    // TearDown calls it before the fixture is destroyed.
    void PrintLogOnFailure() {
        if (!::testing::Test::HasFailure() || !Stack) return;
        for (const QString& line : Stack->Log->Lines())
            std::fprintf(stderr, "log: %s\n", qPrintable(line));
        for (const QString& line : Stack->Stack.Log->Lines())
            std::fprintf(stderr, "openvpn log: %s\n", qPrintable(line));
    }

    std::unique_ptr<TPrivateBus> Bus;
    std::unique_ptr<ChildProcess> Logind;
    std::unique_ptr<TControllerStack> Stack;
    std::unique_ptr<TServiceApplication> Host;
    TPipeRecorder Pipe;
};

// Turns off the start's connection to the last server and its server-list refresh. A start then
// makes no download and launches no OpenVPN.
void NoStartDownloads(TControllerStack& s) {
    s.Cfg->SetBool(TConfigItemID::ConnectToLatest, false);
    s.Cfg->SetBool(TConfigItemID::UpdateServersOnServiceStart, false);
}

// ---- Without the lab: signals, sleep lock, last chance ---------------------------------------------------

class ServiceHostTest : public ::testing::Test {
protected:
    // Each test gets a ScopedRoot before any fixture and loses it only after the fixture is gone.
    // TearDown prints the logs while F is still whole.
    void SetUp() override { FRoot = std::make_unique<ScopedRoot>(); }
    void TearDown() override {
        if (F) F->PrintLogOnFailure();
        F.reset();
        FRoot.reset();
    }
    std::unique_ptr<ScopedRoot> FRoot;
    std::unique_ptr<THostFixture> F;
};

// Each signal gets a fresh fixture. Sending the same signal twice checks that the stop runs once,
// and Run, called only after Ended, must return status 0 with the connection check timer stopped.
TEST_F(ServiceHostTest, StopSignalsRunTheStopOnceAndEndTheLoopWithStatusZero) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        F = std::make_unique<THostFixture>(false);
        NoStartDownloads(*F->Stack);
        F->MakeHost();
        F->Host->Start();
        ::kill(::getpid(), signal);
        ::kill(::getpid(), signal); // a second one finds the stop done
        // The extra 100 ms after Ended gives a late second stop time to show up in the counts.
        ASSERT_TRUE(ProcessEventsUntil([&] { return F->Host->Ended(); }, 10000));
        ProcessEventsFor(100);
        EXPECT_EQ(F->Log().Count(QStringLiteral("STOP signal")), 1);
        EXPECT_EQ(F->Log().Count(QStringLiteral("Windows Service stopped")), 1);
        EXPECT_EQ(F->Host->Run(), 0);
        EXPECT_FALSE(F->Stack->Svc->tmrCheckConnection->isActive());
        F.reset();
    }
}

// SIGUSR1 pauses and SIGUSR2 continues. Only the pause writes the cache, and neither signal adds a
// recorded call or a pipe message.
TEST_F(ServiceHostTest, PauseSavesTheCacheAndContinueDoesNothing) {
    F = std::make_unique<THostFixture>(false);
    NoStartDownloads(*F->Stack);
    F->MakeHost();
    F->Host->Start();
    WriteFile(F->Stack->Stack.ProfilePath(QStringLiteral("Alpha")), "client\nremote 198.18.0.1 1194\n");
    // Loading the catalogue with the Alpha profile gives the cache something to hold. Removing the
    // file afterwards makes its reappearance the sign that the pause ran.
    F->Stack->Svc->FPrvServers->GetServers();
    const QString cache = QDir(F->Stack->Stack.ConfigPath).filePath(QStringLiteral("ServerProperties.cache"));
    QFile::remove(cache);
    F->Stack->Calls.Clear();

    ::kill(::getpid(), SIGUSR1);
    ASSERT_TRUE(ProcessEventsUntil([&] { return QFile::exists(cache); }, 5000));
    EXPECT_TRUE(ReadFile(cache).contains("Alpha"));
    QFile::remove(cache);
    ::kill(::getpid(), SIGUSR2);
    ProcessEventsFor(300);
    EXPECT_FALSE(QFile::exists(cache));
    EXPECT_FALSE(F->Host->Ended());
    EXPECT_EQ(F->Stack->Calls.Snapshot(), QStringList());
    EXPECT_EQ(F->Messages(), QStringList());
}

// SetTimerIntervals shortens both timers to 100 ms before Start, yet 300 ms of events produce no
// version check, so the ticks begin only with Start. After Stop the count must not grow.
TEST_F(ServiceHostTest, ShortenedTimersTickFromTheStartOnly) {
    F = std::make_unique<THostFixture>(false);
    NoStartDownloads(*F->Stack);
    F->Stack->Cfg->SetBool(TConfigItemID::VersionCheckScheduled, true);
    // A zero timestamp makes a version check due at the first background tick once
    // VersionCheckScheduled is on.
    F->Stack->Cfg->SetValue(TConfigItemID::UpdateCheckTimestamp, Variant(std::int64_t(0)));
    F->Stack->Cfg->SetValue(TConfigItemID::ClientVersionProviders, Variant(QString()));
    F->MakeHost();
    F->Host->SetTimerIntervals({.BackgroundMs = 100, .CheckConnectionMs = 100});
    const QString check = QStringLiteral("Checking for software updates");
    ProcessEventsFor(300);
    EXPECT_EQ(F->Log().Count(check), 0);
    F->Host->Start();
    EXPECT_TRUE(ProcessEventsUntil([&] { return F->Log().Count(check) > 0; }, 5000));
    F->Host->Stop();
    const qsizetype checks = F->Log().Count(check);
    ProcessEventsFor(300);
    EXPECT_EQ(F->Log().Count(check), checks);
}

// An exception thrown from an ordinary slot reaches the last-chance handler. The result is status
// 1, one fatal line naming the receiver's class, three not-connected states followed by the error
// message on the pipe, and no STOP.
TEST_F(ServiceHostTest, WhatEscapesAHandlerEndsTheServiceWithStatusOneAndNoStop) {
    F = std::make_unique<THostFixture>(false);
    NoStartDownloads(*F->Stack);
    F->MakeHost();
    F->Host->Start();
    // Clears the messages of the start, so only those caused by the throw are compared.
    F->Messages();
    QObject receiver;
    // The receiver is a plain QObject, which is why the fatal line names QObject rather than the
    // controller.
    QTimer::singleShot(0, &receiver, [] { throw EFakeFailure(QStringLiteral("out of a slot")); });
    ASSERT_TRUE(ProcessEventsUntil([&] { return F->Host->Ended(); }, 5000));
    EXPECT_EQ(F->Host->ExitStatus(), 1);
    EXPECT_EQ(F->Log().Lines(TLogLevel::Fatal),
              QStringList{"Unhandled exception EFakeFailure in class QObject: out of a slot"});
    EXPECT_EQ(F->Messages(),
              (QStringList{Msg(rcStateNotConnected), Msg(rcStateNotConnected), Msg(rcStateNotConnected),
                           Msg(rcErrorException, "Internal error\r\nEFakeFailure: out of a slot")}));
    EXPECT_EQ(F->Log().Count(QStringLiteral("STOP signal")), 0);
    // A queued call of the controller's own that raises later is only logged: the service is ending.
    std::thread([] { Queue([] { throw EFakeFailure(QStringLiteral("later")); }); }).join();
    ProcessEventsFor(100);
    EXPECT_EQ(F->Log().Lines(TLogLevel::Fatal).size(), 2);
    EXPECT_EQ(
        F->Log().Count(QStringLiteral("Unhandled exception EFakeFailure in class TQuelmarWinSvc: later")), 1);
    EXPECT_EQ(F->Messages(), QStringList());
}

// The fake numbers its inhibit locks. Lock 1 is taken at Start and given back after PC suspended
// is logged for PrepareForSleep(true). Lock 2 is taken once PrepareForSleep(false) brings PC
// resumed.
TEST_F(ServiceHostTest, ASleepLockIsHeldAndGivenBackAroundEachSleep) {
    F = std::make_unique<THostFixture>(true);
    NoStartDownloads(*F->Stack);
    F->MakeHost();
    F->Host->Start();
    EXPECT_TRUE(F->Host->HoldsSleepLock());
    EXPECT_EQ(F->LogindSaid(), QStringList{"inhibit sleep delay 1"});

    // Another connection's signal is not logind's.
    F->PrepareForSleep(true, false);
    // After 300 ms with no suspended line and the lock still held, the signal from the unowned
    // sender has been ignored.
    ProcessEventsFor(300);
    EXPECT_EQ(F->Log().Count(QStringLiteral("PC suspended")), 0);
    EXPECT_TRUE(F->Host->HoldsSleepLock());

    F->PrepareForSleep(true);
    ASSERT_TRUE(
        ProcessEventsUntil([&] { return F->Log().Count(QStringLiteral("PC suspended")) == 1; }, 5000));
    EXPECT_FALSE(F->Host->HoldsSleepLock());
    EXPECT_EQ(F->LogindSaid(), QStringList{"released 1"});
    F->PrepareForSleep(false);
    ASSERT_TRUE(ProcessEventsUntil([&] { return F->Log().Count(QStringLiteral("PC resumed")) == 1; }, 5000));
    EXPECT_TRUE(F->Host->HoldsSleepLock());
    EXPECT_EQ(F->LogindSaid(), QStringList{"inhibit sleep delay 2"});
}

// Start does not wait for logind: the timers are armed while no lock is held. Once the fake
// appears on the bus, the host takes lock 1 by itself within 5 s.
TEST_F(ServiceHostTest, WithoutLogindTheStartCompletesAndTheLockComesWithIt) {
    F = std::make_unique<THostFixture>(false);
    NoStartDownloads(*F->Stack);
    F->MakeHost();
    F->Host->Start();
    EXPECT_TRUE(F->Stack->Svc->tmrCheckConnection->isActive());
    EXPECT_FALSE(F->Host->HoldsSleepLock());
    F->StartLogind();
    EXPECT_TRUE(ProcessEventsUntil([&] { return F->Host->HoldsSleepLock(); }, 5000));
    EXPECT_EQ(F->LogindSaid(), QStringList{"inhibit sleep delay 1"});
}

// ---- With the lab's OpenVPN server ----------------------------------------------------------------------

class ServiceHostLabTest : public TLabTest {
protected:
    // A skipped or already failing lab returns before any of the test's own setup. The machine key
    // is created before Make encrypts the lab credentials.
    void SetUp() override {
        TLabTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(Lab().InClientNamespace());
        FRoot = std::make_unique<ScopedRoot>();
        ASSERT_TRUE(Security::CreateMachineKey());
    }
    // A test may have killed the UDP server. It is restarted only after the fixture is gone, so
    // the next test finds it running.
    void TearDown() override {
        if (F) F->PrintLogOnFailure();
        F.reset();
        FRoot.reset();
        if (!Lab().ServerRunning(TLabPath::Udp)) Lab().StartServer(TLabPath::Udp);
        TLabTest::TearDown();
    }
    // Writes the lab's UDP profile under kUdp, gives LocalIP and PublicIP the client address, and
    // stores encrypted lab credentials with ConnectToLatest on, so Start connects to Lab-UDP by
    // itself. The refresh stays off unless a test turns it on between Make and Start.
    void Make(bool withLogind, bool breakingFirewall = false) {
        F = std::make_unique<THostFixture>(withLogind, breakingFirewall);
        TControllerStack& s = *F->Stack;
        WriteFile(s.Stack.ProfilePath(kUdp), Lab().Profile(TLabPath::Udp).toUtf8());
        s.Local->SetValue(QStringLiteral("LocalIP"), Variant(QString(TLab::ClientAddress)));
        s.Local->SetValue(QStringLiteral("PublicIP"), Variant(QString(TLab::ClientAddress)));
        // The latest server with saved credentials, as ConnectToLatest reads them.
        QString credentials;
        ASSERT_TRUE(TCryptoHelper::EncryptCredentials(Lab().User(), Lab().Password(), credentials));
        s.Cfg->SetValue(TConfigItemID::LastConnectedServer, Variant(kUdp));
        s.Cfg->SetBool(TConfigItemID::SaveCredentials, true);
        s.Cfg->SetValue(TConfigItemID::Credentials, Variant(credentials));
        s.Cfg->SetBool(TConfigItemID::ConnectToLatest, true);
        s.Cfg->SetBool(TConfigItemID::UpdateServersOnServiceStart, false);
        F->MakeHost();
    }
    // True once the pipe recorder has seen exactly this message, false after guardMs without it.
    bool WaitMessage(const QString& message, int guardMs = kConnectGuardMs) {
        return F->Pipe.WaitFor(message, guardMs);
    }
    std::unique_ptr<ScopedRoot> FRoot;
    std::unique_ptr<THostFixture> F;
};

// With the refresh on, Start connects to the latest server and leaves a prepared copy in the
// temporary folder. SIGTERM then produces the four disconnect messages, empties that folder, stops
// the manager and leaves no OpenVPN child of this process.
TEST_F(ServiceHostLabTest, StartConnectsTheLatestAndRefreshesAndStopUndoesItAll) {
    Make(false);
    F->Stack->Cfg->SetBool(TConfigItemID::UpdateServersOnServiceStart, true);
    F->Host->Start();
    EXPECT_TRUE(F->Stack->Svc->DownloadRunning()) << "no refresh started";
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppConnected, kUdp)));
    const QString temp = F->Stack->Cfg->GetValue(TConfigItemID::AppTempPath).ToString();
    EXPECT_FALSE(QDir(temp).isEmpty()) << "no prepared copy";
    F->Messages();

    ::kill(::getpid(), SIGTERM);
    ASSERT_TRUE(ProcessEventsUntil([&] { return F->Host->Ended(); }, kConnectGuardMs));
    EXPECT_EQ(F->Host->ExitStatus(), 0);
    const QStringList info = F->Log().Lines(TLogLevel::Info);
    EXPECT_EQ(info.filter(QStringLiteral("STOP signal")).size(), 1);
    // The stop's line must be the final info line, so nothing logs at Info after the service has
    // stopped.
    EXPECT_EQ(info.last(), "Windows Service stopped");
    EXPECT_TRUE(F->Log().Matching(QStringLiteral("did not end in time")).isEmpty());
    EXPECT_EQ(F->Messages(),
              (QStringList{Msg(rcStateDisconnecting, kUdp), Msg(rcStateDisconnecting, kUdp),
                           Msg(rcStateNotConnected, kUdp), Msg(rcEventAppDisconnected, kUdp)}));
    EXPECT_TRUE(QDir(temp).isEmpty());
    EXPECT_FALSE(F->Stack->Stack.Manager->ProcessRunning());
    const QString app = F->Stack->Cfg->GetValue(TConfigItemID::OpenVPNApp).ToString();
    // Other tests of the machine run the same program: only our own children count.
    const auto ourOpenVPN = [&] {
        const auto processes = TShell::GetProcessList();
        return std::any_of(processes.begin(), processes.end(), [&](const TProcessEntry& p) {
            // A process counts only when this process is its parent and its executable path
            // contains the configured OpenVPN program.
            return p.ParentPID == std::uint32_t(::getpid()) && p.ExePath.contains(app);
        });
    };
    EXPECT_TRUE(WaitUntil([&] { return !ourOpenVPN(); }, 5000)) << "a child outlived the stop";
}

// The lock must be given back only after the manager reports no connection. Waking must reconnect
// within twice the guard and take lock 2.
TEST_F(ServiceHostLabTest, SleepClosesTheConnectionBeforeTheLockGoesAndWakingReconnects) {
    Make(true);
    F->Host->Start();
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppConnected, kUdp)));
    EXPECT_EQ(F->LogindSaid(), QStringList{"inhibit sleep delay 1"});
    F->Messages();

    F->PrepareForSleep(true);
    ASSERT_TRUE(ProcessEventsUntil([&] { return !F->Host->HoldsSleepLock(); }, kConnectGuardMs));
    // The connection was closed before the lock went.
    EXPECT_FALSE(F->Stack->Stack.Manager->IsConnected());
    EXPECT_EQ(F->LogindSaid(), QStringList{"released 1"});
    // Joining the info lines that start with PC checks that the suspension is the only one before
    // waking.
    EXPECT_EQ(F->Log().Lines(TLogLevel::Info).filter(QStringLiteral("PC ")).join(u'|'), "PC suspended");
    EXPECT_TRUE(F->Log().Contains(QStringLiteral("... closing connection")));

    F->PrepareForSleep(false);
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppConnected, kUdp), 2 * kConnectGuardMs));
    EXPECT_TRUE(F->Log().Contains(QStringLiteral("... restoring connection")));
    EXPECT_TRUE(F->Host->HoldsSleepLock());
    EXPECT_EQ(F->LogindSaid(), QStringList{"inhibit sleep delay 2"});
}

// With the firewall kill switch on, the breaking firewall lets the first tunnel rule through and
// throws on the one the drop asks for. The host then ends with status 1, one fatal line, the error
// as the last pipe message, and no STOP.
TEST_F(ServiceHostLabTest, AFirewallFailureOnADropReachesTheLastChance) {
    Make(false, true);
    TControllerStack& s = *F->Stack;
    s.Cfg->SetBool(TConfigItemID::KillSwitchFirewall, true);
    F->Host->Start();
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppConnected, kUdp)));
    F->Messages();

    // Killing the server is what makes the connection drop.
    Lab().KillServer(TLabPath::Udp);
    ASSERT_TRUE(ProcessEventsUntil([&] { return F->Host->Ended(); }, 2 * kConnectGuardMs));
    EXPECT_EQ(F->Host->ExitStatus(), 1);
    const QStringList fatal = F->Log().Lines(TLogLevel::Fatal);
    ASSERT_EQ(fatal.size(), 1);
    EXPECT_EQ(fatal.first(),
              "Unhandled exception EFirewallError in class TQuelmarWinSvc: table inet quelmar is gone");
    const QStringList messages = F->Messages();
    EXPECT_TRUE(messages.contains(Msg(rcStateNotConnected))) << messages.join(u'\n').toStdString();
    EXPECT_EQ(messages.last(),
              Msg(rcErrorException, "Internal error\r\nEFirewallError: table inet quelmar is gone"));
    EXPECT_EQ(F->Log().Count(QStringLiteral("STOP signal")), 0);
}

// Switching IPv6 back on fails after a drop: nothing is left to catch it, and the service ends (its next
// start restores what the ledger holds).
TEST_F(ServiceHostLabTest, AnIPv6SwitchThatFailsAfterADropReachesTheLastChance) {
    // With IPv6 blocked, the drop tries EnableIPv6, and the network fake refuses it once its name
    // is in Failing. The service ends with status 1 and sends no AppDisconnected for the server.
    Make(false);
    TControllerStack& s = *F->Stack;
    s.Cfg->SetBool(TConfigItemID::BlockIPv6Traffic, true);
    F->Host->Start();
    ASSERT_TRUE(WaitMessage(Msg(rcEventAppConnected, kUdp)));
    F->Messages();
    // Set only after the connection is up, so only switching IPv6 back on fails.
    s.Network->Failing = {"EnableIPv6"};

    Lab().KillServer(TLabPath::Udp);
    ASSERT_TRUE(ProcessEventsUntil([&] { return F->Host->Ended(); }, 2 * kConnectGuardMs));
    EXPECT_EQ(F->Host->ExitStatus(), 1);
    EXPECT_EQ(F->Log().Lines(TLogLevel::Fatal),
              QStringList{"Unhandled exception EFakeFailure in class TQuelmarWinSvc: EnableIPv6 refused"});
    const QStringList messages = F->Messages();
    EXPECT_TRUE(messages.contains(Msg(rcStateNotConnected))) << messages.join(u'\n').toStdString();
    EXPECT_FALSE(messages.contains(Msg(rcEventAppDisconnected, kUdp)));
    EXPECT_EQ(messages.last(), Msg(rcErrorException, "Internal error\r\nEFakeFailure: EnableIPv6 refused"));
    EXPECT_EQ(F->Log().Count(QStringLiteral("STOP signal")), 0);
}

} // namespace

// The application object is created after the signals are blocked and before gtest starts, and
// every test's host runs on its event loop.
int main(int argc, char** argv) {
    // Before any thread: the host reads these through its signalfd.
    TServiceApplication::BlockSignals();
    TServiceCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
