/*
 * Tests of TConsoleProcessManager, which runs a console program, hands its output to a callback
 * line by line and reports when it ends. TTestProcessManager supplies the program, the command
 * line and the working folder. The LauncherTest fixture builds one for the fake_console helper,
 * whose quoted arguments are steps it runs in order, and records the lines, the end notifications
 * and whether either callback ran off the main thread. The tests cover how output is cut into
 * lines, the child's descriptors and folder, a program that cannot start, Terminate from another
 * thread, releasing the manager while the child runs or while a line waits, a grandchild holding
 * the pipe, and WaitServing.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "Quelmar.WinProcess.h"
#include "ServiceTestSupport.h"
#include "TestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// Overrides the three values the manager asks for when it starts, taking them from public fields
// that a test sets before calling Start.
class TTestProcessManager : public TConsoleProcessManager {
public:
    QString Exe;
    QString Args;
    QString Dir;

protected:
    QString GetExePath() override { return Exe; }
    QString GetCommandLine() override { return Args; }
    QString GetWorkingDir() override { return Dir; }
};

QString FakeConsole() {
    return TestBinFolder() + QStringLiteral("/fake_console");
}

// kill with signal 0 only checks whether the process exists; ESRCH means there is none, while any
// other failure, such as EPERM, counts as still present.
bool ProcessGone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A manager for the fake console program running the steps, with callbacks that record on the fixture.
class LauncherTest : public ::testing::Test {
protected:
    // Joins the steps with single spaces, each in double quotes: the steps pid and hold give "pid"
    // "hold".
    std::shared_ptr<TTestProcessManager> Make(const QStringList& steps, const QString& exe = FakeConsole()) {
        auto m = std::make_shared<TTestProcessManager>();
        m->FLog = Log;
        m->Exe = exe;
        for (const QString& step : steps)
            m->Args += (m->Args.isEmpty() ? QString() : QStringLiteral(" ")) + QLatin1Char('"') + step +
                       QLatin1Char('"');
        // A null sender or a call off the main thread sets OffMainThread, which the tests expect
        // to stay false.
        m->SetOnStdOut([this](TConsoleProcessLauncherThread* sender, const QString& line) {
            if (!sender || !IsMainThread()) OffMainThread = true;
            Lines << line;
        });
        // Records the sender it is given, which is null when the manager was released before the
        // end was delivered.
        m->SetOnTerminate([this](IProcessManager* sender) {
            if (!IsMainThread()) OffMainThread = true;
            Senders.push_back(sender);
        });
        return m;
    }
    bool WaitTerminated() {
        // Serves the main thread, where the end notification is delivered, until one has been
        // recorded.
        return ProcessEventsUntil([this] { return !Senders.empty(); });
    }
    // The "> " lines of the log, without their mark.
    QStringList LoggedLines() const {
        QStringList lines;
        // The launcher logs each output line at Info with a "> " mark; tests compare these with
        // the lines passed to OnStdOut.
        for (const QString& l : Log->Lines(TLogLevel::Info))
            if (l.startsWith(QStringLiteral("> "))) lines << l.mid(2);
        return lines;
    }
    pid_t ChildPid() const {
        // The pid step makes the child print pid=<n>; 0 is returned until that line has arrived.
        for (const QString& l : Lines)
            if (l.startsWith(QStringLiteral("pid="))) return l.mid(4).toInt();
        return 0;
    }

    std::shared_ptr<TRecordingLogger> Log = std::make_shared<TRecordingLogger>();
    QStringList Lines;
    std::vector<IProcessManager*> Senders;
    bool OffMainThread = false;
};

TEST_F(LauncherTest, LinesArriveWholeOnTheMainThreadWhateverTheirEndsAndPieces) {
    // 299 a's, an LF, then 300 b's go out in one 600-byte write that must become two lines.
    const QString a299(299, QLatin1Char('a')), b300(300, QLatin1Char('b'));
    struct Case {
        const char* name;
        QStringList steps;
        QStringList lines;
    } cases[] = {
        {"CR", {"out:one\\rtwo\\r"}, {"one", "two"}},
        {"LF", {"out:one\\ntwo\\n"}, {"one", "two"}},
        {"CR LF and empty lines", {"out:one\\r\\n\\r\\n\\n\\rtwo\\r\\n"}, {"one", "two"}},
        {"line in two pieces", {"out:hel", "sleep:200", "out:lo\\n"}, {"hello"}},
        {"CR LF in two pieces", {"out:one\\r", "sleep:200", "out:\\ntwo\\n"}, {"one", "two"}},
        {"character in two pieces", {"out:caf\\xc3", "sleep:200", "out:\\xa9\\n"}, {QStringLiteral("café")}},
        {"unfinished last line", {"out:one\\ntwo"}, {"one", "two"}},
        {"stderr on the same pipe", {"out:one\\n", "err:two\\n"}, {"one", "two"}},
        {"600 bytes at once", {"out:" + a299 + "\\n" + b300}, {a299, b300}},
    };
    // The cases show that empty lines are dropped, that CR, LF and CR LF each end a line even when
    // split across writes, that a UTF-8 character split across writes is decoded whole, that a
    // last line without an end still arrives, and that stderr shares the pipe.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh records for each case, so that no case sees another's lines or ends.
        Log = std::make_shared<TRecordingLogger>();
        Lines.clear();
        Senders.clear();
        auto m = Make(c.steps);
        ASSERT_TRUE(m->Start());
        ASSERT_TRUE(WaitTerminated());
        EXPECT_EQ(Lines, c.lines);
        EXPECT_EQ(LoggedLines(), c.lines);
        EXPECT_FALSE(OffMainThread);
    }
}

TEST_F(LauncherTest, AnUnfinishedLineOverSixtyFourKiBIsHandedOnAsALine) {
    // 70000 bytes with no line end in the first 64 KiB: at least 64 KiB are handed on as one line
    // and the rest as a second, with nothing lost.
    const QString text(70000, QLatin1Char('x'));
    auto m = Make({"out:" + text + "\\n"});
    ASSERT_TRUE(m->Start());
    ASSERT_TRUE(WaitTerminated());
    ASSERT_EQ(Lines.size(), 2);
    EXPECT_GE(Lines[0].size(), 64 * 1024);
    EXPECT_EQ(Lines[0] + Lines[1], text);
}

TEST_F(LauncherTest, ChildReadsNothingWritesOnOnePipeAndHasNoOtherDescriptorInItsFolder) {
    QTemporaryDir dir;
    // A descriptor the test program holds without close-on-exec must not reach the child.
    const int leak = ::open("/dev/null", O_RDONLY);
    // Descriptors 0 to 2 are taken, so open returns at least 3; the describe step reports the
    // working folder, stdin, the open descriptors and whether output is joined, so fds=0,1,2 shows
    // the leaked descriptor stayed behind.
    ASSERT_GE(leak, 3);
    auto m = Make({"describe"});
    m->Dir = dir.path();
    ASSERT_TRUE(m->Start());
    ASSERT_TRUE(WaitTerminated());
    ::close(leak);
    EXPECT_EQ(Lines, QStringList({"cwd=" + dir.path(), "stdin=/dev/null", "fds=0,1,2", "joined=yes"}));
}

TEST_F(LauncherTest, AProgramThatDoesNotExistStartsTheLauncherAndEndsOnce) {
    auto m = Make({"x"}, QStringLiteral("/nonexistent/fake_missing"));
    // Start still returns true; the launcher logs the command line, then started and terminated,
    // and OnTerminate fires for this manager.
    ASSERT_TRUE(m->Start());
    ASSERT_TRUE(WaitTerminated());
    // The extra 200 ms shows that no second notification follows.
    ProcessEventsFor(200);
    EXPECT_EQ(Log->Lines(TLogLevel::Info),
              QStringList({"/nonexistent/fake_missing \"x\"", "fake_missing started",
                           "fake_missing process terminated"}));
    ASSERT_EQ(Senders.size(), 1u);
    EXPECT_EQ(Senders[0], static_cast<IProcessManager*>(m.get()));
    EXPECT_FALSE(m->IsRunning());
    EXPECT_FALSE(OffMainThread);
}

TEST_F(LauncherTest, TerminateFromAnotherThreadEndsTheChildAndASecondTerminateDoesNothing) {
    auto m = Make({"pid", "hold"});
    ASSERT_TRUE(m->Start());
    ASSERT_TRUE(ProcessEventsUntil([&] { return ChildPid() != 0; }));
    const pid_t pid = ChildPid();
    EXPECT_TRUE(m->IsRunning());

    // Terminate from a plain thread still delivers the end on the main thread. The later Terminate
    // adds no second notification, and the log shows terminated rather than killed.
    std::thread([&] { m->Terminate(); }).join();
    ASSERT_TRUE(WaitTerminated());
    m->Terminate();
    ASSERT_TRUE(ProcessEventsUntil([&] { return !m->IsRunning(); }));
    ProcessEventsFor(200);
    EXPECT_TRUE(ProcessGone(pid));
    EXPECT_EQ(Senders, std::vector<IProcessManager*>{m.get()});
    EXPECT_EQ(Log->Count(QStringLiteral("fake_console process terminated")), 1);
    EXPECT_FALSE(Log->Contains(QStringLiteral("fake_console process killed")));
    EXPECT_FALSE(OffMainThread);
}

TEST_F(LauncherTest, ReleasingARunningManagerKillsTheChild) {
    auto m = Make({"pid", "hold"});
    ASSERT_TRUE(m->Start());
    ASSERT_TRUE(ProcessEventsUntil([&] { return ChildPid() != 0; }));
    // Dropping the last reference kills the child at once: it is gone, and killed is logged,
    // before any event has been served.
    m.reset();
    EXPECT_TRUE(ProcessGone(ChildPid()));
    EXPECT_TRUE(Log->Contains(QStringLiteral("fake_console process killed")));
    EXPECT_FALSE(Log->Contains(QStringLiteral("fake_console process terminated")));
    // The manager is gone, so the notification names no sender.
    ASSERT_TRUE(WaitTerminated());
    ProcessEventsFor(200);
    EXPECT_EQ(Senders, std::vector<IProcessManager*>{nullptr});
}

TEST_F(LauncherTest, ReleasingTheManagerWhileALineWaitsForTheMainThreadDropsTheLine) {
    auto m = Make({"pid", "sleep:300", "out:late\\n", "hold"});
    ASSERT_TRUE(m->Start());
    ASSERT_TRUE(ProcessEventsUntil([&] { return ChildPid() != 0; }));
    // The launcher logs a line before it hands it over; the main thread does not serve it.
    ASSERT_TRUE(WaitUntil([&] { return Log->Contains(QStringLiteral("> late")); }));
    // Gives the launcher time to post the line; the guard ends the run if the reset waits on the
    // main thread, which is not being served here.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        TDeadlockGuard guard("releasing the manager");
        m.reset();
    }
    EXPECT_TRUE(ProcessGone(ChildPid()));
    ASSERT_TRUE(WaitTerminated());
    ProcessEventsFor(200);
    // The queued line is dropped together with the manager, yet exactly one end notification still
    // arrives.
    EXPECT_FALSE(Lines.contains(QStringLiteral("late")));
    EXPECT_EQ(Senders.size(), 1u);
}

TEST_F(LauncherTest, AGrandchildHoldingThePipeDoesNotHoldUpTheLastLinesOrTheEnd) {
    // The child leaves a grandchild that holds the pipe; the end and both lines must still arrive
    // within the guard time.
    auto m = Make({"grandchild:60000", "out:last"});
    ASSERT_TRUE(m->Start());
    const bool ended = WaitTerminated();
    // The grandchild's pid comes from its grandchild=<pid> line, and it is killed before any
    // assertion can stop the test and leave it running.
    const pid_t grandchild = Lines.isEmpty() ? 0 : Lines[0].section(QLatin1Char('='), 1).toInt();
    if (grandchild > 0) ::kill(grandchild, SIGKILL);
    ASSERT_TRUE(ended);
    ASSERT_EQ(Lines.size(), 2);
    EXPECT_TRUE(Lines[0].startsWith(QStringLiteral("grandchild=")));
    EXPECT_EQ(Lines[1], QStringLiteral("last"));
}

TEST_F(LauncherTest, AWaitOnTheMainThreadServesTheLinesAndThenTheEndWithoutTheEventLoop) {
    auto m = Make({"sleep:200", "out:one\\n", "sleep:100", "out:two\\n"});
    ASSERT_TRUE(m->Start());
    // Lines only: the process ends, its end notification waits. A loaded machine may not have spawned the
    // process yet when Start returns, so "not running" alone could hold before it began.
    EXPECT_TRUE(m->WaitServing(
        Guard, [&] { return Lines.size() == 2 && !m->IsRunning(); }, false));
    EXPECT_EQ(Lines, QStringList({"one", "two"}));
    // Passing false held the end notification back, so the lines arrived but OnTerminate has not
    // run yet.
    EXPECT_TRUE(Senders.empty());
    // With the end: the launcher's end disposes the manager, whose OnTerminate runs here.
    EXPECT_TRUE(m->WaitServing(Guard, [&] { return !Senders.empty(); }));
    // The second wait serves the end, which delivers OnTerminate with this manager.
    EXPECT_EQ(Senders, std::vector<IProcessManager*>{m.get()});
    EXPECT_TRUE(Log->Contains(QStringLiteral("fake_console process terminated")));
    EXPECT_FALSE(OffMainThread);
    // A wait whose condition never holds ends at its time.
    EXPECT_FALSE(m->WaitServing(50, [] { return false; }));
}

} // namespace

int main(int argc, char** argv) {
    // The tests serve the main thread's event queue, which needs a QCoreApplication.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
