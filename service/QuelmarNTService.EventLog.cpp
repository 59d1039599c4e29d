/*
 * Sends log events to the event log through the writer of the module found as IEventLogSource.
 * Each send looks the module up through the locator until one is found, then keeps it weakly and
 * maps the level to an entry type.
 */
#include "QuelmarNTService.EventLog.h"

#include <utility>

namespace Quelmar {

void TEventLogAppender::SetSourceLocator(TSourceLocator locator) {
    std::lock_guard lock(FLock);
    FLocate = std::move(locator);
}

TEventLogEntryType TEventLogAppender::EntryType(TLogLevel level) {
    switch (level) {
    case TLogLevel::Fatal:
        return TEventLogEntryType::Error;
    case TLogLevel::Error:
        return TEventLogEntryType::Warning;
    default:
        return TEventLogEntryType::Information;
    }
}

std::shared_ptr<IEventLogSource> TEventLogAppender::WinSvc() {
    TSourceLocator locate;
    {
        std::lock_guard lock(FLock);
        // Once found, it is never looked up again: a module since destroyed gives null here, and
        // later events are dropped.
        if (FFound) return FWinSvc.lock();
        locate = FLocate;
    }
    // Outside the lock: the module may be under construction on another thread, which logs meanwhile.
    std::shared_ptr<IEventLogSource> found;
    try {
        if (locate) found = locate();
    } catch (...) {
        // A container that is being torn down creates nothing more.
    }
    // Nothing found: FFound stays false, so the next send looks again.
    if (!found) return nullptr;
    std::lock_guard lock(FLock);
    // Two threads may both find the module; the first one stored is kept.
    if (!FFound) {
        FWinSvc = found;
        FFound = true;
    }
    return FWinSvc.lock();
}

void TEventLogAppender::DoSend(const TLogEvent& event) {
    const std::shared_ptr<IEventLogSource> winSvc = WinSvc();
    if (!winSvc) return;
    if (const std::shared_ptr<IEventLogWriter> writer = winSvc->EventLogWriter())
        writer->LogMessage(EntryType(event.Level), 0, 0, {FormatMessage(event)});
}

void RegisterEventLogAppender(TContainer& container) {
    container.RegisterType<TEventLogAppender>()
        .Implements<TLogAppenderBase>(QStringLiteral("TEventLogAppender"))
        .OnInitialize([](TEventLogAppender& appender, TContainer& c) {
            appender.SetSourceLocator([&c]() -> std::shared_ptr<IEventLogSource> {
                // HasService first, so an unregistered module gives null instead of a failing
                // resolve.
                return c.HasService<IEventLogSource>() ? c.Resolve<IEventLogSource>() : nullptr;
            });
        });
    container.Build();
}

} // namespace Quelmar
