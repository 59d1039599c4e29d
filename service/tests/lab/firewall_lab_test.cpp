// The firewall rules in the lab's client namespace: what nft lists afterwards, and what real packets do.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <map>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>

#include "FileHelpers.h"
#include "LabTest.h"
#include "ServiceTestSupport.h"
#include "TestSupport.h"
#include "zelWindowsFirewall.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

const QString kTunnel = QStringLiteral("VPN Server Tunnel");
const QString kWebRTC = QStringLiteral("WebRTC Block");
const QString kPorts = QStringLiteral("3478,19302");
const QString kConnected = QStringLiteral("Initialization Sequence Completed");
const QString kRestored = QStringLiteral("Firewall rules were changed outside the service; restored");

// One rule as the kernel lists it.
struct TListedRule {
    std::string Chain;
    std::string Comment;
    json Expr;
};

// A socket address for a numeric address and port.
sockaddr_storage SocketAddress(const QString& Address, quint16 Port, socklen_t& Length) {
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, qPrintable(Address), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(Port);
        Length = sizeof(sockaddr_in);
    } else {
        EXPECT_EQ(::inet_pton(AF_INET6, qPrintable(Address), &v6->sin6_addr), 1) << qPrintable(Address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(Port);
        Length = sizeof(sockaddr_in6);
    }
    return storage;
}

// One datagram from Fd to Address:Port, without waiting for anything.
void SendDatagram(int Fd, const QString& Address, quint16 Port, const QByteArray& Payload = "x") {
    socklen_t length = 0;
    const sockaddr_storage to = SocketAddress(Address, Port, length);
    ::sendto(Fd, Payload.constData(), size_t(Payload.size()), 0, reinterpret_cast<const sockaddr*>(&to),
             length);
}

// An ICMP or ICMPv6 echo request, ready for a raw socket of its family.
QByteArray EchoRequest(bool V6) {
    QByteArray packet(8, '\0');
    packet[0] = char(V6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO);
    if (!V6) { // the kernel sums ICMPv6 itself
        quint32 sum = 0;
        for (int i = 0; i < packet.size(); i += 2)
            sum += quint32(quint8(packet[i]) << 8 | quint8(packet[i + 1]));
        sum = (sum & 0xFFFF) + (sum >> 16);
        const quint16 check = quint16(~sum);
        packet[2] = char(check >> 8);
        packet[3] = char(check & 0xFF);
    }
    return packet;
}

class FirewallLabTest : public TLabTest {
protected:
    void SetUp() override {
        TLabTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(Lab().InClientNamespace());
        AddBystander();
        FFirewall->FLog = FLog;
    }
    void TearDown() override {
        // What it promised would come back after the tables go.
        FFirewall.reset();
        if (!IsSkipped()) {
            if (HasFailure())
                for (const QString& line : FLog->Lines())
                    std::fprintf(stderr, "log: %s\n", qPrintable(line));
            if (HasFailure() && HasTable())
                std::fprintf(stderr, "ruleset: %s\n",
                             qPrintable(Lab().RunInClient({"nft", "list", "ruleset"})));
            if (HasTable()) Lab().RunInClient({"nft", "delete", "table", "inet", "quelmar"});
            Lab().RunInClient({"nft", "delete", "table", "inet", "bystander"});
        }
        TLabTest::TearDown();
    }

    // A table of someone else's beside ours: no operation may touch it.
    void AddBystander() {
        Lab().RunInClient({"nft", "add table inet bystander; add chain inet bystander out { type filter hook "
                                  "output priority 10; policy accept; }; add rule inet bystander out "
                                  "udp dport 9 counter comment \"theirs\""});
        FBystander = Lab().RunInClient({"nft", "-j", "list", "table", "inet", "bystander"});
    }

    bool HasBystander() const {
        return Lab()
            .RunInClient({"nft", "list", "tables", "inet"})
            .contains(QStringLiteral("inet bystander"));
    }

    bool HasTable() const {
        return Lab().RunInClient({"nft", "list", "tables", "inet"}).contains(QStringLiteral("inet quelmar"));
    }

    // The rules of our table as the kernel lists them; none without a table.
    std::vector<TListedRule> Rules() const {
        std::vector<TListedRule> rules;
        if (!HasTable()) return rules;
        const json listing =
            json::parse(Lab().RunInClient({"nft", "-j", "list", "table", "inet", "quelmar"}).toStdString());
        for (const json& item : listing["nftables"])
            if (item.contains("rule"))
                rules.push_back(
                    {item["rule"]["chain"], item["rule"].value("comment", ""), item["rule"]["expr"]});
        return rules;
    }

    // Every rule of our table as chain, comment and expressions; sorted, as a restore may add the jumps of
    // the groups in another order.
    std::vector<std::string> SortedRules() const {
        std::vector<std::string> rules;
        for (const TListedRule& rule : Rules())
            rules.push_back(json{rule.Chain, rule.Comment, rule.Expr}.dump());
        std::sort(rules.begin(), rules.end());
        return rules;
    }

    // How many rules carry each comment.
    std::map<std::string, int> Names() const {
        std::map<std::string, int> names;
        for (const TListedRule& rule : Rules())
            if (!rule.Comment.empty()) ++names[rule.Comment];
        return names;
    }

