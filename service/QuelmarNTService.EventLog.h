#pragma once
// TEventLogAppender: the log appender that writes the service's log events to the event log, through the
// writer of the service module (FWinSvc). The logging configuration gives it Error and Fatal text events.

#include <functional>
#include <memory>
#include <mutex>

#include "Container.h"
#include "Logging.h"
#include "Quelmar.EventLog.h"

namespace Quelmar {

class TEventLogAppender : public TLogAppenderBase {
public:
    using TSourceLocator = std::function<std::shared_ptr<IEventLogSource>()>;

    // How the appender finds the module. The logging is configured before the module exists, so it looks
    // when it sends, until it has found it; an event sent before reaches the other appenders only.
    void SetSourceLocator(TSourceLocator locator);

    // Fatal: error entry; Error: warning entry; any other level: information entry.
    static TEventLogEntryType EntryType(TLogLevel level);

protected:
    // The event's message (with the exception as "[class] message", after ": " unless the message is
    // empty) as the insertion string of message 0, category 0.
    void DoSend(const TLogEvent& event) override;

private:
    std::shared_ptr<IEventLogSource> WinSvc();

    std::mutex FLock;
    TSourceLocator FLocate;
    std::weak_ptr<IEventLogSource> FWinSvc;
    bool FFound = false;
};

// Registers TEventLogAppender under its class name as an appender class, and builds the container; the
// appender looks for the module as the container's IEventLogSource. Call before the logging configuration
// that names it is loaded.
void RegisterEventLogAppender(TContainer& container);

} // namespace Quelmar
