// The OpenVPN manager against a scripted stand-in for OpenVPN (helpers/fake_openvpn.cpp) that speaks the
// management protocol on the real Unix socket.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <sys/stat.h>

#include "OpenVPNTestSupport.h"
#include "ShellTestSupport.h"
#include "TestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using I = TOpenVPNStateExItem;
using S = TOpenVPNStateEx;

namespace {

const QString kServer = QStringLiteral("Germany-Frankfurt");
const QString kUser = QStringLiteral("labuser");
const QString kPassword = QStringLiteral("s3cr3t-pa55word");
// A management CONNECTED state line. Printed by fake_openvpn after the password, it brings the
// manager to the connected state.
const QString kConnectedLine =
    QStringLiteral("MANAGEMENT: >STATE:1797231918,CONNECTED,SUCCESS,198.18.5.2,198.18.0.1,1194,,,");

// What OpenVPN prints when the server refuses the credentials, as it does with --auth-retry interact.
const QStringList kAuthFailedLines{
    QStringLiteral("AUTH: Received control message: AUTH_FAILED"),
    QStringLiteral("SIGUSR1[soft,auth-failure] received, process restarting"),
    QStringLiteral("MANAGEMENT: >STATE:1797231918,RECONNECTING,auth-failure,,,,,")};

// The fixture points the OpenVPN program setting at fake_openvpn and writes a profile for kServer.
// fake_openvpn follows the script at ScriptPath, found through FAKE_OPENVPN_SCRIPT, and the tests
// read what it received from files named after that path with suffixes.
class OpenVPNManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The manager starts whatever program this setting names, so every attempt runs
        // fake_openvpn unless a case changes the setting.
        Stack.Cfg->SetValue(TConfigItemID::OpenVPNApp,
                            Variant(TestBinFolder() + QStringLiteral("/fake_openvpn")));
        // A minimal UDP profile. ProfilePath gives the place where the manager looks for kServer's
        // profile.
        WriteFile(Stack.ProfilePath(kServer), "client\ndev tun\nproto udp\nremote 198.18.0.1 1194\n");
    }
    void TearDown() override {
        if (HasFailure())
            for (const QString& line : Stack.Log->Lines())
                std::fprintf(stderr, "log: %s\n", qPrintable(line));
    }

    // The fake's script: what it does on each trigger.
    void Script(const QStringList& lines) { WriteFile(ScriptPath, lines.join(u'\n').toUtf8() + "\n"); }
    // The script lines that print the texts after the password has arrived.
    static QStringList AfterPassword(const QStringList& texts) {
        // Each text becomes "cmd:password print <text>", so the script prints it once the password
        // command has arrived.
        QStringList lines;
        for (const QString& text : texts)
            lines << QStringLiteral("cmd:password print ") + text;
        return lines;
    }
    // Empty parts are dropped, so a missing record file gives an empty list, not one empty line.
    QStringList Recorded(const char* suffix) const {
        return QString::fromUtf8(ReadFile(ScriptPath + QLatin1String(suffix)))
            .split(u'\n', Qt::SkipEmptyParts);
    }
    QStringList Commands() const { return Recorded(".commands"); }
    QStringList Args() const { return Recorded(".args"); }
    // Records and events are cleared between cases, so each case's checks see only its own
    // attempt.
    void ForgetRecords() {
        for (const char* suffix : {".commands", ".args", ".config"})
            QFile::remove(ScriptPath + QLatin1String(suffix));
        Stack.Events.clear();
    }

    // A stunnel server whose local endpoint is the port, in front of a port where nobody listens.
    void WriteStunnelServer(const QString& server, int port) {
        WriteFile(Stack.ProfilePath(server), "client\ndev tun\nproto udp\nremote 198.18.0.1 1194\n");
        const QDir folder(Stack.StunnelFolder(server));
        // stunnel accepts on the loopback port given and forwards to port 9 on the loopback
        // address, which nothing answers.
        WriteFile(folder.filePath(QStringLiteral("stunnel.conf")),
                  "[vpn]\nclient = yes\naccept = 127.0.0.1:" + QByteArray::number(port) +
                      "\nconnect = 127.0.0.1:9\ncert = stunnel.pem\n");
        ASSERT_TRUE(MakeCertificate(folder.filePath(QStringLiteral("stunnel.pem"))));
    }
    void Connect(const QString& user = kUser, const QString& password = kPassword) {
        Stack.Manager->Connect(kServer, user, password);
    }
    // Serves the main thread for a while and checks that the state stays as it is.
    void ExpectStays(S state, int ms = 300) {
        // Runs the event loop for the given time, so queued socket and process events are handled
        // before the state is read.
        ProcessEventsFor(ms);
        EXPECT_EQ(Stack.Manager->State(), state);
    }
    // The events of an attempt that fails before it connects: starting, then stopping and
    // terminated, both carrying the connection error.
    std::vector<TStateEvent> ConnectionErrorEvents() const {
        return {{"Starting", {I::ovsStarting}},
                {"Stopping", {I::ovsStopping, I::ovsConnectionError}},
                {"Disconnect", {I::ovsTerminated, I::ovsConnectionError}}};
    }

    ScopedRoot Root;
    // Members initialise in declaration order: Root exists before ScriptPath uses its path, and
    // the environment variable is set before Stack is built.
    const QString ScriptPath = Root.Path() + QStringLiteral("/fake-openvpn.script");
    ScopedEnv ScriptEnv{"FAKE_OPENVPN_SCRIPT", ScriptPath};
    TOpenVPNStack Stack;
};