    // The address ranges of the tunnel rule on each hook, as "a-b" or "a".
    std::map<std::string, QStringList> TunnelRanges(const QString& Name = kTunnel) const {
        std::map<std::string, QStringList> ranges;
        for (const TListedRule& rule : Rules()) {
            if (rule.Comment != Name.toStdString()) continue;
            const json& match = rule.Expr[0]["match"];
            if (!match["left"].contains("payload")) continue;
            // nft lists a set of one element as the element alone.
            const json& right = match["right"];
            const json elements = right.contains("set") ? right["set"] : json::array({right});
            QStringList& list = ranges[rule.Chain];
            for (const json& element : elements)
                list << (element.is_string() ? QString::fromStdString(element)
                                             : QString::fromStdString(element["range"][0]) + u'-' +
                                                   QString::fromStdString(element["range"][1]));
        }
        return ranges;
    }

    // The names of the WebRTC group's eight port rules, each once.
    static std::map<std::string, int> EightPortRules() {
        std::map<std::string, int> names;
        for (const char* protocol : {"TCP", "UDP"})
            for (const char* side : {"Local", "Remote"})
                for (const char* direction : {"Input", "Output"})
                    names[QStringLiteral("WebRTC Block %1 %2 %3")
                              .arg(protocol, side, direction)
                              .toStdString()] = 1;
        return names;
    }

    void ExpectBystanderUntouched() {
        EXPECT_EQ(Lab().RunInClient({"nft", "-j", "list", "table", "inet", "bystander"}), FBystander);
    }

    // Whether the outside addresses answer on each protocol; the wire shows what left.
    void ExpectOutside(bool Answers) {
        for (const QLatin1String address : {TLab::OutsideAddress, TLab::OutsideAddress6})
            for (const TLabProtocol protocol : {TLabProtocol::Tcp, TLabProtocol::Udp, TLabProtocol::Icmp})
                EXPECT_EQ(Lab().CanReach(address, protocol, Answers ? 3s : 500ms), Answers)
                    << qPrintable(address) << ' ' << ::testing::PrintToString(protocol);
    }

    std::unique_ptr<TLabProcess> StartClient(TLabPath Path) {
        return StartPlainClient(FDir.path(), QStringLiteral("client"), Path, Lab().User(), Lab().Password());
    }

    // The tunnel rule to the server and the WebRTC group, as the controller makes them while connecting.
    std::map<std::string, int> PromiseTunnelAndWebRTC() {
        FFirewall->IPTunnelCreate(kTunnel, IPv4(QString(TLab::ServerAddress)));
        FFirewall->PortsLock(kWebRTC, kPorts);
        std::map<std::string, int> names = EightPortRules();
        names[kTunnel.toStdString()] = 6;
        EXPECT_EQ(Names(), names);
        return names;
    }

    // Runs an nft document in the client namespace, as another program would.
    void RunByHand(const json& Document) {
        const QString file = FDir.filePath("by-hand.json");
        FileHelpers::ReplaceFile(file, QByteArray::fromStdString(Document.dump()));
        Lab().RunInClient({"nft", "-j", "-f", file});
    }

    // The last rule of one of our chains, to name it in a command by its handle.
    json LastRule(const std::string& Chain) const {
        const json listing =
            json::parse(Lab().RunInClient({"nft", "-j", "list", "table", "inet", "quelmar"}).toStdString());
        json last;
        for (const json& item : listing["nftables"])
            if (item.contains("rule") && item["rule"]["chain"] == Chain)
                last = {{"family", "inet"},
                        {"table", "quelmar"},
                        {"chain", Chain},
                        {"handle", item["rule"]["handle"]}};
        EXPECT_FALSE(last.is_null()) << "no rule in " << Chain;
        return last;
    }

    std::shared_ptr<TRecordingLogger> FLog = std::make_shared<TRecordingLogger>();
    std::unique_ptr<TzelWindowsFirewall> FFirewall = std::make_unique<TzelWindowsFirewall>();
    QString FBystander;
    QTemporaryDir FDir;
};

TEST_F(FirewallLabTest, IsActiveWithNetAdmin) {
    EXPECT_TRUE(FFirewall->IsActive());
}

struct TRangeCase {
    const char* Server;
    QStringList Ranges;
};

TEST_F(FirewallLabTest, TunnelRangesExceptTheServerBelow255_255_255_0) {
    const TRangeCase cases[] = {
        {"10.0.0.1", {"0.0.0.0-10.0.0.0", "10.0.0.2-255.255.254.255"}},
        {"0.0.0.1", {"0.0.0.0", "0.0.0.2-255.255.254.255"}},
        {"255.255.254.254", {"0.0.0.0-255.255.254.253", "255.255.254.255"}},
        // The upper range comes out empty and is left out.
        {"255.255.254.255", {"0.0.0.0-255.255.254.254"}},
        {"255.255.255.255", {"0.0.0.0-255.255.255.254"}},
        // 0 - 1 is 255.255.255.255 in 32 bits: the first range holds the second.
        {"0.0.0.0", {"0.0.0.0-255.255.255.255"}},
    };
    for (const TRangeCase& c : cases) {
        SCOPED_TRACE(c.Server);
        FFirewall->IPTunnelCreate(kTunnel, IPv4(c.Server));
        const std::map<std::string, QStringList> expected = {{"forward:VPN Server Tunnel", c.Ranges},
                                                             {"output:VPN Server Tunnel", c.Ranges}};
        EXPECT_EQ(TunnelRanges(), expected);
        // Each hook: a rule per IPv4 range and one for all of IPv6, under the rule's name.
        EXPECT_EQ(Names(), (std::map<std::string, int>{{"VPN Server Tunnel", 2 * int(c.Ranges.size() + 1)}}));
        ExpectBystanderUntouched();
    }
    FFirewall->IPTunnelRemove(kTunnel);
    EXPECT_FALSE(HasTable());
    ExpectBystanderUntouched();
}

