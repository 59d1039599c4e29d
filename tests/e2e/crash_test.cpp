// A service killed with SIGKILL leaves the machine safe and restorable: the program runs on the session's
// private bus in the lab's client namespace, is killed at a chosen moment of a connection and started again
// by the next call. The new start must put back DNS, IPv6 and the WebRTC rules, keep a standing kill switch
// as active, kill the orphaned OpenVPN and lose no setting; KillSwitch(False) then gives the network back as
// it was. A prober sends to the lab's outside addresses throughout, and the wire counter shows whether any
// of it left the client namespace while the kill switch was to hold it.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "Paths.h"
#include "Quelmar.IPC.Core.h"
#include "Quelmar.IPC.Messages.h"
#include "Quelmar.TestStops.h"
#include "QuelmarSvcLib_TLB.h"
#include "RegistryEx.h"
#include "ServiceSession.h"
#include "ServiceTestSupport.h"
#include "TestSupport.h"
#include "VariantJson.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using namespace std::chrono_literals;

namespace {

const QString kUdp = TServiceSession::Udp;
const QString kLabLink = QStringLiteral("lab-cli");
const QString kTunnelGroup = QStringLiteral("VPN Server Tunnel");
const QString kWebRTCGroup = QStringLiteral("WebRTC Block");
// The machine's own resolver file, unlike anything DNS forcing writes.
const QByteArray kResolvConf = "# the machine's own\nnameserver 198.18.0.99\noptions edns0\n";

// Sends, every 10 ms until it is destroyed, a TCP connection attempt, a UDP datagram and an ICMP echo to
// each outside address of the lab: the traffic a kill switch must keep off the wire. Made on a thread in
// the client namespace, its thread sends from there.
class TProber {
public:
    TProber() : FThread([this] { Run(); }) {}
    ~TProber() {
        FStop = true;
        FThread.join();
    }
    TProber(const TProber&) = delete;
    TProber& operator=(const TProber&) = delete;

    int Rounds() const { return FRounds; }

private:
    struct TTarget {
        sockaddr_storage Address{};
        socklen_t Size = 0;
        int Family = 0;
    };

    static TTarget Target(const QString& text, quint16 port) {
        TTarget t;
        if (text.contains(u':')) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&t.Address);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            ::inet_pton(AF_INET6, qPrintable(text), &a->sin6_addr);
            t.Size = sizeof(sockaddr_in6);
            t.Family = AF_INET6;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&t.Address);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            ::inet_pton(AF_INET, qPrintable(text), &a->sin_addr);
            t.Size = sizeof(sockaddr_in);
            t.Family = AF_INET;
        }
        return t;
    }

    static std::uint16_t Checksum(const unsigned char* data, std::size_t size) {
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i + 1 < size; i += 2)
            sum += std::uint32_t(data[i] << 8 | data[i + 1]);
        if (size % 2) sum += std::uint32_t(data[size - 1] << 8);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        return std::uint16_t(~sum);
    }

    // Every send may fail (a rule drops it, no route, the link is down): what leaves is the counter's.
    // The connection attempt goes to the closed port, which answers with a reset: the lab's probe listener
    // accepts nothing, and handshakes completed with it would fill its queue for the tests' own probes.
    static void Send(const QString& address, std::uint16_t sequence) {
        const TTarget closed = Target(address, TLab::ClosedPort);
        if (const int tcp = ::socket(closed.Family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            tcp >= 0) {
            [[maybe_unused]] const int r =
                ::connect(tcp, reinterpret_cast<const sockaddr*>(&closed.Address), closed.Size);
            ::close(tcp);
        }
        const TTarget t = Target(address, TLab::ProbePort);
        if (const int udp = ::socket(t.Family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); udp >= 0) {
            ::sendto(udp, "probe", 5, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&t.Address), t.Size);
            ::close(udp);
        }
        const int protocol = t.Family == AF_INET6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP);
        if (const int icmp = ::socket(t.Family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
            icmp >= 0) {
            unsigned char echo[16] = {};
            echo[0] = t.Family == AF_INET6 ? std::uint8_t(ICMP6_ECHO_REQUEST) : std::uint8_t(ICMP_ECHO);
            echo[4] = 0x51; // identifier
            echo[6] = std::uint8_t(sequence >> 8);
            echo[7] = std::uint8_t(sequence);
            // The kernel sums ICMPv6 itself; ICMP is ours to sum.
            if (t.Family == AF_INET) {
                const std::uint16_t sum = Checksum(echo, sizeof echo);
                echo[2] = std::uint8_t(sum >> 8);
                echo[3] = std::uint8_t(sum);
            }
            const TTarget to = Target(address, 0);
            ::sendto(icmp, echo, sizeof echo, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to.Address),
                     to.Size);
            ::close(icmp);
        }
    }

    void Run() {
        for (std::uint16_t sequence = 0; !FStop; ++sequence) {
            for (const QString& address : {QString(TLab::OutsideAddress), QString(TLab::OutsideAddress6)})
                Send(address, sequence);
            ++FRounds;
            std::this_thread::sleep_for(10ms);
        }
    }

    std::atomic<bool> FStop{false};
    std::atomic<int> FRounds{0};
    std::thread FThread;
};

