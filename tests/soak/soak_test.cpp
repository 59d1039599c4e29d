// The service program over many connections: each cycle connects to the lab's UDP server over D-Bus, checks
// that the tunnel answers and disconnects. After every disconnection the service must hold no child and
// leave no file in its temporary and management folders; at the end its descriptors must be as many as after
// the warm-up, its resident memory at most 4 MiB more, and the sanitiser must have reported nothing.
//
// QUELMAR_SOAK_CYCLES sets the number of cycles, the warm-up's 10 included (1,000 when unset). The memory
// limit holds only in a build without the sanitiser, whose quarantine keeps freed memory by design.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Paths.h"
#include "ProcessFigures.h"
#include "Quelmar.IPC.Core.h"
#include "Quelmar.IPC.Messages.h"
#include "QuelmarSvcLib_TLB.h"
#include "ServiceSession.h"
#include "ShellTestSupport.h"
#include "TestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitised = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitised = true;
#else
constexpr bool kSanitised = false;
#endif
#else
constexpr bool kSanitised = false;
#endif

constexpr int kWarmUp = 10;
constexpr qint64 kMaxGrowthKiB = 4 * 1024;

int Cycles() {
    const char* text = std::getenv("QUELMAR_SOAK_CYCLES");
    return text && *text ? std::atoi(text) : 1000;
}

void Print(const QString& line) {
    std::printf("soak: %s\n", qPrintable(line));
    std::fflush(stdout);
}

class SoakTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sanitiser's options with a log path, in the environment the private bus passes on to the
        // service it activates; this process read its own options when it started.
        ASSERT_TRUE(FReports.isValid());
        const QByteArray logPath =
            "log_path=" + QFile::encodeName(FReports.filePath(QStringLiteral("report")));
        const auto withLogPath = [&](const char* name) {
            const QByteArray options = qgetenv(name);
            return QString::fromLocal8Bit(options.isEmpty() ? logPath : options + ':' + logPath);
        };
        ScopedEnv asan("ASAN_OPTIONS", withLogPath("ASAN_OPTIONS"));
        ScopedEnv ubsan("UBSAN_OPTIONS", withLogPath("UBSAN_OPTIONS"));
        try {
            FSession = std::make_unique<TServiceSession>(
                QDir::cleanPath(TestBinFolder() + QStringLiteral("/../bin")));
        } catch (const ELabUnavailable& e) {
            GTEST_SKIP() << e.Message().toStdString();
        }
    }
    void TearDown() override {
        if (FSession && HasFailure())
            std::fprintf(stderr, "service log:\n%s\n", qPrintable(FSession->LogText()));
        FSession.reset();
    }

    // The records' codes and texts from index From on, log lines left out, for failure messages.
    std::string Records(qsizetype from) const {
        QStringList out;
        const auto& records = FSession->Records();
        for (qsizetype i = from; i < records.size(); ++i)
            if (records[i].Code != rcEventLogConsole)
                out << QStringLiteral("%1 '%2'").arg(records[i].Code).arg(records[i].Value);
        return out.join(u'\n').toStdString();
    }
    bool WaitRecord(int code, qsizetype from) {
        return ProcessEventsUntil(
            [&] {
                const auto& records = FSession->Records();
                for (qsizetype i = from; i < records.size(); ++i)
                    if (records[i].Code == code && records[i].Value == TServiceSession::Udp) return true;
                return false;
            },
            120000);
    }
    // Sends the method and fails on a bus error.
    void Call(const QString& method, const QVariantList& args = {}) {
        const QDBusMessage reply = FSession->Call(method, args);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage)
            << method.toStdString() << ": " << reply.errorMessage().toStdString();
    }
    QStringList Reports() const { return QDir(FReports.path()).entryList(QDir::Files); }

    QTemporaryDir FReports;
    std::unique_ptr<TServiceSession> FSession;
};

