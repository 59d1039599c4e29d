// The ping sender against the lab's server namespace, where the ICMP responder answers in place of the
// kernel: chosen addresses after chosen delays (local routes), silent ones (a blackhole route) and
// unreachable ones (no route: with forwarding on, the server namespace answers ICMP type 3).

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "PingLabSupport.h"
#include "ServiceTestSupport.h"
#include "uPing.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using namespace std::chrono_literals;

namespace {

using TClock = std::chrono::steady_clock;

std::int64_t MsSince(TClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count();
}

// Echo replies the kernel of this process's namespace (the lab's client) has taken in, from the "Icmp:"
// lines of /proc/net/snmp; a reply counted there has been handed to the sockets it was meant for.
qint64 EchoRepliesTakenIn() {
    QFile snmp(QStringLiteral("/proc/net/snmp"));
    if (!snmp.open(QIODevice::ReadOnly)) return -1;
    const QList<QByteArray> lines = snmp.readAll().split('\n');
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (!lines[i].startsWith("Icmp: ")) continue;
        const QList<QByteArray> names = lines[i].simplified().split(' ');
        const QList<QByteArray> values = lines[i + 1].simplified().split(' ');
        const qsizetype at = names.indexOf("InEchoReps");
        return at >= 0 && at < values.size() ? values[at].toLongLong() : -1;
    }
    return -1;
}

bool OnMainThread() {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// What one sender reported, as the test sees it on the main thread.
struct TRecorder {
    struct TPing {
        IPv4 IP;
        std::int32_t RTT = 0;
        std::int64_t AtMs = 0;
        bool OnMain = false;
    };
    TClock::time_point Started;
    std::vector<TPing> Pings;
    std::atomic<int> Finished{0};
    std::atomic<bool> FinishedOnMain{false};
    std::atomic<std::int64_t> FinishedAtMs{-1};
    // How many results had arrived when a call queued by the end of the run came through.
    int PingsBeforeEnd = -1;

    void Attach(TPingSender& sender) {
        sender.SetOnPing([this](IPv4 ip, std::int32_t rtt) {
            Pings.push_back({ip, rtt, MsSince(Started), OnMainThread()});
        });
        sender.SetOnPingFinished([this] {
            FinishedOnMain = OnMainThread();
            FinishedAtMs = MsSince(Started);
            ++Finished;
            Queue([this] { PingsBeforeEnd = int(Pings.size()); });
        });
    }
    bool Execute(TPingSender& sender) {
        Started = TClock::now();
        return sender.Execute();
    }
    bool WaitEnd() {
        return ProcessEventsUntil([this] { return PingsBeforeEnd >= 0; });
    }
    std::map<QString, TPing> ByAddress() const {
        std::map<QString, TPing> result;
        for (const TPing& p : Pings)
            result[p.IP.ToString()] = p;
        return result;
    }
};

class PingLabTest : public TPingLabTest {};

enum class TKind { Answered, Silent, Unreachable };

TEST_F(PingLabTest, MixedListGivesOneResultPerAddressInTime) {
    struct TCase {
        const char* Address;
        TKind Kind;
        int DelayMs;
    };
    const TCase cases[] = {
        {"198.18.21.1", TKind::Answered, 20},   {"198.18.22.1", TKind::Silent, 0},
        {"198.18.23.1", TKind::Unreachable, 0}, {"198.18.21.2", TKind::Answered, 120},
        {"198.18.21.3", TKind::Answered, 5},    {"198.18.22.2", TKind::Silent, 0},
        {"198.18.21.4", TKind::Answered, 300},  {"198.18.23.2", TKind::Unreachable, 0},
        {"198.18.22.3", TKind::Silent, 0},      {"198.18.21.5", TKind::Answered, 60},
        {"198.18.23.3", TKind::Unreachable, 0}, {"198.18.22.4", TKind::Silent, 0},
    };
    QStringList answers;
    std::vector<IPv4> servers;
    for (const TCase& c : cases) {
        servers.emplace_back(c.Address);
        if (c.Kind == TKind::Answered) answers << QStringLiteral("%1=%2").arg(c.Address).arg(c.DelayMs);
    }
    ASSERT_NO_FATAL_FAILURE(StartResponder(answers));

    TPingSender sender(servers);
    EXPECT_EQ(sender.Timeout(), 1000);
    TRecorder run;
    run.Attach(sender);
    ASSERT_TRUE(run.Execute(sender));
    ASSERT_TRUE(run.WaitEnd());

    EXPECT_EQ(run.Finished, 1);
    EXPECT_FALSE(run.FinishedOnMain);
    EXPECT_EQ(run.PingsBeforeEnd, int(std::size(cases)));
    EXPECT_TRUE(sender.FinishTime().isValid());
    EXPECT_GE(sender.FinishTime(), sender.StartTime());
    const auto pings = run.ByAddress();
    ASSERT_EQ(pings.size(), std::size(cases));
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Address);
        const auto& p = pings.at(c.Address);
        EXPECT_TRUE(p.OnMain);
        switch (c.Kind) {
        case TKind::Answered:
            EXPECT_GE(p.RTT, c.DelayMs);
            EXPECT_LT(p.RTT, sender.Timeout());
            break;
        case TKind::Silent:
            EXPECT_EQ(p.RTT, 0);
            EXPECT_GE(p.AtMs, sender.Timeout());
            break;
        case TKind::Unreachable:
            EXPECT_EQ(p.RTT, 0);
            EXPECT_LT(p.AtMs, sender.Timeout() / 2);
            break;
        }
    }
    // The answered ones reached the responder in list order, spaced by the pacing.
    const std::vector<TSeen> seen = Seen();
    ASSERT_EQ(seen.size(), answers.size());
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GT(seen[i].Sequence, seen[i - 1].Sequence);
        EXPECT_GE(seen[i].Us - seen[i - 1].Us,
                  qint64(seen[i].Sequence - seen[i - 1].Sequence) * TPingSender::PacingMs * 1000)
            << seen[i].Destination.toStdString();
    }
}

