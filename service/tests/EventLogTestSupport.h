#pragma once
// Event-log support for the service's tests: a writer that records its entries, a stand-in for the
// service module that hands the appender a writer, and the journal catalogue of a root.

#include <QProcess>
#include <QStringList>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Container.h"
#include "Larkspen.h"
#include "Logging.h"
#include "Quelmar.EventLog.h"
#include "QuelmarNTService.EventLog.h"

namespace Quelmar::Testing {

// The journal catalogue of the root as journalctl reads it: the entries of the service's message ids.
inline QString DumpServiceCatalogue(const QString& root) {
    QStringList args{"--root", root, "--dump-catalog"};
    for (const Larkspen::TMessage& m : Larkspen::MessageTable())
        args << QString::fromLatin1(m.MessageId.data(), qsizetype(m.MessageId.size()));
    QProcess journalctl;
    journalctl.start(QStringLiteral("journalctl"), args);
    journalctl.waitForFinished(30000);
    return QString::fromUtf8(journalctl.readAllStandardOutput());
}

struct TEventLogEntry {
    TEventLogEntryType Type;
    std::uint16_t Category;
    std::uint32_t EventId;
    QStringList Strings;
};

class TRecordingEventLog : public IEventLogWriter {
public:
    void LogMessage(TEventLogEntryType type, std::uint16_t category, std::uint32_t eventId,
                    const QStringList& strings) noexcept override {
        std::lock_guard lock(FLock);
        FEntries.push_back({type, category, eventId, strings});
    }
    std::vector<TEventLogEntry> Entries() const {
        std::lock_guard lock(FLock);
        return FEntries;
    }

private:
    mutable std::mutex FLock;
    std::vector<TEventLogEntry> FEntries;
};

// What the service module gives the appender: its writer.
class TEventLogModule : public IEventLogSource {
public:
    explicit TEventLogModule(std::shared_ptr<IEventLogWriter> writer) : FWriter(std::move(writer)) {}
    std::shared_ptr<IEventLogWriter> EventLogWriter() const override { return FWriter; }

private:
    std::shared_ptr<IEventLogWriter> FWriter;
};

// Logging as the service sets it up: a file appender with every level (when a file is given) and the
// event-log appender with Error and Fatal text events.
inline void LoadEventLogLogging(TContainer& container, const QString& logFile = {}) {
    RegisterLogging(container);
    RegisterEventLogAppender(container);
    TLoggingConfiguration config{
        .Controllers = {{.Name = "default", .Appenders = {"eventLogAppender"}}},
        .Loggers = {{.Name = "default", .Controller = "default"}},
        .Appenders = {{.Name = "eventLogAppender",
                       .ClassName = "TEventLogAppender",
                       .Levels = {TLogLevel::Error, TLogLevel::Fatal},
                       .EventTypes = {TLogEventType::Text}}},
    };
    if (!logFile.isEmpty()) {
        config.Controllers[0].Appenders << "fileAppender";
        config.Appenders.push_back({.Name = "fileAppender",
                                    .ClassName = "TThreadFileAppender",
                                    .Properties = {{"FileName", logFile}}});
    }
    LoadLoggingConfiguration(container, config);
}

// Registers the module stand-in with the writer as the container's IEventLogSource.
inline void RegisterEventLogModule(TContainer& container, std::shared_ptr<IEventLogWriter> writer) {
    container.RegisterType<TEventLogModule>().Implements<IEventLogSource>().AsSingleton().DelegateTo(
        [writer](TContainer&) { return std::make_shared<TEventLogModule>(writer); });
    container.Build();
}

} // namespace Quelmar::Testing