TEST_F(SoakTest, ManyConnectionsLeaveNoDescriptorChildFileOrMemoryBehind) {
    const int cycles = Cycles();
    ASSERT_GT(cycles, kWarmUp) << "QUELMAR_SOAK_CYCLES must exceed the warm-up";
    ASSERT_NO_FATAL_FAILURE(Call(QStringLiteral("GetSystemState")));
    ASSERT_TRUE(FSession->ConnectPipe());
    const QString credentials = FSession->Seal(FSession->Lab().User(), FSession->Lab().Password());
    ASSERT_FALSE(credentials.isEmpty());
    const pid_t pid = FSession->ServicePid();
    ASSERT_GT(pid, 0);
    // One error line before the warm-up: the event log's journal connection, which the journal library opens
    // at the first error the service logs and keeps for the program's life, is then part of the count.
    // Without it, the first error of a cycle (a start that fails on a loaded machine) adds that descriptor
    // after the warm-up. Loads are refused here with a logged error: the public address is not known.
    ASSERT_NO_FATAL_FAILURE(Call(QStringLiteral("UpdateServersLoad")));
    const QStringList folders{QDir::cleanPath(Paths::DataFolder() + QStringLiteral("/Temp")),
                              Paths::ManagementFolder()};
    const TProcessFigures start = MeasureProcess(pid, folders);
    Print(QStringLiteral("%1 cycles against %2 in service %3; at the start: %4")
              .arg(cycles)
              .arg(TServiceSession::Udp)
              .arg(pid)
              .arg(Describe(start)));

    TProcessFigures warmUp, last;
    qint64 minRss = 0, maxRss = 0;
    QElapsedTimer clock;
    clock.start();
    qint64 warmUpMs = 0;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        SCOPED_TRACE(QStringLiteral("cycle %1").arg(cycle).toStdString());
        qsizetype from = FSession->Records().size();
        ASSERT_NO_FATAL_FAILURE(Call(QStringLiteral("Connect"), {TServiceSession::Udp, credentials}));
        ASSERT_TRUE(WaitRecord(rcEventAppConnected, from)) << Records(from);
        ASSERT_TRUE(
            FSession->Lab().CanReach(FSession->Lab().TunnelServerAddress(TLabPath::Udp), TLab::ProbePort, 2s))
            << "the tunnel does not answer";
        from = FSession->Records().size();
        ASSERT_NO_FATAL_FAILURE(Call(QStringLiteral("Disconnect")));
        ASSERT_TRUE(WaitRecord(rcEventAppDisconnected, from)) << Records(from);

        const TProcessFigures now = MeasureProcess(pid, folders);
        ASSERT_EQ(QuietFaults(now), QStringList()) << Describe(now).toStdString();
        minRss = cycle == 1 ? now.RssKiB : std::min(minRss, now.RssKiB);
        maxRss = std::max(maxRss, now.RssKiB);
        if (cycle > kWarmUp && now.Descriptors != last.Descriptors)
            Print(QStringLiteral("cycle %1: descriptors %2, were %3%4")
                      .arg(cycle)
                      .arg(now.Descriptors)
                      .arg(last.Descriptors)
                      .arg(NewDescriptors(last, now)));
        last = now;
        if (cycle == kWarmUp) {
            warmUp = now;
            warmUpMs = clock.elapsed();
            Print(QStringLiteral("after the warm-up (cycle %1): %2").arg(cycle).arg(Describe(now)));
        } else if (cycle % 100 == 0) {
            Print(QStringLiteral("cycle %1: %2").arg(cycle).arg(Describe(now)));
        }
    }
    const qint64 elapsedMs = clock.elapsed();
    ASSERT_EQ(FSession->ServicePid(), pid) << "the service was started again";

    const TProcessFigures end = MeasureProcess(pid, folders);
    Print(QStringLiteral("at the end (cycle %1): %2").arg(cycles).arg(Describe(end)));
    Print(QStringLiteral(
              "resident memory after cycles: %1 to %2 KiB; growth since the warm-up %3 KiB (limit %4)")
              .arg(minRss)
              .arg(maxRss)
              .arg(end.RssKiB - warmUp.RssKiB)
              .arg(kSanitised ? QStringLiteral("not checked under the sanitiser")
                              : QStringLiteral("%1 KiB").arg(kMaxGrowthKiB)));
    Print(QStringLiteral("%1 cycles in %2 s, %3 s a cycle (%4 s a cycle after the warm-up)")
              .arg(cycles)
              .arg(elapsedMs / 1000.0, 0, 'f', 1)
              .arg(elapsedMs / 1000.0 / cycles, 0, 'f', 2)
              .arg((elapsedMs - warmUpMs) / 1000.0 / (cycles - kWarmUp), 0, 'f', 2));
    const QStringList faults = GrowthFaults(warmUp, end, kSanitised ? -1 : kMaxGrowthKiB);
    EXPECT_EQ(faults, QStringList()) << faults.join(u'\n').toStdString();

    // The sanitiser writes its reports when the program ends, leaks included.
    EXPECT_TRUE(FSession->StopService());
    const QStringList reports = Reports();
    Print(QStringLiteral("sanitiser reports: %1")
              .arg(reports.isEmpty() ? QStringLiteral("none") : reports.join(u' ')));
    for (const QString& report : reports) {
        QFile file(FReports.filePath(report));
        ADD_FAILURE() << report.toStdString() << ":\n"
                      << (file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string());
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
