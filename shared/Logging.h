#pragma once
// The logging framework. A logger sends each event to its controller, which hands it to its appenders;
// logger, controller and appender each have an enabled flag, a set of levels and a set of event types, and
// an event goes on only when it passes all three. A configuration (TLoggingConfiguration) names them; loading
// one replaces the configuration in force.
//
// Getting a logger: resolve ILogger from the program's container (the logger "default"), or by a logger's
// name; TLogging::GetLogger gives the same handles. A logger is a handle by name: one handed out before a
// configuration is loaded writes through whichever configuration is in force when it writes. Before any is
// loaded, and after the logging is gone, events of level Warn and above go to stderr in the log line format.
//
// Configuring: RegisterLogging(container) early (before anything resolves ILogger), then
//
//     LoadLoggingConfiguration(container, {
//         .Controllers = {{.Name = "default", .Levels = L, .EventTypes = E, .Appenders = {"fileAppender"}}},
//         .Loggers = {{.Name = "default", .Controller = "default", .Levels = L, .EventTypes = E}},
//         .Appenders = {{.Name = "fileAppender", .ClassName = "TQuelmarFileAppender", .Levels = L,
//                        .EventTypes = E, .Properties = {{"FileName", path}}}},
//     });
//
// Appenders are created through the container: an appender class is a component registered under its class
// name as the service TLogAppenderBase (RegisterLogging registers the file appenders; a program registers its
// own, with their field injection, before loading). New appender kinds derive from TLogAppenderBase and
// implement DoSend; they must be safe to call from any thread.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Container.h"
#include "Exceptions.h"
#include "RTLHelpers.h"

namespace Quelmar {

QUELMAR_DECLARE_EXCEPTION(ELoggingException, Exception)

enum class TLogLevel : std::uint8_t { Unknown, Trace, Debug, Text, Info, Warn, Error, Fatal };
QUELMAR_SET(TLogLevels, TLogLevel)
enum class TLogEventType : std::uint8_t { Text, Value, CallStack, SerializedData, Entering, Leaving };
QUELMAR_SET(TLogEventTypes, TLogEventType)

inline constexpr TLogLevels AllLogLevels{TLogLevel::Unknown, TLogLevel::Trace, TLogLevel::Debug,
                                         TLogLevel::Text,    TLogLevel::Info,  TLogLevel::Warn,
                                         TLogLevel::Error,   TLogLevel::Fatal};
inline constexpr TLogEventTypes AllLogEventTypes{TLogEventType::Text,      TLogEventType::Value,
                                                 TLogEventType::CallStack, TLogEventType::SerializedData,
                                                 TLogEventType::Entering,  TLogEventType::Leaving};

// Membership that is False for values beyond the last member.
bool Contains(TLogLevels levels, TLogLevel level);
bool Contains(TLogEventTypes eventTypes, TLogEventType eventType);

inline const QString DefaultLoggerName = QStringLiteral("default");

struct TLogException {
    QString ClassName;
    QString Message;
    static TLogException From(const std::exception& e) {
        return {ExceptionClassName(e), ExceptionMessage(e)};
    }
};

struct TLogEvent {
    TLogLevel Level = TLogLevel::Unknown;
    TLogEventType EventType = TLogEventType::Text;
    QString Message;   // for Entering and Leaving: the method's name
    QString ClassName; // for Entering and Leaving: the method's class, may be empty
    QDateTime TimeStamp;
    int ThreadId = 0; // kernel id of the logging thread
    std::optional<TLogException> Exception;
};

class TLogScope;

class ILogger : public std::enable_shared_from_this<ILogger> {
public:
    virtual ~ILogger() = default;
    // Whether an event would pass this logger and its controller.
    virtual bool IsEnabled(TLogLevel level, TLogEventTypes eventTypes = {TLogEventType::Text}) const = 0;
    // Sends the event; an invalid time stamp becomes now, a thread id 0 the caller's. Never throws.
    virtual void Log(TLogEvent event) = 0;

