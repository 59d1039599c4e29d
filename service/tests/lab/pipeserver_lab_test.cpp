// The pipe server against clients of other users: who may connect, and how many.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <sys/stat.h>

#include "FileHelpers.h"
#include "PipeServerTestSupport.h"
#include "Quelmar.Security.h"
#include "ShellTestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

using FileHelpers::TFd;

// The same uid that Peer passes to setpriv as --reuid=65534; the test chowns the folder to it.
constexpr uid_t Nobody = 65534;

class PipeServerLabTest : public PipeServerTest {
protected:
    void SetUp() override {
        // The skip comes before the base SetUp, so nothing of the base is set up without root.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the socket's group and clients of another user";
        PipeServerTest::SetUp();
        // Other users must reach the folder under the private root.
        ::chmod(QFile::encodeName(FRoot.Path()).constData(), 0755);
    }

    // pipe_peer run as nobody, in the socket's group or in none.
    static std::unique_ptr<ChildProcess> Peer(int count, bool inGroup) {
        // With inGroup, the peer's supplementary groups are exactly the clients group; otherwise
        // it has none. pipe_peer opens count connections and reports on its output, which ReadLine
        // reads.
        const QString groups = inGroup ? QStringLiteral("--groups=%1").arg(Security::ClientsGroup())
                                       : QStringLiteral("--clear-groups");
        return std::make_unique<ChildProcess>(
            QStringLiteral("setpriv"), QStringList{"--reuid=65534", "--regid=65534", groups,
                                                   TestBinFolder() + "/pipe_peer", QString::number(count)});
    }
};

// The socket must belong to the clients group with mode 0660. The group member connects; the peer
// outside it reports EACCES.
TEST_F(PipeServerLabTest, OnlyRootAndTheClientsGroupMayConnect) {
    ASSERT_TRUE(FServer.Start());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(Paths::PipeSocket()).constData(), &st), 0);
    EXPECT_EQ(st.st_gid, Security::ClientsGroup());
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(Peer(1, true)->ReadLine(), "connected 1");
    EXPECT_EQ(Peer(1, false)->ReadLine(), QStringLiteral("refused %1").arg(EACCES));
}

TEST_F(PipeServerLabTest, TakesSixteenClientsOfAUserButCountsRootOnlyTowardTheWhole) {
    ASSERT_TRUE(FServer.Start());
    std::vector<std::unique_ptr<TFd>> root;
    for (int i = 0; i < 20; ++i)
        root.push_back(std::make_unique<TFd>(ConnectRaw()));
    // Twenty root connections, more than one user's limit of sixteen, all accepted.
    ASSERT_TRUE(WaitLogged("Client connected", 20));

    // All seventeen of nobody's connects succeed. The server then closes one and logs "Pipe error:
    // 24", and the connected count reaches 36, i.e. 20 root plus 16 of nobody's.
    const auto peer = Peer(17, true);
    ASSERT_EQ(peer->ReadLine(), "connected 17");
    EXPECT_EQ(peer->ReadLine(), "closed 16");
    EXPECT_TRUE(WaitLogged("Pipe error: 24", 1));
    EXPECT_TRUE(WaitLogged("Client connected", 36));
    // No further line within 500 ms: the sixteen kept clients stay open.
    EXPECT_EQ(peer->ReadLine(500), QString()) << "another of nobody's clients was closed";

    // Every root client reads 10 bytes of the notification, and the run logged only the one error.
    FServer.NotifyClient(rcStateConnected, QString());
    for (const auto& fd : root)
        EXPECT_EQ(ReadBytes(fd->Get(), 10).size(), 10);
    EXPECT_EQ(FLog->Lines(TLogLevel::Error), QStringList{"Pipe error: 24"});
}

TEST_F(PipeServerLabTest, TakesNoMoreThan256Clients) {
    ASSERT_TRUE(FServer.Start());
    std::vector<std::unique_ptr<TFd>> clients;
    for (int i = 0; i < TPipeServer::MaxClients; ++i)
        clients.push_back(std::make_unique<TFd>(ConnectRaw()));
    ASSERT_TRUE(WaitLogged("Client connected", TPipeServer::MaxClients));
    // With MaxClients connected, the next client reads end of file.
    const TFd extra(ConnectRaw());
    EXPECT_TRUE(ReadsEnd(extra.Get()));
    // The server closes the extra client first and reports afterwards.
    EXPECT_TRUE(WaitLogged("Pipe error: 24", 1));
    EXPECT_EQ(FLog->Lines(TLogLevel::Error), QStringList{"Pipe error: 24"});

    // A place that becomes free is taken again.
    clients.front()->Reset();
    ASSERT_TRUE(WaitLogged("Client disconnected", 1));
    const TFd next(ConnectRaw());
    EXPECT_TRUE(WaitLogged("Client connected", TPipeServer::MaxClients + 1));
}

TEST_F(PipeServerLabTest, RefusesAFolderOfAnotherUser) {
    const QString folder = QFileInfo(Paths::PipeSocket()).path();
    ASSERT_TRUE(QDir().mkpath(folder));
    // With the socket's folder owned by nobody, Start fails, logs "Pipe error: 1" and creates no
    // socket.
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), Nobody, Nobody), 0);
    EXPECT_FALSE(FServer.Start());
    EXPECT_EQ(FLog->Lines(), QStringList{"Pipe error: 1"});
    EXPECT_FALSE(QFileInfo::exists(Paths::PipeSocket()));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
