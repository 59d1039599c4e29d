/*
 * Carries log events from named logger handles to appenders through a configuration snapshot that
 * is never changed after it is built. Configure checks names, creates appenders, controllers and
 * logger entries in a fresh TConfigured, and only then swaps it into the shared TLoggingState.
 * Each TLogger looks up its own name in whichever snapshot is current when it writes, and holds
 * that snapshot until the write ends. Without a snapshot, events of level Warn and above go to
 * stderr. RegisterLogging and LoadLoggingConfiguration wire this into the container, which creates
 * appenders by class name.
 */
#include "Logging.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <unistd.h>

#include "Quelmar.Logging.h"
#include "Quelmar.Security.h"
#include "RegistryStore.h"

namespace Quelmar {

namespace {

// Uses the file appender's line format, so stderr output looks like log file lines.
void WriteToStderr(const TLogEvent& event) {
    const QByteArray line = TQuelmarFileAppender::FormatBuffer(event);
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
}

// One controller's filter and its appenders. Several controllers may hold the same appender
// object, since Configure pushes the same shared_ptr for each name.
struct TControllerState {
    bool Enabled = true;
    TLogLevels Levels;
    TLogEventTypes EventTypes;
    std::vector<std::shared_ptr<TLogAppenderBase>> Appenders;
};

// A logger entry of one snapshot. A null Controller means the entry routes nowhere.
struct TLoggerState {
    bool Enabled = true;
    TLogLevels Levels;
    TLogEventTypes EventTypes;
    std::shared_ptr<const TControllerState> Controller;
};

// A whole snapshot, keyed by name. Appenders is kept only for lookup by TLogging::Appender;
// routing goes through the loggers' controllers.
struct TConfigured {
    std::map<QString, TLoggerState> Loggers;
    std::map<QString, std::shared_ptr<TLogAppenderBase>> Appenders;
};

} // namespace

namespace Detail {

// Shared by TLogging and its loggers; null until a configuration is loaded and after disposal.
struct TLoggingState {
    mutable std::mutex Lock;
    std::shared_ptr<const TConfigured> Current;

    // Returns a copy of the pointer taken under the lock. The caller can then use the snapshot
    // without the lock while a concurrent Set replaces it.
    std::shared_ptr<const TConfigured> Get() const {
        std::lock_guard lock(Lock);
        return Current;
    }
    void Set(std::shared_ptr<const TConfigured> configured) {
        std::shared_ptr<const TConfigured> old;
        {
            std::lock_guard lock(Lock);
            old = std::exchange(Current, std::move(configured));
        }
        // The old appenders go here, outside the lock (or after the last write that still holds them).
    }
};

} // namespace Detail

namespace {

// A handle that stores only a name and the shared state. It therefore follows each new
// configuration without being handed out again.
class TLogger : public ILogger {
public:
    TLogger(QString name, std::shared_ptr<Detail::TLoggingState> state)
        : FName(std::move(name)), FState(std::move(state)) {}

    using ILogger::Log;

    bool IsEnabled(TLogLevel level, TLogEventTypes eventTypes) const override {
        const auto current = FState->Get();
        // With no configuration, only Warn, Error and Fatal report true, and the event types are
        // not looked at. Levels past Fatal are refused by Contains.
        if (!current) return level >= TLogLevel::Warn && Contains(AllLogLevels, level);
        return Route(*current, level, eventTypes) != nullptr;
    }

