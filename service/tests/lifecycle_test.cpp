// The controller's life cycle in process, on the main thread, with the real OpenVPN manager, catalogue,
// refresh, metrics and ledger, recording fakes of the firewall and the network control, and a client on
// the real pipe: what the start, the stop, the pause and the timers do, and in which order.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
#include <sys/wait.h>

#include "ControllerStack.h"
#include "FakeProvider.h"
#include "Paths.h"
#include "RegistryEx.h"
#include "ShellTestSupport.h"
#include "ShellUtils.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// Exercises TQuelmarWinSvc's Com* entry points one at a time. Each test compares the ordered list
// that the recording fakes and the log write into the shared Calls recorder, and what a client on
// the pipe receives. Every test gets a ScopedRoot and a fresh controller stack whose
// ComServiceCreate runs in SetUp; the recorder is cleared afterwards, so only the step under test
// is seen. Start is checked for its order and for how it takes over what an earlier run left in
// the firewall, the adapters, the ledger and the process list. Pause, stop, the timers and the
// last-chance handler are checked in the same way. Console helper copies are planted as leftover
// processes.
const QString kTunnel = QStringLiteral("VPN Server Tunnel");

class LifecycleTest : public ::testing::Test {
protected:
    // ComServiceCreate runs before the pipe client connects, and Calls is cleared after both. The
    // WebRTC group name is read from the configuration because the expected calls embed it.
    void SetUp() override {
        FRoot = std::make_unique<ScopedRoot>();
        S = std::make_unique<TControllerStack>();
        S->Svc->ComServiceCreate();
        ASSERT_TRUE(FPipe.Connect(*S->Log));
        S->Calls.Clear();
        WebRTCGroup = S->Cfg->GetValue(TConfigItemID::WebRTCGroupName).ToString();
    }
    // Logs go to stderr only on failure. The pipe client disconnects before the stack that owns
    // the server is reset. The start-case test also calls this between its cases.
    void TearDown() override {
        if (HasFailure())
            for (const QString& line : S->Log->Lines())
                std::fprintf(stderr, "log: %s\n", qPrintable(line));
        FPipe.Disconnect();
        S.reset();
        FRoot.reset();
    }

    // Returns what the client recorded since the previous call, so calling it and dropping the
    // result clears earlier messages.
    QStringList Messages() { return FPipe.Messages(*S->Svc->pipeServer); }
    static QString Msg(std::int32_t code, const QString& text = {}) { return TPipeRecorder::Msg(code, text); }
    // The calls and log lines from the first that starts with the text to the last that does with the other.
    QStringList Between(const QString& first, const QString& last) const {
        const QStringList calls = S->Calls.Snapshot();
        const qsizetype from = calls.indexOf(first);
        const qsizetype to = calls.lastIndexOf(last);
        return from < 0 || to < from ? QStringList{} : calls.mid(from, to - from + 1);
    }
    // A copy of the console helper under the name the setting gives, standing in for a program of ours.
    QString StandIn(TConfigItemID app, const QString& name) {
        // Points the setting at the copy, so the controller looks for processes of this path and
        // name.
        const QString path = Paths::SystemPath(QStringLiteral("/opt/standin/") + name);
        QDir().mkpath(QFileInfo(path).path());
        EXPECT_TRUE(QFile::copy(TestBinFolder() + QStringLiteral("/fake_console"), path));
        S->Cfg->SetValue(app, Variant(path));
        return path;
    }
    // Starts the program with a command line that names the folder, holding until killed.
    static pid_t Plant(const QString& program, const QString& folder) {
        pid_t pid = 0;
        EXPECT_TRUE(
            TShell::Spawn({program, QStringLiteral("out:--cd ") + folder, QStringLiteral("hold")}, pid));
        return pid;
    }
    // True once the child is reaped here or signal 0 no longer reaches it. Reaping matters because
    // kill(pid, 0) still succeeds on an unreaped zombie.
    static bool Ended(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid || ::kill(pid, 0) != 0; }

