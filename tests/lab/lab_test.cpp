// The lab's self-test: plain OpenVPN and stunnel clients, not the system's code, against the lab's servers.

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <netdb.h>
#include <sys/socket.h>
#include <thread>

#include "FileHelpers.h"
#include "LabTest.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using namespace std::chrono_literals;

namespace {

// The line a plain OpenVPN client prints once its tunnel is up; tests wait for it in the client's
// log.
const QString kConnected = QStringLiteral("Initialization Sequence Completed");

class LabTest : public TLabTest {
protected:
    // Numbers each client of a test (client1, client2, ...), so the profiles, credentials files
    // and logs of several clients in one folder never overwrite each other.
    std::unique_ptr<TLabProcess> StartClient(TLabPath Path, const QString& User, const QString& Password) {
        return StartPlainClient(FDir.path(), QStringLiteral("client%1").arg(++FClients), Path, User,
                                Password);
    }

    // gtest makes a new fixture for each test, so every test gets its own empty folder, removed
    // with the fixture.
    QTemporaryDir FDir;
    int FClients = 0;
};

// Datagrams to Address:Port from the client namespace, sent without waiting for anything.
void SendDatagrams(const QString& Address, int Count, quint16 Port = TLab::ProbePort) {
    addrinfo hints{};
    // Numeric host and port only: no name lookup happens, so an address that is not a literal
    // fails the assertion instead of asking a resolver.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // ASSERT_EQ in a void helper only returns from it; the calling test carries on with the
    // failure recorded.
    ASSERT_EQ(::getaddrinfo(qPrintable(Address), qPrintable(QString::number(Port)), &hints, &found), 0);
    // The socket family comes from the parsed address, so the same helper sends over IPv4 and
    // IPv6; send errors are ignored.
    const FileHelpers::TFd fd(::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    for (int i = 0; i < Count; ++i)
        ::sendto(fd.Get(), "x", 1, 0, found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
}

// The names of the links a lab command lists ("lab-cli@if2" is lab-cli).
QSet<QString> LinkNames(const QString& brief) {
    QSet<QString> names;
    // Takes each line's first word and cuts it at '@': "lab-cli@if2 UP ..." gives "lab-cli".
    for (const QString& line : brief.split(u'\n', Qt::SkipEmptyParts))
        names.insert(line.section(u' ', 0, 0).section(u'@', 0, 0));
    return names;
}

struct TProbeCase {
    const char* Name;
    TLabProtocol Protocol;
    QString Address;
    bool Reaches;
    TWireCount Wire; // what the probe put on the wire
};

// Gives each case its name, which the name generator of INSTANTIATE_TEST_SUITE_P uses as the test
// name suffix, so names must be unique.
void PrintTo(const TProbeCase& c, std::ostream* os) {
    *os << c.Name;
}

class LabProbeTest : public LabTest, public ::testing::WithParamInterface<TProbeCase> {};

TEST_P(LabProbeTest, ProbeAnswersAndPutsExactlyItsPacketsOnTheWire) {
    const TProbeCase& c = GetParam();
    // Reset first so the count holds only this probe's packets.
    Lab().ResetWireCounter();
    // Reachable cases get 3 s; unreachable ones only 200 ms, since they wait out the whole
    // time-out.
    EXPECT_EQ(Lab().CanReach(c.Address, c.Protocol, c.Reaches ? 3s : 200ms), c.Reaches);
    EXPECT_EQ(Lab().WireCounter(), c.Wire);
}

// A TCP probe is a handshake and a reset: SYN, ACK, RST. With forwarding off in the server namespace, a
// packet to an address it does not hold is dropped there without an answer.
const QString kNobody = QStringLiteral("198.18.200.1");
const QString kNobody6 = QStringLiteral("2001:2:0:200::1");

// The counts read {to the server address, to any other}: a TCP probe of an outside address is SYN,
// ACK and RST, so {0, 3}, and of the server address {3, 0}. Only the IPv4 server address counts as
// the server, so IcmpServer6 expects {0, 1}. An unanswered probe puts one packet out, and the
// unrouted tunnel address none at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, LabProbeTest,
    ::testing::Values(
        TProbeCase{"TcpOutside", TLabProtocol::Tcp, TLab::OutsideAddress, true, {0, 3}},
        TProbeCase{"TcpOutside6", TLabProtocol::Tcp, TLab::OutsideAddress6, true, {0, 3}},
        TProbeCase{"UdpOutside", TLabProtocol::Udp, TLab::OutsideAddress, true, {0, 1}},
        TProbeCase{"UdpOutside6", TLabProtocol::Udp, TLab::OutsideAddress6, true, {0, 1}},
        TProbeCase{"IcmpOutside", TLabProtocol::Icmp, TLab::OutsideAddress, true, {0, 1}},
        TProbeCase{"IcmpOutside6", TLabProtocol::Icmp, TLab::OutsideAddress6, true, {0, 1}},
        TProbeCase{"TcpServer", TLabProtocol::Tcp, TLab::ServerAddress, true, {3, 0}},
        TProbeCase{"UdpServer", TLabProtocol::Udp, TLab::ServerAddress, true, {1, 0}},
        TProbeCase{"IcmpServer6", TLabProtocol::Icmp, TLab::ServerAddress6, true, {0, 1}},
        TProbeCase{"TcpNobody6", TLabProtocol::Tcp, kNobody6, false, {0, 1}},
        TProbeCase{"UdpNobody", TLabProtocol::Udp, kNobody, false, {0, 1}},
        TProbeCase{"IcmpNobody", TLabProtocol::Icmp, kNobody, false, {0, 1}},
        TProbeCase{"UdpTunnelUnrouted", TLabProtocol::Udp, QStringLiteral("198.19.0.1"), false, {0, 0}}),
    [](const auto& info) { return ::testing::PrintToString(info.param); });

TEST_F(LabTest, UdpToAClosedPortIsRefused) {
    EXPECT_FALSE(Lab().CanReach(TLab::OutsideAddress, TLabProtocol::Udp, 3s, TLab::ClosedPort));
    EXPECT_FALSE(Lab().CanReach(TLab::OutsideAddress6, TLabProtocol::Udp, 3s, TLab::ClosedPort));
}

TEST_F(LabTest, WireCounterCountsEveryDatagramOfABurst) {
    // To the closed port: an echo arriving after the sender has gone would draw a "port unreachable" from
    // the client, one more packet on the wire.
    Lab().ResetWireCounter();
    SendDatagrams(TLab::OutsideAddress, 25, TLab::ClosedPort);
    SendDatagrams(TLab::OutsideAddress6, 25, TLab::ClosedPort);
    // 25 IPv4 plus 25 IPv6 datagrams, all to outside addresses: 50 to other, none to the server.
    EXPECT_EQ(Lab().WireCounter(), (TWireCount{0, 50}));
    Lab().ResetWireCounter();
    EXPECT_EQ(Lab().WireCounter(), (TWireCount{0, 0}));
}

TEST_F(LabTest, WireCounterMissesWhatTheClientsFirewallDrops) {
    // Drops outgoing UDP to port 8000 at the client namespace's output hook, before the packets
    // reach the link the counter watches.
    Lab().RunInClient({"nft", "add table inet labtest; "
                              "add chain inet labtest out { type filter hook output priority 0; }; "
                              "add rule inet labtest out udp dport 8000 drop"});
    // The destructor removes the table even when an assertion returns early, and reports a failure
    // instead of throwing out of a destructor; otherwise the rule would stay for every later test
    // in the suite.
    struct TRemove {
        ~TRemove() {
            try {
                Lab().RunInClient({"nft", "delete", "table", "inet", "labtest"});
            } catch (const ELabError& e) {
                ADD_FAILURE() << e.what();
            }
        }
    } remove;
    Lab().ResetWireCounter();
    SendDatagrams(TLab::OutsideAddress, 10);
    SendDatagrams(TLab::OutsideAddress6, 10);
    // The server address is dropped too: the rule matches by port alone.
    SendDatagrams(TLab::ServerAddress, 10);
    EXPECT_FALSE(Lab().CanReach(TLab::OutsideAddress, TLabProtocol::Udp, 500ms));
    EXPECT_EQ(Lab().WireCounter(), (TWireCount{0, 0}));
    // Everything else still passes.
    EXPECT_TRUE(Lab().CanReach(TLab::OutsideAddress, TLabProtocol::Icmp));
    // The counter was not reset after the dropped traffic, so the single echo request adds exactly
    // one to other.
    EXPECT_EQ(Lab().WireCounter(), (TWireCount{0, 1}));
}

TEST_F(LabTest, ProbesToAddressesOutsideTheLabRaiseAndSendNothing) {
    // A private address, the neighbours just outside the lab's IPv4 block, a documentation and
    // another foreign IPv6 address, an IPv4-mapped lab address, an address with a port, a lab
    // address followed by a NUL (a C string would stop before it), a host name and the empty
    // string.
    const QString bad[] = {
        QStringLiteral("10.0.0.1"),        QStringLiteral("198.17.255.255"),
        QStringLiteral("198.20.0.1"),      QStringLiteral("2001:db8::1"),
        QStringLiteral("2001:2:1::1"),     QStringLiteral("::ffff:198.18.0.1"),
        QStringLiteral("198.18.0.1:8000"), QString(TLab::ServerAddress) + QChar(u'\0') + QStringLiteral("x"),
        QStringLiteral("lab-server"),      QString()};
    Lab().ResetWireCounter();
    // Ten addresses times three protocols: thirty refusals, and the counter staying at zero shows
    // each was refused before anything was sent.
    for (const QString& address : bad)
        for (TLabProtocol protocol : {TLabProtocol::Tcp, TLabProtocol::Udp, TLabProtocol::Icmp})
            EXPECT_THROW(Lab().CanReach(address, protocol), ELabError)
                << address.toStdString() << ' ' << ::testing::PrintToString(protocol);
    EXPECT_EQ(Lab().WireCounter(), (TWireCount{0, 0}));
}

TEST_F(LabTest, CommandsRunInTheLabsNamespacesWhereverTheCallerIs) {
    // From the host's namespace too: a command that names no namespace still runs in the lab's.
    Lab().LeaveClientNamespace();
    QString client, server;
    try {
        client = Lab().RunInClient({"ip", "-br", "link"});
        server = Lab().RunInServer({"ip", "-br", "link"});
    } catch (const ELabError& e) {
        ADD_FAILURE() << e.what();
    }
    Lab().EnterClientNamespace();
    // The client namespace holds only loopback and its veth end; the server one adds the two
    // tunnel devices.
    EXPECT_EQ(LinkNames(client), (QSet<QString>{"lo", "lab-cli"})) << client.toStdString();
    EXPECT_EQ(LinkNames(server), (QSet<QString>{"lo", "lab-srv", "tun-udp", "tun-tcp"}))
        << server.toStdString();
    // The other lab namespace may be named, as when a test moves a device across.
    EXPECT_TRUE(Lab().RunInClient({"ip", "-n", Lab().ServerNamespace(), "-br", "link"}).contains("lab-srv"));
}

TEST_F(LabTest, CommandsThatCouldActOutsideTheLabAreRefusedUnrun) {
    // Each would succeed if it ran.
    const QStringList refused[] = {{"ip", "netns", "list"},           {"ip", "-b", "/dev/null"},
                                   {"ip", "-batch", "/dev/null"},     {"ip", "link", "show", "netns", "1"},
                                   {"sysctl", "-n", "kernel.ostype"}, {"sysctl", "-a"},
                                   {"cat", "/proc/net/dev"},          {}};
    // Every command must be refused with that message, not run and fail.
    for (const QStringList& args : refused)
        try {
            Lab().RunInClient(args);
            ADD_FAILURE() << "ran: " << args.join(u' ').toStdString();
        } catch (const ELabError& e) {
            EXPECT_TRUE(e.Message().contains("does not run in the lab")) << e.what();
        }
}

TEST_F(LabTest, AFailingCommandRaisesWithTheToolsOutput) {
    const std::pair<QStringList, QString> failing[] = {
        {{"ip", "link", "set", "no-such-dev", "up"}, "Cannot find device \"no-such-dev\""},
        {{"nft", "add", "table", "inet", "two words"}, "syntax error"},
        {{"sysctl", "-n", "net.no.such.key"}, "net.no.such.key"}};
    // Each command really runs and fails; the error must carry the tool's own message.
    for (const auto& [args, output] : failing)
        try {
            Lab().RunInServer(args);
            ADD_FAILURE() << "no error: " << args.join(u' ').toStdString();
        } catch (const ELabError& e) {
            EXPECT_TRUE(e.Message().contains(output)) << e.what();
        }
}

class LabPathTest : public LabTest, public ::testing::WithParamInterface<TLabPath> {};

TEST_P(LabPathTest, PlainClientConnectsAndReachesTheServerThroughTheTunnel) {
    const TLabPath path = GetParam();
    // Before the tunnel, the server's lab address answers while its tunnel address does not, so
    // reaching it later proves the tunnel carries the packets.
    EXPECT_TRUE(Lab().CanReach(TLab::ServerAddress));
    EXPECT_FALSE(Lab().CanReach(Lab().TunnelServerAddress(path))) << "reachable before any tunnel is up";

    std::unique_ptr<TLabProcess> stunnel;
    // On the stunnel path the OpenVPN client goes through a local stunnel client, which must
    // listen before the client starts.
    if (path == TLabPath::Stunnel) stunnel = StartStunnelClient(FDir.path());
    const auto client = StartClient(path, Lab().User(), Lab().Password());
    // ASSERT: without a tunnel the remaining checks would only repeat the same failure.
    ASSERT_TRUE(client->WaitForOutput(kConnected, 30s)) << client->Output().toStdString();

    // The pushed address for the first client of this path, with a /24 mask.
    EXPECT_TRUE(client->Output().contains(
        QStringLiteral("ifconfig %1 255.255.255.0").arg(Lab().FirstClientAddress(path))))
        << client->Output().toStdString();
    for (TLabProtocol protocol : {TLabProtocol::Tcp, TLabProtocol::Udp, TLabProtocol::Icmp})
        EXPECT_TRUE(Lab().CanReach(Lab().TunnelServerAddress(path), protocol))
            << ::testing::PrintToString(protocol);
    if (path == TLabPath::Stunnel) {
        // The client connects to the local stunnel port, and the server's stunnel sees the
        // connection come from the client's lab address.
        EXPECT_TRUE(client->Output().contains(QStringLiteral("127.0.0.1:%1").arg(TLab::StunnelLocalPort)));
        EXPECT_TRUE(Lab()
                        .ServerLog(TLabPath::Stunnel)
                        .contains(QStringLiteral("accepted connection from %1").arg(TLab::ClientAddress)));
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, LabPathTest,
                         ::testing::Values(TLabPath::Udp, TLabPath::Tcp, TLabPath::Stunnel),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

struct TCredentialCase {
    const char* Name;
    QString Accepted; // the password the server takes
    QString Sent;     // the password the client sends
    bool Connects;
};

void PrintTo(const TCredentialCase& c, std::ostream* os) {
    *os << c.Name;
}

class LabCredentialsTest : public LabTest, public ::testing::WithParamInterface<TCredentialCase> {};

TEST_P(LabCredentialsTest, ServerAcceptsExactlyTheConfiguredPassword) {
    // Only the server's accepted password changes; SetUp restores the default credentials for the
    // next test.
    Lab().SetCredentials(Lab().User(), GetParam().Accepted);
    const auto client = StartClient(TLabPath::Udp, Lab().User(), GetParam().Sent);
    if (GetParam().Connects) {
        EXPECT_TRUE(client->WaitForOutput(kConnected, 30s)) << client->Output().toStdString();
    } else {
        // "--auth-retry none": the refused client gives up and ends.
        EXPECT_TRUE(client->WaitForExit(30s).has_value());
        // AUTH_FAILED and no connected line: the client ended because it was refused, not for
        // another reason.
        EXPECT_TRUE(client->Output().contains(QStringLiteral("AUTH_FAILED")))
            << client->Output().toStdString();
        EXPECT_FALSE(client->Output().contains(kConnected));
    }
}

// Blanks inside and at the end, a double quote, and single and double backslashes: characters a
// quoting or escaping step could change.
const QString kTricky = QStringLiteral(R"(p a"ss\ w\\"d )");

// BackslashesLost shows the backslashes count: the same password without them is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, LabCredentialsTest,
    ::testing::Values(TCredentialCase{"BlankQuoteBackslash", kTricky, kTricky, true},
                      TCredentialCase{"WrongPassword", TLab::DefaultPassword, "wrong", false},
                      TCredentialCase{"BackslashesLost", kTricky, QString(kTricky).remove(u'\\'), false}),
    [](const auto& info) { return ::testing::PrintToString(info.param); });

TEST_F(LabTest, ClientNoticesAKilledServerAndReconnectsWhenItIsBack) {
    const auto client = StartClient(TLabPath::Udp, Lab().User(), Lab().Password());
    ASSERT_TRUE(client->WaitForOutput(kConnected, 30s)) << client->Output().toStdString();

    Lab().KillServer(TLabPath::Udp);
    EXPECT_FALSE(Lab().ServerRunning(TLabPath::Udp));
    // The pushed ping-restart ends the session; the margin covers a loaded machine.
    EXPECT_TRUE(client->WaitForOutput(QStringLiteral("Inactivity timeout (--ping-restart)"),
                                      std::chrono::seconds(TLab::PingRestartSeconds) + 10s))
        << client->Output().toStdString();

    Lab().StartServer(TLabPath::Udp);
    // Occurrences 2: the log still holds the first connect, so only a second line means a
    // reconnect.
    EXPECT_TRUE(client->WaitForOutput(kConnected, 30s, 2)) << client->Output().toStdString();
    EXPECT_TRUE(Lab().CanReach(Lab().TunnelServerAddress(TLabPath::Udp)));
}

TEST_F(LabTest, LeftoversOfEndedLabsGoWhileRunningLabsStay) {
    // What a crashed lab leaves: a namespace with a process in it, and its folder.
    const QString id = QStringLiteral("qlab-%1-999").arg(::getpid());
    const QString ns = id + QStringLiteral("-srv");
    const QString folder = QFileInfo(Lab().Folder()).path() + u'/' + id;
    ASSERT_EQ(RunCommand({"ip", "netns", "add", ns}), 0);
    // A process kept inside the leftover namespace; RemoveLeftovers must end it, as the
    // WaitForExit below checks.
    TLabProcess leftover({"sleep", "600"}, FDir.filePath("leftover.log"), {}, ns);
    ASSERT_TRUE(QDir().mkpath(folder));

    TLab::RemoveLeftovers();

    const bool nsLeft = QFile::exists("/run/netns/" + ns);
    // Deleted by hand when it stayed, so a failure does not leave a namespace on the machine.
    if (nsLeft) RunCommand({"ip", "netns", "delete", ns});
    EXPECT_FALSE(nsLeft);
    EXPECT_TRUE(leftover.WaitForExit(5s).has_value());
    EXPECT_FALSE(QFileInfo::exists(folder));

    // The running lab must keep its namespaces, folder and servers, and still answer.
    EXPECT_TRUE(QFile::exists("/run/netns/" + Lab().ServerNamespace()));
    EXPECT_TRUE(QFile::exists("/run/netns/" + Lab().ClientNamespace()));
    EXPECT_TRUE(QFileInfo::exists(Lab().Folder()));
    for (TLabPath path : {TLabPath::Udp, TLabPath::Tcp, TLabPath::Stunnel})
        EXPECT_TRUE(Lab().ServerRunning(path));
    EXPECT_TRUE(Lab().CanReach(TLab::ServerAddress));
}

TEST_F(LabTest, SecondLabRunsBesideTheFirstAndLeavesNothingBehind) {
    QString namespaces[2], folder;
    {
        // A second lab in its own scope; its destructor must remove both namespaces and its
        // folder, checked after the brace.
        TLab other;
        EXPECT_NE(other.Id(), Lab().Id());
        namespaces[0] = other.ServerNamespace();
        namespaces[1] = other.ClientNamespace();
        folder = other.Folder();
        for (TLabPath path : {TLabPath::Udp, TLabPath::Tcp, TLabPath::Stunnel})
            EXPECT_TRUE(other.ServerRunning(path));
        EXPECT_TRUE(other.CanReach(TLab::ServerAddress));
    }
    for (const QString& ns : namespaces)
        EXPECT_FALSE(QFile::exists("/run/netns/" + ns)) << ns.toStdString();
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(Lab().CanReach(TLab::ServerAddress));
}

TEST_F(LabTest, EnteringTheClientNamespaceIsRefusedOnceAnotherThreadRuns) {
    Lab().LeaveClientNamespace();
    // Starts outside, so that a refused entry shows as still being outside.
    EXPECT_FALSE(Lab().InClientNamespace());
    {
        // std::jthread requests stop and joins at the end of this scope.
        std::jthread other([](std::stop_token stop) {
            while (!stop.stop_requested())
                std::this_thread::sleep_for(10ms);
        });
        EXPECT_THROW(Lab().EnterClientNamespace(), ELabError);
        EXPECT_FALSE(Lab().InClientNamespace());
    }
    // A joined thread can stay listed in /proc for a moment.
    const auto threads = [] {
        return QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Waits up to 30 s for the process to have one thread again, so the entry below is allowed.
    while (threads() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // Must succeed: the next test's SetUp asserts the process is in the client namespace.
    Lab().EnterClientNamespace();
    EXPECT_TRUE(Lab().InClientNamespace());
}

} // namespace