    void Log(TLogEvent event) override {
        try {
            const auto current = FState->Get();
            const TControllerState* controller = nullptr;
            // An event type past the last member never reaches Route.
            if (current && Contains(AllLogEventTypes, event.EventType))
                controller = Route(*current, event.Level, {event.EventType});
            // stderr is used only when no configuration is in force. With one in force, an event
            // whose logger name is unknown is dropped.
            const bool toStderr =
                !current && event.Level >= TLogLevel::Warn && Contains(AllLogLevels, event.Level);
            if (!controller && !toStderr) return;
            // Stamped only once it goes somewhere: filtered events stay cheap.
            if (!event.TimeStamp.isValid()) event.TimeStamp = QDateTime::currentDateTime();
            if (event.ThreadId == 0) event.ThreadId = static_cast<int>(::gettid());
            if (toStderr) return WriteToStderr(event);
            // Each appender applies its own third filter in Send. A failure is reported on stderr
            // and does not stop the remaining appenders.
            for (const auto& appender : controller->Appenders) {
                try {
                    appender->Send(event);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "A log appender failed: [%s] %s\n",
                                 qPrintable(ExceptionClassName(e)), qPrintable(ExceptionMessage(e)));
                } catch (...) {
                    std::fprintf(stderr, "A log appender failed\n");
                }
            }
        } catch (...) {
            // Logging never raises into the code that logs.
        }
    }

private:
    // The controller that events of this level and these types reach through this logger, or null.
    const TControllerState* Route(const TConfigured& current, TLogLevel level,
                                  TLogEventTypes eventTypes) const {
        const auto it = current.Loggers.find(FName);
        // A name absent from the snapshot, or a logger entry without a controller, routes nowhere.
        if (it == current.Loggers.end() || !it->second.Controller) return nullptr;
        const TLoggerState& logger = it->second;
        const TControllerState& controller = *logger.Controller;
        // Logger and controller are both checked here; the appender is checked later in Send. For
        // example, logger levels {Info, Warn} with controller levels {Warn} let Warn through and
        // drop Info.
        const bool passes = logger.Enabled && controller.Enabled && Contains(logger.Levels, level) &&
                            Contains(controller.Levels, level) &&
                            !(eventTypes * logger.EventTypes * controller.EventTypes).IsEmpty();
        return passes ? &controller : nullptr;
    }

    QString FName;
    std::shared_ptr<Detail::TLoggingState> FState;
};

} // namespace

bool Contains(TLogLevels levels, TLogLevel level) {
    // The bound comes first, so a level cast from an out-of-range number is refused before the set
    // is consulted.
    return level <= TLogLevel::Fatal && levels.Contains(level);
}

bool Contains(TLogEventTypes eventTypes, TLogEventType eventType) {
    return eventType <= TLogEventType::Leaving && eventTypes.Contains(eventType);
}

// ---- ILogger ----------------------------------------------------------------------------------------

namespace {

// TimeStamp and ThreadId stay unset here; TLogger::Log fills them only for events that go
// somewhere.
TLogEvent MakeEvent(TLogLevel level, TLogEventType type, QString message, QString className = {}) {
    TLogEvent event;
    event.Level = level;
    event.EventType = type;
    event.Message = std::move(message);
    event.ClassName = std::move(className);
    return event;
}

} // namespace

void ILogger::Log(TLogLevel level, const QString& message) {
    Log(MakeEvent(level, TLogEventType::Text, message));
}

// Only the class name and message are copied into the event, so the event does not refer to the
// exception object.
void ILogger::Log(TLogLevel level, const QString& message, const std::exception& e) {
    TLogEvent event = MakeEvent(level, TLogEventType::Text, message);
    event.Exception = TLogException::From(e);
    Log(std::move(event));
}

void ILogger::LogValue(const QString& name, const QString& value, TLogLevel level) {
    Log(MakeEvent(level, TLogEventType::Value, name + QStringLiteral(" = ") + value));
}

void ILogger::Enter(const QString& className, const QString& methodName, TLogLevel level) {
    Log(MakeEvent(level, TLogEventType::Entering, methodName, className));
}

void ILogger::Leave(const QString& className, const QString& methodName, TLogLevel level) {
    Log(MakeEvent(level, TLogEventType::Leaving, methodName, className));
}

TLogScope ILogger::Track(const QString& className, const QString& methodName, TLogLevel level) {
    // The scope holds a shared_ptr, which keeps the logger alive until Leave.
    return TLogScope(shared_from_this(), className, methodName, level);
}

