/*
 * Tests of TTCPCommandSender against a Unix-socket listener that stands in for the management end:
 * connecting, the exact bytes each command puts on the wire, refusal of commands that are not one
 * line, draining what the other end sends, and what happens once that end stops reading or closes.
 * ManagementSocket binds and listens in a temporary folder of its own. Each test builds the sender
 * on that path, calls Initialize, then Accept, so that both ends hold one connection before
 * anything is sent. ReadFor collects what arrives within a time, so an empty result shows that
 * nothing was written.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <cstring>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Quelmar.WinProcess.h"
#include "ServiceTestSupport.h"
#include "ShellUtils.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// The listening end that OpenVPN would hold: one accepted connection at a time.
class ManagementSocket {
public:
    // The path lies in a fresh temporary folder, so runs never share a socket; the zeroed address
    // supplies the NUL after the copied bytes.
    ManagementSocket() : FPath(FDir.filePath(QStringLiteral("mgmt-1.sock"))) {
        FListen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(FPath);
        std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
        // ADD_FAILURE records the failure but lets the test go on; Accept on a socket that is not
        // listening then returns -1, and ASSERT_GE stops the test there.
        if (::bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(FListen, 1) != 0)
            ADD_FAILURE() << "cannot listen on " << path.constData();
    }
    ~ManagementSocket() {
        if (FPeer >= 0) ::close(FPeer);
        ::close(FListen);
    }
    const QString& Path() const { return FPath; }
    // Keeps the accepted descriptor so that ClosePeer and the destructor close it; it is -1 when
    // accept fails.
    int Accept() { return FPeer = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC); }
    int Peer() const { return FPeer; }
    void ClosePeer() {
        ::close(FPeer);
        // Marks the peer closed so that the destructor does not close the descriptor a second
        // time.
        FPeer = -1;
    }
    // Exactly the bytes that arrive within the time.
    QByteArray ReadFor(int ms) {
        QByteArray got;
        pollfd p{FPeer, POLLIN, 0};
        // Each poll waits the full ms again, so the loop ends only after ms of silence, at end of
        // file (read returns 0) or on an error.
        while (::poll(&p, 1, ms) > 0) {
            char chunk[512];
            const ssize_t n = ::read(FPeer, chunk, sizeof chunk);
            if (n <= 0) break;
            got.append(chunk, n);
        }
        return got;
    }

private:
    QTemporaryDir FDir;
    QString FPath;
    int FListen = -1;
    int FPeer = -1;
};

// Before Initialize there is no connection, so SendCommand returns false rather than raising;
// Initialize on a path with no socket raises EOSError and leaves the sender unable to send.
TEST(CommandSenderTest, SendsNothingBeforeItIsConnectedAndFailsOnAMissingSocket) {
    QTemporaryDir dir;
    TTCPCommandSender sender(dir.filePath(QStringLiteral("none.sock")));
    EXPECT_FALSE(sender.CanSend());
    EXPECT_FALSE(sender.SendCommand(QStringLiteral("hold release")));
    EXPECT_THROW(sender.Initialize(), EOSError);
    EXPECT_FALSE(sender.CanSend());
}

TEST(CommandSenderTest, WritesEachCommandAsOneLineAndNothingElse) {
    ManagementSocket server;
    TTCPCommandSender sender(server.Path());
    sender.Initialize();
    ASSERT_GE(server.Accept(), 0);
    EXPECT_TRUE(sender.CanSend());
    EXPECT_TRUE(sender.SendCommand(QStringLiteral("hold release")));
    // A command that would be more than one line is refused whole.
    EXPECT_FALSE(sender.SendCommand(QStringLiteral("state on\r\nsignal SIGTERM")));
    // LF alone and an embedded NUL are refused in the same way as CR LF.
    EXPECT_FALSE(sender.SendCommand(QStringLiteral("log on\nx")));
    EXPECT_FALSE(sender.SendCommand(QStringLiteral("log on") + QChar(0)));
    EXPECT_TRUE(sender.SendCommand(QStringLiteral("username \"Auth\" Jürgen")));
    // Only the three accepted commands arrive, each ended by CR LF and encoded as UTF-8: ü becomes
    // the bytes C3 BC.
    EXPECT_EQ(server.ReadFor(200), QByteArray("hold release\r\nusername \"Auth\" J\xc3\xbcrgen\r\n"));
    sender.Dispose();
    EXPECT_FALSE(sender.CanSend());
    EXPECT_FALSE(sender.SendCommand(QStringLiteral("state on")));
    EXPECT_EQ(server.ReadFor(200), QByteArray());
}

TEST(CommandSenderTest, ReadsAndDropsWhatTheOtherEndSends) {
    ManagementSocket server;
    TTCPCommandSender sender(server.Path());
    sender.Initialize();
    ASSERT_GE(server.Accept(), 0);
    // Far more than the socket buffers hold: the write ends only when the sender reads.
    auto writer = std::async(std::launch::async, [fd = server.Peer()] {
        // 128 blocks of 64 KiB make 8 MiB. The future is ready within Guard only if the sender
        // reads and discards incoming data without sending anything itself.
        const QByteArray block(64 * 1024, '>');
        for (int i = 0; i < 128; ++i)
            if (::send(fd, block.constData(), std::size_t(block.size()), MSG_NOSIGNAL) != block.size())
                return false;
        return true;
    });
    ASSERT_EQ(writer.wait_for(std::chrono::milliseconds(Guard)), std::future_status::ready);
    EXPECT_TRUE(writer.get());
    // After the flood the connection still works, and only the command's own bytes reach the
    // listener.
    EXPECT_TRUE(sender.SendCommand(QStringLiteral("state on")));
    EXPECT_EQ(server.ReadFor(200), QByteArray("state on\r\n"));
}

TEST(CommandSenderTest, AnEndThatStoppedReadingRaisesAndAClosedEndIsNotWrittenTo) {
    ManagementSocket server;
    TTCPCommandSender sender(server.Path());
    sender.Initialize();
    ASSERT_GE(server.Accept(), 0);
    // Writing to it fails with EPIPE, which must not end the program by SIGPIPE.
    ::shutdown(server.Peer(), SHUT_RD);
    // The sender raises EOSError here instead of returning false.
    EXPECT_THROW(sender.SendCommand(QStringLiteral("hold release")), EOSError);

    server.ClosePeer();
    // WaitUntil does not serve the main thread, so the sender must notice the closed peer without
    // help; once CanSend is false, sends return false.
    EXPECT_TRUE(WaitUntil([&] { return !sender.CanSend(); }));
    EXPECT_FALSE(sender.SendCommand(QStringLiteral("hold release")));
}

} // namespace
