#pragma once
// The service module's side of the client notifications: the traced form of NotifyClient that its senders
// use, and its handlers of the pipe server's events.

#include <QString>
#include <cstdint>
#include <memory>

#include "Logging.h"
#include "Quelmar.IPC.Core.h"
#include "Quelmar.PipeServer.h"

namespace Quelmar {

// Traces "Notification: <the code's description>" with " ('<msg>')" for a non-empty text, then broadcasts.
void NotifyTraced(ILogger& logger, IQuelmarService& service, std::int32_t code, const QString& msg);

// pipeServerPipeConnect, pipeServerPipeDisconnect and pipeServerPipeError: each logs its line and sends
// nothing itself (a log line may still reach the clients through the pipe log appender).
void LogPipeServerEvents(TPipeServer& server, const std::shared_ptr<ILogger>& logger);

} // namespace Quelmar