// Connects to the pipe as soon as a starting service has bound it, and keeps every byte that arrives: the
// records a start sends before a client of the event loop could connect. Made after the service ended.
class TEarlyPipeClient {
public:
    TEarlyPipeClient() : FThread([this] { Run(); }) {}
    ~TEarlyPipeClient() {
        FStop = true;
        FThread.join();
    }
    TEarlyPipeClient(const TEarlyPipeClient&) = delete;
    TEarlyPipeClient& operator=(const TEarlyPipeClient&) = delete;

    bool Received(int code, const QString& text) const {
        std::lock_guard lock(FLock);
        return FBytes.contains(TPipeMessage::Encode(code, text));
    }

private:
    void Run() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(Paths::PipeSocket());
        std::memcpy(address.sun_path, path.constData(),
                    std::min<std::size_t>(path.size(), sizeof address.sun_path - 1));
        int fd = -1;
        while (!FStop) {
            if (fd < 0) {
                fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                    ::close(fd);
                    fd = -1;
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break; // the service went: what came is kept
            std::lock_guard lock(FLock);
            FBytes.append(buffer, n);
        }
        if (fd >= 0) ::close(fd);
    }

    std::atomic<bool> FStop{false};
    mutable std::mutex FLock;
    QByteArray FBytes;
    std::thread FThread;
};

const auto Rec = &TServiceSession::Rec;

QByteArray ReadFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every file under Folder by its relative path, with its bytes.
QMap<QString, QByteArray> Tree(const QString& folder) {
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(folder).relativeFilePath(path), ReadFile(path));
    }
    return files;
}

// The moment of a connection at which the service is killed.
enum class TMoment {
    Connected,      // the tunnel is up, DNS forced, IPv6 off, WebRTC blocked
    Connecting,     // OpenVPN runs but the server does not answer: the intent is on the disk, nothing changed
    AfterConnected, // stopped as CONNECTED comes: nothing changed yet
    AfterDNS,       // stopped after the DNS step: the resolver file is ours, IPv6 still on
    AfterIPv6,      // stopped after the IPv6 switches, before 10 and 30
    Reconnecting,   // the server was lost and the first attempt to find it again runs
    AfterDrop       // adapter mode: OpenVPN died and the kill switch holds the adapters down
};

// The step a service stopped at names in the file the service's test stops read; none for the others.
const char* StopStep(TMoment moment) {
    switch (moment) {
    case TMoment::AfterConnected:
        return "connected";
    case TMoment::AfterDNS:
        return "dns";
    case TMoment::AfterIPv6:
        return "ipv6";
    default:
        return nullptr;
    }
}

struct TCase {
    const char* Name;
    TMoment Moment;
    bool KillSwitchKept; // the new start takes the kill switch over
    // Recorded by the killed run's intent and never changed: the new start finds nothing to restore.
    bool DNSIntentOnly;
    bool IPv6IntentOnly;
};

class CrashTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        try {
            GSession = std::make_unique<TServiceSession>(
                QDir::cleanPath(TestBinFolder() + QStringLiteral("/../bin")));
        } catch (const ELabUnavailable& e) {
            GProblem = e.Message();
        } catch (const Exception& e) {
            GFailure = e.Message();
        } catch (const std::exception& e) {
            GFailure = QString::fromLocal8Bit(e.what());
        }
    }
    static void TearDownTestSuite() { GSession.reset(); }