TEST_F(PingLabTest, EmptyListFinishesAtOnceWithoutResults) {
    TPingSender sender({});
    TRecorder run;
    run.Attach(sender);
    ASSERT_TRUE(run.Execute(sender));
    ASSERT_TRUE(run.WaitEnd());
    EXPECT_EQ(run.Finished, 1);
    EXPECT_TRUE(run.Pings.empty());
    EXPECT_LT(run.FinishedAtMs, sender.Timeout());
}

// Replies that must not count: one with other data, one with another identifier; and the client namespace's
// own kernel answering for its own address, which is decided before its deadline (0 ms is no measurement).
TEST_F(PingLabTest, RepliesThatDoNotCountReportZero) {
    struct TCase {
        const char* Answer;
        bool BeforeDeadline;
    };
    const TCase cases[] = {
        {"198.18.0.2", true},
        {"198.18.21.2=10/payload", false},
        {"198.18.21.3=10/id", false},
    };
    QStringList answers;
    std::vector<IPv4> servers;
    for (const TCase& c : cases) {
        if (QString(c.Answer).contains('=')) answers << c.Answer;
        servers.emplace_back(QString(c.Answer).section('=', 0, 0));
    }
    ASSERT_NO_FATAL_FAILURE(StartResponder(answers));
    TPingSender sender(servers);
    TRecorder run;
    run.Attach(sender);
    ASSERT_TRUE(run.Execute(sender));
    ASSERT_TRUE(run.WaitEnd());
    const auto pings = run.ByAddress();
    ASSERT_EQ(pings.size(), std::size(cases));
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Answer);
        const auto& p = pings.at(QString(c.Answer).section('=', 0, 0));
        if (c.BeforeDeadline) {
            // The kernel's own answer comes within a millisecond unless a loaded machine holds the sender
            // up; its time is then a real measurement, never more than the wait for its result.
            if (p.AtMs == 0)
                EXPECT_EQ(p.RTT, 0);
            else
                EXPECT_LE(p.RTT, p.AtMs);
            EXPECT_LT(p.AtMs, sender.Timeout());
        } else {
            EXPECT_EQ(p.RTT, 0);
            EXPECT_GE(p.AtMs, sender.Timeout());
        }
    }
}

// The second sender starts while the first one's replies are on their way: had they the same identifier,
// it would take those replies for its own and report less than the delay.
TEST_F(PingLabTest, TwoSendersEachGetTheirOwnReplies) {
    ASSERT_NO_FATAL_FAILURE(StartResponder({"198.18.21.1=40", "198.18.21.2=40"}));
    const std::vector<IPv4> servers{IPv4("198.18.21.1"), IPv4("198.18.21.2")};
    TPingSender first(servers), second(servers);
    TRecorder firstRun, secondRun;
    firstRun.Attach(first);
    secondRun.Attach(second);
    ASSERT_TRUE(firstRun.Execute(first));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(secondRun.Execute(second));
    ASSERT_TRUE(firstRun.WaitEnd());
    ASSERT_TRUE(secondRun.WaitEnd());
    for (const TRecorder* run : {&firstRun, &secondRun}) {
        ASSERT_EQ(run->Pings.size(), servers.size());
        for (const auto& p : run->Pings)
            EXPECT_GE(p.RTT, 40) << p.IP.ToString().toStdString();
    }
}