TLogScope::TLogScope(std::shared_ptr<ILogger> logger, QString className, QString methodName, TLogLevel level)
    : FLogger(std::move(logger)), FClassName(std::move(className)), FMethodName(std::move(methodName)),
      FLevel(level) {
    FLogger->Enter(FClassName, FMethodName, FLevel);
}

// A moved-from scope has a null FLogger, so each Enter is matched by exactly one Leave.
TLogScope::~TLogScope() {
    if (FLogger) FLogger->Leave(FClassName, FMethodName, FLevel);
}

// ---- TLogAppenderBase -------------------------------------------------------------------------------

void TLogAppenderBase::Send(const TLogEvent& event) {
    // The flags are atomics, so Configure can set them while other threads send.
    if (Enabled() && Contains(Levels(), event.Level) && Contains(EventTypes(), event.EventType))
        DoSend(event);
}

// The base accepts no property. Appenders that take properties override this, and anything they
// pass on is refused with the dynamic class name.
void TLogAppenderBase::SetProperty(const QString& name, const QString&) {
    throw ELoggingException(
        QStringLiteral("%1 has no property \"%2\"").arg(DemangledTypeName(typeid(*this)), name));
}

QString TLogAppenderBase::FormatException(const TLogException& e) {
    return QLatin1Char('[') + e.ClassName + QStringLiteral("] ") + e.Message;
}

QString TLogAppenderBase::FormatMessage(const TLogEvent& event) {
    if (!event.Exception) return event.Message;
    if (event.Message.isEmpty()) return FormatException(*event.Exception);
    return event.Message + QStringLiteral(": ") + FormatException(*event.Exception);
}

// ---- TLogging ---------------------------------------------------------------------------------------

TLogging::TLogging() : FState(std::make_shared<Detail::TLoggingState>()) {}

// Loggers handed out share FState and outlive this object. After disposal they fall back to
// stderr.
TLogging::~TLogging() {
    Dispose();
}

std::shared_ptr<ILogger> TLogging::GetLogger(const QString& name) const {
    // Each call makes a new handle. Handles with the same name behave alike because they look up
    // the same snapshot.
    return std::make_shared<TLogger>(name, FState);
}

namespace {

// Names are checked before any appender is created, so a faulty configuration creates no file.
void CheckNames(const TLoggingConfiguration& config) {
    std::set<QString> appenders, controllers, loggers;
    // Appender names are collected first, so a controller may refer only to an appender of this
    // configuration. The same holds for loggers and controllers.
    for (const auto& a : config.Appenders)
        if (!appenders.insert(a.Name).second)
            throw ELoggingException(QStringLiteral("Duplicate log appender \"%1\"").arg(a.Name));
    for (const auto& c : config.Controllers) {
        if (!controllers.insert(c.Name).second)
            throw ELoggingException(QStringLiteral("Duplicate log controller \"%1\"").arg(c.Name));
        for (const QString& name : c.Appenders)
            if (!appenders.count(name))
                throw ELoggingException(
                    QStringLiteral("Log controller \"%1\": no appender \"%2\"").arg(c.Name, name));
    }
    for (const auto& l : config.Loggers) {
        if (!loggers.insert(l.Name).second)
            throw ELoggingException(QStringLiteral("Duplicate logger \"%1\"").arg(l.Name));
        // An empty controller name is allowed and gives a logger that writes nowhere.
        if (!l.Controller.isEmpty() && !controllers.count(l.Controller))
            throw ELoggingException(
                QStringLiteral("Logger \"%1\": no controller \"%2\"").arg(l.Name, l.Controller));
    }
}

} // namespace

