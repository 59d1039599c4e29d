/*
 * Tests the logging system from the exact bytes of one line up to configurations loaded into a
 * container. FormatBuffer is checked directly; file appenders are checked through files in a
 * temporary directory, for their filters, the kinds of path they refuse and whole lines under
 * eight writing threads. A recording appender registered in the container stands for the other
 * appenders of the service configuration, so routing through two controllers can be read back. The
 * rest covers a logger resolved before configuration, reloading and faulty configurations, the
 * scope object returned by Track, and registry reports that reach the log only while it exists.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "Logging.h"
#include "Quelmar.Logging.h"
#include "RegistryStore.h"
#include "TestSupport.h"

using namespace Quelmar;

namespace {

// Level and event-type sets reused by the configurations: debug takes every level including Trace
// and Debug, normal starts at Info, and remote adds Text to normal.
const TLogLevels kDebugLevels{TLogLevel::Trace, TLogLevel::Debug, TLogLevel::Text, TLogLevel::Info,
                              TLogLevel::Warn,  TLogLevel::Error, TLogLevel::Fatal};
const TLogLevels kNormalLevels{TLogLevel::Info, TLogLevel::Warn, TLogLevel::Error, TLogLevel::Fatal};
const TLogLevels kRemoteLevels{TLogLevel::Text, TLogLevel::Info, TLogLevel::Warn, TLogLevel::Error,
                               TLogLevel::Fatal};
const TLogEventTypes kDebugTypes{TLogEventType::Text, TLogEventType::Value, TLogEventType::Entering,
                                 TLogEventType::Leaving};
const TLogEventTypes kNormalTypes{TLogEventType::Text, TLogEventType::Value};

// A missing or unreadable file reads as empty, so "not written" and "not created" look alike to
// the checks.
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The thread id is right-aligned in five places, so 7 gives "[    7]" while 123456 widens the tag
// to "[123456]".
QString TidTag(int tid = static_cast<int>(::gettid())) {
    return QStringLiteral("[%1]").arg(tid, 5);
}

// A file appender with one file of the logging configuration.
TLoggingConfiguration FileOnly(const QString& path, TLogLevels levels = kDebugLevels,
                               TLogEventTypes types = kDebugTypes) {
    // Controller, logger and appender all share one level and event-type filter, so only the
    // arguments decide what reaches the file.
    return {.Controllers =
                {{.Name = "default", .Levels = levels, .EventTypes = types, .Appenders = {"fileAppender"}}},
            .Loggers = {{.Name = "default", .Controller = "default", .Levels = levels, .EventTypes = types}},
            .Appenders = {{.Name = "fileAppender",
                           .ClassName = "TQuelmarFileAppender",
                           .Levels = levels,
                           .EventTypes = types,
                           .Properties = {{"FileName", path}}}}};
}

} // namespace

// Each line is "HH:MM:SS:mmm: ", a level tag padded so the thread column lines up, the bracketed
// thread id, the message and CR/LF, written as UTF-8.
TEST(LogLine, ExactBytes) {
    const QDateTime evening(QDate(2022, 11, 9), QTime(18, 10, 30, 7));
    const QDateTime morning(QDate(2022, 11, 9), QTime(3, 5, 9, 45));
    const auto abort = TLogException::From(EAbort("Operation aborted"));
    const auto runtime = TLogException::From(std::runtime_error("disk full"));
    struct Case {
        TLogLevel level;
        TLogEventType type;
        QString message;
        QString className;
        int tid;
        std::optional<TLogException> exception;
        QDateTime time;
        QByteArray expected;
    };
    // An entry line shows "Class.Method" after " >>> ", an exit line "<<<  " with the method alone
    // when no class is given, and a Value event writes no message text.
    const Case cases[] = {
        {TLogLevel::Info,
         TLogEventType::Text,
         "Saving configuration",
         "",
         4711,
         {},
         evening,
         "18:10:30:007: [INFO]  [ 4711] Saving configuration\r\n"},
        {TLogLevel::Unknown,
         TLogEventType::Text,
         "m",
         "",
         4711,
         {},
         morning,
         "03:05:09:045: [UNK]   [ 4711] m\r\n"},
        {TLogLevel::Trace,
         TLogEventType::Text,
         "m",
         "",
         4711,
         {},
         evening,
         "18:10:30:007: [TRACE] [ 4711] m\r\n"},
        {TLogLevel::Debug,
         TLogEventType::Text,
         "m",
         "",
         4711,
         {},
         evening,
         "18:10:30:007: [DEBUG] [ 4711] m\r\n"},
        {TLogLevel::Text,
         TLogEventType::Text,
         "m",
         "",
         4711,
         {},
         evening,
         "18:10:30:007: [TEXT]  [ 4711] m\r\n"},
        {TLogLevel::Warn,
         TLogEventType::Text,
         "m",
         "",
         4711,
         {},
         evening,
         "18:10:30:007: [WARN]  [ 4711] m\r\n"},
        {TLogLevel::Error,
         TLogEventType::Text,
         "m",
         "",
         4711,
         {},
         evening,
         "18:10:30:007: [ERROR] [ 4711] m\r\n"},
        {TLogLevel::Fatal,
         TLogEventType::Text,
         "m",
         "",
         4711,
         {},
         evening,
         "18:10:30:007: [FATAL] [ 4711] m\r\n"},
        // Method entry and exit take the Trace tag, call stacks the Debug tag, whatever level they were
        // logged at.
        {TLogLevel::Info,
         TLogEventType::Entering,
         "FormShow",
         "TfmMain",
         4711,
         {},
         evening,
         "18:10:30:007: [TRACE] [ 4711]  >>> TfmMain.FormShow\r\n"},
        {TLogLevel::Info,
         TLogEventType::Leaving,
         "FormShow",
         "",
         4711,
         {},
         evening,
         "18:10:30:007: [TRACE] [ 4711] <<<  FormShow\r\n"},
        {TLogLevel::Error,
         TLogEventType::CallStack,
         "frames",
         "",
         4711,
         {},
         evening,
         "18:10:30:007: [DEBUG] [ 4711] frames\r\n"},
        {TLogLevel::Info,
         TLogEventType::SerializedData,
         "{\"a\":1}",
         "",
         4711,
         {},
         evening,
         "18:10:30:007: [INFO]  [ 4711] {\"a\":1}\r\n"},
        {TLogLevel::Info,
         TLogEventType::Value,
         "x = 1",
         "",
         4711,
         {},
         evening,
         "18:10:30:007: [INFO]  [ 4711] \r\n"},
        {TLogLevel::Error, TLogEventType::Text, "Saving", "", 4711, abort, evening,
         "18:10:30:007: [ERROR] [ 4711] Saving: [EAbort] Operation aborted\r\n"},
        {TLogLevel::Error, TLogEventType::Text, "", "", 4711, runtime, evening,
         "18:10:30:007: [ERROR] [std::runtime_error] disk full\r\n"},
        {TLogLevel::Info,
         TLogEventType::Text,
         "m",
         "",
         7,
         {},
         evening,
         "18:10:30:007: [INFO]  [    7] m\r\n"},
        {TLogLevel::Info,
         TLogEventType::Text,
         "m",
         "",
         123456,
         {},
         evening,
         "18:10:30:007: [INFO]  [123456] m\r\n"},
        {TLogLevel::Info,
         TLogEventType::Text,
         QString::fromUtf8("Zürich ✓"),
         "",
         4711,
         {},
         evening,
         "18:10:30:007: [INFO]  [ 4711] Z\xC3\xBCrich \xE2\x9C\x93\r\n"},
    };
    // The expected bytes serve as the trace, so a failing case shows the line it should have
    // produced.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.expected.toStdString());
        // Time and thread id are fixed in the event, so the formatted bytes do not depend on when
        // or where the test runs.
        TLogEvent event{k.level, k.type, k.message, k.className, k.time, k.tid, k.exception};
        EXPECT_EQ(TQuelmarFileAppender::FormatBuffer(event), k.expected);
    }
}

class LogFileTest : public ::testing::Test {
protected:
    // Every path lies in the fixture's temporary directory, which is removed with the fixture.
    QString Path(const QString& name) const { return FDir.filePath(name); }
    QTemporaryDir FDir;
};

// The file already holds a line from an earlier run; the anchored expression below must match the
// whole text, so that line has to be gone.
TEST_F(LogFileTest, LoggerWritesWholeLinesWithTheCallersThreadIntoAFileCreatedAnew) {
    const QString path = Path("QuelmarSvc.221109_181030.log");
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("an older run\r\n");
    }
    TContainer c;
    LoadLoggingConfiguration(c, FileOnly(path));
    const auto log = c.Resolve<ILogger>();
    // The exception is appended to the message as ": [EAbort] Operation aborted".
    log->Error("Saving", EAbort("Operation aborted"));
    // Read before anything is closed: each line is on disk as soon as it is logged.
    const QString text = QString::fromUtf8(ReadAll(path));
    const QRegularExpression line(
        QStringLiteral("^\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d: \\[ERROR\\] %1 Saving: \\[EAbort\\] "
                       "Operation aborted\\r\\n$")
            .arg(QRegularExpression::escape(TidTag())));
    EXPECT_TRUE(line.match(text).hasMatch()) << text.toStdString();
}

// An entry event needs Trace and a call stack needs Debug among the appender's levels, whatever
// level they were logged at; a level beyond Fatal is dropped even when every level is allowed.
TEST_F(LogFileTest, AppenderWritesOnlyWhatItsFilterLetsThrough) {
    struct Case {
        const char* what;
        TLogLevels levels;
        TLogEventTypes types;
        bool enabled;
        TLogLevel level;
        TLogEventType type;
        bool written;
    };
    const TLogLevels upFromInfo = kNormalLevels;
    const Case cases[] = {
        {"entry logged at Info without Trace", upFromInfo, AllLogEventTypes, true, TLogLevel::Info,
         TLogEventType::Entering, false},
        {"entry with Trace",
         {TLogLevel::Trace, TLogLevel::Info},
         AllLogEventTypes,
         true,
         TLogLevel::Info,
         TLogEventType::Entering,
         true},
        {"call stack without Debug", upFromInfo, AllLogEventTypes, true, TLogLevel::Info,
         TLogEventType::CallStack, false},
        {"call stack with Debug", upFromInfo + TLogLevels{TLogLevel::Debug}, AllLogEventTypes, true,
         TLogLevel::Info, TLogEventType::CallStack, true},
        {"text", upFromInfo, {TLogEventType::Text}, true, TLogLevel::Info, TLogEventType::Text, true},
        {"type not taken",
         upFromInfo,
         {TLogEventType::Value},
         true,
         TLogLevel::Info,
         TLogEventType::Text,
         false},
        {"level not taken", upFromInfo, AllLogEventTypes, true, TLogLevel::Debug, TLogEventType::Text, false},
        {"appender disabled", upFromInfo, AllLogEventTypes, false, TLogLevel::Info, TLogEventType::Text,
         false},
        {"level beyond Fatal", AllLogLevels, AllLogEventTypes, true, static_cast<TLogLevel>(8),
         TLogEventType::Text, false},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const QString path = Path(QStringLiteral("filter%1.log").arg(++n));
        // A fresh appender and file for each case keep an earlier case's output from counting as
        // written.
        TQuelmarFileAppender appender;
        appender.SetFileName(path);
        appender.SetLevels(k.levels);
        appender.SetEventTypes(k.types);
        appender.SetEnabled(k.enabled);
        appender.Send({k.level, k.type, "m", "C", QDateTime::currentDateTime(), 1, {}});
        // Any bytes in the file count as the event having been written.
        EXPECT_EQ(!ReadAll(path).isEmpty(), k.written);
    }
}

// A symbolic link, a FIFO, a directory and /dev/null are all refused with EFCreateError, and the
// link's target must keep its content.
TEST_F(LogFileTest, RefusesAnythingButARegularFile) {
    const QString target = Path("target");
    {
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep me");
    }
    ASSERT_EQ(::symlink(target.toUtf8().constData(), Path("link.log").toUtf8().constData()), 0);
    ASSERT_EQ(::mkfifo(Path("fifo.log").toUtf8().constData(), 0600), 0);
    ASSERT_TRUE(QDir(FDir.path()).mkdir("dir.log"));
    for (const QString& path : {Path("link.log"), Path("fifo.log"), Path("dir.log"), QString("/dev/null")}) {
        SCOPED_TRACE(path.toStdString());
        TThreadFileAppender appender;
        EXPECT_THROW(appender.SetFileName(path), EFCreateError);
    }
    EXPECT_EQ(ReadAll(target), "keep me");

    TContainer c;
    // Loading a configuration that names the link must fail the same way, so the check also runs
    // on that path.
    EXPECT_THROW(LoadLoggingConfiguration(c, FileOnly(Path("link.log"))), EFCreateError);
}

// Eight threads write 2000 lines of 300 padding characters each; every line must come out whole,
// carry its own thread's id and keep that thread's order.
TEST_F(LogFileTest, EightThreadsAtOnceLeaveOnlyWholeLines) {
    const QString path = Path("threads.log");
    TContainer c;
    LoadLoggingConfiguration(c, FileOnly(path));
    const auto log = c.Resolve<ILogger>();
    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    const QString padding(300, QLatin1Char('x'));
    std::vector<std::thread> threads;
    std::vector<int> tids(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            tids[t] = static_cast<int>(::gettid());
            for (int i = 0; i < kLines; ++i)
                log->Info(QStringLiteral("thread %1 line %2 %3").arg(t).arg(i).arg(padding));
        });
    for (auto& th : threads)
        th.join();

    const QString text = QString::fromUtf8(ReadAll(path));
    // Removing the final CR/LF before splitting leaves no empty last element, so the count is
    // exactly 8 × 2000 = 16000.
    ASSERT_TRUE(text.endsWith("\r\n"));
    const QStringList lines = text.chopped(2).split("\r\n");
    ASSERT_EQ(lines.size(), kThreads * kLines);
    const QRegularExpression shape(
        QStringLiteral("^\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d: \\[INFO\\]  \\[ *(\\d+)\\] thread "
                       "(\\d) line (\\d+) x{300}$"));
    std::vector<int> next(kThreads, 0);
    for (const QString& l : lines) {
        const auto m = shape.match(l);
        ASSERT_TRUE(m.hasMatch()) << l.toStdString();
        const int t = m.captured(2).toInt();
        // Each thread stores its own id, so the id in the line must match the thread number
        // written in the message.
        EXPECT_EQ(m.captured(1).toInt(), tids[t]);
        EXPECT_EQ(m.captured(3).toInt(), next[t]++) << "each thread's lines in its order";
    }
}

namespace {

// Stands for the event-log and pipe appenders: keeps the standard text of what reaches it.
class TRecordingAppender : public TLogAppenderBase {
public:
    // Lines returns a copy taken under the lock, since sends may come from other threads.
    QStringList Lines() const {
        std::lock_guard lock(FLock);
        return FLines;
    }

protected:
    // FormatMessage yields the bare message for a plain text event, which is why the routing test
    // expects exactly "probe".
    void DoSend(const TLogEvent& event) override {
        std::lock_guard lock(FLock);
        FLines << FormatMessage(event);
    }

private:
    mutable std::mutex FLock;
    QStringList FLines;
};

// The service's set-up: two controllers, two loggers, a file, an event-log and a pipe appender.
TLoggingConfiguration ServiceConfiguration(const QString& path, bool debug) {
    // The debug flag swaps only the default controller's filters; the remote controller and the
    // pipe appender it shares keep the remote levels either way.
    const TLogLevels l = debug ? kDebugLevels : kNormalLevels;
    const TLogEventTypes e = debug ? kDebugTypes : kNormalTypes;
    // The event-log appender takes only Error and Fatal text events, and the pipe appender is fed
    // by both controllers.
    return {.Controllers = {{.Name = "default",
                             .Levels = l,
                             .EventTypes = e,
                             .Appenders = {"fileAppender", "eventLogAppender", "pipeLogAppender"}},
                            {.Name = "loggerRemote",
                             .Levels = kRemoteLevels,
                             .EventTypes = kNormalTypes,
                             .Appenders = {"pipeLogAppender"}}},
            .Loggers = {{.Name = "default", .Controller = "default", .Levels = l, .EventTypes = e},
                        {.Name = "loggerRemote",
                         .Controller = "loggerRemote",
                         .Levels = kRemoteLevels,
                         .EventTypes = kNormalTypes}},
            .Appenders = {{.Name = "fileAppender",
                           .ClassName = "TThreadFileAppender",
                           .Levels = l,
                           .EventTypes = e,
                           .Properties = {{"FileName", path}}},
                          {.Name = "eventLogAppender",
                           .ClassName = "TRecordingAppender",
                           .Levels = {TLogLevel::Error, TLogLevel::Fatal},
                           .EventTypes = {TLogEventType::Text}},
                          {.Name = "pipeLogAppender",
                           .ClassName = "TRecordingAppender",
                           .Levels = kRemoteLevels,
                           .EventTypes = kNormalTypes}}};
}

} // namespace

// Each case loads a fresh container and reports which of the three appenders received the probe:
// entry and exit events reach only the file, as the pipe filter lacks those event types, and the
// remote logger reaches only the pipe.
TEST_F(LogFileTest, RoutesThroughTwoControllersToSeveralAppenders) {
    struct Case {
        bool debug;
        QString logger;
        std::function<void(ILogger&)> log;
        bool file, eventLog, pipe;
    };
    const std::vector<Case> cases = {
        {false, "default", [](ILogger& l) { l.Debug("probe"); }, false, false, false},
        {false, "default", [](ILogger& l) { l.Info("probe"); }, true, false, true},
        {false, "default", [](ILogger& l) { l.Error("probe"); }, true, true, true},
        {false, "default", [](ILogger& l) { l.Enter("T", "probe"); }, false, false, false},
        {true, "default", [](ILogger& l) { l.Enter("T", "probe"); }, true, false, false},
        {true, "default", [](ILogger& l) { l.Leave("T", "probe"); }, true, false, false},
        {true, "default", [](ILogger& l) { l.Debug("probe"); }, true, false, false},
        {true, "default", [](ILogger& l) { l.Text("probe"); }, true, false, true},
        {true, "default", [](ILogger& l) { l.Fatal("probe"); }, true, true, true},
        {true, "loggerRemote", [](ILogger& l) { l.Info("probe"); }, false, false, true},
        {false, "loggerRemote", [](ILogger& l) { l.Debug("probe"); }, false, false, false},
    };
    int n = 0;
    for (const Case& k : cases) {
        const QString path = Path(QStringLiteral("route%1.log").arg(++n));
        SCOPED_TRACE(path.toStdString());
        TContainer c;
        // Registering the class under its name lets the configuration's ClassName
        // "TRecordingAppender" resolve.
        c.RegisterType<TRecordingAppender>().Implements<TLogAppenderBase>("TRecordingAppender");
        LoadLoggingConfiguration(c, ServiceConfiguration(path, k.debug));
        k.log(*c.Resolve<ILogger>(k.logger));

        // TLogging gives access to the configured appenders by name, which is how the recorded
        // lines are read back.
        const auto logging = c.Resolve<TLogging>();
        auto recorded = [&](const char* name) {
            return std::dynamic_pointer_cast<TRecordingAppender>(logging->Appender(name))->Lines();
        };
        EXPECT_EQ(ReadAll(path).contains("probe"), k.file);
        EXPECT_EQ(recorded("eventLogAppender"), k.eventLog ? QStringList{"probe"} : QStringList{});
        EXPECT_EQ(recorded("pipeLogAppender").size(), k.pipe ? 1 : 0);
    }
}

// The logger is resolved once before any configuration and must write through whichever
// configuration is loaded at the moment of each call.
TEST_F(LogFileTest, LoggerWritesThroughTheConfigurationInForceWhenItWrites) {
    TContainer c;
    RegisterLogging(c);
    const auto log = c.Resolve<ILogger>();

    // Before any configuration, only what matters reaches stderr.
    ::testing::internal::CaptureStderr();
    log->Info("quiet");
    log->Warn("early warning");
    const std::string early = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(early.find("quiet"), std::string::npos);
    // Without any configuration a warning is written to stderr in the file line format, while Info
    // is dropped.
    EXPECT_NE(early.find("[WARN]  " + TidTag().toStdString() + " early warning\r\n"), std::string::npos)
        << early;

    LoadLoggingConfiguration(c, FileOnly(Path("a.log")));
    log->Info("one");
    LoadLoggingConfiguration(c, FileOnly(Path("b.log"), kNormalLevels, kNormalTypes));
    log->Info("two");
    log->Debug("filtered by the new levels");

    TLoggingConfiguration faulty = FileOnly(Path("c.log"));
    faulty.Appenders.front().ClassName = "TNoSuchAppender";
    // An unknown appender class and an unknown controller both raise ELoggingException, leave the
    // previous configuration in force and create no file.
    EXPECT_THROW(LoadLoggingConfiguration(c, faulty), ELoggingException);
    faulty = FileOnly(Path("c.log"));
    faulty.Loggers.front().Controller = "none";
    EXPECT_THROW(LoadLoggingConfiguration(c, faulty), ELoggingException);
    EXPECT_FALSE(QFile::exists(Path("c.log"))) << "a faulty configuration creates no file";
    log->Info("three");

    const QString a = QString::fromUtf8(ReadAll(Path("a.log")));
    const QString b = QString::fromUtf8(ReadAll(Path("b.log")));
    EXPECT_TRUE(a.contains(" one\r\n"));
    EXPECT_FALSE(a.contains("two"));
    EXPECT_TRUE(b.contains(" two\r\n"));
    EXPECT_FALSE(b.contains("filtered"));
    EXPECT_TRUE(b.contains(" three\r\n")) << "the old configuration stays after a faulty one";
}

// Track returns a scope object whose destruction writes the exit line, so leaving the block by an
// exception still logs it, with the class name taken from Track.
TEST_F(LogFileTest, TrackWritesEntryAndExitAlsoWhenLeftByAnException) {
    const QString path = Path("track.log");
    TContainer c;
    LoadLoggingConfiguration(c, FileOnly(path));
    const auto log = c.Resolve<ILogger>();
    try {
        auto scope = log->Track("TfmMain", "FormShow");
        log->Info("inside");
        throw EAbort("");
    } catch (const EAbort&) {
    }
    // SkipEmptyParts drops the empty piece after the final CR/LF.
    const QStringList lines = QString::fromUtf8(ReadAll(path)).split("\r\n", Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3);
    const QString tag = TidTag();
    EXPECT_TRUE(lines[0].endsWith("[TRACE] " + tag + "  >>> TfmMain.FormShow"));
    EXPECT_TRUE(lines[1].endsWith("[INFO]  " + tag + " inside"));
    EXPECT_TRUE(lines[2].endsWith("[TRACE] " + tag + " <<<  TfmMain.FormShow"));
}

// While the container holding the logging exists, a report is written as a warning to its log;
// once the container is destroyed, reports go to stderr instead.
TEST_F(LogFileTest, RegistryStoreReportsReachTheLogWhileItExists) {
    const QString path = Path("reports.log");
    {
        TContainer c;
        LoadLoggingConfiguration(c, FileOnly(path));
        RegistryStore::Report("Registry key k is unreadable (bad magic); it reads as empty");
    }
    EXPECT_TRUE(ReadAll(path).contains("[WARN]  " + TidTag().toUtf8() +
                                       " Registry key k is unreadable (bad magic); it reads as empty\r\n"));

    ::testing::internal::CaptureStderr();
    RegistryStore::Report("after the logging");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("after the logging"), std::string::npos);
}
