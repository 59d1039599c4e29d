/*
 * Checks, as root, who may use the pipe, the window channel and the settings store, by starting
 * helper programs under the Nobody identity through setpriv. The pipe client accepts a writer only
 * when it runs as root. A window serves only its own user, and folders owned by someone else are
 * refused. The settings and their file are readable by members of the clients group only.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QtEndian>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Paths.h"
#include "PipeClient.h"
#include "Quelmar.Security.h"
#include "RegistryEx.h"
#include "ShellTestSupport.h"
#include "WindowChannel.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

constexpr uid_t Nobody = 65534;
// setpriv arguments for real and effective user and group Nobody and no supplementary groups.
const QStringList AsNobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};

bool Chown(const QString& path, uid_t uid) {
    // Sets owner and group to the same number.
    return ::chown(QFile::encodeName(path).constData(), uid, uid) == 0;
}

class OtherUserTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test runs peers under another user";
    }
};

// In both cases the pipe folder belongs to Nobody and the root folder is opened to 0755 so Nobody
// can reach it; only the writer's identity differs, and only a root writer may be accepted.
TEST_F(OtherUserTest, OnlyRootOrTheOwnerOfTheRootServesThePipe) {
    struct Case {
        const char* name;
        QStringList identity;
        bool accepted;
    } cases[] = {{"root", {}, true}, {"another user", AsNobody, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedRoot root;
        ::chmod(QFile::encodeName(root.Path()).constData(), 0755);
        const QString folder = QFileInfo(Paths::PipeSocket()).path();
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(Chown(folder, Nobody));
        ChildProcess writer(QStringLiteral("setpriv"),
                            c.identity + QStringList{TestBinFolder() + "/pipe_writer", "10", "Alpha"});
        ASSERT_EQ(writer.ReadLine(), "listening");

        TPipeClient client;
        QStringList received;
        QStringList errors;
        QObject::connect(&client, &TPipeClient::MessageReceived,
                         [&](const TServiceMessage& m) { received << m.Value; });
        QObject::connect(&client, &TPipeClient::Error, [&](const QString& e) { errors << e; });
        EXPECT_EQ(client.Connect(), c.accepted);
        if (c.accepted) {
            EXPECT_TRUE(ProcessEventsUntil([&] { return !received.isEmpty(); }));
            EXPECT_EQ(received, QStringList{"Alpha"});
            EXPECT_TRUE(errors.isEmpty());
        } else {
            // One pass delivers the queued Error signal before it is counted.
            QCoreApplication::processEvents();
            EXPECT_TRUE(received.isEmpty());
            EXPECT_EQ(errors.size(), 1);
            EXPECT_FALSE(client.IsConnected());
        }
    }
}

// Nobody owns the runtime folder and serves TfmTray in it; root can still connect because it
// bypasses file permissions.
TEST_F(OtherUserTest, AWindowAnswersOnlyItsOwnUser) {
    // The other user's window, in that user's runtime folder.
    QTemporaryDir runtime;
    ASSERT_TRUE(Chown(runtime.path(), Nobody));
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.path());
    ChildProcess window(QStringLiteral("setpriv"),
                        AsNobody + QStringList{TestBinFolder() + "/window_peer", "serve", "TfmTray", "1"});
    ASSERT_EQ(window.ReadLine(), "listening");

    // Root reaches the socket, but the window hangs up without an answer and without handling anything.
    const QByteArray path = QFile::encodeName(runtime.path() + "/quelmar/window/TfmTray");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    QByteArray request("QWC1", 4);
    // A 20-byte header with all fields but the magic and message left zero.
    request.resize(20);
    qToLittleEndian<quint32>(WM_CLOSE, request.data() + 4);
    // The window may have hung up before the request is even written.
    const ssize_t sent = ::send(fd, request.constData(), request.size(), MSG_NOSIGNAL);
    const int sendError = errno;
    EXPECT_TRUE(sent == request.size() || (sent < 0 && (sendError == EPIPE || sendError == ECONNRESET)))
        << sent << " " << std::strerror(sendError);
    char reply[4];
    // Nothing is answered: the read sees either an orderly close or a reset.
    EXPECT_LE(::recv(fd, reply, sizeof reply, 0), 0); // closed, or reset with the request unread
    ::close(fd);

    // Nor does a sender trust a folder that is not its own.
    EXPECT_EQ(WindowChannel::SendMessage(QStringLiteral("TfmTray"), WM_CLOSE), 0);
    // After the kill, an empty read within 1000 ms shows the window never printed a handled
    // request.
    window.Kill();
    EXPECT_EQ(window.ReadLine(1000), QString()); // no request line
}

TEST_F(OtherUserTest, AnotherUsersFolderIsRefused) {
    const char* const cases[] = {"quelmar", "quelmar/window"};
    // Each case gives Nobody one level of the path while both are 0700, so ownership alone must
    // cause the refusal; no socket may be created.
    for (const char* owned : cases) {
        SCOPED_TRACE(owned);
        QTemporaryDir runtime;
        ScopedEnv env("XDG_RUNTIME_DIR", runtime.path());
        const QString folder = runtime.path() + "/quelmar/window";
        ASSERT_TRUE(QDir().mkpath(folder));
        ::chmod(QFile::encodeName(runtime.path() + "/quelmar").constData(), 0700);
        ::chmod(QFile::encodeName(folder).constData(), 0700);
        ASSERT_TRUE(Chown(runtime.path() + "/" + owned, Nobody));
        EXPECT_EQ(WindowChannel::Folder(), QString());
        TWindowChannelServer server(QStringLiteral("TfmTray"), [](const TWindowRequest&) { return 1; });
        EXPECT_FALSE(server.Listen());
        EXPECT_FALSE(QFileInfo::exists(folder + "/TfmTray"));
    }
}

// The manager and the tray read the settings directly; the sealed credentials are among them.
TEST_F(OtherUserTest, TheSettingsAreReadByMembersOfTheGroupOnly) {
    // The root folder is opened to 0755 so the readers can reach the store; access then depends on
    // the store's own permissions.
    ScopedRoot root;
    ::chmod(QFile::encodeName(root.Path()).constData(), 0755);
    TRegistryEx registry;
    registry.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(registry.OpenKey(QStringLiteral("Software\\Quelmar"), true));
    registry.WriteString(QStringLiteral("Credentials"), QStringLiteral("sealed"));
    const QString values = Paths::RegistryFolder() + QStringLiteral("/software/quelmar/.values");
    struct Case {
        const char* name;
        QStringList identity;
        QStringList lines;
    } cases[] = {
        {"a member",
         {"--reuid=65534", "--regid=65534", "--groups=" + QString::number(Security::ClientsGroup())},
         {"value sealed", "file ok"}},
        {"an outsider", AsNobody, {"no key", "file Permission denied"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess reader(QStringLiteral("setpriv"),
                            c.identity +
                                QStringList{TestBinFolder() + "/registry_reader", "Credentials", values});
        QStringList lines;
        // Takes at most the reader's two lines, stopping early at an empty read.
        for (QString line; lines.size() < 2 && !(line = reader.ReadLine()).isEmpty();)
            lines << line;
        EXPECT_EQ(lines, c.lines);
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