void TLogging::Configure(const TLoggingConfiguration& config, const TAppenderFactory& createAppender) {
    // Any throw before the final Set leaves the old snapshot in force. The appenders already
    // created in this call are then released with the unfinished snapshot.
    CheckNames(config);
    auto configured = std::make_shared<TConfigured>();
    for (const auto& a : config.Appenders) {
        std::shared_ptr<TLogAppenderBase> appender = createAppender(a.ClassName);
        if (!appender)
            throw ELoggingException(
                QStringLiteral("Log appender \"%1\": no class \"%2\"").arg(a.Name, a.ClassName));
        appender->SetEnabled(a.Enabled);
        appender->SetLevels(a.Levels);
        appender->SetEventTypes(a.EventTypes);
        for (const auto& [name, value] : a.Properties)
            appender->SetProperty(name, value);
        configured->Appenders.emplace(a.Name, std::move(appender));
    }
    std::map<QString, std::shared_ptr<const TControllerState>> controllers;
    for (const auto& c : config.Controllers) {
        auto controller =
            std::make_shared<TControllerState>(TControllerState{c.Enabled, c.Levels, c.EventTypes, {}});
        for (const QString& name : c.Appenders)
            controller->Appenders.push_back(configured->Appenders.at(name));
        controllers.emplace(c.Name, std::move(controller));
    }
    for (const auto& l : config.Loggers)
        configured->Loggers.emplace(
            l.Name, TLoggerState{l.Enabled, l.Levels, l.EventTypes,
                                 l.Controller.isEmpty() ? nullptr : controllers.at(l.Controller)});
    // The old snapshot stays alive until the last write that still holds it ends.
    FState->Set(std::move(configured));
}

std::shared_ptr<TLogAppenderBase> TLogging::Appender(const QString& name) const {
    const auto current = FState->Get();
    if (!current) return nullptr;
    const auto it = current->Appenders.find(name);
    return it == current->Appenders.end() ? nullptr : it->second;
}

void TLogging::Dispose() {
    FState->Set(nullptr);
}

// ---- Container ------------------------------------------------------------------------------------------

void RegisterLogging(TContainer& container) {
    // A second call does nothing, and the container is not rebuilt.
    if (container.HasService<TLogging>()) return;
    container.RegisterType<TLogging>().AsSingleton();
    container.RegisterType<ILogger>()
        .Implements<ILogger>(DefaultLoggerName)
        .AsSingleton()
        .DelegateTo([](TContainer& c) { return c.Resolve<TLogging>()->GetLogger(DefaultLoggerName); });
    container.RegisterType<TQuelmarFileAppender>().Implements<TLogAppenderBase>(
        QStringLiteral("TQuelmarFileAppender"));
    container.RegisterType<TThreadFileAppender>().Implements<TLogAppenderBase>(
        QStringLiteral("TThreadFileAppender"));
    container.Build();
}

void LoadLoggingConfiguration(TContainer& container, const TLoggingConfiguration& config) {
    RegisterLogging(container);
    const auto logging = container.Resolve<TLogging>();
    logging->Configure(config, [&container](const QString& className) -> std::shared_ptr<TLogAppenderBase> {
        // An unregistered class name yields null, which makes Configure raise its "no class"
        // error.
        if (!container.HasService<TLogAppenderBase>(className)) return nullptr;
        return container.Resolve<TLogAppenderBase>(className);
    });
    for (const auto& l : config.Loggers) {
        // Names already registered are skipped, "default" included. Their handles already write
        // through whatever configuration is in force.
        if (container.HasService<ILogger>(l.Name)) continue;
        const QString name = l.Name;
        container.RegisterType<ILogger>().Implements<ILogger>(name).AsSingleton().DelegateTo(
            [name](TContainer& c) { return c.Resolve<TLogging>()->GetLogger(name); });
    }
    container.Build();
    // Modules that report before logging exists now report into the log.
    RegistryStore::SetReportHook(LogReportHook(logging->GetLogger(), TLogLevel::Warn));
    Security::SetReportHook(LogReportHook(logging->GetLogger(), TLogLevel::Warn));
}

std::function<void(const QString&)> LogReportHook(std::shared_ptr<ILogger> logger, TLogLevel level) {
    // The hook owns a reference to the logger, keeping it alive for as long as the module keeps
    // the hook.
    return [logger = std::move(logger), level](const QString& message) { logger->Log(level, message); };
}

} // namespace Quelmar
