// The soak's checks can fail: the measuring code that judges the service, applied to a helper that keeps
// a descriptor, a child, a file and some memory every cycle, reports each growth; on the same helper giving
// everything back it reports nothing.

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "ProcessFigures.h"
#include "TestSupport.h"

using namespace Quelmar::Testing;

namespace {

// Runs the helper through cycles, measuring as the soak does after each one.
class TCycler {
public:
    TCycler(const QString& mode, const QString& folder) {
        FProcess.start(TestBinFolder() + QStringLiteral("/soak_cycler"), {mode, folder});
        FFolder = folder;
    }
    ~TCycler() {
        FProcess.closeWriteChannel();
        if (!FProcess.waitForFinished(10000)) FProcess.kill();
        FProcess.waitForFinished(5000);
    }
    bool Started() { return FProcess.waitForStarted(10000); }
    // Runs Count cycles; False when the helper stops answering.
    bool Run(int count) {
        for (int i = 0; i < count; ++i) {
            FProcess.write("cycle\n");
            while (!FProcess.canReadLine())
                if (!FProcess.waitForReadyRead(10000)) return false;
            if (!FProcess.readLine().startsWith("cycle ")) return false;
        }
        return true;
    }
    TProcessFigures Measure() { return MeasureProcess(pid_t(FProcess.processId()), {FFolder}); }

private:
    QProcess FProcess;
    QString FFolder;
};

// The soak's limit on resident memory.
constexpr qint64 kMaxGrowthKiB = 4096;

TEST(SoakFigures, GrowthOfALeakingProcessIsReportedAndACleanOnePasses) {
    struct TCase {
        const char* Mode;
        bool Leaks;
    };
    for (const TCase c : {TCase{"leak", true}, TCase{"clean", false}}) {
        SCOPED_TRACE(c.Mode);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        TCycler cycler(QString::fromLatin1(c.Mode), folder.path());
        ASSERT_TRUE(cycler.Started());
        ASSERT_TRUE(cycler.Run(10));
        const TProcessFigures warmUp = cycler.Measure();
        ASSERT_TRUE(warmUp.Alive);
        ASSERT_TRUE(cycler.Run(15));
        const TProcessFigures end = cycler.Measure();
        ASSERT_TRUE(end.Alive);
        const QStringList faults = GrowthFaults(warmUp, end, kMaxGrowthKiB);
        const std::string shown = faults.join(u'\n').toStdString();
        if (!c.Leaks) {
            EXPECT_EQ(faults, QStringList()) << shown;
            EXPECT_EQ(QuietFaults(end), QStringList());
            continue;
        }
        // Everything kept is counted: 25 children (13 of them zombies), 25 files, 15 descriptors and 15 MiB
        // more than after the warm-up.
        EXPECT_EQ(end.Children.size(), 25) << end.Children.join(u' ').toStdString();
        EXPECT_EQ(end.Files.size(), 25);
        EXPECT_EQ(end.Descriptors, warmUp.Descriptors + 15);
        EXPECT_GE(end.RssKiB - warmUp.RssKiB, 15 * 1024);
        EXPECT_TRUE(end.Children.filter(QRegularExpression(QStringLiteral(" Z$"))).size() == 13) << shown;
        ASSERT_EQ(faults.size(), 4) << shown;
        EXPECT_TRUE(faults[0].startsWith(QStringLiteral("children left: "))) << shown;
        EXPECT_TRUE(faults[1].startsWith(QStringLiteral("files left: "))) << shown;
        // The new descriptors are named: the helper's 15 kept opens of /dev/null.
        EXPECT_TRUE(
            faults[2].startsWith(QStringLiteral("descriptors: %1 after the warm-up, %2 at the end; new: ")
                                     .arg(warmUp.Descriptors)
                                     .arg(end.Descriptors)))
            << shown;
        EXPECT_EQ(faults[2].count(QStringLiteral(" -> /dev/null")), 15) << shown;
        EXPECT_TRUE(faults[3].startsWith(QStringLiteral("resident memory grew by "))) << shown;
        // With the memory limit off (the sanitiser tree), the other checks still hold.
        EXPECT_EQ(GrowthFaults(warmUp, end, -1).size(), 3);
    }
}

TEST(SoakFigures, AProcessThatIsGoneIsAFault) {
    const TProcessFigures gone = MeasureProcess(pid_t(0x3ffffff0), {});
    EXPECT_FALSE(gone.Alive);
    EXPECT_EQ(QuietFaults(gone), QStringList{QStringLiteral("the process is gone")});
}

} // namespace
