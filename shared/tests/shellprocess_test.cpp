/*
 * Runs the process helpers of TShell against real child processes, most of them the shell_child
 * helper from the test binary folder. RunProcess is checked for splitting a line into words
 * without a shell, for passing only descriptors 0 to 2 and for leaving no zombies. Spawn is
 * checked for its process-group option, and the lookup by partial name, KillProcess and
 * KillChildProcesses for reaching only the intended processes and reaping them. TrySetMutex is
 * checked for holding a name across processes, and Open for handing only web addresses to
 * xdg-open. StateOf and Zombies read /proc to tell whether children were reaped.
 */
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ShellTestSupport.h"
#include "ShellUtils.h"
#include "TestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// Path of the helper program the tests start; its first argument selects what it does, such as
// args, fds, tree, wait or mutex.
QString Helper() {
    return TestBinFolder() + QStringLiteral("/shell_child");
}

// Wraps a path in double quotes so that a path with blanks stays one word on a RunProcess line.
QString Quote(const QString& s) {
    return QLatin1Char('"') + s + QLatin1Char('"');
}

// Waits (without a time limit worth asserting on) until the condition holds; false after 20 s.
template <class Condition> bool Eventually(Condition condition) {
    // Polls every 20 ms; the 20 s limit only keeps a hung test from running forever.
    const QDeadlineTimer deadline(20000);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QThread::msleep(20);
    }
    return true;
}

// The state letter of a process ('Z' for a zombie); 0 when it is gone.
char StateOf(pid_t pid) {
    const QByteArray stat = ReadFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // The command name in parentheses may itself hold ")" or blanks, so the state is read two
    // characters after the last ")". For "42 (a) b) S 1" that is 'S'. An unreadable file gives an
    // empty array, index -1 and so 0.
    const qsizetype close = stat.lastIndexOf(')');
    return close > 0 && close + 2 < stat.size() ? stat.at(close + 2) : 0;
}

// Children of this process in state 'Z', that is, exited but not yet waited for.
QList<pid_t> Zombies() {
    QList<pid_t> zombies;
    for (const TProcessEntry& e : TShell::GetProcessList())
        if (e.ParentPID == TShell::GetProcessID() && StateOf(pid_t(e.PID)) == 'Z') zombies << pid_t(e.PID);
    return zombies;
}

TEST(Processes, RunProcessSplitsWordsWithoutAShell) {
    QTemporaryDir dir;
    const QString out = dir.path() + QStringLiteral("/args");
    // $HOME, the star and the backquotes must reach the child literally, and the single quotes
    // around ";" are kept. The double quotes around "two words" are removed, and "" becomes an
    // empty argument.
    const QString line = Quote(Helper()) + " args " + Quote(out) + R"( "two words"  $HOME ';' * `id` "")";
    ASSERT_TRUE(TShell::RunProcess(line, true));
    EXPECT_EQ(ReadFile(out), "two words\n$HOME\n';'\n*\n`id`\n\n");

    // A missing program, an empty line and a file that is not executable all make RunProcess
    // return false.
    EXPECT_FALSE(TShell::RunProcess(Quote(dir.path() + "/missing") + " x", true));
    EXPECT_FALSE(TShell::RunProcess(QString(), true));
    WriteFile(dir.path() + "/notes.txt", "not a program");
    EXPECT_FALSE(TShell::RunProcess(Quote(dir.path() + "/notes.txt"), true));
    // Even the failed starts must leave no unreaped child behind.
    EXPECT_TRUE(Zombies().isEmpty());
}

TEST(Processes, ChildrenGetOnlyTheStandardDescriptors) {
    QTemporaryDir dir;
    // A descriptor without O_CLOEXEC survives exec unless RunProcess closes it; the child writes
    // the numbers of its open descriptors to the file.
    const int leaked = ::open("/dev/null", O_RDONLY); // without close-on-exec
    ASSERT_GE(leaked, 3);
    const QString out = dir.path() + QStringLiteral("/fds");
    ASSERT_TRUE(TShell::RunProcess(Quote(Helper()) + " fds " + Quote(out), true));
    ::close(leaked);
    EXPECT_EQ(ReadFile(out), "0\n1\n2\n");
}

TEST(Processes, SpawnPutsTheChildIntoAProcessGroupOfItsOwnOnlyWhenAsked) {
    for (bool own : {false, true}) {
        SCOPED_TRACE(own);
        TSpawnOptions options;
        options.NewProcessGroup = own;
        pid_t pid = 0;
        ASSERT_TRUE(TShell::Spawn({QStringLiteral("/bin/sleep"), QStringLiteral("30")}, pid, options));
        // The group is read before the child is killed and reaped, because afterwards the pid no
        // longer exists.
        const pid_t group = ::getpgid(pid);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // Without the option the child stays in this process's own group.
        EXPECT_EQ(group, own ? pid : ::getpgrp());
    }
}