TEST_F(FirewallLabTest, GroupsComeAndGoWhole) {
    FFirewall->PortsLock(kWebRTC, kPorts);
    const std::map<std::string, int> eight = EightPortRules();
    EXPECT_EQ(Names(), eight);
    ExpectBystanderUntouched();

    FFirewall->PortsLock(kWebRTC, kPorts);
    std::map<std::string, int> sixteen = eight;
    for (auto& [name, count] : sixteen)
        count = 2;
    EXPECT_EQ(Names(), sixteen);

    // A group whose name differs in case only, and a rule added by hand into the tunnel's group.
    FFirewall->IPTunnelCreate(kTunnel, IPv4("198.18.0.1"));
    FFirewall->IPTunnelCreate(QStringLiteral("vpn server tunnel"), IPv4("198.18.0.1"));
    const json byHand = {{"nftables",
                          {{{"add",
                             {{"rule",
                               {{"family", "inet"},
                                {"table", "quelmar"},
                                {"chain", "output:VPN Server Tunnel"},
                                {"comment", "by hand"},
                                {"expr", {{{"drop", nullptr}}}}}}}}}}}};
    RunByHand(byHand);
    EXPECT_TRUE(FFirewall->HasRuleGroup(kTunnel));

    FFirewall->IPTunnelRemove(kTunnel);
    EXPECT_FALSE(FFirewall->HasRuleGroup(kTunnel));
    std::map<std::string, int> left = sixteen;
    left["vpn server tunnel"] = 6;
    EXPECT_EQ(Names(), left);
    ExpectBystanderUntouched();

    FFirewall->PortsUnlock(kWebRTC);
    EXPECT_EQ(Names(), (std::map<std::string, int>{{"vpn server tunnel", 6}}));
    EXPECT_TRUE(FFirewall->HasRuleGroup(QStringLiteral("vpn server tunnel")));
    EXPECT_FALSE(FFirewall->HasRuleGroup(kWebRTC));
    ExpectBystanderUntouched();

    FFirewall->IPTunnelRemove(QStringLiteral("vpn server tunnel"));
    EXPECT_FALSE(HasTable());
    EXPECT_FALSE(FFirewall->HasRuleGroup(QStringLiteral("vpn server tunnel")));
    // Removing what is not there changes nothing and makes no table.
    FFirewall->PortsUnlock(kWebRTC);
    EXPECT_FALSE(HasTable());
    ExpectBystanderUntouched();
}

