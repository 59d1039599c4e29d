#pragma once
// The service's event log: entries of a type, a category and an event id of the Larkspen message table,
// with their insertion strings. The writer stands on journald (Quelmar.EventLog.Journald.h); tests use a
// recording one.

#include <QStringList>
#include <cstdint>
#include <memory>

namespace Quelmar {

enum class TEventLogEntryType : std::uint8_t { Error, Warning, Information };

class IEventLogWriter {
public:
    virtual ~IEventLogWriter() = default;
    // Writes one entry. Safe from any thread; never blocks the caller and never raises: an entry that cannot
    // be written is dropped.
    virtual void LogMessage(TEventLogEntryType type, std::uint16_t category, std::uint32_t eventId,
                            const QStringList& strings) noexcept = 0;
};

// What gives the event-log appender the service module's writer (the module implements it).
class IEventLogSource {
public:
    virtual ~IEventLogSource() = default;
    // The module's writer; null before the module has made it.
    virtual std::shared_ptr<IEventLogWriter> EventLogWriter() const = 0;
};

} // namespace Quelmar
