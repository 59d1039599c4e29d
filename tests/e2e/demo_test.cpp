// scripts/demo's program as a user runs it: it must end 0 only when every step worked, and leave nothing
// behind (no namespace, process or folder), also when Ctrl-C interrupts it halfway; with --hold it waits
// after the last step until Enter or SIGTERM, and ends as it would have without.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <csignal>
#include <ostream>
#include <unistd.h>

#include "Lab.h"
#include "QuelmarSvcLib_TLB.h"
#include "TestSupport.h"

using namespace Quelmar::Testing;

namespace {

struct TDemoCase {
    enum TAction {
        CtrlC,     // SIGINT to the demo's process group, as a terminal sends it
        Terminate, // SIGTERM to the demo alone, as kill sends it
        Enter,     // a call from another shell with the address it shows, then a line on its standard input
    };
    const char* Name;
    bool Hold;
    // The action, once a line with this text came; empty: none.
    QString At;
    TAction Action;
    int Status;
};

void PrintTo(const TDemoCase& c, std::ostream* os) {
    *os << c.Name;
}

// The demo's own traces, from its output.
struct TDemoRun {
    QStringList Lines;
    int Status = -1;
    // The answer of the call made while it held, and the exit status of sealing credentials meanwhile.
    QString HeldCall;
    int HeldSeal = -1;

    QString Find(const QString& pattern) const {
        const QRegularExpression re(pattern);
        for (const QString& line : Lines)
            if (const auto m = re.match(line); m.hasMatch()) return m.captured(1);
        return {};
    }
};

// GetSystemState with gdbus on the bus at the address, as a reader calls from another shell; its output.
QString CallGetSystemState(const QString& address) {
    QProcess gdbus;
    gdbus.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address);
    gdbus.setProcessEnvironment(env);
    gdbus.start(QStringLiteral("gdbus"),
                {"call", "--system", "--dest", Quelmar::QuelmarSvcLib::ServiceName, "--object-path",
                 Quelmar::QuelmarSvcLib::ObjectPath, "--timeout", "60", "--method",
                 Quelmar::QuelmarSvcLib::InterfaceName + QStringLiteral(".GetSystemState")});
    if (!gdbus.waitForFinished(90000)) gdbus.kill();
    gdbus.waitForFinished();
    return QString::fromUtf8(gdbus.readAll()).trimmed();
}

// QuelmarSeal from another shell with the root it shows: the machine key is the root's.
int SealWithRoot(const QString& root) {
    QProcess seal;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUELMAR_ROOT"), root);
    seal.setProcessEnvironment(env);
    seal.start(QDir::cleanPath(TestBinFolder() + QStringLiteral("/../bin/QuelmarSeal")), {"user"});
    seal.write("password");
    seal.closeWriteChannel();
    if (!seal.waitForFinished(60000)) return -1;
    return seal.exitStatus() == QProcess::NormalExit && !seal.readAllStandardOutput().trimmed().isEmpty()
               ? seal.exitCode()
               : -1;
}

TDemoRun RunDemo(const TDemoCase& c) {
    TDemoRun run;
    QProcess demo;
    demo.setProcessChannelMode(QProcess::MergedChannels);
    demo.setChildProcessModifier([] { ::setpgid(0, 0); });
    demo.start(QDir::cleanPath(TestBinFolder() + QStringLiteral("/../bin/QuelmarDemo")),
               c.Hold ? QStringList{QStringLiteral("--hold")} : QStringList());
    if (!demo.waitForStarted()) {
        ADD_FAILURE() << "the demo does not start";
        return run;
    }
    // The demo leads a process group of its own, as on a terminal; never 0, which would be ours.
    const pid_t group = pid_t(demo.processId());
    bool acted = false;
    // The demo waits at most a few minutes for any step; a guard far beyond that.
    for (int waited = 0; demo.state() != QProcess::NotRunning && waited < 600; ++waited) {
        demo.waitForReadyRead(1000);
        while (demo.canReadLine()) {
            const QString line = QString::fromUtf8(demo.readLine()).chopped(1);
            run.Lines << line;
            if (acted || c.At.isEmpty() || !line.contains(c.At)) continue;
            acted = true;
            if (c.Action == TDemoCase::CtrlC) ::kill(-group, SIGINT);
            if (c.Action == TDemoCase::Terminate) ::kill(group, SIGTERM);
            if (c.Action == TDemoCase::Enter) {
                run.HeldCall =
                    CallGetSystemState(run.Find(QStringLiteral("^export DBUS_SYSTEM_BUS_ADDRESS=(.+)$")));
                run.HeldSeal = SealWithRoot(run.Find(QStringLiteral("^export QUELMAR_ROOT=(.+)$")));
                demo.write("\n");
            }
        }
    }
    if (demo.state() != QProcess::NotRunning) {
        ::kill(-group, SIGKILL);
        demo.waitForFinished();
        ADD_FAILURE() << "the demo did not end";
    }
    for (const QString& line : QString::fromUtf8(demo.readAll()).split(u'\n', Qt::SkipEmptyParts))
        run.Lines << line;
    run.Status = demo.exitStatus() == QProcess::NormalExit ? demo.exitCode() : -1;
    return run;
}

