#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "DesktopSession.h"
#include "ProbeClient.h"

using namespace Quelmar::Testing;

namespace {

bool Alive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

QString DisplaySocket(const TDesktopSession& session) {
    return QStringLiteral("/tmp/.X11-unix/X%1").arg(session.DisplayNumber());
}

TEST(DesktopSessionTest, ComesUpAndGoesAwayLeavingNothing) {
    std::vector<pid_t> pids;
    QStringList files;
    // The display's socket and lock as they stand: once the number is free, a session of another test
    // running beside this one may take it, so only the very files of these servers must be gone.
    std::vector<std::pair<QString, TFileStamp>> displayFiles;
    {
        TDesktopSession one;
        TDesktopSession::TOptions twoScreens;
        twoScreens.Screens = 2;
        TDesktopSession two(twoScreens);
        ASSERT_TRUE(one.IsRunning());
        ASSERT_TRUE(two.IsRunning());
        EXPECT_NE(one.Display(), two.Display());

        EXPECT_FALSE(one.Run("xdpyinfo", {"-ext", "XINERAMA"}).contains("head #1"));
        const QString heads = two.Run("xdpyinfo", {"-ext", "XINERAMA"});
        EXPECT_TRUE(heads.contains("head #0") && heads.contains("head #1")) << heads.toStdString();

        for (TDesktopSession* s : {&one, &two}) {
            for (pid_t pid : s->Pids())
                pids.push_back(pid);
            files << s->Folder() << s->Root();
            const QString socket = DisplaySocket(*s);
            const std::optional<TFileStamp> stamp = FileStamp(socket);
            ASSERT_TRUE(stamp) << socket.toStdString();
            displayFiles.emplace_back(socket, *stamp);
            const QString lock = QStringLiteral("/tmp/.X%1-lock").arg(s->DisplayNumber());
            if (const std::optional<TFileStamp> lockStamp = FileStamp(lock))
                displayFiles.emplace_back(lock, *lockStamp);
            struct stat st {};
            ASSERT_EQ(::stat(QFile::encodeName(s->RuntimeFolder()).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
        EXPECT_GE(pids.size(), 4u); // two X servers and two fakes of the desktop hosts
    }
    for (pid_t pid : pids)
        EXPECT_FALSE(Alive(pid)) << pid;
    for (const QString& file : files)
        EXPECT_FALSE(QFileInfo::exists(file)) << file.toStdString();
    for (const auto& [file, stamp] : displayFiles)
        EXPECT_NE(FileStamp(file), stamp) << file.toStdString();
}

// An X server that does not end on SIGTERM within the grace is killed and cannot remove its socket: the
// session does, but not a file that another server made since under that number.
TEST(DesktopSessionTest, AServerThatHadToBeKilledLeavesNothingOfItsOwn) {
    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "the number taken meanwhile" : "the server's own socket");
        pid_t server = 0;
        QString socket;
        std::optional<TFileStamp> stamp;
        {
            TDesktopSession session;
            ASSERT_TRUE(session.IsRunning());
            server = session.XServerPid();
            socket = DisplaySocket(session);
            // Stopped, it cannot act on SIGTERM within the grace: the session has to kill it.
            ASSERT_EQ(::kill(server, SIGSTOP), 0);
            if (taken) {
                QByteArray other = QFile::encodeName(socket + QStringLiteral(".XXXXXX"));
                const int fd = ::mkstemp(other.data());
                ASSERT_GE(fd, 0);
                ::close(fd);
                ASSERT_EQ(::rename(other.constData(), QFile::encodeName(socket).constData()), 0);
            }
            stamp = FileStamp(socket);
            ASSERT_TRUE(stamp) << socket.toStdString();
        }
        EXPECT_FALSE(Alive(server));
        // A server of a test beside this one may take the number once it is free, so its socket may be there.
        if (taken) {
            EXPECT_TRUE(FileStamp(socket)) << "another server's socket was removed";
            if (FileStamp(socket) == stamp) ::unlink(QFile::encodeName(socket).constData());
        } else {
            EXPECT_NE(FileStamp(socket), stamp) << socket.toStdString();
        }
    }
}

TEST(DesktopSessionTest, AnotherUsersProgramReachesBothBusesAndTheDisplay) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the programs run as another user";
    TDesktopSession::TOptions options;
    // The bus daemon looks the user's groups up, so the throw-away user needs an account: nobody.
    options.Uid = 65534;
    options.Gid = 65534;
    TDesktopSession session(options);
    ASSERT_TRUE(session.IsRunning());
    QFileInfo runtime(session.RuntimeFolder());
    EXPECT_EQ(runtime.ownerId(), 65534u);

    TSessionProcess& program = session.Start(TestBinFolder() + "/probe_demo", {}, true);
    ASSERT_EQ(program.ReadLine(), "ready probe=1") << session.ErrorLog("probe_demo").toStdString();
    TProbeClient probe(session, program, "probe_demo");
    ASSERT_TRUE(probe.IsConnected());
    auto store = [&](const char* key) {
        return probe.Request({{"action", "store"}, {"key", key}}).value("value", "");
    };
    EXPECT_EQ(store("uid"), "65534");
    EXPECT_EQ(store("session-bus"), "1");
    EXPECT_EQ(store("system-bus"), "1");
    EXPECT_TRUE(WaitFor([&] { return probe.Find("fmDemo").value("visible", false); }));
}

TEST(DesktopSessionTest, TheSoundSinkWritesAFilePerPlay) {
    const struct Case {
        const char* name;
        const char* eventId;
        int plays;
        int files;
    } cases[] = {{"an event of the theme", "quelmar-test-connected", 2, 2},
                 {"an event without a file", "quelmar-test-missing", 2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TDesktopSession session;
        ASSERT_TRUE(session.IsRunning());
        session.AddSound("quelmar-test-connected");
        TSessionProcess& player =
            session.Start(TestBinFolder() + "/sound_demo", {c.eventId, QString::number(c.plays)});
        QStringList results;
        for (int i = 0; i < c.plays; ++i)
            results << player.ReadLine();
        ASSERT_TRUE(player.Wait().has_value());
        EXPECT_EQ(session.SoundFiles().size(), c.files) << results.join(" | ").toStdString();
    }
}

} // namespace