protected:
    void SetUp() override {
        if (!GProblem.isEmpty()) GTEST_SKIP() << GProblem.toStdString();
        ASSERT_TRUE(GSession) << GFailure.toStdString();
    }
    void TearDown() override {
        if (!GSession) return;
        if (HasFailure()) std::fprintf(stderr, "service log:\n%s\n", qPrintable(Session().LogText()));
        FProber.reset();
        EXPECT_TRUE(Session().StopService());
        if (!Lab().ServerRunning(TLabPath::Udp)) Lab().StartServer(TLabPath::Udp);
    }

    static TServiceSession& Session() { return *GSession; }
    static TLab& Lab() { return GSession->Lab(); }

    static TCOMResult Call(const QString& method, const QVariantList& args = {}) {
        const QDBusMessage reply = Session().Call(method, args);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
            << reply.errorName().toStdString() << ": " << reply.errorMessage().toStdString();
        return reply.arguments().isEmpty() ? TCOMResult() : qdbus_cast<TCOMResult>(reply.arguments().at(0));
    }
    static TSystemState SystemState() {
        return TSystemState::FromJson(Call(QStringLiteral("GetSystemState")).Value.ToString());
    }
    static QStringList Records(qsizetype from = 0) { return Session().RecordTexts(from); }
    static bool WaitRecord(int code, const QString& text, qsizetype from, int guardMs = 120000) {
        return Session().WaitRecord(code, text, from, guardMs);
    }
    static qsizetype Mark() { return Session().Records().size(); }

    // The service's table, as nft lists it; empty when there is none.
    static QString Table() {
        try {
            return Lab().RunInClient({"nft", "list", "table", "inet", "quelmar"});
        } catch (const ELabError&) {
            return {};
        }
    }
    static bool LinkUp() {
        return Lab()
            .RunInClient({"ip", "-o", "link", "show", "dev", kLabLink})
            .contains(QRegularExpression(QStringLiteral("[<,]UP[,>]")));
    }
    // What the adapter kill switch must bring back: the link's addresses and routes.
    static QString LinkPicture() {
        return Lab().RunInClient({"ip", "-o", "addr", "show", "dev", kLabLink}) +
               Lab().RunInClient({"ip", "-4", "route", "show", "dev", kLabLink}) +
               Lab().RunInClient({"ip", "-6", "route", "show", "dev", kLabLink});
    }

    // The settings of the mode, then the first call starts the program; the prober runs from then on.
    void Start(bool adapterMode) {
        TRegistryEx reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey(QStringLiteral("Software\\Quelmar"), true));
        reg.WriteBool(QStringLiteral("KillSwitchNIC"), adapterMode);
        reg.WriteBool(QStringLiteral("KillSwitchFirewall"), !adapterMode);
        reg.WriteBool(QStringLiteral("AutoReconnect"), true);
        reg.WriteInteger(QStringLiteral("MaxReconnectAttempts"), 3);
        reg.WriteBool(QStringLiteral("BlockIPv6Traffic"), true);
        // Trace lines name every record the service sends, also those sent before a client could connect.
        reg.WriteBool(QStringLiteral("Debug"), true);
        reg.CloseKey();
        QFile resolv(Paths::ResolvConf());
        ASSERT_TRUE(resolv.open(QIODevice::WriteOnly | QIODevice::Truncate));
        resolv.write(kResolvConf);
        resolv.close();

        const QDBusMessage state = Session().Call(QStringLiteral("GetSystemState"));
        ASSERT_EQ(state.type(), QDBusMessage::ReplyMessage) << state.errorMessage().toStdString();
        ASSERT_TRUE(Session().ConnectPipe());
        FCredentials = Session().Seal(Lab().User(), Lab().Password());
        ASSERT_FALSE(FCredentials.isEmpty());
        FProber = std::make_unique<TProber>();
    }

    // The attempt's intent is on the disk and its OpenVPN runs.
    static bool IntentOnDisk() {
        return ReadFile(Paths::NetworkStateFile()).contains("\"connected\"") &&
               Session().ProcessesOf(QStringLiteral("openvpn")).size() == 1;
    }
    // Whether the service's process is stopped (by its test stop).
    static bool ServiceStopped() {
        const pid_t pid = Session().ServicePid();
        const QByteArray stat = pid > 0 ? ReadFile(QStringLiteral("/proc/%1/stat").arg(pid)) : QByteArray();
        const qsizetype end = stat.lastIndexOf(')');
        return end > 0 && stat.mid(end + 2, 1) == "T";
    }

    // Brings the connection to the moment; a fatal failure when it does not get there.
    void BringTo(TMoment moment, bool adapterMode) {
        qsizetype from = Mark();
        if (moment == TMoment::Connecting) Lab().KillServer(TLabPath::Udp);
        if (const char* step = StopStep(moment)) {
            QFile stop(TestStopFile());
            ASSERT_TRUE(stop.open(QIODevice::WriteOnly | QIODevice::Truncate));
            stop.write(step);
        }
        Call(QStringLiteral("Connect"), {kUdp, FCredentials});
        if (moment == TMoment::Connecting) {
            ASSERT_TRUE(WaitRecord(rcStateConnecting, kUdp, from)) << Records(from).join(u'\n').toStdString();
            // In firewall mode the rule to the server stands while OpenVPN tries.
            ASSERT_TRUE(ProcessEventsUntil([&] { return adapterMode || Table().contains(kTunnelGroup); }));
            ASSERT_TRUE(ProcessEventsUntil(IntentOnDisk)) << "no intent on the disk or no OpenVPN";
            return;
        }
        if (StopStep(moment)) {
            ASSERT_TRUE(ProcessEventsUntil([] { return ServiceStopped(); }, 120000))
                << Records(from).join(u'\n').toStdString();
            return;
        }
        ASSERT_TRUE(WaitRecord(rcEventAppConnected, kUdp, from)) << Records(from).join(u'\n').toStdString();
        from = Mark();
        switch (moment) {
        case TMoment::Connected:
            // What the new start must undo is in place.
            EXPECT_NE(ReadFile(Paths::ResolvConf()), kResolvConf);
            EXPECT_EQ(DisableIPv6Values().value(kLabLink), "1");
            EXPECT_TRUE(Table().contains(kWebRTCGroup)) << Table().toStdString();
            break;
        case TMoment::Reconnecting: {
            const qsizetype log = Session().LogText().size();
            Lab().KillServer(TLabPath::Udp);
            ASSERT_TRUE(ProcessEventsUntil(
                [&] { return Session().LogText().mid(log).contains(QStringLiteral("Reconnect attempt 1")); },
                60000));
            ASSERT_TRUE(WaitRecord(rcStateConnecting, kUdp, from)) << Records(from).join(u'\n').toStdString();
            // The drop took the first connection's records away; these are the new attempt's.
            ASSERT_TRUE(ProcessEventsUntil(IntentOnDisk)) << "no intent on the disk or no OpenVPN";
            break;
        }
        case TMoment::AfterDrop: {
            const QList<pid_t> openvpn = Session().ProcessesOf(QStringLiteral("openvpn"));
            ASSERT_EQ(openvpn.size(), 1);
            ::kill(openvpn.first(), SIGKILL);
            ASSERT_TRUE(WaitRecord(rcEventKillSwitchActivated, QStringLiteral("NIC"), from))
                << Records(from).join(u'\n').toStdString();
            ASSERT_TRUE(WaitRecord(rcEventAppDisconnected, kUdp, from))
                << Records(from).join(u'\n').toStdString();
            EXPECT_FALSE(LinkUp());
            break;
        }
        default:
            break;
        }
    }

    // One kill and restart at the moment, with every promise checked, and the network given back.
    void KillAndRestart(const TCase& c, bool adapterMode) {
        const QMap<QString, QByteArray> ipv6 = DisableIPv6Values();
        // Recorded once duplicate address detection is over: a tentative address in the picture would come
        // back only while the address is made anew, and a case that takes nothing down never makes it.
        ASSERT_TRUE(WaitUntil([] { return !LinkPicture().contains(QStringLiteral("tentative")); }))
            << LinkPicture().toStdString();
        const QString link = LinkPicture();
        ASSERT_TRUE(LinkUp());
        BringTo(c.Moment, adapterMode);
        if (HasFatalFailure()) return;

        const QMap<QString, QByteArray> settings = Tree(Paths::RegistryFolder());
        const QList<pid_t> orphans = Session().ProcessesOf(QStringLiteral("openvpn"));
        if (c.Moment != TMoment::AfterDrop) {
            EXPECT_EQ(orphans.size(), 1);
        }
        // In firewall mode nothing may leave from the kill on; in adapter mode the time until the new start
        // has run is not covered.
        if (!adapterMode) Lab().ResetWireCounter();
        ASSERT_TRUE(Session().KillService());
        QFile::remove(TestStopFile());
        // The link's switch is recorded only when the adapter list had the link up.
        const Json ledger = Json::parse(ReadFile(Paths::NetworkStateFile()).toStdString(), nullptr, false);
        const Json links = ledger.is_object()
                               ? ledger.value("ipv6", Json::object()).value("links", Json::array())
                               : Json::array();
        const bool linkRecorded = std::any_of(links.begin(), links.end(), [](const Json& entry) {
            return entry.value("name", "") == kLabLink.toStdString();
        });

        // The call starts the program again and is answered once its start has run.
        const auto early = std::make_unique<TEarlyPipeClient>();
        const TSystemState state = SystemState();
        if (adapterMode) Lab().ResetWireCounter();
        const int rounds = FProber->Rounds();
        EXPECT_EQ(state.KillSwitchActive, c.KillSwitchKept);
        ASSERT_TRUE(Session().ConnectPipe());

        EXPECT_EQ(ReadFile(Paths::ResolvConf()), kResolvConf);
        // A tun device goes with its process, which the start kills without waiting.
        EXPECT_TRUE(WaitUntil([&] { return DisableIPv6Values() == ipv6; }))
            << QStringList(DisableIPv6Values().keys()).join(u' ').toStdString();
        EXPECT_EQ(DisableIPv6Values(), ipv6);
        EXPECT_FALSE(Table().contains(kWebRTCGroup)) << Table().toStdString();
        EXPECT_TRUE(WaitUntil([&] {
            return std::none_of(orphans.begin(), orphans.end(),
                                [](pid_t pid) { return ::kill(pid, 0) == 0; });
        }));
        EXPECT_EQ(Session().ProcessesOf(QStringLiteral("openvpn")), QList<pid_t>());
        EXPECT_EQ(Tree(Paths::RegistryFolder()), settings);

        const QString log = Session().LogText();
        // What the killed run never changed is found as it was, and not taken for someone else's change.
        EXPECT_FALSE(log.contains(QStringLiteral("changed by someone else"))) << log.toStdString();
        if (c.DNSIntentOnly) {
            EXPECT_TRUE(log.contains(Paths::ResolvConf() + QStringLiteral(": nothing to restore")))
                << log.toStdString();
        }
        if (c.IPv6IntentOnly && linkRecorded) {
            EXPECT_TRUE(
                log.contains(QStringLiteral("net.ipv6.conf.%1.disable_ipv6 = 0 already").arg(kLabLink)))
                << log.toStdString();
        }
        const QString mode = adapterMode ? QStringLiteral("NIC") : QStringLiteral("Firewall");
        // Sent to the clients connected at the start: this log line is written right before.
        const QRegularExpression told(QStringLiteral("Notification: [^\\n]*\\('%1'\\)").arg(mode));
        EXPECT_EQ(log.contains(told), c.KillSwitchKept) << log.toStdString();
        // A client connected by then has it. The early client connects within a millisecond of the pipe, but
        // a loaded machine may let the start send before the pipe's thread admits it: then only the line says
        // it.
        const qsizetype connected = log.indexOf(QStringLiteral("Client connected"));
        if (c.KillSwitchKept && connected >= 0 && connected < log.indexOf(told)) {
            EXPECT_TRUE(early->Received(rcEventKillSwitchActivated, mode));
        } else if (c.KillSwitchKept) {
            std::fprintf(stderr, "note: no client was connected when the start sent 34\n");
        }
        if (c.KillSwitchKept && adapterMode) {
            EXPECT_FALSE(LinkUp());
        }
        if (c.KillSwitchKept && !adapterMode) {
            EXPECT_TRUE(Table().contains(kTunnelGroup)) << Table().toStdString();
        }
        if (!orphans.isEmpty()) {
            // The orphan is killed only once the kill switch stands.
            const qsizetype killed =
                log.indexOf(QRegularExpression(QStringLiteral("PID \\d+ successfully terminated")));
            EXPECT_GE(killed, 0) << log.toStdString();
            if (c.KillSwitchKept) {
                const qsizetype stands = log.indexOf(QRegularExpression(
                    QStringLiteral("Activating KillSwitch|KillSwitch of the earlier run kept")));
                EXPECT_GE(stands, 0);
                EXPECT_LT(stands, killed);
            }
        }

        // The prober sends all the while, a hundred rounds however slow the machine; while the kill switch
        // holds, none of it reaches the wire.
        EXPECT_TRUE(ProcessEventsUntil([&] { return FProber->Rounds() - rounds >= 100; }));
        if (c.KillSwitchKept) {
            const TWireCount wire = Lab().WireCounter();
            EXPECT_EQ(wire.ToOther, 0);
            if (adapterMode) {
                EXPECT_EQ(wire.ToServer, 0);
            }
        }

        const qsizetype from = Mark();
        EXPECT_EQ(Call(QStringLiteral("KillSwitch"), {false}).Code, rcOK);
        EXPECT_TRUE(WaitRecord(rcEventKillSwitchActivated, QString(), from, 30000))
            << Records(from).join(u'\n').toStdString();
        EXPECT_FALSE(SystemState().KillSwitchActive);
        EXPECT_EQ(Table(), QString());
        EXPECT_TRUE(LinkUp());
        // The link-local address is tentative for a moment after the link comes up.
        EXPECT_TRUE(WaitUntil([&] { return LinkPicture() == link; }));
        EXPECT_EQ(LinkPicture(), link);
        EXPECT_TRUE(Lab().CanReach(TLab::OutsideAddress));
        EXPECT_TRUE(Lab().CanReach(TLab::OutsideAddress6));
        EXPECT_TRUE(Lab().CanReach(TLab::OutsideAddress, TLabProtocol::Icmp));
        if (!Lab().ServerRunning(TLabPath::Udp)) Lab().StartServer(TLabPath::Udp);
    }

    // Each case in turn; the stops' cases only where the build has the stops.
    template <std::size_t N> void KillAndRestartAt(const TCase (&cases)[N], bool adapterMode) {
        for (const TCase& c : cases) {
            SCOPED_TRACE(c.Name);
            if (StopStep(c.Moment) && !TestStopsBuiltIn()) continue;
            KillAndRestart(c, adapterMode);
            if (HasFatalFailure()) return;
        }
    }

    QString FCredentials;
    std::unique_ptr<TProber> FProber;

    static inline std::unique_ptr<TServiceSession> GSession;
    static inline QString GProblem;
    static inline QString GFailure;
};

