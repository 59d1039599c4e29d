/*
 * Tests the service's event-log path: the appender turns log events into entries, the journald
 * writer turns an entry into fields, and the journal catalogue is installed and removed under a
 * scoped root. The appender tests read what the appender sent from a recording log that sits
 * behind a module the appender finds when it sends. The catalogue tests check the file's mode, its
 * bytes and what the journal then lists. They also check what happens when a link or a folder
 * already stands at the catalogue's path.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <sys/stat.h>

#include "EventLogTestSupport.h"
#include "Exceptions.h"
#include "FileHelpers.h"
#include "Larkspen.h"
#include "Paths.h"
#include "Quelmar.EventLog.Journald.h"
#include "QuelmarNTService.EventLog.h"
#include "ShellUtils.h"
#include "TestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// The table shows the mapping: Fatal becomes Error, Error becomes Warning, and every other level,
// Unknown included, becomes Information. An exception adds "[EOSError] gone" after ": ", or stands
// alone when the message is empty.
TEST(EventLogAppenderTest, TextAndEntryTypeByLevel) {
    const struct {
        TLogLevel level;
        const char* message;
        bool withException;
        TEventLogEntryType type;
        const char* text;
    } cases[] = {
        {TLogLevel::Fatal, "Service halted", false, TEventLogEntryType::Error, "Service halted"},
        {TLogLevel::Fatal, "Service halted", true, TEventLogEntryType::Error,
         "Service halted: [EOSError] gone"},
        {TLogLevel::Error, "Cannot connect", true, TEventLogEntryType::Warning,
         "Cannot connect: [EOSError] gone"},
        {TLogLevel::Error, "", true, TEventLogEntryType::Warning, "[EOSError] gone"},
        {TLogLevel::Error, "Cannot connect", false, TEventLogEntryType::Warning, "Cannot connect"},
        {TLogLevel::Warn, "Slow", false, TEventLogEntryType::Information, "Slow"},
        {TLogLevel::Info, "Started", true, TEventLogEntryType::Information, "Started: [EOSError] gone"},
        {TLogLevel::Text, "Line", false, TEventLogEntryType::Information, "Line"},
        {TLogLevel::Debug, "Detail", false, TEventLogEntryType::Information, "Detail"},
        {TLogLevel::Trace, "Enter", false, TEventLogEntryType::Information, "Enter"},
        {TLogLevel::Unknown, "?", false, TEventLogEntryType::Information, "?"},
    };
    // A fresh log, module and appender for each case, so the single entry counted belongs to that
    // case alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto log = std::make_shared<TRecordingEventLog>();
        const auto module = std::make_shared<TEventLogModule>(log);
        TEventLogAppender appender;
        // The locator is asked for the module when the appender sends, not when the locator is
        // set.
        appender.SetSourceLocator([module] { return module; });
        TLogEvent event;
        event.Level = c.level;
        event.Message = QString::fromUtf8(c.message);
        if (c.withException) event.Exception = TLogException::From(EOSError(QStringLiteral("gone")));
        appender.Send(event);
        const auto entries = log->Entries();
        // Each event gives exactly one entry, with category 0, event id 0 and one insertion
        // string.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].Type, c.type);
        EXPECT_EQ(entries[0].Category, 0);
        EXPECT_EQ(entries[0].EventId, 0u);
        EXPECT_EQ(entries[0].Strings, QStringList{QString::fromUtf8(c.text)});
    }
}

// The logging is loaded before the module exists; the appender finds the module once it is there.
TEST(EventLogAppenderTest, FindsTheModuleWhenItSends) {
    // Two entries in the end show what is written: the error logged before the module is
    // registered is dropped, the warning is not written at all, and the later error and fatal
    // arrive in order.
    TContainer container;
    LoadEventLogLogging(container);
    const auto log = container.Resolve<ILogger>();
    log->Error(QStringLiteral("before the module"));

    const auto writer = std::make_shared<TRecordingEventLog>();
    RegisterEventLogModule(container, writer);
    log->Error(QStringLiteral("Cannot connect"), EOSError(QStringLiteral("gone")));
    log->Warn(QStringLiteral("not for the event log"));
    log->Fatal(QStringLiteral("Service halted"));

    const auto entries = writer->Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Type, TEventLogEntryType::Warning);
    EXPECT_EQ(entries[0].Strings, QStringList{"Cannot connect: [EOSError] gone"});
    EXPECT_EQ(entries[1].Type, TEventLogEntryType::Error);
    EXPECT_EQ(entries[1].Strings, QStringList{"Service halted"});
}

// Expected fields, in order: MESSAGE, PRIORITY (Warning 4, Error 3, Information 6),
// SYSLOG_IDENTIFIER, MESSAGE_ID only for an id with a catalogue entry, the event id in decimal,
// the category, then one QUELMAR_ARGn per string. For example, 0xC0000001 is written as
// 3221225473.
TEST(JournaldEventLogTest, FieldsOfAnEntry) {
    // A string with an embedded NUL. Its expected fields are built with explicit lengths, 11 for
    // "MESSAGE=a\0b" and 16 for "QUELMAR_ARG1=a\0b", because the literal alone would end at the
    // NUL.
    const QString nul = QStringLiteral("a") + QChar(0) + QStringLiteral("b");
    const struct {
        TEventLogEntryType type;
        std::uint32_t eventId;
        QStringList strings;
        std::vector<QByteArray> fields;
    } cases[] = {
        {TEventLogEntryType::Warning,
         0,
         {"Cannot connect"},
         {"MESSAGE=Cannot connect", "PRIORITY=4", "SYSLOG_IDENTIFIER=Quelmar Service",
          "MESSAGE_ID=5d42336e60ca48388ccca33cd4e5bbc4", "QUELMAR_EVENT_ID=0", "QUELMAR_CATEGORY=0",
          "QUELMAR_ARG1=Cannot connect"}},
        // The insertion string stays as it is: its line breaks, its NUL, its own "%1".
        {TEventLogEntryType::Error,
         0,
         {"one\r\ntwo\nPRIORITY=0 %1"},
         {"MESSAGE=one\r\ntwo\nPRIORITY=0 %1", "PRIORITY=3", "SYSLOG_IDENTIFIER=Quelmar Service",
          "MESSAGE_ID=5d42336e60ca48388ccca33cd4e5bbc4", "QUELMAR_EVENT_ID=0", "QUELMAR_CATEGORY=0",
          "QUELMAR_ARG1=one\r\ntwo\nPRIORITY=0 %1"}},
        {TEventLogEntryType::Information,
         0,
         {nul},
         {QByteArray("MESSAGE=a\0b", 11), "PRIORITY=6", "SYSLOG_IDENTIFIER=Quelmar Service",
          "MESSAGE_ID=5d42336e60ca48388ccca33cd4e5bbc4", "QUELMAR_EVENT_ID=0", "QUELMAR_CATEGORY=0",
          QByteArray("QUELMAR_ARG1=a\0b", 16)}},
        {TEventLogEntryType::Error,
         0xC0000001,
         {"EAccessViolation", "/var/lib/Quelmar/Logs/QuelmarSvc.log"},
         {"MESSAGE=There was an exception \"EAccessViolation\" in the service.\n"
          "See /var/lib/Quelmar/Logs/QuelmarSvc.log file for more information.",
          "PRIORITY=3", "SYSLOG_IDENTIFIER=Quelmar Service", "MESSAGE_ID=e5217264f6f749bebe2c504e476522da",
          "QUELMAR_EVENT_ID=3221225473", "QUELMAR_CATEGORY=0", "QUELMAR_ARG1=EAccessViolation",
          "QUELMAR_ARG2=/var/lib/Quelmar/Logs/QuelmarSvc.log"}},
        // An insertion point without its string stays as it is.
        {TEventLogEntryType::Error,
         0xC0000001,
         {"EAccessViolation"},
         {"MESSAGE=There was an exception \"EAccessViolation\" in the service.\n"
          "See %2 file for more information.",
          "PRIORITY=3", "SYSLOG_IDENTIFIER=Quelmar Service", "MESSAGE_ID=e5217264f6f749bebe2c504e476522da",
          "QUELMAR_EVENT_ID=3221225473", "QUELMAR_CATEGORY=0", "QUELMAR_ARG1=EAccessViolation"}},
        // An id the table does not have: the strings themselves, no MESSAGE_ID.
        {TEventLogEntryType::Information,
         7,
         {"first", "second"},
         {"MESSAGE=first\nsecond", "PRIORITY=6", "SYSLOG_IDENTIFIER=Quelmar Service", "QUELMAR_EVENT_ID=7",
          "QUELMAR_CATEGORY=0", "QUELMAR_ARG1=first", "QUELMAR_ARG2=second"}},
    };
    for (const auto& c : cases) {
        // The first field, the MESSAGE, tells the cases apart in a failure.
        SCOPED_TRACE(c.fields.front().toStdString());
        // Category 0 is passed for every case, which matches the QUELMAR_CATEGORY=0 expected in
        // each.
        EXPECT_EQ(TJournaldEventLogWriter::Fields(QStringLiteral("Quelmar Service"), c.type, 0, c.eventId,
                                                  c.strings),
                  c.fields);
    }
}

class JournalCatalogueTest : public ::testing::Test {
protected:
    // lstat reports a link as itself, not its target, so the link test can check what now stands
    // at the path. A failed lstat fails the test but still returns the zeroed mode.
    static mode_t ModeOf(const QString& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
        return st.st_mode;
    }

    ScopedRoot FRoot;
};

TEST_F(JournalCatalogueTest, InstallShowsBothEntriesAndUninstallRemovesThem) {
    // The dumps below depend on journalctl being found on the path.
    if (QStandardPaths::findExecutable(QStringLiteral("journalctl")).isEmpty())
        GTEST_SKIP() << "journalctl is not installed";
    const QString file = JournalCatalogueFile();
    EXPECT_EQ(file, FRoot.Path() + "/usr/lib/systemd/catalog/quelmar.catalog");
    // A system has catalogues of its own; with none left, journalctl would keep the old database.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(file).absolutePath()));
    FileHelpers::ReplaceFile(QFileInfo(file).absolutePath() + "/systemd.catalog",
                             "-- f77379a8490b408bbe5f6940505a777b\nSubject: The journal has been started\n"
                             "Defined-By: systemd\n\nJournal started.\n");

    // With umask 077 a plain create would give 0600, so the 0644 expected next shows that
    // installing sets the mode itself. The old mask is restored at once so later files are
    // unaffected.
    const mode_t oldMask = ::umask(077);
    InstallJournalCatalogue();
    ::umask(oldMask);
    EXPECT_EQ(ModeOf(file) & 07777, mode_t(0644));
    // The file must equal the generated catalogue byte for byte, with the size given explicitly.
    const std::string text = Larkspen::JournalCatalogue();
    EXPECT_EQ(FileHelpers::ReadFile(file), QByteArray(text.data(), qsizetype(text.size())));

    // Both entries must be listed with their @QUELMAR_ARGn@ placeholders, which the journal fills
    // from the fields the writer sends.
    const QString dump = DumpServiceCatalogue(FRoot.Path());
    EXPECT_TRUE(dump.contains("-- 5d42336e60ca48388ccca33cd4e5bbc4\nSubject: Quelmar Service event\n"
                              "Defined-By: Quelmar\n\n@QUELMAR_ARG1@\n"))
        << dump.toStdString();
    EXPECT_TRUE(
        dump.contains("-- e5217264f6f749bebe2c504e476522da\nSubject: Exception in the Quelmar Service\n"
                      "Defined-By: Quelmar\n\nThere was an exception \"@QUELMAR_ARG1@\" in the service.\n"
                      "See @QUELMAR_ARG2@ file for more information.\n"))
        << dump.toStdString();

    // Uninstalling removes the file and every Quelmar entry from the listing. A second call on a
    // file already gone must not throw.
    UninstallJournalCatalogue();
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_FALSE(DumpServiceCatalogue(FRoot.Path()).contains("Quelmar"))
        << DumpServiceCatalogue(FRoot.Path()).toStdString();
    UninstallJournalCatalogue(); // already gone
    EXPECT_FALSE(QFileInfo::exists(file));
}

// A link at the catalogue path points at another file. Installing must leave that file's contents
// alone and put a regular file where the link was.
TEST_F(JournalCatalogueTest, APlantedLinkIsNotWrittenThrough) {
    const QString victim = FRoot.Path() + "/victim";
    FileHelpers::ReplaceFile(victim, "precious");
    const QString file = JournalCatalogueFile();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(file).absolutePath()));
    ASSERT_TRUE(QFile::link(victim, file));

    InstallJournalCatalogue();
    EXPECT_EQ(FileHelpers::ReadFile(victim), QByteArray("precious"));
    EXPECT_TRUE(S_ISREG(ModeOf(file)));

    // A folder in its place is not removed.
    QFile::remove(file);
    // A directory at the path makes uninstalling throw EOSError, and the directory is left in
    // place.
    ASSERT_TRUE(QDir().mkdir(file));
    EXPECT_THROW(UninstallJournalCatalogue(), EOSError);
    EXPECT_TRUE(QFileInfo(file).isDir());
}

} // namespace
