/*
 * Checks that the service's logging reaches journald through the journald event-log writer, using
 * a private journal that only exists inside a private mount namespace. main enters that namespace
 * before any thread starts and keeps any failure in GNamespaceProblem; SetUp turns that string, or
 * an error from preparing the journal, into a skip rather than a failure. Most tests start the
 * journal, build the logging container, log, and then read back the entries matching BySource with
 * WaitEntries to compare their fields. The last two check that logging with no journald, or with a
 * paused one, blocks neither the caller nor the container's destruction.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "EventLogTestSupport.h"
#include "Exceptions.h"
#include "PrivateJournal.h"
#include "Quelmar.EventLog.Journald.h"
#include "ServiceTestSupport.h"
#include "ShellUtils.h"
#include "TestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// Empty when entering the private mount namespace succeeded; otherwise the reason, which becomes
// the skip message of every test.
QString GNamespaceProblem;

const QString Source = QStringLiteral("Quelmar Service");
// Journal match that keeps only entries written under Source, so other entries in the private
// journal are never counted.
const QString BySource = QStringLiteral("SYSLOG_IDENTIFIER=Quelmar Service");
// MESSAGE_ID expected on entries logged with event id 0 and category 0, as all of these tests log
// them.
constexpr const char* Message0Id = "5d42336e60ca48388ccca33cd4e5bbc4";

class EventLogJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips before any TPrivateJournal is created when main could not enter the namespace.
        if (!GNamespaceProblem.isEmpty()) GTEST_SKIP() << GNamespaceProblem.toStdString();
        FJournal = std::make_unique<TPrivateJournal>();
        // A journal that could not be prepared also skips the test rather than failing it.
        if (!FJournal->Error().isEmpty()) GTEST_SKIP() << FJournal->Error().toStdString();
    }
    // An ASSERT in a helper only returns from the helper; gtest still records the fatal failure,
    // but the calling test goes on.
    void StartJournal() { ASSERT_TRUE(FJournal->Start()) << FJournal->Error().toStdString(); }
    // The service's logging with a journald writer, as the module makes it.
    void SetUpLogging() {
        FContainer = std::make_unique<TContainer>();
        // Logging also goes to FLogFile, which LogFileText reads back in the test that runs with
        // no journald.
        LoadEventLogLogging(*FContainer, FLogFile);
        RegisterEventLogModule(*FContainer, std::make_shared<TJournaldEventLogWriter>(Source));
        FLog = FContainer->Resolve<ILogger>();
    }
    // Returns an empty string when the file cannot be opened, for example when nothing was ever
    // written to it.
    QString LogFileText() const {
        QFile f(FLogFile);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // Members are destroyed in reverse order, so FLog and FContainer go first, before the
    // temporary directory and the journal.
    std::unique_ptr<TPrivateJournal> FJournal;
    // Must be declared before FLogFile: FLogFile's initializer calls FDir.filePath, and members
    // are built in declaration order.
    QTemporaryDir FDir;
    QString FLogFile = FDir.filePath("QuelmarSvc.log");
    std::unique_ptr<TContainer> FContainer;
    std::shared_ptr<ILogger> FLog;
};

TEST_F(EventLogJournalTest, ErrorAndFatalEventsReachJournald) {
    StartJournal();
    SetUpLogging();
    // As the expected text below shows, the exception's class in brackets and its message are
    // appended after a colon.
    FLog->Error(QStringLiteral("Cannot connect"), EOSError(QStringLiteral("No route to host")));
    FLog->Fatal(QStringLiteral("Unhandled exception"));

    // Asks for two matching entries; the ASSERT_EQ stops the test on a shorter result before
    // entries[i] is indexed.
    const auto entries = FJournal->WaitEntries({BySource}, 2);
    ASSERT_EQ(entries.size(), 2u);
    const struct {
        const char* message;
        const char* priority;
    } expected[] = {{"Cannot connect: [EOSError] No route to host", "4"}, {"Unhandled exception", "3"}};
    for (std::size_t i = 0; i < 2; ++i) {
        // Prints the whole entry on a failure, so every field can be seen.
        SCOPED_TRACE(entries[i].dump());
        EXPECT_EQ(FieldText(entries[i], "MESSAGE"), expected[i].message);
        EXPECT_EQ(FieldText(entries[i], "PRIORITY"), expected[i].priority);
        EXPECT_EQ(FieldText(entries[i], "SYSLOG_IDENTIFIER"), "Quelmar Service");
        EXPECT_EQ(FieldText(entries[i], "MESSAGE_ID"), Message0Id);
        EXPECT_EQ(FieldText(entries[i], "QUELMAR_EVENT_ID"), "0");
        EXPECT_EQ(FieldText(entries[i], "QUELMAR_CATEGORY"), "0");
        // The full message is also carried as the first insertion string.
        EXPECT_EQ(FieldText(entries[i], "QUELMAR_ARG1"), expected[i].message);
    }
}

TEST_F(EventLogJournalTest, EightThreadsLoseNoEntry) {
    StartJournal();
    SetUpLogging();
    // 800 entries in all, each with a distinct text.
    constexpr int Threads = 8, PerThread = 100; // within the writer's queue even if journald lags
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < PerThread; ++i)
                FLog->Error(QStringLiteral("thread %1 entry %2").arg(t).arg(i));
        });
    for (auto& thread : threads)
        thread.join();

    // Entries from different threads can interleave, so texts are compared as a set rather than by
    // position.
    const auto entries = FJournal->WaitEntries({BySource}, Threads * PerThread);
    std::set<std::string> messages;
    for (const auto& e : entries)
        messages.insert(FieldText(e, "MESSAGE"));
    // 800 entries, with all 800 distinct texts present, means that none was lost and none was
    // duplicated.
    EXPECT_EQ(entries.size(), std::size_t(Threads * PerThread));
    for (int t = 0; t < Threads; ++t)
        for (int i = 0; i < PerThread; ++i)
            EXPECT_TRUE(messages.count(QStringLiteral("thread %1 entry %2").arg(t).arg(i).toStdString()))
                << t << " " << i;
}

TEST_F(EventLogJournalTest, AnInsertionStringArrivesAsOneEntry) {
    StartJournal();
    // Writes through the writer alone, with no container and no file log.
    const auto writer = std::make_shared<TJournaldEventLogWriter>(Source);
    // Each string looks like it carries extra journal fields (embedded newlines, a NUL followed by
    // a newline, a bare FIELD=value) or is very long (65536 characters). Each must arrive whole in
    // MESSAGE and QUELMAR_ARG1, with no QUELMAR_FORGED field.
    const QStringList strings{
        QStringLiteral("line one\nPRIORITY=0\nQUELMAR_FORGED=1"),
        QStringLiteral("before") + QChar(0) + QStringLiteral("\nQUELMAR_FORGED=1"),
        QString(65536, QLatin1Char('x')),
        QStringLiteral("QUELMAR_FORGED=1"),
    };
    for (const QString& s : strings)
        writer->LogMessage(TEventLogEntryType::Information, 0, 0, {s});

    const auto entries = FJournal->WaitEntries({BySource}, std::size_t(strings.size()));
    ASSERT_EQ(entries.size(), std::size_t(strings.size()));
    for (qsizetype i = 0; i < strings.size(); ++i) {
        SCOPED_TRACE(i);
        const QByteArray sent = strings.at(i).toUtf8();
        EXPECT_EQ(FieldText(entries[std::size_t(i)], "MESSAGE"), sent.toStdString());
        EXPECT_EQ(FieldText(entries[std::size_t(i)], "QUELMAR_ARG1"), sent.toStdString());
        // Information arrives as PRIORITY 6, even though the first string contains a PRIORITY=0
        // line.
        EXPECT_EQ(FieldText(entries[std::size_t(i)], "PRIORITY"), "6");
        EXPECT_FALSE(entries[std::size_t(i)].contains("QUELMAR_FORGED"));
    }
}

TEST_F(EventLogJournalTest, WithoutJournaldTheCallerGoesOn) {
    SetUpLogging(); // no journald: nobody listens on the socket
    {
        // Both the logging call and the writer's destruction sit inside the guard's scope, so
        // neither of them may block.
        TDeadlockGuard guard("logging without journald");
        FLog->Error(QStringLiteral("Cannot connect"), EOSError(QStringLiteral("No route to host")));
        FContainer.reset(); // the writer with it
    }
    // The file log still records the error, with \r\n line ends.
    EXPECT_TRUE(LogFileText().contains("[ERROR] ")) << LogFileText().toStdString();
    EXPECT_TRUE(LogFileText().contains("Cannot connect: [EOSError] No route to host\r\n"))
        << LogFileText().toStdString();
    // Confirms that the usual journald socket path does not exist in this namespace, so nothing
    // was listening.
    EXPECT_FALSE(QFile::exists(QStringLiteral("/run/systemd/journal/socket")));
}

TEST_F(EventLogJournalTest, AStoppedJournaldHoldsUpNobody) {
    StartJournal();
    SetUpLogging();
    // While journald is paused, the 5000 entries below cannot be drained as they are logged.
    FJournal->Pause();
    {
        // More than the writer's queue and the socket's buffers together.
        TDeadlockGuard guard("logging to a stopped journald");
        for (int i = 0; i < 5000; ++i)
            FLog->Error(QStringLiteral("entry %1").arg(i));
        // The service's end must not wait for it either.
        FContainer.reset();
    }
    FJournal->Resume();
    // Only entry 0 is looked for, because later entries may have been dropped once the queue
    // filled.
    const auto entries = FJournal->WaitEntries({BySource, "MESSAGE=entry 0"}, 1);
    EXPECT_EQ(entries.size(), 1u); // the first ones were sent before the queue filled
}

} // namespace

int main(int argc, char** argv) {
    // Before any thread: the whole process must move into the private mount namespace.
    GNamespaceProblem = TPrivateJournal::EnterMountNamespace();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
