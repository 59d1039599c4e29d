/*
 * Exercises TPipeClient against a Unix stream socket that the fixture binds and listens on at
 * Paths::PipeSocket(). SetUp creates the listener and connects handlers that record messages,
 * disconnects and errors into fixture fields. Attach gives each case a fresh client connection and
 * accepts its non-blocking peer. Write pushes bytes through that peer while pumping the Qt event
 * loop, so the client, on the same thread, can read them. The cases check how records are cut out
 * of the byte stream, how an oversized header is discarded, that a handler may disconnect the
 * client, and that connecting to a missing pipe fails at once.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QtEndian>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Paths.h"
#include "PipeClient.h"
#include "TestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// Builds the 8-byte record header by hand, so tests can send headers that Encode would never
// produce. The code sits at offset 0 and the value size at offset 4, both little-endian;
// Header(25, 5) gives 19 00 00 00 05 00 00 00.
QByteArray Header(std::int32_t code, std::uint32_t valueSize) {
    QByteArray h(8, '\0');
    qToLittleEndian<qint32>(code, h.data());
    qToLittleEndian<quint32>(valueSize, h.data() + 4);
    return h;
}

struct Message {
    std::int32_t Code;
    QString Text;
    // The defaulted == compares Code and then Text, which lets EXPECT_EQ compare whole vectors of
    // received messages.
    friend bool operator==(const Message&, const Message&) = default;
};

// gtest picks up this overload to print a std::vector<Message> readably when an expectation on
// FMessages fails.
void PrintTo(const std::vector<Message>& messages, std::ostream* os) {
    for (const auto& m : messages)
        *os << "(" << m.Code << ", \"" << m.Text.toStdString() << "\") ";
}

// The service's end of the pipe, written by the test.
class PipeClientTest : public ::testing::Test {
protected:
    // The listener must exist before Attach, because Attach asserts that Connect succeeds at once.
    // The handlers are connected only once and stay in place for every later Attach.
    void SetUp() override {
        // bind fails if the socket's folder does not exist under the test root.
        QDir().mkpath(QFileInfo(Paths::PipeSocket()).path());
        const QByteArray path = QFile::encodeName(Paths::PipeSocket());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The bytes of sun_path past the copied path stay zero from the value-initialisation
        // above, which terminates the path.
        std::copy(path.begin(), path.end(), address.sun_path);
        FServer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::bind(FServer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(FServer, 4), 0);
        Attach();

        // FMessages is cleared by each Attach, but FDisconnects and FErrors are never reset.
        QObject::connect(&FClient, &TPipeClient::MessageReceived, [this](const TServiceMessage& m) {
            FMessages.push_back({m.Code, m.Value});
        });
        QObject::connect(&FClient, &TPipeClient::Disconnected, [this] { ++FDisconnects; });
        QObject::connect(&FClient, &TPipeClient::Error, [this](const QString& e) { FErrors << e; });
    }
    void TearDown() override {
        // FPeer is already -1 after CloseWriter.
        if (FPeer >= 0) ::close(FPeer);
        ::close(FServer);
    }

    // A fresh connection of the client, nothing received yet.
    void Attach() {
        // Dropping the previous connection first lets one fixture run many cases, each on a fresh
        // socket.
        FClient.Disconnect();
        if (FPeer >= 0) ::close(FPeer);
        FMessages.clear();
        ASSERT_TRUE(FClient.Connect());
        // The peer end is non-blocking so that send in Write returns instead of blocking when the
        // socket buffer is full. The client only reads when this same thread processes events.
        FPeer = ::accept4(FServer, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        ASSERT_GE(FPeer, 0);
    }

    // Writes all, letting the client read whenever the socket is full.
    void Write(const QByteArray& bytes) {
        // A failed send, such as EAGAIN on a full buffer, adds nothing to sent. It is retried
        // after the event loop has let the client drain the socket.
        for (qsizetype sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(FPeer, bytes.constData() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += n;
            QCoreApplication::processEvents();
        }
        // One more pass delivers the bytes of the last send to the client.
        QCoreApplication::processEvents();
    }
    void CloseWriter() {
        ::close(FPeer);
        // The client sees end of stream, and FPeer is reset so that TearDown does not close the
        // descriptor a second time.
        FPeer = -1;
    }

    ScopedRoot FRoot;
    int FServer = -1;
    int FPeer = -1;
    TPipeClient FClient;
    std::vector<Message> FMessages;
    int FDisconnects = 0;
    QStringList FErrors;
};

// Judging from these inputs, a record takes 8 header bytes, then value-size bytes, then 2 more
// bytes. So an empty text is 10 bytes, and text travels as two bytes per character, low byte
// first.
TEST_F(PipeClientTest, RecordsAreReframedFromTheStream) {
    const QByteArray connected = TPipeMessage::Encode(10, QStringLiteral("AB"));
    const QByteArray empty = TPipeMessage::Encode(11, QString());
    // The header claims 5 value bytes: A 0 B 0 C. The client keeps the first 4 as "AB" and drops
    // C. The 2 zero bytes after the value complete the record, so "next" is framed correctly.
    const QByteArray odd = Header(25, 5) + Bytes({0x41, 0x00, 0x42, 0x00, 0x43, 0x00, 0x00});
    // The value size is chosen so that 8 header bytes, plus MaxRecordSize - 9 value bytes, plus 2
    // come to MaxRecordSize + 1. The client must skip this record and still frame the record after
    // it.
    const QByteArray oversized = Header(24, TPipeMessage::MaxRecordSize + 1 - 10) +
                                 QByteArray(TPipeMessage::MaxRecordSize + 1 - 8, 'x');
    const QByteArray next = TPipeMessage::Encode(31, QStringLiteral("next"));
    struct Case {
        const char* name;
        std::vector<QByteArray> writes;
        std::vector<Message> expected;
    };
    std::vector<Case> cases = {
        {"two records in one write", {connected + empty}, {{10, "AB"}, {11, ""}}},
        {"an empty text is a whole record of 10 bytes", {empty, connected}, {{11, ""}, {10, "AB"}}},
        {"an odd length drops its last byte", {odd, next}, {{25, "AB"}, {31, "next"}}},
        {"a record one byte over the limit is skipped", {oversized, next}, {{31, "next"}}},
    };
    // Every byte of two records goes in its own write, so the header, the value and the record
    // boundary all arrive in pieces.
    Case split{"a record split at every byte", {}, {{10, "AB"}, {31, "next"}}};
    for (char c : connected + next)
        split.writes.push_back(QByteArray(1, c));
    cases.push_back(split);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Attach();
        for (const QByteArray& w : c.writes)
            Write(w);
        // A marker record shows that everything before it has been read.
        Write(TPipeMessage::Encode(0, QStringLiteral("end")));
        // Records are delivered in order, so seeing the marker last means every earlier record has
        // been handled. The marker is removed before the comparison.
        ASSERT_TRUE(ProcessEventsUntil([&] { return !FMessages.empty() && FMessages.back().Text == "end"; }));
        FMessages.pop_back();
        EXPECT_EQ(FMessages, c.expected);
        // Because FDisconnects is never reset, this also checks that no Attach made earlier in the
        // loop produced a Disconnected.
        EXPECT_EQ(FDisconnects, 0);
    }
}

TEST_F(PipeClientTest, AHugeHeaderIsDiscardedAsItArrivesAndTheCloseIsOneDisconnect) {
    // A value size of 0xFFFFFFFF cannot be buffered. Buffered() must fall back to 0 while the 1
    // MiB body is still arriving.
    Write(Header(20, 0xFFFFFFFF) + QByteArray(1 << 20, 'x'));
    EXPECT_TRUE(ProcessEventsUntil([&] { return FClient.Buffered() == 0; }));
    CloseWriter();
    ASSERT_TRUE(ProcessEventsUntil([&] { return FDisconnects > 0; }));
    // An extra event pass gives a second Disconnected the chance to show up, so the count of
    // exactly 1 is meaningful.
    QCoreApplication::processEvents();
    EXPECT_EQ(FDisconnects, 1);
    EXPECT_TRUE(FMessages.empty());
    EXPECT_TRUE(FErrors.isEmpty());
    EXPECT_FALSE(FClient.IsConnected());
}

TEST_F(PipeClientTest, AHandlerMayDisconnectTheClient) {
    // This handler is connected after SetUp's, so record A is recorded before this handler
    // disconnects. Record B, sent in the same write, must then not be delivered, and a disconnect
    // made by the client itself emits no Disconnected.
    QObject::connect(&FClient, &TPipeClient::MessageReceived, [this] { FClient.Disconnect(); });
    Write(TPipeMessage::Encode(10, QStringLiteral("A")) + TPipeMessage::Encode(11, QStringLiteral("B")));
    ASSERT_TRUE(ProcessEventsUntil([&] { return !FClient.IsConnected(); }));
    EXPECT_EQ(FMessages, (std::vector<Message>{{10, "A"}}));
    EXPECT_EQ(FDisconnects, 0);
}

// Nothing listens at the pipe path here. Connect must return false directly rather than report
// through the Error signal.
TEST(PipeClient, AMissingPipeFailsAtOnce) {
    ScopedRoot root;
    TPipeClient client;
    int errors = 0;
    QObject::connect(&client, &TPipeClient::Error, [&] { ++errors; });
    EXPECT_FALSE(client.Connect());
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(errors, 0);
}

} // namespace

int main(int argc, char** argv) {
    // The QCoreApplication must exist before any test runs, because the client's reading and the
    // tests' event pumping go through Qt's event loop.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
