/*
 * Implements the controller's IQuelmarService and IEventLogSource calls. Notifications go to the
 * pipe server, HTTP and stunnel requests go to their units, and the event-log writer is kept under
 * a lock.
 */
#include "QuelmarNTService.h"

#include "QuelmarNTService.Notifications.h"

namespace Quelmar {

void TQuelmarWinSvc::NotifyClient(std::int32_t code, const QString& msg) {
    // Before ComServiceCreate there is no pipe, so no client to tell.
    if (pipeServer) pipeServer->NotifyClient(code, msg);
}

bool TQuelmarWinSvc::HttpGetText(const QStringList& urls, QString& response) {
    return FHttpFetcher->HttpGetText(urls, response);
}

void TQuelmarWinSvc::GetStunnelConfig(const QString& serverName) {
    FProviderDownloads->GetStunnelConfig(serverName);
}

std::shared_ptr<IEventLogWriter> TQuelmarWinSvc::EventLogWriter() const {
    // Locked because the appender reads it from any thread while the create step may set it; the
    // shared pointer is returned by copy.
    std::lock_guard lock(FEventLogLock);
    return FEventLogWriter;
}

void TQuelmarWinSvc::SetEventLogWriter(std::shared_ptr<IEventLogWriter> writer) {
    std::lock_guard lock(FEventLogLock);
    FEventLogWriter = std::move(writer);
}

void TQuelmarWinSvc::Notify(std::int32_t code, const QString& msg) {
    NotifyTraced(*FLog, *this, code, msg);
}

} // namespace Quelmar