// Firewall mode: the tunnel rule outlives the process, so nothing leaves between the kill and the restart,
// and the new start keeps it as the active kill switch.
TEST_F(CrashTest, FirewallModeKeepsTheRuleAndRestoresTheRest) {
    Start(false);
    const TCase cases[] = {
        {"killed while connected", TMoment::Connected, true, false, false},
        {"killed while connecting, after the intent", TMoment::Connecting, true, true, true},
        {"killed as CONNECTED came", TMoment::AfterConnected, true, true, true},
        {"killed after the DNS step", TMoment::AfterDNS, true, false, true},
        {"killed after the IPv6 switches", TMoment::AfterIPv6, true, false, false},
        {"killed during a reconnect", TMoment::Reconnecting, true, true, true},
    };
    KillAndRestartAt(cases, false);
}

// Adapter mode: with the process OpenVPN drops its tunnel and traffic takes the links until the new start
// (the uncovered window); the new start takes them down before it kills the orphaned OpenVPN, or keeps them
// down after a drop.
TEST_F(CrashTest, AdapterModeHoldsTheAdaptersDownAndRestoresTheRest) {
    Start(true);
    const TCase cases[] = {
        {"killed while connected", TMoment::Connected, true, false, false},
        {"killed just after a drop", TMoment::AfterDrop, true, false, false},
        // The mark written at the start: the new start takes the adapters down before it kills OpenVPN.
        {"killed while connecting, after the intent", TMoment::Connecting, true, true, true},
        {"killed as CONNECTED came", TMoment::AfterConnected, true, true, true},
        {"killed after the DNS step", TMoment::AfterDNS, true, false, true},
        {"killed after the IPv6 switches", TMoment::AfterIPv6, true, false, false},
    };
    KillAndRestartAt(cases, true);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
