/*
 * Tests a Unix-socket message server end to end: the exact bytes of each record, whole and ordered
 * delivery to many clients under concurrent senders, clients that join mid-flood, dropping clients
 * that stop reading or that write, broadcasting the server's own log events through itself, and
 * the folder, socket and lifecycle rules of Start and Stop. Each test uses the fixture's server
 * and recording log. Records travel either to raw sockets, where exact bytes can be checked, or to
 * TPipeClient instances whose MessageReceived signals are collected on an event loop. The process
 * needs the QCoreApplication made in main for those event loops.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QtEndian>
#include <atomic>
#include <sys/stat.h>
#include <thread>

#include "FakeQuelmarService.h"
#include "FileHelpers.h"
#include "PipeClient.h"
#include "PipeServerTestSupport.h"
#include "Quelmar.Security.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

using FileHelpers::TFd;

// A received record reduced to code and text, with defaulted equality so whole vectors of them
// compare in EXPECT_EQ.
struct Message {
    std::int32_t Code;
    QString Text;
    friend bool operator==(const Message&, const Message&) = default;
};

// Found by gtest through argument-dependent lookup, so failure output shows the length and only
// the first 40 characters instead of megabytes of text.
void PrintTo(const Message& m, std::ostream* os) {
    *os << "(" << m.Code << ", " << m.Text.size() << " characters: \"" << m.Text.left(40).toStdString()
        << "\")";
}

// A client on the main thread that keeps what it receives.
struct Listener {
    TPipeClient Client;
    std::vector<Message> Messages;
    bool Disconnected = false;

    // Signals are delivered only while the main thread runs events, so the tests poll these fields
    // from inside ProcessEventsUntil.
    Listener() {
        QObject::connect(&Client, &TPipeClient::MessageReceived, [this](const TServiceMessage& m) {
            Messages.push_back({m.Code, m.Value});
        });
        QObject::connect(&Client, &TPipeClient::Disconnected, [this] { Disconnected = true; });
    }
};

// Numbered records that show whether they arrived whole: "<sender>:<seq>:" and then a run of letters
// whose start and length follow from the two numbers.
const QString Letters = [] {
    QString s;
    // A cyclic alphabet 26 characters longer than the longest record, so a slice starting at any
    // offset 0 to 25 and up to 2048 long stays inside it.
    for (int i = 0; i < 2048 + 26; ++i)
        s += QChar(u'a' + i % 26);
    return s;
}();

qsizetype RecordLength(int sender, int seq) {
    // Example: sender 1, seq 2 gives (1000003 + 15838) % 2049 = 1586 characters.
    return (sender * 1000003 + seq * 7919) % 2049; // 0 to 4 KiB of text
}

QString Numbered(int sender, int seq) {
    const QString head = QStringLiteral("%1:%2:").arg(sender).arg(seq);
    // The head counts toward the length; when the length is shorter than the head the rest is
    // clamped to 0, so the record is just the head, e.g. "0:0:" for sender 0, seq 0.
    const qsizetype rest = std::max<qsizetype>(0, RecordLength(sender, seq) - head.size());
    // Continuing the example, "1:2:" is 4 characters, so 1582 letters follow, starting at (1 + 2)
    // % 26 = 3, that is 'd'.
    return head + Letters.mid((sender + seq) % 26, rest);
}

// The numbers of a record that arrived whole; False for anything else.
bool ReadNumbered(const QString& text, int& sender, int& seq) {
    const qsizetype first = text.indexOf(u':');
    const qsizetype second = first < 0 ? -1 : text.indexOf(u':', first + 1);
    bool ok1 = false;
    bool ok2 = false;
    if (second < 0) return false;
    sender = QStringView(text).left(first).toInt(&ok1);
    seq = QStringView(text).mid(first + 1, second - first - 1).toInt(&ok2);
    // Rebuilding the record from its parsed numbers and comparing the whole text rejects
    // truncated, merged or corrupted records, not just bad heads.
    return ok1 && ok2 && text == Numbered(sender, seq);
}

// ---- Bytes on the wire
// -------------------------------------------------------------------------------------

TEST_F(PipeServerTest, SendsEachRecordWholeInItsLayout) {
    ASSERT_TRUE(FServer.Start());
    const TFd raw(ConnectRaw());
    ASSERT_TRUE(raw.Ok());
    Listener listener;
    ASSERT_TRUE(listener.Client.Connect());
    ASSERT_TRUE(WaitLogged("Client connected", 2));

    // Larger than the socket takes at once: the server thread sends the rest.
    const QString big(512 * 1024, QChar(0x263A));
    // A record is an 8-byte head, two bytes per character and two zero bytes, so these 512 Ki
    // characters make 1 MiB plus 10 bytes.
    QByteArray bigRecord("\x17\0\0\0\0\0\x10\0", 8);
    for (qsizetype i = 0; i < big.size(); ++i)
        bigRecord.append("\x3A\x26", 2);
    bigRecord.append("\0\0", 2);
    const struct {
        const char* name;
        std::int32_t code;
        QString text;
        QByteArray bytes;
    } cases[] = {
        {"empty text", rcStateNotConnected, "", QByteArray("\x0B\0\0\0\0\0\0\0\0\0", 10)},
        {"two characters", rcStateConnected, "AB", QByteArray("\x0A\0\0\0\x04\0\0\0A\0B\0\0\0", 14)},
        {"1 MiB of text", rcEventLogConsole, big, bigRecord},
    };
    std::vector<Message> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FServer.NotifyClient(c.code, c.text);
        // Reads exactly the expected count from the raw socket, so a longer or shorter record
        // shows up as a mismatch here or in the next case.
        const QByteArray got = ReadBytes(raw.Get(), c.bytes.size());
        EXPECT_TRUE(got == c.bytes) << got.size() << " bytes: " << got.left(16).toHex().toStdString();
        expected.push_back({c.code, c.text});
    }
    // The listener connected after the raw socket and receives the same three records through the
    // client's parser.
    ASSERT_TRUE(ProcessEventsUntil([&] { return listener.Messages.size() >= expected.size(); }));
    EXPECT_EQ(listener.Messages, expected);
}

// ---- Many senders, many clients
// ----------------------------------------------------------------------------

TEST_F(PipeServerTest, EveryClientGetsEveryRecordOnceWholeAndInOneOrder) {
    constexpr int Clients = 100;
    constexpr int ClientThreads = 10;
    constexpr int Senders = 8;
    constexpr int PerSender = 100;
    ASSERT_TRUE(FServer.Start());

    // Per-client state, written only on that client's reader thread; Next holds the sequence
    // number expected from each sender, and Problem is read only after the readers are joined.
    struct Tally {
        std::vector<int> Next = std::vector<int>(Senders, 0);
        std::uint64_t Order = 0;
        std::atomic<int> Count{0};
        std::atomic<bool> Failed{false};
        QString Problem;
    };
    std::vector<Tally> tallies(Clients);
    std::atomic<int> connected{0};
    std::atomic<bool> done{false};
    // The clients read on threads of their own, so that they keep pace with eight senders.
    std::vector<std::unique_ptr<QThread>> readers;
    for (int t = 0; t < ClientThreads; ++t)
        readers.emplace_back(QThread::create([&, t] {
            std::vector<std::unique_ptr<TPipeClient>> clients;
            for (int c = t; c < Clients; c += ClientThreads) {
                Tally& tally = tallies[c];
                auto& client = clients.emplace_back(std::make_unique<TPipeClient>());
                QObject::connect(
                    client.get(), &TPipeClient::MessageReceived, [&tally](const TServiceMessage& m) {
                        int sender = -1;
                        int seq = -1;
                        // After the first problem the client stops counting, so Count stays below
                        // the total and the wait below can end through Failed.
                        if (tally.Failed) return;
                        if (m.Code != rcEventLogConsole || !ReadNumbered(m.Value, sender, seq) ||
                            sender >= Senders)
                            tally.Problem = QStringLiteral("a broken record: %1").arg(m.Value.left(40));
                        else if (seq != tally.Next[sender])
                            tally.Problem = QStringLiteral("%1:%2 after %1:%3")
                                                .arg(sender)
                                                .arg(seq)
                                                .arg(tally.Next[sender] - 1);
                        if (!tally.Problem.isEmpty()) {
                            tally.Failed = true;
                            return;
                        }
                        tally.Next[sender] = seq + 1;
                        // A rolling hash of the arrival order, wrapping modulo 2^64: clients that
                        // saw the same order end with the same value, and a different order almost
                        // surely gives a different one.
                        tally.Order = tally.Order * 1000003 + std::uint64_t(sender * PerSender + seq);
                        ++tally.Count;
                    });
                // Any disconnect fails the client, since no client here is expected to be dropped.
                QObject::connect(client.get(), &TPipeClient::Disconnected, [&tally] {
                    tally.Problem = QStringLiteral("disconnected");
                    tally.Failed = true;
                });
                if (client->Connect()) ++connected;
            }
            QEventLoop loop;
            QTimer check;
            // The loop polls the done flag every 20 ms because nothing else wakes it once the
            // records stop.
            QObject::connect(&check, &QTimer::timeout, [&] {
                if (done) loop.quit();
            });
            check.start(20);
            loop.exec();
        }));
    for (auto& r : readers)
        r->start();
    ASSERT_TRUE(WaitUntil([&] { return connected == Clients; }));
    // Waits for the server's side too, so no record is sent before every client is registered and
    // all start from the first record.
    ASSERT_TRUE(WaitUntil([&] { return FLog->Count("Client connected") == Clients; }));

    // The senders keep within a window of the slowest client, far below the bound at which the server drops
    // a client: the test is about order and integrity, not about who is faster.
    constexpr int Window = 300;
    std::atomic<int> sent{0};
    const auto slowest = [&] {
        // Starts at the full total of 800 so failed clients are ignored; with every client failed
        // the senders are never held back.
        int least = Senders * PerSender;
        for (const Tally& t : tallies)
            least = t.Failed ? least : std::min(least, t.Count.load());
        return least;
    };
    std::vector<std::thread> senders;
    for (int s = 0; s < Senders; ++s)
        senders.emplace_back([&, s] {
            for (int seq = 0; seq < PerSender; ++seq) {
                // Keeps at most 300 records between what has been sent and what the slowest
                // healthy client has taken.
                while (sent - slowest() > Window)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                FServer.NotifyClient(rcEventLogConsole, Numbered(s, seq));
                ++sent;
            }
        });
    for (auto& s : senders)
        s.join();
    // Ends when each client either has all 800 records or has failed.
    const bool complete = WaitUntil([&] {
        return std::all_of(tallies.begin(), tallies.end(),
                           [](const Tally& t) { return t.Count == Senders * PerSender || t.Failed; });
    });
    // Lets every reader thread's loop quit so the threads can be joined before the tallies are
    // read.
    done = true;
    for (auto& r : readers)
        r->wait();

    EXPECT_TRUE(complete);
    for (int c = 0; c < Clients; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(tallies[c].Problem, QString());
        EXPECT_EQ(tallies[c].Count, Senders * PerSender);
        // Per-sender order is checked in the handler; equal hashes also require one global
        // interleaving shared by every client.
        EXPECT_EQ(tallies[c].Order, tallies[0].Order);
    }
    EXPECT_TRUE(FLog->Lines(TLogLevel::Error).isEmpty())
        << FLog->Lines(TLogLevel::Error).join('\n').toStdString();
}

TEST_F(PipeServerTest, AClientThatConnectsDuringAFloodStartsWithTheNextWholeRecord) {
    ASSERT_TRUE(FServer.Start());
    std::atomic<int> lastSent{-1};
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        // Sends as fast as it can until stopped, recording the last sequence number handed to the
        // server.
        for (int seq = 0; !stop; ++seq) {
            FServer.NotifyClient(rcEventLogConsole, Numbered(0, seq));
            lastSent = seq;
        }
    });
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // Sampled before connecting, so every record up to this one was sent before the client
        // existed and must not reach it.
        const int before = lastSent;
        Listener listener;
        ASSERT_TRUE(listener.Client.Connect());
        ASSERT_TRUE(
            ProcessEventsUntil([&] { return listener.Messages.size() >= 3 || listener.Disconnected; }));
        ASSERT_FALSE(listener.Messages.empty());
        int sender = -1;
        int seq = -1;
        // The first record must parse and rebuild exactly, so a client joining mid-record never
        // sees the tail of one.
        EXPECT_TRUE(ReadNumbered(listener.Messages.front().Text, sender, seq))
            << listener.Messages.front().Text.left(40).toStdString();
        EXPECT_GT(seq, before);
    }
    stop = true;
    flood.join();
}

// ---- Clients that do not keep up
// -----------------------------------------------------------------------------

TEST_F(PipeServerTest, AClientThatStopsReadingIsDroppedWithoutHoldingTheSenders) {
    ASSERT_TRUE(FServer.Start());
    const TFd stuck(ConnectRaw());
    ASSERT_TRUE(stuck.Ok());
    Listener reader;
    ASSERT_TRUE(reader.Client.Connect());
    ASSERT_TRUE(WaitLogged("Client connected", 2));

    // 50 records of 1 MiB; the reader takes each before the next goes, the stuck client takes none.
    for (std::size_t i = 0; i < 50 && !reader.Disconnected; ++i) {
        {
            // The guard covers only the send, so a send that waited on the stuck client would be
            // caught here.
            TDeadlockGuard guard("NotifyClient with a client that does not read");
            FServer.NotifyClient(rcEventLogConsole, QString(512 * 1024, QChar(u'a' + int(i) % 26)));
        }
        // Each record must arrive before the next is sent, so the reader never builds a backlog of
        // its own.
        ASSERT_TRUE(ProcessEventsUntil([&] { return reader.Messages.size() > i || reader.Disconnected; }));
    }
    EXPECT_FALSE(reader.Disconnected);
    ASSERT_EQ(reader.Messages.size(), 50u);
    for (std::size_t i = 0; i < reader.Messages.size(); ++i)
        EXPECT_EQ(reader.Messages[i].Text, QString(512 * 1024, QChar(u'a' + int(i) % 26))) << i;
    // The stuck client's drop is the only error logged, and it is logged once.
    EXPECT_EQ(FLog->Lines(TLogLevel::Error), QStringList{"Pipe error: 105"});
    EXPECT_TRUE(WaitLogged("Client disconnected", 1));
    // The stuck socket sees end of stream once the server has dropped it.
    EXPECT_TRUE(ReadsEnd(stuck.Get()));
}

TEST_F(PipeServerTest, ASlowReaderWithinTheBoundGetsEverything) {
    ASSERT_TRUE(FServer.Start());
    Listener slow;
    ASSERT_TRUE(slow.Client.Connect());
    ASSERT_TRUE(WaitLogged("Client connected", 1));
    // 12 MiB while the main thread reads nothing, then it catches up.
    std::vector<Message> expected;
    for (int i = 0; i < 12; ++i) {
        expected.push_back({rcEventLogConsole, QString(512 * 1024, QChar(u'A' + i))});
        FServer.NotifyClient(expected.back().Code, expected.back().Text);
    }
    ASSERT_TRUE(
        ProcessEventsUntil([&] { return slow.Messages.size() >= expected.size() || slow.Disconnected; }));
    EXPECT_EQ(slow.Messages, expected);
    EXPECT_FALSE(slow.Disconnected);
    EXPECT_TRUE(FLog->Lines(TLogLevel::Error).isEmpty());
}

// ---- Events that broadcast themselves -------------------------------------------------------------------

// Sends each log line through the server, as the service's pipe log appender does.
class PipeAppender : public TLogAppenderBase {
public:
    explicit PipeAppender(TPipeServer& server) : FServer(server) {}

protected:
    // Each log event becomes a console record, so events the server logs about itself pass back
    // through its own NotifyClient.
    void DoSend(const TLogEvent& event) override {
        FServer.NotifyClient(rcEventLogConsole, FormatMessage(event));
    }

private:
    TPipeServer& FServer;
};

TEST_F(PipeServerTest, EventsLoggedThroughThePipeDoNotDeadlock) {
    TLogging logging;
    logging.Configure({.Controllers = {{.Name = "default", .Appenders = {"pipe"}}},
                       .Loggers = {{.Name = "default", .Controller = "default"}},
                       .Appenders = {{.Name = "pipe", .ClassName = "PipeAppender"}}},
                      [this](const QString&) { return std::make_shared<PipeAppender>(FServer); });
    // Connects the server's events to the logger whose only appender is the server itself, which
    // is the loop this test exercises.
    LogPipeServerEvents(FServer, logging.GetLogger());
    ASSERT_TRUE(FServer.Start());

    // 20 MiB pass through the pipe under the sanitizers: the guard only tells a hang from a slow machine.
    TDeadlockGuard guard("the pipe server's events", 120000);
    Listener watcher;
    ASSERT_TRUE(watcher.Client.Connect());
    // A client that goes, one that writes, one that stops reading.
    const auto received = [&](const QString& line) {
        return std::count(watcher.Messages.begin(), watcher.Messages.end(), Message{rcEventLogConsole, line});
    };
    // The watcher's own connection arrives as a record through the pipe.
    ASSERT_TRUE(ProcessEventsUntil([&] { return received("Client connected") == 1; }));
    // Five clients that disconnect at once, then one that writes a byte and one that never reads:
    // eight connects in all with the watcher.
    for (int i = 0; i < 5; ++i)
        ::close(ConnectRaw());
    const TFd writer(ConnectRaw());
    ASSERT_EQ(::send(writer.Get(), "x", 1, MSG_NOSIGNAL), 1);
    const TFd stuck(ConnectRaw());
    ASSERT_TRUE(ProcessEventsUntil([&] { return received("Client connected") == 8; }));
    const Message big{rcEventLogConsole, QString(512 * 1024, QChar(u'z'))};
    // Each 1 MiB record must reach the watcher before the next is sent, while the stuck client's
    // backlog grows until it is dropped.
    for (int i = 1; i <= 20; ++i) {
        FServer.NotifyClient(big.Code, big.Text);
        ASSERT_TRUE(ProcessEventsUntil(
            [&] { return std::count(watcher.Messages.begin(), watcher.Messages.end(), big) == i; }));
    }
    // Seven disconnects: the five closed clients, the writer and the stuck client; the watcher
    // stays.
    ASSERT_TRUE(ProcessEventsUntil([&] { return received("Client disconnected") == 7; }));
    // The writer and the stuck client each produce the same error line as in the tests that drop
    // them alone.
    EXPECT_EQ(received("Pipe error: 71"), 1);
    EXPECT_EQ(received("Pipe error: 105"), 1);
    EXPECT_FALSE(watcher.Disconnected);
    FServer.Stop();
}

// ---- Files ------------------------------------------------------------------------------------------------

struct stat Stat(const QString& path) {
    // lstat does not follow links; on failure the zeroed struct gives mode 0, which fails every
    // expectation below.
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

TEST_F(PipeServerTest, PlacesTheSocketForTheClientsGroupInAFolderOfItsOwn) {
    const QString folder = QFileInfo(Paths::PipeSocket()).path();
    const struct {
        const char* name;
        mode_t mode; // 0: no folder yet
    } cases[] = {{"new folder", 0}, {"group-writable", 0775}, {"open to all", 0777}, {"closed", 0700}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(folder).removeRecursively();
        if (c.mode) {
            ASSERT_TRUE(QDir().mkpath(folder));
            ::chmod(QFile::encodeName(folder).constData(), c.mode);
        }
        ASSERT_TRUE(FServer.Start());
        // Start sets the folder to 0755 and owner to the effective user, whatever mode it had.
        EXPECT_EQ(Stat(folder).st_mode, S_IFDIR | 0755u);
        EXPECT_EQ(Stat(folder).st_uid, ::geteuid());
        const struct stat socket = Stat(Paths::PipeSocket());
        EXPECT_EQ(socket.st_mode, S_IFSOCK | 0660u);
        // As root the socket goes to the clients' group; otherwise it keeps the process's
        // effective group.
        EXPECT_EQ(socket.st_gid, ::geteuid() == 0 ? Security::ClientsGroup() : ::getegid());
        // Nothing else is left in the folder.
        EXPECT_EQ(
            QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            QStringList{"QuelmarServerMessages"});
        FServer.Stop();
    }
}

TEST_F(PipeServerTest, ReplacesWhatADeadServerLeftAndLeavesALiveOneAlone) {
    const QString folder = QFileInfo(Paths::PipeSocket()).path();
    ASSERT_TRUE(QDir().mkpath(folder));
    {
        // A socket whose server is gone.
        const QByteArray path = QFile::encodeName(Paths::PipeSocket());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::copy(path.begin(), path.end(), address.sun_path);
        const TFd dead(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Bound but never listening; closing the descriptor at the end of the scope leaves the
        // socket file behind with no server.
        ASSERT_EQ(::bind(dead.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    ASSERT_TRUE(FServer.Start());
    Listener listener;
    ASSERT_TRUE(listener.Client.Connect());
    ASSERT_TRUE(WaitLogged("Client connected", 1));

    auto secondLog = std::make_shared<TRecordingLogger>();
    {
        TPipeServer second;
        LogPipeServerEvents(second, secondLog);
        // A second server must fail while the first one listens, and its NotifyClient afterwards
        // must not throw.
        EXPECT_FALSE(second.Start());
        second.NotifyClient(rcEventAlert, QStringLiteral("from the second"));
    }
    // Exactly one error line, from the failed Start.
    EXPECT_EQ(secondLog->Lines(), QStringList{"Pipe error: 98"});
    FServer.NotifyClient(rcEventAlert, QStringLiteral("from the first"));
    ASSERT_TRUE(ProcessEventsUntil([&] { return !listener.Messages.empty(); }));
    // Only the first server's record arrives.
    EXPECT_EQ(listener.Messages, (std::vector<Message>{{rcEventAlert, "from the first"}}));
    Listener late;
    // A new client still connects, so the failed second server did not remove or replace the live
    // socket.
    EXPECT_TRUE(late.Client.Connect()) << "the second server took the first one's socket";
}

TEST_F(PipeServerTest, StopClosesTheClientsAndRemovesTheSocket) {
    // Before Start there are no clients, and the call must neither throw nor log an error.
    FServer.NotifyClient(rcEventAlert, QStringLiteral("before")); // nothing to send to, and no error
    ASSERT_TRUE(FServer.Start());
    const TFd raw(ConnectRaw());
    Listener listener;
    ASSERT_TRUE(listener.Client.Connect());
    ASSERT_TRUE(WaitLogged("Client connected", 2));
    FServer.Stop();
    // After Stop nothing is delivered, which the empty Messages check below confirms.
    FServer.NotifyClient(rcEventAlert, QStringLiteral("after"));
    EXPECT_TRUE(ReadsEnd(raw.Get()));
    EXPECT_TRUE(ProcessEventsUntil([&] { return listener.Disconnected; }));
    EXPECT_TRUE(listener.Messages.empty());
    // Stop removes the socket file, so a later Start begins without a stale socket.
    EXPECT_FALSE(QFileInfo::exists(Paths::PipeSocket()));
    EXPECT_TRUE(FLog->Lines(TLogLevel::Error).isEmpty());

    // And it serves again.
    ASSERT_TRUE(FServer.Start());
    // The same client object reconnects after the restart.
    EXPECT_TRUE(listener.Client.Connect());
}

// ---- Bad input ------------------------------------------------------------------------------------------

TEST_F(PipeServerTest, RefusesAFolderThatIsALink) {
    QTemporaryDir elsewhere;
    const QString folder = QFileInfo(Paths::PipeSocket()).path();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(folder).path()));
    // The socket's folder is a symbolic link to another directory.
    ASSERT_TRUE(QFile::link(elsewhere.path(), folder));
    EXPECT_FALSE(FServer.Start());
    EXPECT_FALSE(FServer.Active());
    EXPECT_EQ(FLog->Lines(), QStringList{"Pipe error: 1"});
    // Nothing was created through the link.
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
    FServer.NotifyClient(rcEventAlert, QStringLiteral("nobody")); // does not raise
}

TEST_F(PipeServerTest, DropsAClientThatWrites) {
    ASSERT_TRUE(FServer.Start());
    const TFd writer(ConnectRaw());
    Listener listener;
    ASSERT_TRUE(listener.Client.Connect());
    ASSERT_TRUE(WaitLogged("Client connected", 2));
    ASSERT_EQ(::send(writer.Get(), "hello", 5, MSG_NOSIGNAL), 5);
    // The server closes a client that sends anything, which the client sees as end of stream.
    EXPECT_TRUE(ReadsEnd(writer.Get()));
    EXPECT_TRUE(WaitLogged("Client disconnected", 1));
    EXPECT_EQ(FLog->Lines(TLogLevel::Error), QStringList{"Pipe error: 71"});
    FServer.NotifyClient(rcEventAlert, QStringLiteral("still here"));
    // Other clients keep receiving after the writer is dropped.
    ASSERT_TRUE(ProcessEventsUntil([&] { return !listener.Messages.empty(); }));
    EXPECT_EQ(listener.Messages.front().Text, "still here");
}

TEST_F(PipeServerTest, RefusesARecordLongerThanTheClientsTake) {
    ASSERT_TRUE(FServer.Start());
    const TFd raw(ConnectRaw());
    ASSERT_TRUE(WaitLogged("Client connected", 1));
    // With the 8-byte head and 2-byte terminator, the longest text that fits in MaxRecordSize has
    // (MaxRecordSize - 10) / 2 characters.
    const qsizetype longest = (TPipeMessage::MaxRecordSize - 10) / 2;
    try {
        FServer.NotifyClient(rcEventLogConsole, QString(longest + 1, QChar(u'x')));
        ADD_FAILURE() << "no exception";
    } catch (const EOutOfMemory& e) {
        EXPECT_EQ(ExceptionMessage(e), "Cannot allocate memory for pipe message");
    }
    // The longest one the clients take still goes, and is the first they see.
    FServer.NotifyClient(rcEventLogConsole, QString(longest, QChar(u'y')));
    const QByteArray got = ReadBytes(raw.Get(), TPipeMessage::MaxRecordSize);
    ASSERT_EQ(got.size(), TPipeMessage::MaxRecordSize);
    // The little-endian length field at offset 4 counts the text's bytes, two per character.
    EXPECT_EQ(qFromLittleEndian<qint32>(got.constData() + 4), TPipeMessage::MaxRecordSize - 10);
    // The text starts right after the 8-byte head.
    EXPECT_EQ(got.mid(8, 2), QByteArray("y\0", 2));
    EXPECT_TRUE(FLog->Lines(TLogLevel::Error).isEmpty());
}

// ---- The traced form ------------------------------------------------------------------------------------

TEST(NotifyTraced, TracesTheCodesDescriptionAndTheTextThenSends) {
    const struct {
        std::int32_t code;
        QString msg;
        QString line;
    } cases[] = {
        {rcEventKillSwitchActivated, "", "Notification: Kill switch state changed"},
        {rcStateConnected, "Srv1", "Notification: Connected ('Srv1')"},
        {rcEventAlert, "100% %1 done", "Notification: Alert ('100% %1 done')"},
        {rcEventTempCustomDNS, "DNS", "Notification:  ('DNS')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        TRecordingLogger log;
        TFakeQuelmarService service;
        NotifyTraced(log, service, c.code, c.msg);
        EXPECT_EQ(log.Lines(TLogLevel::Trace), QStringList{c.line});
        // After tracing, the notification goes to the service exactly once with the unchanged code
        // and text.
        ASSERT_EQ(service.Notifications().size(), 1u);
        EXPECT_EQ(service.Notifications()[0].Code, c.code);
        EXPECT_EQ(service.Notifications()[0].Msg, c.msg);
    }
}

} // namespace

int main(int argc, char** argv) {
    // Created before the tests so QObjects, timers and event loops have an application to run
    // under.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