    std::unique_ptr<ScopedRoot> FRoot;
    std::unique_ptr<TControllerStack> S;
    TPipeRecorder FPipe;
    QString WebRTCGroup;
};

// With ConnectToLatest and the refresh off, Start's first six entries, ID lines aside, are fixed:
// the start log, adapter enumeration, keeping the tunnel group, querying the WebRTC group,
// restoring the ledger and the missing archive. The last entry is the DNS check. Start arms both
// timers and starts neither OpenVPN nor a download.
TEST_F(LifecycleTest, StartRunsItsStepsInOrderAndThenOnlyArmsTheTimers) {
    S->Cfg->SetBool(TConfigItemID::ConnectToLatest, false);
    S->Cfg->SetBool(TConfigItemID::UpdateServersOnServiceStart, false);
    S->Local->SetValue(QStringLiteral("LocalIP"), Variant(QStringLiteral("198.18.0.2")));
    EXPECT_FALSE(S->Svc->tmrBackground->isActive());
    EXPECT_FALSE(S->Svc->tmrCheckConnection->isActive());

    S->Svc->ComServiceStart();
    // The negative lookahead keeps every line except those beginning with log: ID =.
    const QStringList calls =
        S->Calls.Snapshot().filter(QRegularExpression(QStringLiteral("^(?!log: ID = )")));
    EXPECT_EQ(calls.mid(0, 6), (QStringList{"log: Windows Service started", "EnumerateAdapters()",
                                            "KeepRuleGroup(" + kTunnel + ")",
                                            "HasRuleGroup(" + WebRTCGroup + ")", "RestoreEarlierRun()",
                                            "log: Config files not found: " +
                                                QDir(S->Stack.ConfigPath).filePath("OpenVPN-Configs.zip")}))
        << calls.join(u'\n').toStdString();
    EXPECT_EQ(calls.last(), "GetDNS()") << calls.join(u'\n').toStdString();
    EXPECT_TRUE(S->Svc->tmrBackground->isActive());
    EXPECT_TRUE(S->Svc->tmrCheckConnection->isActive());
    EXPECT_FALSE(S->Stack.Manager->ProcessRunning());
    EXPECT_FALSE(S->Svc->DownloadRunning());
    EXPECT_EQ(Messages(), QStringList());
}

