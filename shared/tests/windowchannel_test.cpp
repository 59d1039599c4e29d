/*
 * Tests the local window channel, where a TWindowChannelServer listens on a Unix socket for one
 * window class under XDG_RUNTIME_DIR, and WindowChannel's static senders write a 20-byte
 * little-endian header plus data and read a 4-byte reply. The fixture's members are built in
 * order, so XDG_RUNTIME_DIR already points at a temporary folder when the server is constructed.
 * The server records each request it hands to its callback. Raw helpers build sockets and requests
 * by hand to probe malformed input, stale sockets and peers that never accept. OffThread lets a
 * blocking send run while this thread keeps the server's events turning.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtEndian>
#include <future>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "ShellTestSupport.h"
#include "WindowChannel.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// The callback tells these apart: only WM_MANAGER_RESTORE is answered with 1, every other message
// with 0.
constexpr std::uint32_t WM_MANAGER_EXIT = 38246;
constexpr std::uint32_t WM_MANAGER_RESTORE = 38247;

// Runs the call on another thread while this one serves its events, as a second program would.
template <class F> auto OffThread(F f) {
    // std::launch::async forces a new thread. Polling every 5 ms keeps events flowing on this
    // thread, where the fixture's server answers; calling get() at once would leave the sender
    // waiting on a reply nobody serves.
    auto result = std::async(std::launch::async, f);
    while (result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        QCoreApplication::processEvents();
    return result.get();
}

sockaddr_un Address(const QString& path) {
    const QByteArray local = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // No terminator is copied; the zero-initialised struct supplies it after the path bytes.
    std::copy(local.begin(), local.end(), address.sun_path);
    return address;
}

// A socket bound at the path, listening when asked; -1 on failure.
int BindAt(const QString& path, bool listening) {
    const sockaddr_un address = Address(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without listen the socket file stays on disk with nobody accepting, which is how a dead
    // program's socket looks; with listen, connections queue in the backlog of 4 but are never
    // accepted.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int Connect(const QString& path) {
    const sockaddr_un address = Address(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends raw bytes, ends the sending side, and reads the reply; none when the receiver closes without one.
std::optional<std::int32_t> RawExchange(const QString& path, const QByteArray& bytes) {
    const int fd = Connect(path);
    if (fd < 0) return std::nullopt;
    (void)::send(fd, bytes.constData(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // Reads until all 4 reply bytes are in or the peer closes or fails; a partial reply counts as
    // none.
    char reply[4];
    size_t got = 0;
    for (ssize_t n; got < sizeof reply && (n = ::recv(fd, reply + got, sizeof reply - got, 0)) > 0;)
        got += n;
    ::close(fd);
    if (got != sizeof reply) return std::nullopt;
    return qFromLittleEndian<qint32>(reply);
}

// Layout: magic at 0, message at 4, zeroed words at 8 and 12, length at 16, then data. The length
// is written apart from the data's real size so tests can make the two disagree.
QByteArray Request(const char* magic, std::uint32_t message, std::uint32_t length, const QByteArray& data) {
    QByteArray r(magic, 4);
    r.resize(20);
    qToLittleEndian<quint32>(message, r.data() + 4);
    qToLittleEndian<quint32>(0, r.data() + 8);
    qToLittleEndian<quint32>(0, r.data() + 12);
    qToLittleEndian<quint32>(length, r.data() + 16);
    return r + data;
}

// A private runtime folder, and a window of class "FMTfmMain" that records its requests.
class WindowChannelTest : public ::testing::Test {
protected:
    // Every test needs the fixture's window; the error text says why Listen failed.
    void SetUp() override { ASSERT_TRUE(FServer.Listen()) << FServer.ErrorString().toStdString(); }

    QTemporaryDir FRuntime;
    ScopedEnv FEnv{"XDG_RUNTIME_DIR", FRuntime.path()};
    std::vector<TWindowRequest> FRequests;
    TWindowChannelServer FServer{QStringLiteral("FMTfmMain"), [this](const TWindowRequest& r) {
                                     FRequests.push_back(r);
                                     return r.Message == WM_MANAGER_RESTORE ? 1 : 0;
                                 }};
};

// A missing window gives 0 without reaching any callback, so only two of the three sends are
// recorded. The folder is checked with lstat so a link would not be followed, and must be 0700;
// the socket must be 0600.
TEST_F(WindowChannelTest, RepliesComeBackAndAMissingWindowGivesZero) {
    const QString main = QStringLiteral("FMTfmMain");
    EXPECT_TRUE(WindowChannel::WindowExists(main));
    EXPECT_FALSE(WindowChannel::WindowExists(QStringLiteral("TfmTray")));
    EXPECT_EQ(OffThread([&] { return WindowChannel::SendMessage(main, WM_MANAGER_RESTORE); }), 1);
    EXPECT_EQ(OffThread([&] { return WindowChannel::SendMessage(main, WM_MANAGER_EXIT, 7, 9); }), 0);
    // No server exists for this name, so the call returns without needing the event loop and can
    // run on this thread.
    EXPECT_EQ(WindowChannel::SendMessage(QStringLiteral("TfmTray"), WM_CLOSE), 0);
    ASSERT_EQ(FRequests.size(), 2u);
    EXPECT_EQ(FRequests[1].Message, WM_MANAGER_EXIT);
    EXPECT_EQ(FRequests[1].WParam, 7u);
    EXPECT_EQ(FRequests[1].LParam, 9u);
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(WindowChannel::Folder()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(WindowChannel::SocketPath(main)).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WindowChannelTest, TheLongestCommandLineArrivesIntact) {
    QString text = QStringLiteral("\"/opt/quelmar/Quelmar\" Connect \"Zürich – Ελλάδα 東京\" 'x' ");
    // Each pass appends at most the characters still missing, so the text ends at exactly 32767,
    // the most that fits.
    while (text.size() < 32767)
        text += text.left(32767 - text.size());
    ASSERT_EQ(text.size(), 32767);
    EXPECT_EQ(OffThread([&] { return WindowChannel::SendCopyData(QStringLiteral("FMTfmMain"), 1, text); }),
              0);
    ASSERT_EQ(FRequests.size(), 1u);
    EXPECT_EQ(FRequests[0].Message, WM_COPYDATA);
    EXPECT_EQ(FRequests[0].LParam, 1u);
    // 65536 is also the length limit the malformed-request test checks against with 65537.
    EXPECT_EQ(FRequests[0].Data.size(), 65536);
    EXPECT_EQ(FRequests[0].Text(), text);

    // One character more does not fit and is not sent.
    EXPECT_EQ(WindowChannel::SendCopyData(QStringLiteral("FMTfmMain"), 1, text + QLatin1Char('x')), 0);
    EXPECT_EQ(FRequests.size(), 1u);
}

// Each malformed request must get 0, and a valid restore sent right after must still get 1,
// showing the server goes on serving after bad input.
TEST_F(WindowChannelTest, MalformedRequestsGetZeroAndTheNextOneIsServed) {
    const QString path = WindowChannel::SocketPath(QStringLiteral("FMTfmMain"));
    const QByteArray restore = Request("QWC1", WM_MANAGER_RESTORE, 0, {});
    struct Case {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"wrong magic", Request("QWC2", WM_MANAGER_RESTORE, 0, {})},
        {"short header", restore.left(13)},
        {"data shorter than its length", Request("QWC1", WM_MANAGER_RESTORE, 8, "abcd")},
        {"data longer than its length", Request("QWC1", WM_MANAGER_RESTORE, 2, "abcd")},
        {"length over 65,536", Request("QWC1", WM_MANAGER_RESTORE, 65537, QByteArray(65537, 'a'))},
        {"unknown message", Request("QWC1", 12345, 0, {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // RawExchange shuts down its sending side, so the server sees where the bytes end; that is
        // how a request with less data than its length is told apart.
        EXPECT_EQ(OffThread([&] { return RawExchange(path, c.bytes); }), std::optional<std::int32_t>(0));
        EXPECT_EQ(OffThread([&] { return RawExchange(path, restore); }), std::optional<std::int32_t>(1));
    }
}

// A second server for a name whose socket still accepts must fail to listen and leave the first
// one answering, with 1 rather than the newcomer's 2.
TEST_F(WindowChannelTest, ALiveWindowIsKeptAndAStaleSocketReplaced) {
    TWindowChannelServer second(QStringLiteral("FMTfmMain"), [](const TWindowRequest&) { return 2; });
    EXPECT_FALSE(second.Listen());
    EXPECT_FALSE(second.ErrorString().isEmpty());
    EXPECT_EQ(
        OffThread([] { return WindowChannel::SendMessage(QStringLiteral("FMTfmMain"), WM_MANAGER_RESTORE); }),
        1);

    // A socket left by a program that died: nobody accepts on it.
    const QString tray = WindowChannel::SocketPath(QStringLiteral("TfmTray"));
    // Bound but never listening, then closed: the file stays but connecting to it fails, so the
    // window counts as gone and a new server may take the path.
    const int dead = BindAt(tray, false);
    ASSERT_GE(dead, 0);
    ::close(dead);
    ASSERT_TRUE(QFileInfo::exists(tray));
    EXPECT_FALSE(WindowChannel::WindowExists(QStringLiteral("TfmTray")));
    TWindowChannelServer fresh(QStringLiteral("TfmTray"), [](const TWindowRequest&) { return 3; });
    ASSERT_TRUE(fresh.Listen()) << fresh.ErrorString().toStdString();
    EXPECT_EQ(OffThread([] { return WindowChannel::SendMessage(QStringLiteral("TfmTray"), WM_CLOSE); }), 3);

    // Its socket goes with it.
    fresh.Close();
    EXPECT_FALSE(QFileInfo::exists(tray));
}

// The connection succeeds into the backlog but no reply ever comes, so the sender must give up on
// its own time bound and return 0.
TEST_F(WindowChannelTest, APeerThatNeverAnswersGivesZeroAfterTheBound) {
    // Accepts nothing: the request sits in the backlog.
    const int fd = BindAt(WindowChannel::SocketPath(QStringLiteral("TfmTray")), true);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(WindowChannel::SendMessage(QStringLiteral("TfmTray"), WM_CLOSE), 0);
    ::close(fd);
}

// Each window_peer process serves one name and sends to the other, so each waits on the other's
// reply while serving requests; both must print their lines and exit 0.
TEST(WindowChannel, TwoProgramsAskingEachOtherFinish) {
    QTemporaryDir runtime;
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.path());
    const QString peer = TestBinFolder() + QStringLiteral("/window_peer");
    ChildProcess manager(peer, {"peer", "FMTfmMain", "TfmTray"});
    ChildProcess tray(peer, {"peer", "TfmTray", "FMTfmMain"});
    ASSERT_EQ(manager.ReadLine(), "listening");
    ASSERT_EQ(tray.ReadLine(), "listening");

    // The tray's exit: the manager accepts, then closes the tray, which asks the manager again.
    EXPECT_EQ(WindowChannel::SendMessage(QStringLiteral("FMTfmMain"), WM_MANAGER_EXIT), 1);
    EXPECT_EQ(manager.ReadLine(), "close sent: 1");
    EXPECT_EQ(tray.ReadLine(), "exit sent: 0");
    EXPECT_EQ(manager.Wait(), 0);
    EXPECT_EQ(tray.Wait(), 0);
}

// The window folder is a link into another temporary folder: Folder() must refuse it, the server
// must not listen, and nothing may appear at the link's target.
TEST(WindowChannel, ALinkedFolderIsRefused) {
    QTemporaryDir runtime;
    QTemporaryDir elsewhere;
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.path());
    ASSERT_TRUE(QDir().mkpath(runtime.path() + "/quelmar"));
    ::chmod(QFile::encodeName(runtime.path() + "/quelmar").constData(), 0700);
    ASSERT_TRUE(QFile::link(elsewhere.path(), runtime.path() + "/quelmar/window"));
    EXPECT_EQ(WindowChannel::Folder(), QString());
    TWindowChannelServer server(QStringLiteral("TfmTray"), [](const TWindowRequest&) { return 1; });
    EXPECT_FALSE(server.Listen());
    EXPECT_EQ(QDir(elsewhere.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System),
              QStringList());
}

} // namespace

int main(int argc, char** argv) {
    // The servers and OffThread rely on Qt's event processing, which needs the application object.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