// A copy of a harmless program under a path no other process has is found by a part of that path in
// other letter case, killed, and reaped: no zombie stays behind.
TEST(Processes, FoundByPartialNameKilledAndReaped) {
    QTemporaryDir dir;
    // The pid in the folder name keeps the path unique to this run, so the lookup can match only
    // this copy.
    const QString unique = QStringLiteral("QuelmarProbe-%1").arg(::getpid());
    const QString copy = dir.path() + QLatin1Char('/') + unique + QStringLiteral("/sleeper");
    QDir().mkpath(QFileInfo(copy).path());
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), copy));
    // With false RunProcess returns while the copy is still sleeping, so the copy can be looked
    // up.
    ASSERT_TRUE(TShell::RunProcess(Quote(copy) + " 600", false));

    QList<std::uint32_t> found;
    ASSERT_TRUE(Eventually(
        [&] { return !(found = TShell::RetrieveProcessListByPartialName(unique.toLower())).isEmpty(); }));
    ASSERT_EQ(found.size(), 1);
    const pid_t pid = pid_t(found.first());
    bool isChild = false;
    for (const TProcessEntry& e : TShell::GetProcessList())
        if (e.PID == found.first())
            isChild = e.ParentPID == TShell::GetProcessID() && e.ExePath == copy &&
                      e.CommandLine == QStringList{copy, "600"};
    EXPECT_TRUE(isChild);

    EXPECT_TRUE(TShell::KillProcess(found.first()));
    // State 0 means /proc has no entry, so the process was both killed and reaped rather than left
    // as a zombie.
    EXPECT_TRUE(Eventually([&] { return StateOf(pid) == 0; })) << "not reaped, state " << StateOf(pid);
    EXPECT_TRUE(TShell::RetrieveProcessListByPartialName(unique).isEmpty());
    // An empty name matches nothing instead of every process.
    EXPECT_TRUE(TShell::RetrieveProcessListByPartialName(QString()).isEmpty());
}

TEST(Processes, KillChildProcessesEndsDirectChildrenOnly) {
    // Orphans come to this process, so the grandchild can be checked and reaped here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The tree helper starts a child of its own and prints that child's pid; the wait helper only
    // waits.
    ChildProcess tree(Helper(), {"tree"});
    ChildProcess waiter(Helper(), {"wait"});
    const pid_t grandchild = tree.ReadLine().toInt();
    ASSERT_GT(grandchild, 0);

    // Both direct children must end by SIGKILL, which the loop checks from their wait status.
    TShell::KillChildProcesses();
    for (ChildProcess* child : {&tree, &waiter}) {
        const int status = child->Wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    EXPECT_NE(StateOf(grandchild), 'Z');
    EXPECT_NE(StateOf(grandchild), 0) << "the grandchild was ended too";

    ::kill(grandchild, SIGKILL);
    // As subreaper this process inherited the orphaned grandchild and reaps it itself.
    EXPECT_EQ(::waitpid(grandchild, nullptr, 0), grandchild);
    EXPECT_TRUE(Zombies().isEmpty());
}

TEST(Processes, MutexHeldByAnotherProcessIsRefusedUntilItEnds) {
    QTemporaryDir runtime;
    // A fresh XDG_RUNTIME_DIR for this test, so the names used here start out free.
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.path());
    const QString name = QStringLiteral("Quelmar.TrayApplication.SingleInstanceMutex");
    ChildProcess holder(Helper(), {"mutex", name});
    // The child prints "held" once it owns the name, so the checks that follow run while it holds
    // it.
    ASSERT_EQ(holder.ReadLine(), "held");
    EXPECT_FALSE(TShell::TrySetMutex(name));
    EXPECT_TRUE(TShell::TrySetMutex(QStringLiteral("Another.Name")));

    holder.Kill();
    // Killing the holder frees the name without any release step.
    EXPECT_TRUE(TShell::TrySetMutex(name));
    // A second take within one process is refused, and a child started next reports "refused"
    // while this process holds the name.
    EXPECT_FALSE(TShell::TrySetMutex(name)) << "taken twice in one process";
    ChildProcess second(Helper(), {"mutex", name});
    EXPECT_EQ(second.ReadLine(), "refused");

    // A name with a path part, or an empty one, is refused.
    EXPECT_FALSE(TShell::TrySetMutex(QStringLiteral("../escape")));
    EXPECT_FALSE(TShell::TrySetMutex(QString()));
}

TEST(Processes, OpenHandsOnlyWebAddressesToTheDesktop) {
    QTemporaryDir dir;
    const QString out = dir.path() + QStringLiteral("/opened");
    const QString opener = dir.path() + QStringLiteral("/xdg-open");
    // The fake xdg-open writes its argument count and then each argument on its own line, so the
    // file shows exactly what Open passed.
    WriteFile(opener,
              QByteArray("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > ") + QFile::encodeName(out) + "\n");
    QFile::setPermissions(opener, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Puts the fake first on PATH so Open finds it.
    ScopedEnv path("PATH", dir.path() + QStringLiteral(":/usr/bin:/bin"));

    // Refused inputs include a file URL, a bare path, a script scheme, option-like text, an
    // address without a host, an ftp address and one with a blank.
    for (const char* refused : {"file:///etc/passwd", "/etc/passwd", "javascript:alert(1)", "-x", "http://",
                                "ftp://198.18.0.1/", "https://198.18.0.1/a b"})
        EXPECT_FALSE(TShell::Open(QString::fromUtf8(refused))) << refused;
    // An extra parameter is refused even with an accepted address.
    EXPECT_FALSE(TShell::Open(QStringLiteral("https://198.18.0.1/"), QStringLiteral("--extra")));
    // None of the refusals ran the opener.
    EXPECT_FALSE(QFileInfo::exists(out));

    const QString url = QStringLiteral("https://198.18.0.1/download?q=$(id);x&r='1'");
    ASSERT_TRUE(TShell::Open(url));
    // Open does not wait for the opener, so the test polls until the last line is complete.
    ASSERT_TRUE(Eventually([&] { return ReadFile(out).endsWith('\n'); }));
    EXPECT_EQ(ReadFile(out), "1\n" + QUrl(url).toEncoded() + "\n"); // one argument, nothing interpreted
}

} // namespace
