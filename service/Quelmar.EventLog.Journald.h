#pragma once
// The event log on journald: each entry is one journal entry sent with sd_journal_sendv, with the fields
//
//     MESSAGE            the message table's text with the insertion strings, without its final line end
//     PRIORITY           3 error, 4 warning, 6 information
//     SYSLOG_IDENTIFIER  the source
//     MESSAGE_ID         the table entry's id (missing for an event id the table does not have)
//     QUELMAR_EVENT_ID, QUELMAR_CATEGORY, QUELMAR_ARG1 ... QUELMAR_ARGn
//
// and the journald catalogue that explains the MESSAGE_IDs, installed with the service.

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <memory>
#include <vector>

#include "Quelmar.EventLog.h"

namespace Quelmar {

class TJournaldEventLogWriter : public IEventLogWriter {
public:
    // Entries wait in a queue of at most capacity entries that one thread of the writer sends; an entry
    // that finds the queue full is dropped, so a journald that does not read never holds up the caller.
    explicit TJournaldEventLogWriter(QString source, std::size_t capacity = DefaultCapacity);
    // Sends what is queued, waiting at most ShutdownDrainMs for a journald that does not read; what is
    // left then is dropped and the sending thread ends with the process.
    ~TJournaldEventLogWriter() override;
    TJournaldEventLogWriter(const TJournaldEventLogWriter&) = delete;
    TJournaldEventLogWriter& operator=(const TJournaldEventLogWriter&) = delete;

    void LogMessage(TEventLogEntryType type, std::uint16_t category, std::uint32_t eventId,
                    const QStringList& strings) noexcept override;

    // The fields of one entry, each "NAME=value", in the order above.
    static std::vector<QByteArray> Fields(const QString& source, TEventLogEntryType type,
                                          std::uint16_t category, std::uint32_t eventId,
                                          const QStringList& strings);

    static constexpr std::size_t DefaultCapacity = 1000;
    static constexpr int ShutdownDrainMs = 1000;

private:
    struct TState;
    std::shared_ptr<TState> FState;
};

// "$QUELMAR_ROOT/usr/lib/systemd/catalog/quelmar.catalog".
QString JournalCatalogueFile();
// Writes the catalogue (0644, never through a link) and, when journalctl is there, rebuilds journald's
// catalogue database under QUELMAR_ROOT. Raises EFCreateError or EWriteError when the file cannot be
// written, EOSError when journalctl fails.
void InstallJournalCatalogue();
// Removes the catalogue (a missing one is fine) and rebuilds the database the same way. EOSError when the
// file cannot be removed or journalctl fails.
void UninstallJournalCatalogue();

} // namespace Quelmar