// An operation builds on the table as the last one left it only while nothing else changed the ruleset:
// each case changes it by hand between two operations, and the second must see that change.
TEST_F(FirewallLabTest, ChangesByHandBetweenOperationsAreSeen) {
    const std::map<std::string, int> webRTC = EightPortRules();
    std::map<std::string, int> webRTCAndTunnel = webRTC;
    webRTCAndTunnel[kTunnel.toStdString()] = 6;
    const auto command = [](const char* verb, const char* kind, json object) {
        object["family"] = "inet";
        object["table"] = "quelmar";
        return json{{verb, {{kind, std::move(object)}}}};
    };
    // A group of someone's own: a chain after our naming, its jump and a rule in it.
    const json handGroup = {
        command("add", "chain", {{"name", "output:by hand"}}),
        command("add", "rule", {{"chain", "output"}, {"expr", {{{"jump", {{"target", "output:by hand"}}}}}}}),
        command("add", "rule",
                {{"chain", "output:by hand"}, {"comment", "by hand"}, {"expr", {{{"drop", nullptr}}}}})};
    struct TCase {
        const char* Name;
        std::function<void()> First;
        json ByHand; // commands; null deletes our table
        std::function<void()> Second;
        std::map<std::string, int> Expected; // the named rules after the second; none: no table
    };
    const TCase cases[] = {
        // The table as the first left it would have its base chains: the second adds into a table that is
        // gone, and puts back the rule of the first, still promised.
        {"table deleted", [&] { FFirewall->IPTunnelCreate(kTunnel, IPv4("198.18.0.1")); }, nullptr,
         [&] { FFirewall->PortsLock(kWebRTC, kPorts); }, webRTCAndTunnel},
        // As the first left it, the WebRTC group was the last one and the table would go with it.
        {"group added",
         [&] { FFirewall->PortsLock(kWebRTC, kPorts); },
         handGroup,
         [&] { FFirewall->PortsUnlock(kWebRTC); },
         {{"by hand", 1}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        c.First();
        if (c.ByHand.is_null()) {
            Lab().RunInClient({"nft", "delete", "table", "inet", "quelmar"});
        } else {
            RunByHand({{"nftables", c.ByHand}});
        }
        c.Second();
        EXPECT_EQ(Names(), c.Expected);
        ExpectBystanderUntouched();
        // A firewall that promises nothing for the next case.
        FFirewall = std::make_unique<TzelWindowsFirewall>();
        FFirewall->FLog = FLog;
        if (HasTable()) Lab().RunInClient({"nft", "delete", "table", "inet", "quelmar"});
    }
}

TEST_F(FirewallLabTest, ASecondServerReplacesTheRule) {
    FFirewall->IPTunnelCreate(kTunnel, IPv4("10.0.0.1"));
    FFirewall->IPTunnelCreate(kTunnel, IPv4("198.18.0.1"));
    const QStringList ranges = {"0.0.0.0-198.18.0.0", "198.18.0.2-255.255.254.255"};
    EXPECT_EQ(TunnelRanges(), (std::map<std::string, QStringList>{{"forward:VPN Server Tunnel", ranges},
                                                                  {"output:VPN Server Tunnel", ranges}}));
    EXPECT_EQ(Names(), (std::map<std::string, int>{{"VPN Server Tunnel", 6}}));
}

TEST_F(FirewallLabTest, BadPortListsChangeNothing) {
    FFirewall->IPTunnelCreate(kTunnel, IPv4("198.18.0.1"));
    const QString before = Lab().RunInClient({"nft", "-j", "list", "table", "inet", "quelmar"});
    for (const char* ports : {"3478,x", "70000", "5-2", "", "0", "3478,", "-5", "1-2-3"}) {
        SCOPED_TRACE(ports);
        try {
            FFirewall->PortsLock(kWebRTC, QString::fromLatin1(ports));
            ADD_FAILURE() << "no error";
        } catch (const EFirewallError& e) {
            EXPECT_TRUE(e.Message().contains(QStringLiteral("\"%1\"").arg(QLatin1String(ports))))
                << qPrintable(e.Message());
        }
        EXPECT_EQ(Lab().RunInClient({"nft", "-j", "list", "table", "inet", "quelmar"}), before);
    }
    // Blanks around items and ranges are fine.
    FFirewall->PortsLock(kWebRTC, QStringLiteral(" 3478 , 19302-19305 "));
    EXPECT_EQ(Names().size(), 9u);
}

TEST_F(FirewallLabTest, WithoutNetAdminNothingWorks) {
    QString output;
    const int code = RunCommand({TestBinFolder() + QStringLiteral("/firewall_without_net_admin")}, &output);
    EXPECT_EQ(code, 0) << qPrintable(output);
    // What each operation did, one line each; libnftables also complains on stderr, and each error's message
    // follows it indented.
    const QStringList results =
        output.split(u'\n').filter(QRegularExpression(QStringLiteral("^[A-Za-z]+ [A-Za-z]+$")));
    EXPECT_EQ(results,
              (QStringList{"IsActive false", "IPTunnelCreate EFirewallError", "PortsLock EFirewallError",
                           "PortsUnlock EFirewallError", "IPTunnelRemove EFirewallError",
                           "HasRuleGroup EFirewallError", "KeepRuleGroup EFirewallError"}))
        << qPrintable(output);
    EXPECT_FALSE(HasTable());
}

TEST_F(FirewallLabTest, TunnelRuleLetsOnlyTheServerLoopbackAndTheTunnelThrough) {
    FFirewall->IPTunnelCreate(kTunnel, IPv4(QString(TLab::ServerAddress)));
    Lab().ResetWireCounter();
    ExpectOutside(false);
    EXPECT_EQ(Lab().WireCounter(), (TWireCount{0, 0}));
    EXPECT_TRUE(Lab().CanReach(TLab::ServerAddress, TLabProtocol::Udp));
    EXPECT_TRUE(Lab().CanReach(TLab::ServerAddress, TLabProtocol::Icmp));
    EXPECT_TRUE(LoopbackAnswers());

    // The kill switch: only loopback.
    FFirewall->IPTunnelCreate(kTunnel, IPv4::LocalHost());
    Lab().ResetWireCounter();
    EXPECT_FALSE(Lab().CanReach(TLab::ServerAddress, TLabProtocol::Tcp, 500ms));
    EXPECT_FALSE(Lab().CanReach(TLab::ServerAddress6, TLabProtocol::Udp, 500ms));
    ExpectOutside(false);
    EXPECT_EQ(Lab().WireCounter(), (TWireCount{0, 0}));
    EXPECT_TRUE(LoopbackAnswers());

    FFirewall->IPTunnelRemove(kTunnel);
    ExpectOutside(true);
    EXPECT_TRUE(Lab().CanReach(TLab::ServerAddress, TLabProtocol::Tcp));
}

class FirewallTunnelLabTest : public FirewallLabTest, public ::testing::WithParamInterface<TLabPath> {};

TEST_P(FirewallTunnelLabTest, OpenVPNConnectsAndItsTunnelCarries) {
    FFirewall->IPTunnelCreate(kTunnel, IPv4(QString(TLab::ServerAddress)));
    std::unique_ptr<TLabProcess> stunnel;
    if (GetParam() == TLabPath::Stunnel) stunnel = StartStunnelClient(FDir.path());
    const auto client = StartClient(GetParam());
    ASSERT_TRUE(client->WaitForOutput(kConnected, 30s)) << client->Output().toStdString();
    EXPECT_TRUE(Lab().CanReach(Lab().TunnelServerAddress(GetParam()), TLabProtocol::Tcp));
    EXPECT_TRUE(Lab().CanReach(Lab().TunnelServerAddress(GetParam()), TLabProtocol::Icmp));
    Lab().ResetWireCounter();
    ExpectOutside(false);
    EXPECT_EQ(Lab().WireCounter().ToOther, 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, FirewallTunnelLabTest, ::testing::Values(TLabPath::Udp, TLabPath::Stunnel));

// A namespace behind the client namespace, which forwards for it (a container or a virtual machine).
class TBehind {
public:
    explicit TBehind(const TLab& Lab) : FLab(Lab), FName(Lab.Id() + QStringLiteral("-fwd")) {
        Run({"ip", "netns", "add", FName});
        Run({"ip", "link", "add", "lab-fwd", "type", "veth", "peer", "name", "lab-in", "netns", FName});
        Run({"ip", "addr", "add", "198.18.5.1/24", "dev", "lab-fwd"});
        Run({"ip", "addr", "add", "2001:2:0:5::1/64", "dev", "lab-fwd", "nodad"});
        Run({"ip", "link", "set", "lab-fwd", "up"});
        Run({"ip", "-n", FName, "addr", "add", "198.18.5.2/24", "dev", "lab-in"});
        Run({"ip", "-n", FName, "addr", "add", "2001:2:0:5::2/64", "dev", "lab-in", "nodad"});
        Run({"ip", "-n", FName, "link", "set", "lab-in", "up"});
        Run({"ip", "-n", FName, "route", "add", "default", "via", "198.18.5.1"});
        Run({"ip", "-n", FName, "-6", "route", "add", "default", "via", "2001:2:0:5::1"});
        Lab.RunInClient({"sysctl", "-w", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1"});
        Lab.RunInServer({"ip", "route", "add", "198.18.5.0/24", "via", QString(TLab::ClientAddress)});
        Lab.RunInServer(
            {"ip", "-6", "route", "add", "2001:2:0:5::/64", "via", QString(TLab::ClientAddress6)});
        FNs = ::open(qPrintable(QStringLiteral("/run/netns/") + FName), O_RDONLY | O_CLOEXEC);
    }
    ~TBehind() {
        if (FNs >= 0) ::close(FNs);
        QString ignored;
        RunCommand({"ip", "netns", "del", FName}, &ignored);
        RunCommand({"ip", "route", "del", "198.18.5.0/24"}, &ignored, FLab.ServerNamespace());
        RunCommand({"ip", "-6", "route", "del", "2001:2:0:5::/64"}, &ignored, FLab.ServerNamespace());
        RunCommand({"sysctl", "-w", "net.ipv4.ip_forward=0", "net.ipv6.conf.all.forwarding=0"}, &ignored,
                   FLab.ClientNamespace());
    }

    // Whether the UDP echo at Address answers within a few datagrams: the first ones of a fresh link may
    // go while the kernel still sets up its IPv6 neighbours.
    bool EchoAnswersSoon(const QString& Address) const {
        for (int attempt = 0; attempt < 5; ++attempt)
            if (EchoAnswers(Address)) return true;
        return false;
    }
    // Whether the UDP echo at Address answers a datagram sent from this namespace.
    bool EchoAnswers(const QString& Address) const {
        const bool v6 = Address.contains(u':');
        FileHelpers::TFd fd;
        {
            const FileHelpers::TFd home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
            if (::setns(FNs, CLONE_NEWNET) != 0) return false;
            fd.Reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            ::setns(home.Get(), CLONE_NEWNET);
        }
        SendDatagram(fd.Get(), Address, TLab::ProbePort);
        pollfd wait{fd.Get(), POLLIN, 0};
        return ::poll(&wait, 1, 1000) == 1;
    }

private:
    static void Run(const QStringList& Args) {
        QString output;
        if (RunCommand(Args, &output) != 0) throw ELabError(Args.join(u' ') + QStringLiteral(": ") + output);
    }

    const TLab& FLab;
    QString FName;
    int FNs = -1;
};

TEST_F(FirewallLabTest, TunnelRuleStopsWhatTheMachineForwards) {
    const TBehind behind(Lab());
    ASSERT_TRUE(behind.EchoAnswersSoon(TLab::OutsideAddress));
    ASSERT_TRUE(behind.EchoAnswersSoon(TLab::OutsideAddress6));

    FFirewall->IPTunnelCreate(kTunnel, IPv4(QString(TLab::ServerAddress)));
    Lab().ResetWireCounter();
    EXPECT_FALSE(behind.EchoAnswers(TLab::OutsideAddress));
    EXPECT_FALSE(behind.EchoAnswers(TLab::OutsideAddress6));
    EXPECT_EQ(Lab().WireCounter(), (TWireCount{0, 0}));

    FFirewall->IPTunnelRemove(kTunnel);
    EXPECT_TRUE(behind.EchoAnswersSoon(TLab::OutsideAddress));
    EXPECT_TRUE(behind.EchoAnswersSoon(TLab::OutsideAddress6));
}

TEST_F(FirewallLabTest, WebRTCPortsLocked) {
    FFirewall->PortsLock(kWebRTC, kPorts);
    Lab().ResetWireCounter();
    for (const QLatin1String address : {TLab::OutsideAddress, TLab::OutsideAddress6})
        for (const quint16 port : {quint16(3478), quint16(19302)}) {
            EXPECT_FALSE(Lab().CanReach(address, TLabProtocol::Tcp, 500ms, port)) << port;
            EXPECT_FALSE(Lab().CanReach(address, TLabProtocol::Udp, 500ms, port)) << port;
        }
    EXPECT_EQ(Lab().WireCounter(), (TWireCount{0, 0}));
    EXPECT_TRUE(Lab().CanReach(TLab::OutsideAddress, TLabProtocol::Udp));
    EXPECT_TRUE(Lab().CanReach(TLab::OutsideAddress6, TLabProtocol::Tcp));

    // A datagram from the server namespace to our port 3478 never reaches a socket bound there.
    const FileHelpers::TFd local(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    socklen_t length = 0;
    sockaddr_storage address = SocketAddress(QStringLiteral("0.0.0.0"), 3478, length);
    ASSERT_EQ(::bind(local.Get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    const auto delivered = [&] {
        QString output;
        RunCommand({"bash", "-c", "echo probe > /dev/udp/198.18.0.2/3478"}, &output, Lab().ServerNamespace());
        pollfd wait{local.Get(), POLLIN, 0};
        const bool arrived = ::poll(&wait, 1, 1000) == 1;
        char drain[64];
        while (::recv(local.Get(), drain, sizeof(drain), MSG_DONTWAIT) > 0) {
        }
        return arrived;
    };
    EXPECT_FALSE(delivered());

    FFirewall->PortsUnlock(kWebRTC);
    EXPECT_FALSE(HasTable());
    EXPECT_TRUE(delivered());
    // Nothing answers at those ports, but the datagrams reach the wire again.
    Lab().ResetWireCounter();
    for (const QLatin1String address : {TLab::OutsideAddress, TLab::OutsideAddress6})
        for (const quint16 port : {quint16(3478), quint16(19302)})
            Lab().CanReach(address, TLabProtocol::Udp, 100ms, port);
    EXPECT_EQ(Lab().WireCounter(), (TWireCount{0, 4}));
}

// While connected everything goes through the tunnel: the port rules filter it too, and loopback still
// passes. Counted where the datagrams come out of the tunnel, at the server.
TEST_F(FirewallLabTest, WebRTCPortsLockedThroughTheTunnel) {
    const auto client = StartClient(TLabPath::Udp);
    ASSERT_TRUE(client->WaitForOutput(kConnected, 30s)) << client->Output().toStdString();
    const QString server = Lab().TunnelServerAddress(TLabPath::Udp);
    Lab().RunInServer({"nft",
                       "add table inet qlabcount; add counter inet qlabcount webrtc; add chain inet "
                       "qlabcount in { type filter hook input priority -10; policy accept; }; add rule "
                       "inet qlabcount in meta iifkind tun udp dport { 3478, 19302 } counter name "
                       "webrtc"});
    const auto arrived = [&] {
        const QString listing = Lab().RunInServer({"nft", "list", "counter", "inet", "qlabcount", "webrtc"});
        const QRegularExpressionMatch packets =
            QRegularExpression(QStringLiteral("packets (\\d+)")).match(listing);
        return packets.hasMatch() ? packets.captured(1).toInt() : -1;
    };
    const FileHelpers::TFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Once the echo of a probe sent after them through the tunnel is back, the datagrams have arrived or
    // never will.
    const auto sendThroughTunnel = [&] {
        for (const quint16 port : {quint16(3478), quint16(19302)})
            SendDatagram(udp.Get(), server, port);
        return Lab().CanReach(server, TLabProtocol::Udp);
    };

    FFirewall->PortsLock(kWebRTC, kPorts);
    EXPECT_TRUE(sendThroughTunnel()) << "another port did not pass";
    EXPECT_EQ(arrived(), 0);
    // Loopback passes.
    const FileHelpers::TFd local(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    socklen_t length = 0;
    sockaddr_storage address = SocketAddress(QStringLiteral("127.0.0.1"), 3478, length);
    ASSERT_EQ(::bind(local.Get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    SendDatagram(udp.Get(), QStringLiteral("127.0.0.1"), 3478);
    pollfd wait{local.Get(), POLLIN, 0};
    EXPECT_EQ(::poll(&wait, 1, 3000), 1) << "a datagram on loopback was dropped";

    FFirewall->PortsUnlock(kWebRTC);
    EXPECT_TRUE(sendThroughTunnel());
    EXPECT_EQ(arrived(), 2);
    Lab().RunInServer({"nft", "delete", "table", "inet", "qlabcount"});
}

TEST_F(FirewallLabTest, ReplacementLeavesNoGap) {
    FFirewall->IPTunnelCreate(kTunnel, IPv4::LocalHost());
    Lab().ResetWireCounter();
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread sender([&] {
        const FileHelpers::TFd udp4(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const FileHelpers::TFd udp6(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const FileHelpers::TFd icmp4(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
        const FileHelpers::TFd icmp6(::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6));
        while (!stop) {
            SendDatagram(udp4.Get(), TLab::OutsideAddress, TLab::ProbePort);
            SendDatagram(udp6.Get(), TLab::OutsideAddress6, TLab::ProbePort);
            SendDatagram(icmp4.Get(), TLab::OutsideAddress, 0, EchoRequest(false));
            SendDatagram(icmp6.Get(), TLab::OutsideAddress6, 0, EchoRequest(true));
            sent += 4;
            std::this_thread::sleep_for(100us);
        }
    });
    for (int i = 0; i < 500; ++i) {
        FFirewall->IPTunnelCreate(kTunnel, i % 2 ? IPv4::LocalHost() : IPv4(QString(TLab::ServerAddress)));
        if (i % 2)
            FFirewall->PortsUnlock(kWebRTC);
        else
            FFirewall->PortsLock(kWebRTC, kPorts);
    }
    stop = true;
    sender.join();
    EXPECT_GT(sent, 0);
    EXPECT_EQ(Lab().WireCounter().ToOther, 0);
    EXPECT_EQ(Names(), (std::map<std::string, int>{{"VPN Server Tunnel", 6}}));
}

// Another root program takes our rules while the tunnel rule and the WebRTC group stand (a distribution's
// firewall reloading flushes the ruleset first): the watcher puts the whole set back and says so once.
TEST_F(FirewallLabTest, PromisedRulesComeBackAfterOthersTakeThem) {
    struct TCase {
        const char* Name;
        std::function<void()> ByHand;
        bool Probe;
    };
    const TCase cases[] = {
        {"ruleset flushed",
         [&] {
             Lab().RunInClient({"nft", "flush", "ruleset"});
         },
         true},
        {"table deleted",
         [&] {
             Lab().RunInClient({"nft", "delete", "table", "inet", "quelmar"});
         },
         true},
        // A replaced rule keeps its handle: only the notification tells. Here IPv6 would pass.
        {"tunnel rule replaced",
         [&] {
             json rule = LastRule("output:VPN Server Tunnel");
             rule["expr"] = {{{"accept", nullptr}}};
             RunByHand({{"nftables", {{{"replace", {{"rule", rule}}}}}}});
         },
         false},
        // Without its jump the group filters nothing.
        {"jump deleted",
         [&] {
             RunByHand({{"nftables", {{{"delete", {{"rule", LastRule("input")}}}}}}});
         },
         false},
        {"table made dormant",
         [&] {
             Lab().RunInClient({"nft", "add table inet quelmar { flags dormant; }"});
         },
         false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::map<std::string, int> promised = PromiseTunnelAndWebRTC();
        const std::map<std::string, QStringList> ranges = TunnelRanges();
        FLog->Clear();
        c.ByHand();
        if (!HasBystander()) AddBystander();
        ASSERT_TRUE(WaitUntil([&] { return FLog->Count(kRestored) == 1; }))
            << FLog->Lines().join(u'\n').toStdString();
        EXPECT_EQ(Names(), promised);
        EXPECT_EQ(TunnelRanges(), ranges);
        if (c.Probe) {
            Lab().ResetWireCounter();
            ExpectOutside(false);
            EXPECT_EQ(Lab().WireCounter().ToOther, 0);
            EXPECT_TRUE(Lab().CanReach(TLab::ServerAddress, TLabProtocol::Udp));
        }
        // One line for the restore, whatever the notifications were; the next operation finds nothing to do.
        EXPECT_TRUE(FFirewall->HasRuleGroup(kTunnel));
        EXPECT_EQ(FLog->Lines(), QStringList{kRestored});
        FFirewall->IPTunnelRemove(kTunnel);
        FFirewall->PortsUnlock(kWebRTC);
        EXPECT_FALSE(HasTable());
        ExpectBystanderUntouched();
    }
}

// With nothing promised no notification socket is held, and a flushed ruleset is nobody's business: the next
// operation builds on an empty table.
TEST_F(FirewallLabTest, NothingPromisedNothingWatched) {
    EXPECT_FALSE(FFirewall->IsWatching());
    // A group found in the table, which this firewall did not make, is not promised.
    const json table = {{"family", "inet"}, {"table", "quelmar"}};
    json chain = table;
    chain["name"] = "output:by hand";
    json rule = table;
    rule.update({{"chain", "output:by hand"}, {"comment", "by hand"}, {"expr", {{{"drop", nullptr}}}}});
    RunByHand({{"nftables",
                {{{"add", {{"table", {{"family", "inet"}, {"name", "quelmar"}}}}}},
                 {{"add", {{"chain", chain}}}},
                 {{"add", {{"rule", rule}}}}}}});
    EXPECT_TRUE(FFirewall->HasRuleGroup(QStringLiteral("by hand")));
    EXPECT_FALSE(FFirewall->IsWatching());

    FFirewall->IPTunnelCreate(kTunnel, IPv4(QString(TLab::ServerAddress)));
    EXPECT_TRUE(FFirewall->IsWatching());
    FFirewall->IPTunnelRemove(kTunnel);
    EXPECT_FALSE(FFirewall->IsWatching());

    Lab().RunInClient({"nft", "flush", "ruleset"});
    AddBystander();
    FFirewall->PortsLock(kWebRTC, kPorts);
    EXPECT_EQ(Names(), EightPortRules());
    EXPECT_TRUE(FFirewall->IsWatching());
    FFirewall->PortsUnlock(kWebRTC);
    EXPECT_FALSE(FFirewall->IsWatching());
    EXPECT_FALSE(HasTable());
    EXPECT_EQ(FLog->Lines(), QStringList{});
}

// A crash left the tunnel rule standing, with a rule added to its group by hand: the next run keeps the group
// as it stands, so that it comes back as it was when others take it, until the group is replaced.
TEST_F(FirewallLabTest, AGroupLeftByAnEarlierRunIsKeptAsItStands) {
    // Nothing to keep: nothing promised, nothing watched.
    EXPECT_FALSE(FFirewall->KeepRuleGroup(kTunnel));
    EXPECT_FALSE(FFirewall->IsWatching());
    EXPECT_FALSE(HasTable());

    FFirewall->IPTunnelCreate(kTunnel, IPv4(QString(TLab::ServerAddress)));
    FFirewall.reset();
    const json byHand = {{"family", "inet"},
                         {"table", "quelmar"},
                         {"chain", "output:VPN Server Tunnel"},
                         {"comment", "by hand"},
                         {"expr",
                          {{{"match",
                             {{"op", "=="},
                              {"left", {{"payload", {{"protocol", "tcp"}, {"field", "dport"}}}}},
                              {"right", 9}}}},
                           {{"drop", nullptr}}}}};
    RunByHand({{"nftables", {{{"add", {{"rule", byHand}}}}}}});
    FFirewall = std::make_unique<TzelWindowsFirewall>();
    FFirewall->FLog = FLog;
    // This run's own group first: what it knew of the table then must grow by the group kept.
    FFirewall->PortsLock(kWebRTC, kPorts);
    ASSERT_TRUE(FFirewall->KeepRuleGroup(kTunnel));
    const std::vector<std::string> kept = SortedRules();
    std::map<std::string, int> names = EightPortRules();
    names[kTunnel.toStdString()] = 6;
    names["by hand"] = 1;
    EXPECT_EQ(Names(), names);
    EXPECT_TRUE(FFirewall->IsWatching());

    struct TCase {
        const char* Name;
        std::function<void()> ByHand;
        bool Probe;
    };
    const TCase cases[] = {
        // First: the rules kept are known as ours before any restore.
        {"kept rule deleted",
         [&] {
             RunByHand({{"nftables", {{{"delete", {{"rule", LastRule("forward:VPN Server Tunnel")}}}}}}});
         },
         false},
        {"ruleset flushed",
         [&] {
             Lab().RunInClient({"nft", "flush", "ruleset"});
         },
         true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FLog->Clear();
        c.ByHand();
        if (!HasBystander()) AddBystander();
        ASSERT_TRUE(WaitUntil([&] { return FLog->Count(kRestored) == 1; }))
            << FLog->Lines().join(u'\n').toStdString();
        EXPECT_EQ(SortedRules(), kept);
        if (c.Probe) {
            Lab().ResetWireCounter();
            ExpectOutside(false);
            EXPECT_EQ(Lab().WireCounter().ToOther, 0);
            EXPECT_TRUE(Lab().CanReach(TLab::ServerAddress, TLabProtocol::Udp));
        }
        EXPECT_EQ(FLog->Lines(), QStringList{kRestored});
    }

    // A new tunnel rule ends the promise of the kept one: what comes back is the new rule alone.
    FFirewall->IPTunnelCreate(kTunnel, IPv4::LocalHost());
    FLog->Clear();
    Lab().RunInClient({"nft", "flush", "ruleset"});
    AddBystander();
    ASSERT_TRUE(WaitUntil([&] { return FLog->Count(kRestored) == 1; }))
        << FLog->Lines().join(u'\n').toStdString();
    names.erase("by hand");
    EXPECT_EQ(Names(), names);
    const QStringList ranges = {"0.0.0.0-127.0.0.0", "127.0.0.2-255.255.254.255"};
    EXPECT_EQ(TunnelRanges(), (std::map<std::string, QStringList>{{"forward:VPN Server Tunnel", ranges},
                                                                  {"output:VPN Server Tunnel", ranges}}));
    FFirewall->IPTunnelRemove(kTunnel);
    FFirewall->PortsUnlock(kWebRTC);
    EXPECT_FALSE(HasTable());
    EXPECT_FALSE(FFirewall->IsWatching());
    ExpectBystanderUntouched();
}

// Another process deletes our table and holds one of that name with the owner flag: the kernel refuses us
// every change of it. The restore fails with one Error, every operation fails with nft's own words, and once
// that process is gone the watcher puts the rules back.
TEST_F(FirewallLabTest, ATableOwnedByAnotherProcessRefusesUsInNftsWords) {
    const std::map<std::string, int> promised = PromiseTunnelAndWebRTC();
    FLog->Clear();
    QProcess owner;
    owner.start(QStringLiteral("nft"), {QStringLiteral("-i")});
    ASSERT_TRUE(owner.waitForStarted());
    owner.write("delete table inet quelmar; add table inet quelmar { flags owner; }\n");
    ASSERT_TRUE(owner.waitForBytesWritten());
    ASSERT_TRUE(WaitUntil([&] { return !FLog->Lines(TLogLevel::Error).isEmpty(); }))
        << FLog->Lines().join(u'\n').toStdString();
    const QStringList errors = FLog->Lines(TLogLevel::Error);
    EXPECT_TRUE(errors.value(0).startsWith(
        QStringLiteral("Firewall rules were changed outside the service; restoring them failed: ")))
        << errors.join(u'\n').toStdString();
    EXPECT_TRUE(errors.value(0).contains(QStringLiteral("Operation not permitted")))
        << errors.join(u'\n').toStdString();

    const std::pair<const char*, std::function<void()>> operations[] = {
        {"IPTunnelCreate", [&] { FFirewall->IPTunnelCreate(kTunnel, IPv4(QString(TLab::ServerAddress))); }},
        {"PortsLock", [&] { FFirewall->PortsLock(kWebRTC, kPorts); }},
        {"HasRuleGroup", [&] { FFirewall->HasRuleGroup(kWebRTC); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        try {
            operation();
            ADD_FAILURE() << "no error";
        } catch (const EFirewallError& e) {
            EXPECT_TRUE(e.Message().contains(QStringLiteral("Operation not permitted")))
                << qPrintable(e.Message());
            EXPECT_FALSE(e.Message().contains(QStringLiteral("not JSON"))) << qPrintable(e.Message());
            EXPECT_FALSE(e.Message().contains(u'\n')) << qPrintable(e.Message());
        }
    }
    EXPECT_EQ(FLog->Lines(TLogLevel::Error).size(), 1) << FLog->Lines().join(u'\n').toStdString();

    owner.closeWriteChannel();
    ASSERT_TRUE(owner.waitForFinished());
    ASSERT_TRUE(WaitUntil([&] { return FLog->Count(kRestored) == 1; }))
        << FLog->Lines().join(u'\n').toStdString();
    EXPECT_EQ(Names(), promised);
    EXPECT_EQ(FLog->Lines(TLogLevel::Error).size(), 1);
}

// Operations on this thread while the watcher restores on its own: whoever comes first restores, once for
// each flush, and no operation fails for it.
TEST_F(FirewallLabTest, OperationsWhileTheWatcherRestores) {
    PromiseTunnelAndWebRTC();
    FLog->Clear();
    const int rounds = 20;
    for (int i = 0; i < rounds; ++i) {
        Lab().RunInClient({"nft", "flush", "ruleset"});
        EXPECT_NO_THROW(FFirewall->IPTunnelCreate(kTunnel, i % 2 ? IPv4::LocalHost()
                                                                 : IPv4(QString(TLab::ServerAddress))));
        EXPECT_EQ(FLog->Count(kRestored), i + 1) << FLog->Lines().join(u'\n').toStdString();
    }
    std::map<std::string, int> promised = EightPortRules();
    promised[kTunnel.toStdString()] = 6;
    EXPECT_EQ(Names(), promised);
    const QStringList ranges = {"0.0.0.0-127.0.0.0", "127.0.0.2-255.255.254.255"};
    EXPECT_EQ(TunnelRanges(), (std::map<std::string, QStringList>{{"forward:VPN Server Tunnel", ranges},
                                                                  {"output:VPN Server Tunnel", ranges}}));
    EXPECT_EQ(FLog->Lines(TLogLevel::Error), QStringList{});
    AddBystander();
}

} // namespace