TEST_F(OpenVPNManagerTest, TheCommandLineFollowsTheSettingsAndEachAttemptTakesTheNextManagementSocket) {
    struct Case {
        const char* name;
        bool antiDnsLeak, blockAds, customDns;
        int verbosity;
        const char* verb; // as OpenVPN gets it
    } cases[] = {
        {"no DNS protection", false, false, false, 3, "3"},
        {"DNS leak protection", true, false, false, 3, "3"},
        {"ad blocking", false, true, false, 4, "4"},
        {"custom DNS", false, false, true, 3, "3"},
        {"verbosity below 3", false, false, false, 1, "3"},
    };
    // With an empty script, fake_openvpn answers the handshake and prints nothing, so each attempt
    // stays in the starting state.
    Script({});
    const QString folder = Root.Path() + QStringLiteral("/run/quelmar/mgmt");
    // ctest runs every test in a process of its own, as the service's run would: the first port is 11153.
    int port = 11153;
    // Every attempt takes the next socket name. Over the five cases the ports run from 11153 to
    // 11157, for example "<root>/run/quelmar/mgmt/mgmt-11153.sock" first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetRecords();
        Stack.Cfg->SetBool(TConfigItemID::AntiDNSLeakEnabled, c.antiDnsLeak);
        Stack.Cfg->SetBool(TConfigItemID::BlockAds, c.blockAds);
        Stack.Cfg->SetBool(TConfigItemID::CustomDNS, c.customDns);
        // A verbosity of 1 reaches OpenVPN as 3, while 3 and 4 pass through unchanged.
        Stack.Cfg->SetValue(TConfigItemID::OpenVPNVerbosity, Variant(c.verbosity));
        Connect();
        const QString socket = QStringLiteral("%1/mgmt-%2.sock").arg(folder).arg(port++);
        // Expected order: the ignore-unknown-option list, the prepared copy's path,
        // script-security 1, the management socket, then the management flags, --verb and
        // --auth-retry interact.
        const QStringList expected =
            QStringLiteral(
                "--ignore-unknown-option block-outside-dns ip-win32 tap-sleep register-dns dhcp-renew "
                "dhcp-release dhcp-pre-release win-sys allow-nonadmin windows-driver show-net-up")
                .split(u' ') +
            QStringList{"--config",
                        Stack.Manager->Server()->FullPath(),
                        "--script-security",
                        "1",
                        "--management",
                        socket,
                        "unix"} +
            QStringLiteral(
                "--management-query-passwords --management-hold --management-signal "
                "--management-forget-disconnect --suppress-timestamps --verb %1 --auth-retry interact")
                .arg(QLatin1String(c.verb))
                .split(u' ');
        // No "--block-outside-dns" with any DNS option: Windows-only, DNS forcing does its job here.
        EXPECT_EQ(Args(), expected);
        EXPECT_EQ(Stack.Manager->State(), S{I::ovsStarting});
        // A graceful Disconnect returns only after the Disconnect event has been raised, so the
        // count is already 1.
        Stack.Manager->Disconnect(false);
        EXPECT_EQ(Stack.Count("Disconnect"), 1);
    }
    // lstat does not follow links: the socket folder must be a real directory with mode exactly
    // 0700.
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Each value is sent in double quotes, and only backslash, blank and double quote are escaped with
// a backslash. The last case counts each character outside the basic plane once: 200 characters,
// under the limit, although a QString holds 400 UTF-16 units for them.
TEST_F(OpenVPNManagerTest, TheHandshakeSendsTheCredentialsQuotedAndEscapedAndNeverLogsEither) {
    struct Case {
        const char* name;
        QString user, password;
        QString userCommand, passwordCommand;
    } cases[] = {
        {"plain", kUser, kPassword, R"(username "Auth" "labuser")", R"(password "Auth" "s3cr3t-pa55word")"},
        {"backslash, blank and double quote", kUser, QStringLiteral(R"(\ ")"), R"(username "Auth" "labuser")",
         R"(password "Auth" "\\\ \"")"},
        // The echo of this user name holds "error:", which must not fail the attempt.
        {"user name that looks like an error line", QStringLiteral("error:x CONNECTED,ERROR"), kPassword,
         R"(username "Auth" "error:x\ CONNECTED,ERROR")", R"(password "Auth" "s3cr3t-pa55word")"},
        {"escapes only these three", QStringLiteral("a'b"), QStringLiteral(R"(p\\"q r%$)"),
         R"(username "Auth" "a'b")", R"(password "Auth" "p\\\\\"q\ r%$")"},
        {"255 characters each, every one escaped", QString(255, u' '), QString(255, u'\\'),
         QStringLiteral(R"(username "Auth" "%1")").arg(QStringLiteral(R"(\ )").repeated(255)),
         QStringLiteral(R"(password "Auth" "%1")").arg(QStringLiteral(R"(\\)").repeated(255))},
        {"a character outside the basic plane counts once", kUser,
         QString::fromUcs4(U"\U0001F600").repeated(200), R"(username "Auth" "labuser")",
         QStringLiteral(R"(password "Auth" "%1")").arg(QString::fromUcs4(U"\U0001F600").repeated(200))},
    };
    Script({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetRecords();
        Connect(c.user, c.password);
        // The handshake order: release the hold, turn on state and log reports, then user name,
        // then password.
        EXPECT_EQ(Commands(),
                  QStringList({"hold release", "state on", "log on", c.userCommand, c.passwordCommand}));
        // Sending the credentials alone changes neither the state nor the events.
        ExpectStays({I::ovsStarting});
        EXPECT_EQ(Stack.Events, (std::vector<TStateEvent>{{"Starting", {I::ovsStarting}}}));
        Stack.Manager->Disconnect(true);
    }
    // Neither credential reaches the log, as sent or in OpenVPN's echo of the command.
    for (const QString& line : Stack.Log->Lines()) {
        EXPECT_FALSE(line.contains(kPassword)) << qPrintable(line);
        // The escaped form of the fourth case's password.
        EXPECT_FALSE(line.contains(QStringLiteral("p\\\\\"q"))) << qPrintable(line);
        // The quoted user value of each case, everything after the realm, must not appear in any
        // log line.
        for (const Case& c : cases)
            EXPECT_FALSE(line.contains(c.userCommand.mid(QStringLiteral(R"(username "Auth" )").size())))
                << qPrintable(line);
    }
    // The commands still show in the log, with the value replaced by [...], both as sent (<) and
    // as echoed (>).
    EXPECT_TRUE(Stack.Log->Contains(QStringLiteral(R"(< username "Auth" [...])")));
    EXPECT_TRUE(Stack.Log->Contains(QStringLiteral(R"(> MANAGEMENT: CMD 'username "Auth" [...]')")));
}

// A realm in double quotes may hold escaped quotes and blanks, and an unquoted realm is one word.
// The value after the realm becomes [...]. Only "username" or "password" as a whole first word is
// touched.
TEST(ManagementRedactionTest, CredentialCommandsAndTheirEchoesLoseTheirValueAndNothingElseChanges) {
    const struct {
        const char* line;
        const char* logged;
    } cases[] = {
        {R"(username "Auth" "labuser")", R"(username "Auth" [...])"},
        {R"(password "Auth" "s3cr3t")", R"(password "Auth" [...])"},
        {R"(MANAGEMENT: CMD 'username "Auth" "labuser"')", R"(MANAGEMENT: CMD 'username "Auth" [...]')"},
        // OpenVPN hides the password in its echo already.
        {"MANAGEMENT: CMD 'password [...]'", "MANAGEMENT: CMD 'password [...]'"},
        // Escaped blanks and quotes inside the value, and a realm of several words, do not end it early.
        {R"(username "Auth" "a\ \"b c")", R"(username "Auth" [...])"},
        {R"(username "Au\"th x" "labuser")", R"(username "Au\"th x" [...])"},
        {"username Auth labuser", "username Auth [...]"},
        // Without a realm, or with one that never closes, everything after the command goes.
        {"username labuser", "username [...]"},
        {R"(password "Auth s3cr3t)", "password [...]"},
        {R"(MANAGEMENT: CMD 'username "Auth labuser')", "MANAGEMENT: CMD 'username [...]'"},
        // Every other line stays as it is.
        {"hold release", "hold release"},
        {"MANAGEMENT: CMD 'state on'", "MANAGEMENT: CMD 'state on'"},
        {"username", "username"},
        {"usernames labuser", "usernames labuser"},
        {"Enter Auth Username: labuser", "Enter Auth Username: labuser"},
        {"MANAGEMENT: >PASSWORD:Need 'Auth' username/password",
         "MANAGEMENT: >PASSWORD:Need 'Auth' username/password"},
        {"MANAGEMENT: >STATE:1797231918,CONNECTED,SUCCESS,198.18.5.2,198.18.0.1,1194,,,",
         "MANAGEMENT: >STATE:1797231918,CONNECTED,SUCCESS,198.18.5.2,198.18.0.1,1194,,,"},
    };
    // On failure the input line is printed.
    for (const auto& c : cases)
        EXPECT_EQ(RedactManagementSecrets(QString::fromUtf8(c.line)), QString::fromUtf8(c.logged)) << c.line;
}

// Each case is refused before any credential is sent. The last one has 6 + 249 = 255 characters,
// within the character limit, yet is refused for its byte length.
TEST_F(OpenVPNManagerTest, CredentialsThatDoNotFitOneCommandLineEndTheAttemptAsAConnectionError) {
    struct Case {
        const char* name;
        QString user, password;
    } cases[] = {
        {"line feed in the user name", QStringLiteral("lab\nuser"), kPassword},
        {"carriage return in the password", kUser, QStringLiteral("s3cr3t\rpassword")},
        {"NUL in the password", kUser, QStringLiteral("s3cr3t") + QChar(0) + QStringLiteral("password")},
        {"256 characters in the user name", QString(256, u'u'), kPassword},
        {"256 characters in the password", kUser, QStringLiteral("s3cr3t").leftJustified(256, u'p')},
        // The rest of a line past OpenVPN's buffer would run as a command of its own.
        {"1,200 characters in the password", kUser, QStringLiteral("s3cr3t").leftJustified(1200, u'p')},
        // Each of these characters takes four bytes: the command would be 1,020 bytes long.
        {"255 characters over 1,000 bytes", kUser,
         QStringLiteral("s3cr3t") + QString::fromUcs4(U"\U0001F600").repeated(249)},
    };
    Script({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetRecords();
        Connect(c.user, c.password);
        // The refusal ends the attempt asynchronously, so the test waits for the Disconnect event.
        ASSERT_TRUE(Stack.WaitFor("Disconnect"));
        EXPECT_EQ(Stack.Events, ConnectionErrorEvents());
        // OpenVPN stays in its hold and gets nothing but the stop signal.
        EXPECT_EQ(Commands(), QStringList{"signal SIGTERM"});
    }
    for (const QString& line : Stack.Log->Lines()) {
        // Every password here starts with "s3cr3t", and "uuuu" is part of the 256-character user
        // name, so neither credential may leak into the log.
        EXPECT_FALSE(line.contains(QStringLiteral("s3cr3t"))) << qPrintable(line);
        EXPECT_FALSE(line.contains(QStringLiteral("lab\nuser"))) << qPrintable(line);
        EXPECT_FALSE(line.contains(QStringLiteral("uuuu"))) << qPrintable(line);
    }
    // One refusal message per case.
    EXPECT_EQ(
        Stack.Log->Count(QStringLiteral("The user name or the password is too long or holds a line break "
                                        "or a NUL character and cannot be handed to OpenVPN")),
        qsizetype(std::size(cases)));
}

// Matching ignores case, and the first rule that matches decides. So the CONNECTED,ERROR line
// fails, and "Completed With Errors" fails where "Completed" alone changes nothing.
TEST_F(OpenVPNManagerTest, ConsoleLinesAreJudgedByTheFirstRuleThatMatchesWithoutRegardToCase) {
    struct Case {
        const char* name;
        QString line;
        bool connects;
        bool fails;
    } cases[] = {
        {"connected", kConnectedLine, true, false},
        {"success", QStringLiteral("Peer Connection Initiated, SUCCESS, ready"), true, false},
        {"connected with an error before connected", QStringLiteral(">STATE:1,CONNECTED,ERROR,198.18.5.2"),
         false, true},
        {"error before authentication", QStringLiteral("AUTH_FAILED, error: verification failed"), false,
         true},
        {"fatal error in capitals", QStringLiteral("EXITING DUE TO FATAL ERROR"), false, true},
        {"error: in capitals", QStringLiteral("OPTIONS ERROR: bad option"), false, true},
        {"completed with errors", QStringLiteral("Initialization Sequence Completed With Errors"), false,
         true},
        {"an ordinary line", QStringLiteral("Initialization Sequence Completed"), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetRecords();
        Script(AfterPassword({c.line}));
        Connect();
        if (c.fails) {
            // A failing line ends the attempt with the connection-error events.
            ASSERT_TRUE(Stack.WaitFor("Disconnect"));
            EXPECT_EQ(Stack.Events, ConnectionErrorEvents());
            continue;
        }
        // Only the first two lines bring the connected state and one Connect event. The plain line
        // leaves the attempt starting.
        ExpectStays(c.connects ? S{I::ovsConnected} : S{I::ovsStarting});
        EXPECT_EQ(Stack.Count("Connect"), c.connects ? 1 : 0);
        Stack.Manager->Disconnect(true);
    }
}

TEST_F(OpenVPNManagerTest, AuthenticationAndAddressLinesChangeOnlyWhatTheySay) {
    // Script order: AUTH_FAILED, an address, a 300 ms pause for the checks, two CONNECTED lines,
    // then an address line without an address.
    Script({"cmd:password print AUTH: Received control message: AUTH_FAILED",
            "cmd:password print MANAGEMENT: >STATE:1797231918,ASSIGN_IP,,198.18.5.2,,,,",
            "cmd:password sleep 300", "cmd:password print " + kConnectedLine,
            "cmd:password print " + kConnectedLine,
            "cmd:password print MANAGEMENT: >STATE:1797231920,ASSIGN_IP,,,,,,"});
    Connect();
    // The address line follows AUTH_FAILED, so by the time the address is seen the failed
    // authentication has been handled.
    ASSERT_TRUE(
        ProcessEventsUntil([&] { return Stack.Manager->AssignedIP() == QStringLiteral("198.18.5.2"); }));
    // The failed authentication alone neither raises an event nor stops the attempt.
    EXPECT_EQ(Stack.Manager->State(), S({I::ovsStarting, I::ovsAuthFailed}));
    EXPECT_EQ(Stack.Events, (std::vector<TStateEvent>{{"Starting", {I::ovsStarting}}}));

    // Connected clears it; a second connected line raises nothing; an address line without an address
    // clears the address.
    ASSERT_TRUE(ProcessEventsUntil([&] { return Stack.Manager->AssignedIP().isEmpty(); }));
    EXPECT_EQ(Stack.Manager->State(), S{I::ovsConnected});
    EXPECT_TRUE(Stack.Manager->IsConnected());
    EXPECT_EQ(Stack.Events,
              (std::vector<TStateEvent>{{"Starting", {I::ovsStarting}}, {"Connect", {I::ovsConnected}}}));
}

TEST_F(OpenVPNManagerTest, AUserDisconnectStopsGracefully) {
    Script(AfterPassword({"MANAGEMENT: >STATE:1797231918,ASSIGN_IP,,198.18.5.2,,,,", kConnectedLine}));
    Connect();
    ASSERT_TRUE(Stack.WaitFor("Connect"));
    EXPECT_EQ(Stack.Manager->AssignedIP(), QStringLiteral("198.18.5.2"));
    EXPECT_TRUE(Stack.Manager->ProcessRunning());
    // The prepared copy of the profile exists while the attempt runs.
    const QString profile = Stack.Manager->Server()->FullPath();
    EXPECT_TRUE(QFileInfo::exists(profile));

    // A graceful Disconnect returns with the Stopping and Disconnect events already raised, both
    // marked as the user's request.
    Stack.Manager->Disconnect(false);
    EXPECT_EQ(Stack.Events,
              (std::vector<TStateEvent>{{"Starting", {I::ovsStarting}},
                                        {"Connect", {I::ovsConnected}},
                                        {"Stopping", {I::ovsStopping, I::ovsUserRequest}},
                                        {"Disconnect", {I::ovsTerminated, I::ovsUserRequest}}}));
    // The graceful stop asks OpenVPN to end through the management socket.
    EXPECT_EQ(Commands().last(), QStringLiteral("signal SIGTERM"));
    EXPECT_FALSE(Stack.Manager->ProcessRunning());
    EXPECT_FALSE(Stack.Manager->IsConnected());
    EXPECT_TRUE(Stack.Manager->AssignedIP().isEmpty());
    // After the end, the server is forgotten and its prepared copy is deleted.
    EXPECT_EQ(Stack.Manager->Server(), nullptr);
    EXPECT_FALSE(QFileInfo::exists(profile)) << "the prepared copy outlived its attempt";
    // Each of these lines is logged exactly once.
    for (const char* line :
         {"Disconnecting...", "Stopping OpenVPN...", "< signal SIGTERM", "OpenVPN stopped"})
        EXPECT_EQ(Stack.Log->Count(QString::fromLatin1(line)), 1) << line;

    // A second request after the end only records itself.
    Stack.Manager->Disconnect(false);
    // The repeated request only adds itself to the state, and no new event follows.
    EXPECT_EQ(Stack.Manager->State(), S({I::ovsTerminated, I::ovsForcedTerminate, I::ovsUserRequest}));
    ProcessEventsFor(200);
    EXPECT_EQ(Stack.Count("Disconnect"), 1);
}

TEST_F(OpenVPNManagerTest, AForcedDisconnectDropsTheProcessAtOnce) {
    Script(AfterPassword({kConnectedLine}) + QStringList{"start keep-running"});
    Connect();
    ASSERT_TRUE(Stack.WaitFor("Connect"));
    // A forced Disconnect raises no Stopping event and sends no SIGTERM. It kills the process, and
    // the Disconnect event carries the forced flag.
    Stack.Manager->Disconnect(true);
    EXPECT_EQ(Stack.Events,
              (std::vector<TStateEvent>{
                  {"Starting", {I::ovsStarting}},
                  {"Connect", {I::ovsConnected}},
                  {"Disconnect", {I::ovsTerminated, I::ovsForcedTerminate, I::ovsUserRequest}}}));
    EXPECT_TRUE(Stack.Log->Contains(QStringLiteral("Terminating OpenVPN...")));
    EXPECT_TRUE(Stack.Log->Contains(QStringLiteral("fake_openvpn process killed")));
    EXPECT_FALSE(Commands().contains(QStringLiteral("signal SIGTERM")));
    // The dropped process manager's late end notification changes nothing.
    ProcessEventsFor(200);
    EXPECT_EQ(Stack.Events.size(), 3u);
}

TEST_F(OpenVPNManagerTest, ASecondRequestDuringTheGracefulStopDropsTheProcess) {
    // OpenVPN that does not end on the stop signal.
    Script(AfterPassword({kConnectedLine}) + QStringList{"start keep-running"});
    Connect();
    ASSERT_TRUE(Stack.WaitFor("Connect"));
    // The handler records the Stopping event itself, then makes a second graceful request from
    // inside the callback, while the first stop is still under way.
    Stack.Manager->SetOnStopping([&](S state) {
        Stack.Events.push_back({"Stopping", state});
        // This nested request turns the graceful stop into a kill, so the final event carries
        // ovsForcedTerminate.
        Stack.Manager->Disconnect(false);
    });
    Stack.Manager->Disconnect(false);
    EXPECT_EQ(Stack.Events,
              (std::vector<TStateEvent>{
                  {"Starting", {I::ovsStarting}},
                  {"Connect", {I::ovsConnected}},
                  {"Stopping", {I::ovsStopping, I::ovsUserRequest}},
                  {"Disconnect", {I::ovsTerminated, I::ovsForcedTerminate, I::ovsUserRequest}}}));
    EXPECT_FALSE(Stack.Manager->ProcessRunning());
    ProcessEventsFor(200);
    EXPECT_EQ(Stack.Count("Disconnect"), 1);
}

// A manager that never started a process: Disconnect only updates its state and raises none of the
// four callbacks. A second graceful request counts as forced.
TEST_F(OpenVPNManagerTest, ADisconnectWithoutAProcessOnlyRecordsTheRequest) {
    struct Case {
        const char* name;
        std::vector<bool> requests;
        S state;
    } cases[] = {
        {"graceful", {false}, {I::ovsUserRequest}},
        {"forced", {true}, {I::ovsUserRequest, I::ovsForcedTerminate}},
        {"repeated", {false, false}, {I::ovsUserRequest, I::ovsForcedTerminate}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto manager = std::make_shared<TOpenVPNManager>();
        manager->FLog = Stack.Log;
        bool raised = false;
        // All four setters take the same callback type, so one loop through member pointers
        // installs the same flagging handler.
        for (auto set : {&TOpenVPNManager::SetOnStarting, &TOpenVPNManager::SetOnConnect,
                         &TOpenVPNManager::SetOnStopping, &TOpenVPNManager::SetOnDisconnect})
            (manager.get()->*set)([&](S) { raised = true; });
        for (bool forced : c.requests)
            manager->Disconnect(forced);
        EXPECT_EQ(manager->State(), c.state);
        EXPECT_FALSE(raised);
    }
}

TEST_F(OpenVPNManagerTest, AFailedAuthenticationEndsWithBothItemsAndNoRetry) {
    // AUTH_FAILED, the restart message and RECONNECTING with auth-failure end the attempt instead
    // of letting OpenVPN retry.
    Script(AfterPassword(kAuthFailedLines));
    Connect();
    ASSERT_TRUE(Stack.WaitFor("Disconnect"));
    EXPECT_EQ(Stack.Events,
              (std::vector<TStateEvent>{
                  {"Starting", {I::ovsStarting}},
                  {"Stopping", {I::ovsStopping, I::ovsConnectionError, I::ovsAuthFailed}},
                  {"Disconnect", {I::ovsTerminated, I::ovsConnectionError, I::ovsAuthFailed}}}));
    // One user name and password, then SIGTERM: no second set of credentials is sent after the
    // failure.
    EXPECT_EQ(Commands(), QStringList({"hold release", "state on", "log on", R"(username "Auth" "labuser")",
                                       R"(password "Auth" "s3cr3t-pa55word")", "signal SIGTERM"}));
}

TEST_F(OpenVPNManagerTest, ProcessesThatEndOrNeverAnswerEndTheAttempt) {
    struct Case {
        const char* name;
        QStringList script;
        QString program; // empty: the fake
        std::vector<TStateEvent> events;
        // "program missing" raises no Stopping event, since no process ever ran. "no management
        // socket" runs a process that never opens its socket.
        QStringList errors;
    } cases[] = {
        {"connection refused",
         AfterPassword({"TCP: connect to [AF_INET]198.18.0.1:1195 failed: Connection refused",
                        "MANAGEMENT: >STATE:1797231918,RECONNECTING,connection-failed,,,,,"}),
         {},
         ConnectionErrorEvents(),
         {}},
        {"exits while connected",
         AfterPassword({kConnectedLine}) + QStringList{"cmd:password sleep 300", "cmd:password exit 1"},
         {},
         {{"Starting", {I::ovsStarting}},
          {"Connect", {I::ovsConnected}},
          {"Disconnect", {I::ovsTerminated, I::ovsConnectionError}}},
         {}},
        {"no management socket",
         {"start nolisten"},
         {},
         ConnectionErrorEvents(),
         {"Connection aborted", "fake_openvpn cannot be started"}},
        {"program missing",
         {},
         QStringLiteral("/nonexistent/openvpn"),
         {{"Starting", {I::ovsStarting}}, {"Disconnect", {I::ovsTerminated, I::ovsConnectionError}}},
         {"openvpn cannot be started"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetRecords();
        // An empty program in the case means fake_openvpn.
        Stack.Cfg->SetValue(
            TConfigItemID::OpenVPNApp,
            Variant(c.program.isEmpty() ? TestBinFolder() + QStringLiteral("/fake_openvpn") : c.program));
        Script(c.script);
        Connect();
        ASSERT_TRUE(Stack.WaitFor("Disconnect"));
        EXPECT_EQ(Stack.Events, c.events);
        EXPECT_FALSE(Stack.Manager->ProcessRunning());
        for (const QString& error : c.errors)
            EXPECT_TRUE(Stack.Log->Lines(TLogLevel::Error).contains(error)) << qPrintable(error);
        // Late process and socket notifications are let in. The Disconnect event must still have
        // been raised only once.
        ProcessEventsFor(100);
        EXPECT_EQ(Stack.Count("Disconnect"), 1);
    }
}

// OpenVPN opens its management socket when it gets to it; on a busy machine that can take seconds.
TEST_F(OpenVPNManagerTest, TheManagementSocketIsTakenWhenItAcceptsAndNotBefore) {
    // fake_openvpn waits 0, 1.5 or 5 seconds before it opens its socket. The manager keeps waiting
    // without logging an error and connects once the socket accepts.
    for (const char* delay : {"0", "1500", "5000"}) {
        SCOPED_TRACE(delay);
        ForgetRecords();
        Script(QStringList{QStringLiteral("start sleep %1").arg(QLatin1String(delay))} +
               AfterPassword({kConnectedLine}));
        Connect();
        ASSERT_TRUE(Stack.WaitFor("Connect"));
        // The five handshake commands, each exactly once: no early connection attempt sent any of
        // them.
        EXPECT_EQ(Commands().size(), 5);
        Stack.Manager->Disconnect(true);
    }
    EXPECT_TRUE(Stack.Log->Lines(TLogLevel::Error).isEmpty()) << Stack.Log->Lines().join("\n").toStdString();

    // A process that ends before it opens the socket ends the attempt there and then.
    ForgetRecords();
    // The process ends 200 ms after starting, before any socket is opened.
    Script({"start sleep 200", "start exit 1"});
    Connect();
    ASSERT_TRUE(Stack.WaitFor("Disconnect"));
    EXPECT_EQ(Stack.Events,
              (std::vector<TStateEvent>{{"Starting", {I::ovsStarting}},
                                        {"Disconnect", {I::ovsTerminated, I::ovsConnectionError}}}));
    EXPECT_TRUE(Stack.Log->Lines(TLogLevel::Error).contains(QStringLiteral("Connection aborted")));
    // No command was sent, since no connection was ever made.
    EXPECT_TRUE(Commands().isEmpty());
}

TEST_F(OpenVPNManagerTest, EachCommandGoesOnlyAfterTheReplyToTheOneBefore) {
    // fake_openvpn holds its replies to hold, state and username for 300 ms each and refuses "log
    // on".
    Script(QStringList{"reply:hold sleep 300", "reply:state sleep 300", "reply:log error",
                       "reply:username sleep 300"} +
           AfterPassword({kConnectedLine}));
    Connect();
    ASSERT_TRUE(Stack.WaitFor("Connect"));
    // No command arrived while the one ahead of it still waited for its answer.
    EXPECT_EQ(Commands(), QStringList({"hold release", "state on", "log on", R"(username "Auth" "labuser")",
                                       R"(password "Auth" "s3cr3t-pa55word")"}));
    // A refused command is a warning; the hand-shake goes on.
    EXPECT_EQ(Stack.Log->Lines(TLogLevel::Warn), QStringList{"< log on: ERROR: log refused"});
    for (const QString& line : Stack.Log->Lines())
        EXPECT_FALSE(line.contains(kPassword)) << qPrintable(line);

    // The password's refusal says nothing of the password.
    Stack.Manager->Disconnect(true);
    ForgetRecords();
    Stack.Log->Clear();
    // The refused password gives a warning without the command's text, and the attempt stays
    // starting.
    Script({"reply:password error"});
    Connect();
    ExpectStays({I::ovsStarting});
    EXPECT_EQ(Stack.Log->Lines(TLogLevel::Warn), QStringList{"ERROR: password refused"});
}

TEST_F(OpenVPNManagerTest, AFailedCommandEndsTheAttempt) {
    // OpenVPN's end of the management connection goes after "log on": closed, which the sender may see
    // before its next write or only by it, or still open but no longer read, which fails the write.
    for (const char* end : {"close", "deaf"}) {
        SCOPED_TRACE(end);
        ForgetRecords();
        Stack.Log->Clear();
        Script({QStringLiteral("cmd:log ") + QLatin1String(end)});
        Connect();
        ASSERT_TRUE(Stack.WaitFor("Disconnect"));
        EXPECT_EQ(Stack.Events, ConnectionErrorEvents());
        EXPECT_EQ(Commands(), QStringList({"hold release", "state on", "log on"}));
        EXPECT_TRUE(Stack.Log->Contains(QStringLiteral("< signal SIGTERM: send failed")));
        EXPECT_FALSE(Stack.Manager->ProcessRunning());
    }
}

TEST_F(OpenVPNManagerTest, WithoutAPreparedServerTheAttemptFailsBeforeAnyProcess) {
    // A server with no prepared profile fails inside Connect: the Starting event is raised, the
    // state becomes a connection error, and no Disconnect event follows.
    Stack.Manager->Connect(QStringLiteral("Nowhere"), kUser, kPassword);
    EXPECT_EQ(Stack.Manager->State(), S{I::ovsConnectionError});
    EXPECT_EQ(Stack.Events, (std::vector<TStateEvent>{{"Starting", {I::ovsStarting}}}));
    EXPECT_FALSE(Stack.Manager->ProcessRunning());
    EXPECT_EQ(Stack.Log->Lines(TLogLevel::Error).last(),
              QStringLiteral("Error starting OpenVPN: No server has been prepared for the connection"));
    EXPECT_TRUE(Args().isEmpty());
}

TEST_F(OpenVPNManagerTest, AProfilePathWithADoubleQuoteNeverReachesOpenVPN) {
    // Split into arguments, this path of the prepared copy would hand OpenVPN options of its own. (A server
    // name cannot hold a double quote: the catalogue refuses it.)
    Stack.Cfg->SetValue(TConfigItemID::AppTempPath,
                        Variant(Paths::SystemPath(QStringLiteral(R"(/var/lib/Quelmar/x" --dev "null/)"))));
    Script({});
    Connect();
    ASSERT_TRUE(Stack.WaitFor("Disconnect"));
    // The refusal ends the attempt as a connection error.
    EXPECT_EQ(Stack.Events.back(), (TStateEvent{"Disconnect", {I::ovsTerminated, I::ovsConnectionError}}));
    EXPECT_TRUE(Args().isEmpty()) << "OpenVPN was started";
    EXPECT_FALSE(Stack.Log->Lines(TLogLevel::Error)
                     .filter(QStringLiteral("Error starting OpenVPN: The path "))
                     .filter(QStringLiteral("cannot be handed to OpenVPN"))
                     .isEmpty());
}

TEST_F(OpenVPNManagerTest, CleanupWaitsForAStartingAttemptAndKeepsOneThatConnectedMeanwhile) {
    // The tunnel comes up a second after the credentials, while Cleanup waits.
    Script({"cmd:password sleep 1000", "cmd:password print " + kConnectedLine});
    Connect();
    // Cleanup is called while the attempt is still starting.
    ASSERT_EQ(Stack.Manager->State(), S{I::ovsStarting});
    Stack.Manager->Cleanup();
    EXPECT_TRUE(Stack.Log->Contains(QStringLiteral("Previous OpenVPN instance detected")));
    EXPECT_TRUE(Stack.Log->Contains(
        QStringLiteral("OpenVPN already running, you need to terminate the previous instance")));
    // Cleanup waited, saw the connection and kept it, raising exactly one Connect event.
    EXPECT_TRUE(Stack.Manager->IsConnected());
    EXPECT_EQ(Stack.Count("Connect"), 1);
}

TEST_F(OpenVPNManagerTest, CleanupDropsAnAttemptThatDidNotConnect) {
    Script({});
    Connect();
    // Cleanup kills an attempt that has not connected and logs the possible resource leak.
    Stack.Manager->Cleanup();
    EXPECT_TRUE(Stack.Log->Contains(QStringLiteral(
        "Last OpenVPN instance has not been finished correctly. Resource leaks are possible.")));
    EXPECT_FALSE(Stack.Manager->ProcessRunning());
    EXPECT_TRUE(Stack.Log->Contains(QStringLiteral("fake_openvpn process killed")));
    // Dropping raises nothing: the next Connect starts afresh.
    ProcessEventsFor(200);
    EXPECT_EQ(Stack.Events, (std::vector<TStateEvent>{{"Starting", {I::ovsStarting}}}));
}

TEST_F(OpenVPNManagerTest, TheEndOfADroppedProcessDoesNotTouchTheNextAttempt) {
    Script(AfterPassword({kConnectedLine}) + QStringList{"start keep-running"});
    Connect();
    ASSERT_TRUE(Stack.WaitFor("Connect"));
    // The killed process's end notification is still queued when the next Connect begins.
    Stack.Manager->Disconnect(true);
    // The end notification of the dropped process manager is still on its way when the next attempt
    // begins, and arrives while it runs.
    Stack.Events.clear();
    Connect();
    ASSERT_TRUE(Stack.WaitFor("Connect"));
    ProcessEventsFor(300);
    EXPECT_EQ(Stack.Events,
              (std::vector<TStateEvent>{{"Starting", {I::ovsStarting}}, {"Connect", {I::ovsConnected}}}));
    EXPECT_TRUE(Stack.Manager->IsConnected());
    // The late notification from the dropped process was ignored, so "OpenVPN stopped" is never
    // logged for the new attempt.
    EXPECT_EQ(Stack.Log->Count(QStringLiteral("OpenVPN stopped")), 0);
}

TEST_F(OpenVPNManagerTest, AStunnelServerIsReachedThroughStunnelsLocalEndpoint) {
    const QString server = QStringLiteral("US-Stunnel-1");
    // FreePort gives the port that stunnel will accept on.
    const int port = FreePort();
    WriteStunnelServer(server, port);
    Script(AfterPassword({kConnectedLine}));

    Stack.Manager->Connect(server, kUser, kPassword);
    // stunnel is running by the time Connect returns.
    EXPECT_TRUE(Stack.Stunnel->ProcessRunning());
    EXPECT_TRUE(WaitUntil([&] { return Accepts(port); }));
    // OpenVPN reads a profile that points at stunnel over TCP.
    TOvpnFile profile;
    // The profile that fake_openvpn received is read from the .config record.
    profile.SetFileName(ScriptPath + QStringLiteral(".config"));
    // The profile is rewritten to TCP, and its remote points at stunnel's loopback port.
    EXPECT_EQ(profile.GetParam(QStringLiteral("proto")), QStringLiteral("tcp"));
    EXPECT_EQ(profile.GetParam(QStringLiteral("remote")).simplified(),
              QStringLiteral("127.0.0.1 %1").arg(port));
    ASSERT_TRUE(Stack.WaitFor("Connect"));

    Stack.Manager->Disconnect(false);
    EXPECT_EQ(Stack.Count("Disconnect"), 1);
    EXPECT_FALSE(Stack.Stunnel->ProcessRunning());
    // The end of OpenVPN takes stunnel with it.
    EXPECT_FALSE(Accepts(port));
    EXPECT_TRUE(Stack.Log->Contains(QStringLiteral("stunnel4 process killed")));
}

TEST_F(OpenVPNManagerTest, AForcedDisconnectEndsOpenVPNBeforeTheStunnelItTalksThrough) {
    const QString server = QStringLiteral("US-Stunnel-1");
    const int port = FreePort();
    WriteStunnelServer(server, port);
    Script(AfterPassword({kConnectedLine}));
    Stack.Manager->Connect(server, kUser, kPassword);
    ASSERT_TRUE(Stack.WaitFor("Connect"));

    // Killed OpenVPN is logged before killed stunnel, showing the order of the two kills.
    Stack.Manager->Disconnect(true);
    const QStringList lines = Stack.Log->Lines();
    const qsizetype openvpn = lines.indexOf(QStringLiteral("fake_openvpn process killed"));
    const qsizetype stunnel = lines.indexOf(QStringLiteral("stunnel4 process killed"));
    ASSERT_GE(openvpn, 0);
    ASSERT_GE(stunnel, 0);
    EXPECT_LT(openvpn, stunnel);
}

TEST_F(OpenVPNManagerTest,
       AStunnelConfigurationWithoutALoopbackAcceptLineFailsTheCallAndLeavesNothingRunning) {
    const QString server = QStringLiteral("US-Stunnel-1");
    WriteFile(Stack.ProfilePath(server), "client\nremote 198.18.0.1 1194\n");
    ASSERT_TRUE(QDir().mkpath(Stack.StunnelFolder(server)));
    ASSERT_TRUE(MakeCertificate(QDir(Stack.StunnelFolder(server)).filePath(QStringLiteral("stunnel.pem"))));
    struct Case {
        const char* name;
        QByteArray acceptLine;
        QString refusal; // the stunnel manager's error; empty when stunnel is started
    } cases[] = {
        {"no accept line", {}, {}},
        // Root's stunnel would take connections from the whole network.
        {"every address", "accept = 0.0.0.0:1443\n",
         QStringLiteral("Error starting Stunnel: The stunnel configuration is refused: accept is not a "
                        "loopback address and port")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray config =
            "[vpn]\nclient = yes\n" + c.acceptLine + "connect = 127.0.0.1:9\ncert = stunnel.pem\n";
        const QString configPath = QDir(Stack.StunnelFolder(server)).filePath(QStringLiteral("stunnel.conf"));
        WriteFile(configPath, config);
        Stack.Log->Clear();
        Script({});
        try {
            // Connect must throw. If it returns, the case fails.
            Stack.Manager->Connect(server, kUser, kPassword);
            ADD_FAILURE() << "Connect returned";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), QStringLiteral("Parameter 'accept' not found"));
        }
        // Nothing is left behind: stunnel is not running, no server is kept, no event is raised
        // and OpenVPN was never started.
        EXPECT_FALSE(Stack.Stunnel->ProcessRunning());
        EXPECT_EQ(Stack.Manager->Server(), nullptr);
        EXPECT_TRUE(Stack.Events.empty());
        EXPECT_TRUE(Args().isEmpty()) << "OpenVPN was started";
        if (c.refusal.isEmpty()) continue;
        EXPECT_TRUE(Stack.Log->Lines(TLogLevel::Error).contains(c.refusal));
        EXPECT_FALSE(Stack.Log->Contains(QStringLiteral("stunnel4 started")));
        // The refused configuration on disk is left exactly as written.
        EXPECT_EQ(ReadFile(configPath), config);
    }
}

} // namespace

int main(int argc, char** argv) {
    // Every test drives Qt's event loop and processes, so one QCoreApplication exists for the
    // whole run.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