// Processes whose environment names the root: the service, the bus daemon, OpenVPN, gdbus.
QStringList ProcessesWithRoot(const QString& root) {
    QStringList found;
    const QByteArray needle = "QUELMAR_ROOT=" + QFile::encodeName(root) + '\0';
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (pid.toInt() <= 0) continue;
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (environ.open(QIODevice::ReadOnly) && (environ.readAll() + '\0').contains(needle)) found << pid;
    }
    return found;
}

class DemoTest : public ::testing::TestWithParam<TDemoCase> {};

TEST_P(DemoTest, EndsWithItsStatusAndLeavesNothingBehind) {
    if (const QString why = TLab::Unavailable(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
    const TDemoCase& c = GetParam();
    const TDemoRun run = RunDemo(c);
    const std::string output = run.Lines.join(u'\n').toStdString();
    EXPECT_EQ(run.Status, c.Status) << output;
    if (c.Status == 0) {
        EXPECT_TRUE(run.Lines.contains(QStringLiteral("Every step worked."))) << output;
        // The tunnel was proven before the disconnect and the same probe failed after it.
        EXPECT_EQ(run.Lines.filter(QRegularExpression(QStringLiteral("^TCP probe .*: answered$"))).size(), 1);
        EXPECT_EQ(run.Lines.filter(QRegularExpression(QStringLiteral("^TCP probe .*: no answer$"))).size(),
                  1);
        EXPECT_FALSE(run.Lines.filter(QRegularExpression(QStringLiteral("^  pipe: 30 "))).isEmpty())
            << output;
        EXPECT_FALSE(run.Lines.filter(QRegularExpression(QStringLiteral("^  pipe: 31 "))).isEmpty())
            << output;
    }

    // The bus's address is shown only to be used, while the demo holds.
    const QString lab = run.Find(QStringLiteral("^Lab (qlab-\\S+) is up"));
    const QString root = run.Find(QStringLiteral("^QUELMAR_ROOT=(.+)$"));
    const QString bus = run.Find(QStringLiteral("^export DBUS_SYSTEM_BUS_ADDRESS=unix:path=(.+)$"));
    ASSERT_FALSE(lab.isEmpty() || root.isEmpty()) << output;
    EXPECT_EQ(bus.isEmpty(), !c.Hold) << output;
    // The bus let the service's group call without complaint.
    EXPECT_EQ(run.Lines.filter(QStringLiteral("Unknown group")), QStringList()) << output;
    QProcess ip;
    ip.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("list")});
    ASSERT_TRUE(ip.waitForFinished());
    EXPECT_FALSE(QString::fromUtf8(ip.readAllStandardOutput()).contains(lab))
        << "a namespace of " << lab.toStdString();
    EXPECT_FALSE(QFileInfo::exists(root)) << root.toStdString();
    EXPECT_FALSE(!bus.isEmpty() && QFileInfo::exists(QFileInfo(bus).absolutePath())) << bus.toStdString();
    // The call while it held started the service again; the teardown ended it with the rest. Credentials
    // sealed meanwhile with the root it showed.
    if (c.Action == TDemoCase::Enter) {
        EXPECT_TRUE(run.HeldCall.startsWith(QStringLiteral("((1, "))) << run.HeldCall.toStdString();
        EXPECT_EQ(run.HeldSeal, 0) << output;
        EXPECT_EQ(run.Find(QStringLiteral("^export QUELMAR_ROOT=(.+)$")), root) << output;
    }
    EXPECT_EQ(ProcessesWithRoot(root), QStringList());
}

const QString Holding = QStringLiteral("Press Enter (or Ctrl-C) to take everything down.");

INSTANTIATE_TEST_SUITE_P(
    Runs, DemoTest,
    ::testing::Values(TDemoCase{"ToTheEnd", false, {}, TDemoCase::CtrlC, 0},
                      TDemoCase{"CtrlCWhileConnected", false, QStringLiteral("Connected."), TDemoCase::CtrlC,
                                128 + SIGINT},
                      TDemoCase{"HeldUntilEnter", true, Holding, TDemoCase::Enter, 0},
                      TDemoCase{"HeldUntilSIGTERM", true, Holding, TDemoCase::Terminate, 0}),
    [](const auto& info) { return std::string(info.param.Name); });

} // namespace