// Each case rebuilds the fixture, then seeds the firewall groups, the adapters' mode, the kill
// switch settings and optionally a connected mark. It compares the calls from EnumerateAdapters to
// RestoreEarlierRun, the pipe messages and the two active flags. Every case must end with the mark
// gone.
TEST_F(LifecycleTest, StartTakesOverWhatAnEarlierRunLeft) {
    struct TCase {
        const char* Name;
        QStringList Groups;
        TSwitchMode Mode;
        bool ConnectedMark;
        bool NICMode, FirewallMode;
        // The calls from EnumerateAdapters to RestoreEarlierRun, with "%W" for the WebRTC group.
        QStringList Calls;
        QStringList Messages;
        bool FWActive, NICActive;
    };
    // Keeping the tunnel group appears in every case except the two where the earlier run died
    // connected with a mode set. There the tunnel rule is created, or the adapters are disabled,
    // instead.
    const QString tunnelGroup = "KeepRuleGroup(" + kTunnel + ")";
    const QString webRTCGroup = QStringLiteral("HasRuleGroup(%W)");
    const std::vector<TCase> cases{
        {"nothing left",
         {},
         ncswNone,
         false,
         true,
         false,
         {"EnumerateAdapters()", tunnelGroup, webRTCGroup, "RestoreEarlierRun()"},
         {},
         false,
         false},
        {"tunnel rule kept",
         {kTunnel},
         ncswNone,
         false,
         false,
         false,
         {"EnumerateAdapters()", tunnelGroup, "log: KillSwitch of the earlier run kept: Firewall",
          webRTCGroup, "RestoreEarlierRun()"},
         {Msg(rcEventKillSwitchActivated, "Firewall")},
         true,
         false},
        {"adapters kept down",
         {},
         ncswDisconnect,
         false,
         false,
         false,
         {"EnumerateAdapters()", tunnelGroup, "log: KillSwitch of the earlier run kept: NIC", webRTCGroup,
          "RestoreEarlierRun()"},
         {Msg(rcEventKillSwitchActivated, "NIC")},
         false,
         true},
        {"WebRTC rules removed",
         {QStringLiteral("%W")},
         ncswNone,
         false,
         false,
         false,
         {"EnumerateAdapters()", tunnelGroup, webRTCGroup, "log: Unblocking WebRTC", "PortsUnlock(%W)",
          "RestoreEarlierRun()"},
         {},
         false,
         false},
        {"died while connected, firewall mode",
         {},
         ncswNone,
         true,
         false,
         true,
         {"EnumerateAdapters()", "log: The earlier run ended while connecting or connected", "log: Activating KillSwitch",
          "log: Creating IP tunnel to 127.0.0.1", "IPTunnelCreate(" + kTunnel + ", 127.0.0.1)", webRTCGroup,
          "RestoreEarlierRun()"},
         {Msg(rcEventKillSwitchActivated, "Firewall")},
         true,
         false},
        {"died while connected, NIC mode",
         {},
         ncswNone,
         true,
         true,
         false,
         {"EnumerateAdapters()", "log: The earlier run ended while connecting or connected", "log: Activating KillSwitch",
          "DisableAdapters()", webRTCGroup, "RestoreEarlierRun()"},
         {Msg(rcEventKillSwitchActivated, "NIC")},
         false,
         true},
        {"died while connected without a mode",
         {},
         ncswNone,
         true,
         false,
         false,
         {"EnumerateAdapters()", tunnelGroup, webRTCGroup, "RestoreEarlierRun()"},
         {},
         false,
         false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // TearDown and then SetUp give each case a fresh root and stack. The first pass discards
        // the stack that the test's own SetUp made.
        TearDown();
        SetUp();
        S->Cfg->SetBool(TConfigItemID::ConnectToLatest, false);
        S->Cfg->SetBool(TConfigItemID::UpdateServersOnServiceStart, false);
        S->Cfg->SetBool(TConfigItemID::KillSwitchNIC, c.NICMode);
        S->Cfg->SetBool(TConfigItemID::KillSwitchFirewall, c.FirewallMode);
        for (const QString& group : c.Groups)
            S->Firewall->Groups << QString(group).replace(QStringLiteral("%W"), WebRTCGroup);
        S->Network->Mode = c.Mode;
        if (c.ConnectedMark) {
            // A separate ledger instance writes the mark the way an earlier run that ended while
            // connected would leave it. Start is expected to find it.
            TNetworkStateLedger earlier;
            earlier.FLog = S->Log;
            earlier.SetSection(TQuelmarWinSvc::ConnectedSection, Json("Lab-UDP"));
        }

        S->Svc->ComServiceStart();
        QStringList expected = c.Calls;
        expected.replaceInStrings(QStringLiteral("%W"), WebRTCGroup);
        EXPECT_EQ(Between("EnumerateAdapters()", "RestoreEarlierRun()")
                      .filter(QRegularExpression(QStringLiteral("^(?!log: ID = )"))),
                  expected);
        EXPECT_EQ(Messages(), c.Messages);
        EXPECT_EQ(S->Local->GetBool(QStringLiteral("KillSwitchFWActive")), c.FWActive);
        EXPECT_EQ(S->Local->GetBool(QStringLiteral("KillSwitchNICActive")), c.NICActive);
        // The mark must be gone both from the controller's ledger and from a ledger freshly loaded
        // from disk.
        EXPECT_TRUE(S->Ledger->Section(TQuelmarWinSvc::ConnectedSection).is_null());
        TNetworkStateLedger after;
        after.Load();
        EXPECT_TRUE(after.Section(TQuelmarWinSvc::ConnectedSection).is_null()) << "the mark stays on disk";
    }
}

// With the NIC kill switch and a connected mark, the adapters must go down while the planted
// openvpn still runs. Only after that are the copies in the management and temporary folders
// killed, and the copy run from another folder is left running.
TEST_F(LifecycleTest, StartKillsOurLeftoversOnlyAfterTheKillSwitchStands) {
    S->Cfg->SetBool(TConfigItemID::ConnectToLatest, false);
    S->Cfg->SetBool(TConfigItemID::UpdateServersOnServiceStart, false);
    S->Cfg->SetBool(TConfigItemID::KillSwitchNIC, true);
    const QString openvpn = StandIn(TConfigItemID::OpenVPNApp, QStringLiteral("openvpn"));
    const QString stunnel = StandIn(TConfigItemID::StunnelApp, QStringLiteral("stunnel"));
    // The folder on the command line is the only difference between these and the foreign process:
    // the management folder for openvpn, the temporary folder for stunnel.
    const pid_t ourOpenVPN = Plant(openvpn, Paths::ManagementFolder());
    const pid_t ourStunnel = Plant(stunnel, S->Cfg->GetValue(TConfigItemID::AppTempPath).ToString());
    QTemporaryDir elsewhere;
    const pid_t foreign = Plant(openvpn, elsewhere.path());
    TNetworkStateLedger earlier;
    earlier.FLog = S->Log;
    earlier.SetSection(TQuelmarWinSvc::ConnectedSection, Json("Lab-UDP"));
    // The adapters go down while the leftover still runs.
    bool leftoverRanAtKillSwitch = false;
    S->Network->OnDisableAdapters = [&] { leftoverRanAtKillSwitch = !Ended(ourOpenVPN); };
    // Lets the spawned children get running before Start looks for them.
    ProcessEventsFor(200);

    S->Svc->ComServiceStart();
    EXPECT_TRUE(leftoverRanAtKillSwitch);
    const QStringList hung =
        S->Calls.Snapshot().filter(QRegularExpression(QStringLiteral("^(log: (Hung|PID)|DisableAdapters)")));
    EXPECT_EQ(hung, (QStringList{"DisableAdapters()", "log: Hung " + openvpn + " processes detected",
                                 QStringLiteral("log: PID %1 successfully terminated").arg(ourOpenVPN),
                                 "log: Hung " + stunnel + " processes detected",
                                 QStringLiteral("log: PID %1 successfully terminated").arg(ourStunnel)}));
    EXPECT_TRUE(WaitUntil([&] { return Ended(ourOpenVPN) && Ended(ourStunnel); }, 5000));
    EXPECT_FALSE(Ended(foreign)) << "a process of someone else was killed";
    // Every planted process is killed and reaped whatever the checks found, so none outlives the
    // test.
    for (const pid_t pid : {ourOpenVPN, ourStunnel, foreign}) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// The pause writes the properties cache from the loaded catalogue. It makes no recorded call and
// sends no pipe message.
TEST_F(LifecycleTest, PauseSavesThePropertiesCacheAndNothingElse) {
    WriteFile(S->Stack.ProfilePath(QStringLiteral("Alpha")), "client\nremote 198.18.0.1 1194\n");
    ASSERT_EQ(S->Svc->FPrvServers->GetServers()->size(), 1u);
    const QString cache = QDir(S->Stack.ConfigPath).filePath(QStringLiteral("ServerProperties.cache"));
    QFile::remove(cache);
    S->Log->Clear();
    S->Calls.Clear();

    S->Svc->ComServicePause();
    EXPECT_TRUE(ReadFile(cache).contains("Alpha"));
    EXPECT_EQ(S->Calls.Snapshot(), QStringList());
    EXPECT_EQ(Messages(), QStringList());
}

// The stop must return within 30 s even though three downloads hang. It must cancel them, empty
// the temporary folder of files, subfolders and names without a dot, save the cache and
// UpdateCheckTimestamp, and end the spawned console child.
TEST_F(LifecycleTest, StopCancelsStalledDownloadsEmptiesTheTemporaryFolderAndSavesWhatIsPending) {
    TFakeProvider provider;
    provider.Put("stalled.txt", "never sent");
    provider.Answer("stalled.txt", "stall");
    const QString hang = provider.Url(TProviderPort::Https, "stalled.txt");
    S->Local->SetValue(QStringLiteral("LocalIP"), Variant(QStringLiteral("198.18.0.2")));
    // The start's own downloads hang, one of each owner: the refresh's archive, the public address and the
    // DNS list of the connection check.
    S->Cfg->SetBool(TConfigItemID::ConnectToLatest, false);
    S->Cfg->SetBool(TConfigItemID::UpdateServersOnServiceStart, true);
    // With a zero refresh delay, the refresh's archive request is among the three that hang before
    // the stop.
    S->Downloads->FRefreshDelayMs = 0;
    S->Cfg->SetValue(TConfigItemID::VPNConfigProviders, Variant(hang));
    S->Cfg->SetValue(TConfigItemID::PublicIPProviders, Variant(hang));
    S->Cfg->SetValue(TConfigItemID::LastUsedCustomDNS, Variant(QString()));
    S->Network->URLs = {hang};
    S->Network->AdapterDNS = QStringList{"198.18.0.53"};
    S->Svc->ComServiceStart();
    ASSERT_TRUE(S->Svc->DownloadRunning());
    // Three requests for the stalled path mean that all three owners are waiting when the stop
    // begins.
    ASSERT_TRUE(WaitUntil([&] { return provider.RequestedPaths().count("stalled.txt") >= 3; }, 10000))
        << provider.Log().toStdString();

    const QString temp = S->Cfg->GetValue(TConfigItemID::AppTempPath).ToString();
    // Entries of several kinds in the temporary folder, every one of which the stop must remove.
    WriteFile(QDir(temp).filePath("Lab-UDP.ovpn"), "client\n");
    WriteFile(QDir(temp).filePath("Lab-Stunnel.zip"), "PK");
    WriteFile(QDir(temp).filePath("Lab-Stunnel/stunnel.conf"), "client = yes\n");
    WriteFile(QDir(temp).filePath("nodot"), "x");
    WriteFile(S->Stack.ProfilePath(QStringLiteral("Alpha")), "client\nremote 198.18.0.1 1194\n");
    S->Svc->FPrvServers->GetServers();
    const QString cache = QDir(S->Stack.ConfigPath).filePath(QStringLiteral("ServerProperties.cache"));
    QFile::remove(cache);
    // A distinctive value set just before the stop. It is read back from the store afterwards to
    // show that pending settings were saved.
    S->Cfg->SetValue(TConfigItemID::UpdateCheckTimestamp, Variant(std::int64_t(63900000000000)));
    pid_t child = 0;
    ASSERT_TRUE(
        TShell::Spawn({TestBinFolder() + QStringLiteral("/fake_console"), QStringLiteral("hold")}, child));
    S->Calls.Clear();
    Messages();

    {
        // Fails the test if ComServiceStop has not returned within 30000 ms.
        TDeadlockGuard guard("the stop", 30000);
        S->Svc->ComServiceStop();
    }
    const QStringList log = S->Calls.Snapshot().filter(QStringLiteral("log: "));
    EXPECT_EQ(log.first(), "log: STOP signal");
    EXPECT_EQ(log.last(), "log: Windows Service stopped");
    EXPECT_TRUE(log.filter(QStringLiteral("did not end in time")).isEmpty()) << log.join(u'\n').toStdString();
    EXPECT_FALSE(S->Svc->tmrBackground->isActive());
    EXPECT_FALSE(S->Svc->tmrCheckConnection->isActive());
    EXPECT_EQ(QDir(temp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    EXPECT_TRUE(ReadFile(cache).contains("Alpha"));
    TRegistryEx store;
    store.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(store.OpenKey(QStringLiteral("Software\\Quelmar"), false));
    EXPECT_EQ(store.ReadInt64(QStringLiteral("UpdateCheckTimestamp")), 63900000000000);
    EXPECT_TRUE(WaitUntil([&] { return Ended(child); }, 5000)) << "a child outlived the stop";
    // What the cancelled downloads would have brought is dropped.
    ProcessEventsFor(300);
    EXPECT_FALSE(S->Svc->DownloadRunning());
    // Only two not-connected states reach the pipe, and no DNS leftover is undone, because the
    // cancelled downloads deliver nothing.
    EXPECT_EQ(Messages(), (QStringList{Msg(rcStateNotConnected), Msg(rcStateNotConnected)}));
    EXPECT_TRUE(S->Calls.Snapshot().filter(QStringLiteral("DisableCustomDNS")).isEmpty());
}

// AppEventsException runs twice on the same stack. When closing works, three not-connected states
// come before the error message. When FailOn makes the disconnect notification's log line throw,
// that throw is caught and logged as an error, and the error message and OnTerminate still follow
// both times.
TEST_F(LifecycleTest, TheLastChanceGoesOnWhenClosingTheConnectionFails) {
    int terminated = 0;
    S->Svc->OnTerminate = [&] { ++terminated; };
    for (const bool disconnectFails : {false, true}) {
        SCOPED_TRACE(disconnectFails ? "closing fails" : "closing works");
        S->Log->Clear();
        // FailOn makes the recording logger throw on a line containing this text.
        S->Log->FailOn = disconnectFails ? QStringLiteral("Notification: Not connected") : QString();
        S->Svc->AppEventsException(QStringLiteral("TQuelmarWinSvc"),
                                   EFakeFailure(QStringLiteral("the rule could not be made")));
        S->Log->FailOn.clear();
        EXPECT_EQ(
            S->Log->Lines(TLogLevel::Fatal),
            QStringList{
                "Unhandled exception EFakeFailure in class TQuelmarWinSvc: the rule could not be made"});
        EXPECT_EQ(S->Log->Lines(TLogLevel::Error),
                  disconnectFails ? QStringList{"Cannot correctly close OpenVPN connection: log refused"}
                                  : QStringList{});
        QStringList expected;
        if (!disconnectFails)
            expected << Msg(rcStateNotConnected) << Msg(rcStateNotConnected) << Msg(rcStateNotConnected);
        expected << Msg(rcErrorException, "Internal error\r\nEFakeFailure: the rule could not be made");
        EXPECT_EQ(Messages(), expected);
    }
    EXPECT_EQ(terminated, 2);
}

// The timers are shortened directly on the controller, and 400 ms before Start brings no tick.
// Start itself runs one DNS check and no version check, ticks follow within 5 s, and 400 ms after
// Stop brings none.
TEST_F(LifecycleTest, TimersTickOnlyWhileTheServiceRuns) {
    S->Cfg->SetBool(TConfigItemID::ConnectToLatest, false);
    S->Cfg->SetBool(TConfigItemID::UpdateServersOnServiceStart, false);
    S->Cfg->SetBool(TConfigItemID::VersionCheckScheduled, true);
    S->Cfg->SetValue(TConfigItemID::UpdateCheckTimestamp, Variant(std::int64_t(0)));
    S->Cfg->SetValue(TConfigItemID::ClientVersionProviders, Variant(QString()));
    // The DNS servers of an earlier connection are found without a download only when AvoidHttp is True.
    S->Cfg->SetValue(TConfigItemID::LastUsedCustomDNS, Variant(QStringLiteral("198.18.0.53")));
    // This URL would show up in the log if a list were fetched. AdapterDNS matching
    // LastUsedCustomDNS is what lets the leftover be found.
    S->Network->URLs = {QStringLiteral("https://198.18.0.9/never-fetched")};
    S->Network->AdapterDNS = QStringList{"198.18.0.53"};
    S->Svc->tmrBackground->setInterval(100);
    S->Svc->tmrCheckConnection->setInterval(100);
    const auto checks = [&] {
        return S->Calls.Snapshot().count(QStringLiteral("log: Checking for software updates"));
    };
    const auto dnsChecks = [&] { return S->Calls.Snapshot().count(QStringLiteral("GetDNS()")); };

    ProcessEventsFor(400);
    EXPECT_EQ(checks(), 0) << "a tick before the start";
    EXPECT_EQ(dnsChecks(), 0);

    S->Svc->ComServiceStart();
    EXPECT_EQ(dnsChecks(), 1);
    EXPECT_EQ(checks(), 0) << "the first tick comes a period after the start";
    EXPECT_TRUE(ProcessEventsUntil([&] { return checks() >= 1 && dnsChecks() >= 3; }, 5000));
    // AvoidHttp: the leftover is found from LastUsedCustomDNS, no list is fetched.
    EXPECT_GE(S->Calls.Snapshot().count(QStringLiteral("DisableCustomDNS()")), 2);
    EXPECT_TRUE(S->Log->Matching(QStringLiteral("never-fetched")).isEmpty());

    S->Svc->ComServiceStop();
    const qsizetype afterStop = checks(), dnsAfterStop = dnsChecks();
    ProcessEventsFor(400);
    EXPECT_EQ(checks(), afterStop) << "a tick after the stop";
    EXPECT_EQ(dnsChecks(), dnsAfterStop);
}

// The background tick checks the version only when the setting asks for it and the last successful check
// is more than a day old.
TEST_F(LifecycleTest, TheBackgroundTickChecksTheVersionWhenScheduledAndADayHasPassed) {
    // The provider serves a version file, and only the case whose check runs should request it.
    TFakeProvider provider;
    provider.Put("version.txt", "Version=2.2.1\n");
    S->Cfg->SetValue(TConfigItemID::ClientVersionProviders,
                     Variant(provider.Url(TProviderPort::Https, "version.txt")));
    // One day in milliseconds. An hour ago is now minus 3600000, under a day, so no check; two
    // days ago is now minus 172800000, so a check.
    constexpr std::int64_t day = 86400000;
    const std::int64_t now = DateTimeToMilliseconds(QDateTime::currentDateTime());
    const struct {
        const char* Name;
        bool Scheduled;
        std::int64_t Stamp;
        bool Checks;
    } cases[] = {
        {"not scheduled, never checked", false, 0, false},
        {"scheduled, checked an hour ago", true, now - day / 24, false},
        {"scheduled, checked two days ago", true, now - 2 * day, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        S->Cfg->SetBool(TConfigItemID::VersionCheckScheduled, c.Scheduled);
        S->Cfg->SetValue(TConfigItemID::UpdateCheckTimestamp, Variant(c.Stamp));
        S->Calls.Clear();
        // Calls the tick slot directly, so each case sees exactly one tick without any timer
        // running.
        S->Svc->tmrBackgroundTimer();
        EXPECT_EQ(S->Calls.Snapshot().count(QStringLiteral("log: Checking for software updates")),
                  c.Checks ? 1 : 0);
    }
    // Only the check that ran asked the provider.
    ASSERT_TRUE(ProcessEventsUntil([&] { return !provider.RequestedPaths().isEmpty(); }, 10000));
    EXPECT_EQ(provider.RequestedPaths(), QStringList{"version.txt"});
}

} // namespace

int main(int argc, char** argv) {
    // A plain QCoreApplication is enough: these tests call the Com* methods directly and send no
    // signal to this process.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