    void Log(TLogLevel level, const QString& message);
    void Log(TLogLevel level, const QString& message, const std::exception& e);
    void Fatal(const QString& message) { Log(TLogLevel::Fatal, message); }
    void Fatal(const QString& message, const std::exception& e) { Log(TLogLevel::Fatal, message, e); }
    void Error(const QString& message) { Log(TLogLevel::Error, message); }
    void Error(const QString& message, const std::exception& e) { Log(TLogLevel::Error, message, e); }
    void Warn(const QString& message) { Log(TLogLevel::Warn, message); }
    void Warn(const QString& message, const std::exception& e) { Log(TLogLevel::Warn, message, e); }
    void Info(const QString& message) { Log(TLogLevel::Info, message); }
    void Info(const QString& message, const std::exception& e) { Log(TLogLevel::Info, message, e); }
    void Text(const QString& message) { Log(TLogLevel::Text, message); }
    void Debug(const QString& message) { Log(TLogLevel::Debug, message); }
    void Debug(const QString& message, const std::exception& e) { Log(TLogLevel::Debug, message, e); }
    void Trace(const QString& message) { Log(TLogLevel::Trace, message); }
    // A Value event with the message "name = value".
    void LogValue(const QString& name, const QString& value, TLogLevel level = TLogLevel::Info);
    void Enter(const QString& className, const QString& methodName, TLogLevel level = TLogLevel::Trace);
    void Leave(const QString& className, const QString& methodName, TLogLevel level = TLogLevel::Trace);
    // Enter now, Leave when the scope ends (also by an exception). The logger must be held by a shared_ptr.
    [[nodiscard]] TLogScope Track(const QString& className, const QString& methodName,
                                  TLogLevel level = TLogLevel::Trace);
};

class TLogScope {
public:
    TLogScope(std::shared_ptr<ILogger> logger, QString className, QString methodName, TLogLevel level);
    TLogScope(TLogScope&& other) noexcept = default;
    TLogScope& operator=(TLogScope&&) = delete;
    ~TLogScope();

private:
    std::shared_ptr<ILogger> FLogger;
    QString FClassName;
    QString FMethodName;
    TLogLevel FLevel;
};

// Base of every appender. Enabled, with all levels and event types, until configured.
class TLogAppenderBase {
public:
    virtual ~TLogAppenderBase() = default;

    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool value) { FEnabled = value; }
    TLogLevels Levels() const { return TLogLevels::FromBits(FLevels); }
    void SetLevels(TLogLevels value) { FLevels = value.Bits(); }
    TLogEventTypes EventTypes() const { return TLogEventTypes::FromBits(FEventTypes); }
    void SetEventTypes(TLogEventTypes value) { FEventTypes = value.Bits(); }

    // Hands the event to DoSend when this appender is enabled and has the event's level and type.
    void Send(const TLogEvent& event);
    // A property set by the configuration; unknown names raise ELoggingException.
    virtual void SetProperty(const QString& name, const QString& value);

    // "[class] message".
    static QString FormatException(const TLogException& e);
    // The event's message; with an exception, FormatException after ": " (alone for an empty message).
    static QString FormatMessage(const TLogEvent& event);

protected:
    virtual void DoSend(const TLogEvent& event) = 0;

private:
    std::atomic<bool> FEnabled{true};
    std::atomic<std::uint64_t> FLevels{AllLogLevels.Bits()};
    std::atomic<std::uint64_t> FEventTypes{AllLogEventTypes.Bits()};
};

// Every field has a default, so designated initializers may leave any out.
struct TLoggingConfiguration {
    struct TController {
        QString Name{};
        TLogLevels Levels = AllLogLevels;
        TLogEventTypes EventTypes = AllLogEventTypes;
        QStringList Appenders{};
        bool Enabled = true;
    };
    struct TLogger {
        QString Name{};
        QString Controller{}; // empty: the logger writes nowhere
        TLogLevels Levels = AllLogLevels;
        TLogEventTypes EventTypes = AllLogEventTypes;
        bool Enabled = true;
    };
    struct TAppender {
        QString Name{};
        QString ClassName{};
        TLogLevels Levels = AllLogLevels;
        TLogEventTypes EventTypes = AllLogEventTypes;
        std::vector<std::pair<QString, QString>> Properties{};
        bool Enabled = true;
    };
    std::vector<TController> Controllers{};
    std::vector<TLogger> Loggers{};
    std::vector<TAppender> Appenders{};
};

namespace Detail {
struct TLoggingState;
}

// The logging of one program: the configuration in force and the loggers that write through it.
class TLogging : public IDisposable {
public:
    using TAppenderFactory = std::function<std::shared_ptr<TLogAppenderBase>(const QString& className)>;

    TLogging();
    ~TLogging() override;
    TLogging(const TLogging&) = delete;
    TLogging& operator=(const TLogging&) = delete;

    std::shared_ptr<ILogger> GetLogger(const QString& name = DefaultLoggerName) const;
    // Replaces the configuration in force. Raises ELoggingException (or the appender's error) for a faulty
    // configuration, keeping the old one.
    void Configure(const TLoggingConfiguration& config, const TAppenderFactory& createAppender);
    // An appender of the configuration in force, or null.
    std::shared_ptr<TLogAppenderBase> Appender(const QString& name) const;
    // Drops the configuration in force (appenders are released); loggers fall back to stderr.
    void Dispose() override;

private:
    std::shared_ptr<Detail::TLoggingState> FState;
};

// Registers, once, the singleton TLogging, the logger "default" as the service ILogger (also under its name)
// and the file appender classes; then builds the container.
void RegisterLogging(TContainer& container);
// Loads the configuration into the container's logging: registers it first when needed, creates the
// appenders through the container, registers each logger under its name as ILogger, builds the container,
// and sends the registry store's reports to the logger "default" at level Warn.
void LoadLoggingConfiguration(TContainer& container, const TLoggingConfiguration& config);

// A report hook for modules that report problems before logging exists (RegistryStore::SetReportHook and
// the like): each report becomes an event of that level.
std::function<void(const QString&)> LogReportHook(std::shared_ptr<ILogger> logger, TLogLevel level);

} // namespace Quelmar
