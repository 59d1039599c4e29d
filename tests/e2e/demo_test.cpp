// scripts/demo's program as a user runs it: it must end 0 only when every step worked, and leave nothing
// behind (no namespace, process or folder), also when Ctrl-C interrupts it halfway.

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
#include "TestSupport.h"

using namespace Quelmar::Testing;

namespace {

struct TDemoCase {
    const char* Name;
    // Ctrl-C (SIGINT to the demo's process group, as a terminal sends it) once a line with this text came;
    // empty: the demo runs to its end.
    QString InterruptAt;
    int Status;
};

void PrintTo(const TDemoCase& c, std::ostream* os) {
    *os << c.Name;
}

// The demo's own traces, from its output.
struct TDemoRun {
    QStringList Lines;
    int Status = -1;

    QString Find(const QString& pattern) const {
        const QRegularExpression re(pattern);
        for (const QString& line : Lines)
            if (const auto m = re.match(line); m.hasMatch()) return m.captured(1);
        return {};
    }
};

TDemoRun RunDemo(const TDemoCase& c) {
    TDemoRun run;
    QProcess demo;
    demo.setProcessChannelMode(QProcess::MergedChannels);
    demo.setChildProcessModifier([] { ::setpgid(0, 0); });
    demo.start(QDir::cleanPath(TestBinFolder() + QStringLiteral("/../bin/QuelmarDemo")), {});
    if (!demo.waitForStarted()) {
        ADD_FAILURE() << "the demo does not start";
        return run;
    }
    // The demo leads a process group of its own, as on a terminal; never 0, which would be ours.
    const pid_t group = pid_t(demo.processId());
    bool interrupted = false;
    // The demo waits at most a few minutes for any step; a guard far beyond that.
    for (int waited = 0; demo.state() != QProcess::NotRunning && waited < 600; ++waited) {
        demo.waitForReadyRead(1000);
        while (demo.canReadLine()) {
            const QString line = QString::fromUtf8(demo.readLine()).chopped(1);
            run.Lines << line;
            if (!interrupted && !c.InterruptAt.isEmpty() && line.contains(c.InterruptAt)) {
                ::kill(-group, SIGINT);
                interrupted = true;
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

    const QString lab = run.Find(QStringLiteral("^Lab (qlab-\\S+) is up"));
    const QString root = run.Find(QStringLiteral("^QUELMAR_ROOT=(.+)$"));
    const QString bus = run.Find(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=unix:path=(.+)$"));
    ASSERT_FALSE(lab.isEmpty() || root.isEmpty() || bus.isEmpty()) << output;
    QProcess ip;
    ip.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("list")});
    ASSERT_TRUE(ip.waitForFinished());
    EXPECT_FALSE(QString::fromUtf8(ip.readAllStandardOutput()).contains(lab))
        << "a namespace of " << lab.toStdString();
    EXPECT_FALSE(QFileInfo::exists(root)) << root.toStdString();
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(bus).absolutePath())) << bus.toStdString();
    EXPECT_EQ(ProcessesWithRoot(root), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Runs, DemoTest,
                         ::testing::Values(TDemoCase{"ToTheEnd", {}, 0},
                                           TDemoCase{"CtrlCWhileConnected", QStringLiteral("Connected."),
                                                     128 + SIGINT}),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
