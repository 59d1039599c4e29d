#pragma once
// The service program's registrations and its logging: three outputs (the log file, the event log and the
// pipe clients) behind two loggers, "default" for the service's own lines and "loggerRemote" for what goes
// to the pipe only.

#include <QDateTime>
#include <QString>
#include <functional>
#include <memory>

#include "Container.h"
#include "Logging.h"
#include "Quelmar.Configuration.Core.h"
#include "Quelmar.IPC.Core.h"

namespace Quelmar {

// Sends each log event to the pipe clients as message 23, the message text alone (no time stamp, no level
// tag).
class TPipeLogAppender : public TLogAppenderBase {
public:
    using TServiceLocator = std::function<std::shared_ptr<IQuelmarService>()>;

    // How the appender finds the service module, set once before the first event. The appenders are made
    // before the module is registered, so it looks at each event; events before that reach the other
    // outputs only.
    void SetServiceLocator(TServiceLocator locator);

protected:
    // An event raised on this thread while it sends (the pipe reporting an error, say) is not sent again,
    // so the pipe's own troubles cannot feed themselves.
    void DoSend(const TLogEvent& event) override;

private:
    TServiceLocator FLocate;
};

// The levels and event types of the log file and the event log, by the setting Debug.
TLogLevels ServiceLogLevels(bool debug);
TLogEventTypes ServiceLogEventTypes(bool debug);

// The configuration: controllers "default" (file, event log and pipe) and "loggerRemote" (pipe), their
// loggers, and the appenders "fileAppender" (levels and event types as given), "eventLogAppender" (Error
// and Fatal text) and "pipeLogAppender" (Text to Fatal, text and values).
TLoggingConfiguration BuildLoggingConfiguration(const QString& fileName, TLogLevels levels,
                                                TLogEventTypes eventTypes);

// "<ServiceLogPath>/<program>.<yymmdd_hhnnss>.log" for a start at that local time.
QString ServiceLogFileName(const QString& folder, const QString& program, const QDateTime& started);

// Registers the configuration writer, creates ServiceLogPath (root's alone, 0700, never through a link;
// EOSError when it cannot be made), loads the configuration with the log file of this start, and waits a
// second.
void ConfigureLogging(TContainer& container, IConfiguration& configuration);

class TQuelmarWinSvc;
class TQuelmarSvc;

// Makes the service module and registers it (TQuelmarWinSvc, also IQuelmarService and IEventLogSource, a
// singleton that is the module, its fields injected and Initialize run when it is first resolved) together
// with the units it is given (the metrics, the downloads and the fetcher, singletons); and TQuelmarSvc,
// which resolves to what busObject holds (null until the program has made the bus object). Then builds the
// container. Returns the module.
std::shared_ptr<TQuelmarWinSvc> RegisterComponents(TContainer& container,
                                                   const std::shared_ptr<TQuelmarSvc>& busObject);

// The process and network classes of the service: the OpenVPN and stunnel managers with their process
// managers, the firewall rules (also IFirewallRules), the network control (also INetworkControl) with the
// network-state ledger it shares with the controller, and the flags provider of a program without images.
// Then builds the container.
void RegisterServiceClasses(TContainer& container);

} // namespace Quelmar