TEST_F(PingLabTest, CancelEndsTheWaitAndFinishStillComes) {
    TPingSender sender({IPv4("198.18.22.1"), IPv4("198.18.22.2")});
    sender.SetTimeout(20000);
    TRecorder run;
    run.Attach(sender);
    ASSERT_TRUE(run.Execute(sender));
    std::this_thread::sleep_for(100ms);
    const auto cancelled = TClock::now();
    sender.Cancel();
    ASSERT_TRUE(run.WaitEnd());
    EXPECT_EQ(run.Finished, 1);
    // Ended by the cancellation, not by the timeout; how fast is no matter here.
    EXPECT_LT(MsSince(cancelled), sender.Timeout() / 2);
    EXPECT_TRUE(run.Pings.empty());
    EXPECT_TRUE(sender.FinishTime().isValid());
}

// The results already queued arrive after the sender has gone and touch nothing of it; AddressSanitizer
// would report a use after free.
TEST_F(PingLabTest, DestroyingARunningSenderReturnsPromptly) {
    ASSERT_NO_FATAL_FAILURE(StartResponder({"198.18.21.1=1", "198.18.21.2=1"}));
    std::vector<std::pair<IPv4, std::int32_t>> results;
    std::atomic<int> finished{0};
    auto sender = std::make_unique<TPingSender>(
        std::vector<IPv4>{IPv4("198.18.21.1"), IPv4("198.18.21.2"), IPv4("198.18.22.1")});
    sender->SetTimeout(20000);
    sender->SetOnPing([&results](IPv4 ip, std::int32_t rtt) { results.emplace_back(ip, rtt); });
    sender->SetOnPingFinished([&finished] { ++finished; });
    const qint64 repliesBefore = EchoRepliesTakenIn();
    ASSERT_GE(repliesBefore, 0);
    ASSERT_TRUE(sender->Execute());
    // Both answers wait in the sender's socket, which its worker reads once more when it is cancelled: their
    // results are queued, and the main thread has served none of them.
    ASSERT_TRUE(WaitUntil([&] { return EchoRepliesTakenIn() - repliesBefore >= 2; })) << Seen().size();
    const auto destroying = TClock::now();
    sender.reset();
    EXPECT_LT(MsSince(destroying), 10000); // not the 20 s of the silent server's timeout
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(results.empty());
    ProcessEventsFor(200);
    ASSERT_EQ(results.size(), 2u);
    for (const auto& [ip, rtt] : results)
        EXPECT_GE(rtt, 1) << ip.ToString().toStdString();
}

// Without CAP_NET_RAW the sender has the datagram socket, which ping_group_range of the client namespace
// must admit; closed, the sender refuses and reports nothing.
TEST_F(PingLabTest, DatagramSocketFollowsThePingGroupRange) {
    ASSERT_NO_FATAL_FAILURE(StartResponder({"198.18.21.1=20"}));
    struct TCase {
        const char* Range;
        QStringList Expected;
    };
    // The unreachable address comes first: the error is back long before the answer.
    const TCase cases[] = {
        {"0 0", {"ping 198.18.23.1 0", "ping 198.18.21.1 ", "finished"}},
        {"1 0", {"execute false"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Range);
        Lab().RunInClient({"sysctl", "-w", QStringLiteral("net.ipv4.ping_group_range=%1").arg(c.Range)});
        TLabProcess helper({"setpriv", "--inh-caps=-net_raw", "--bounding-set=-net_raw",
                            TestBinFolder() + "/ping_run", "198.18.21.1", "198.18.23.1"},
                           FDir.filePath(QStringLiteral("ping_run-%1.log").arg(c.Range[0])));
        ASSERT_TRUE(helper.WaitForExit(10s).has_value());
        QStringList lines = helper.Output().split('\n', Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), c.Expected.size()) << helper.Output().toStdString();
        for (qsizetype i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(lines[i].startsWith(c.Expected[i])) << lines[i].toStdString();
        if (c.Expected.size() > 1) {
            EXPECT_GE(lines[1].section(' ', 2).toInt(), 20);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
