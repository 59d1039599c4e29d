/*
 * Client-notification helpers: a send that traces the code's description first, and logging
 * handlers for the pipe server's connect, disconnect and error events.
 */
#include "QuelmarNTService.Notifications.h"

namespace Quelmar {

void NotifyTraced(ILogger& logger, IQuelmarService& service, std::int32_t code, const QString& msg) {
    // The trace text is built only when Trace is enabled; the client is told either way.
    if (logger.IsEnabled(TLogLevel::Trace))
        logger.Trace(QStringLiteral("Notification: %1%2")
                         .arg(IPCResultDescription[code],
                              msg.isEmpty() ? QString() : QStringLiteral(" ('%1')").arg(msg)));
    service.NotifyClient(code, msg);
}

void LogPipeServerEvents(TPipeServer& server, const std::shared_ptr<ILogger>& logger) {
    server.OnPipeConnect = [logger] { logger->Info(QStringLiteral("Client connected")); };
    server.OnPipeDisconnect = [logger] { logger->Info(QStringLiteral("Client disconnected")); };
    server.OnPipeError = [logger](int error) { logger->Error(QStringLiteral("Pipe error: %1").arg(error)); };
}

} // namespace Quelmar
