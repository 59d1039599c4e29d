/*
 * Sends event log entries to the systemd journal through a bounded queue that a detached thread
 * drains, and installs or removes the journal catalogue that describes them. LogMessage only
 * queues under the shared state's lock. Run takes each entry off, releases the lock, and Send
 * turns it into fields with Fields before passing them to sd_journal_sendv. The state is held by a
 * shared pointer, so the thread keeps it alive if the destructor stops waiting. The catalogue
 * functions write or delete the file, then run journalctl --update-catalog against the root.
 */
#include "Quelmar.EventLog.Journald.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/uio.h>
#include <sys/wait.h>
#include <systemd/sd-journal.h>
#include <thread>
#include <unistd.h>

#include "FileHelpers.h"
#include "Larkspen.h"
#include "Paths.h"
#include "ShellUtils.h"

namespace Quelmar {

namespace {

struct TEntry {
    TEventLogEntryType Type;
    std::uint16_t Category;
    std::uint32_t EventId;
    QStringList Strings;
};

// Maps entry types to syslog levels: error 3, warning 4, information 6; any other value also gives
// 6.
int Priority(TEventLogEntryType type) {
    switch (type) {
    case TEventLogEntryType::Error:
        return 3;
    case TEventLogEntryType::Warning:
        return 4;
    case TEventLogEntryType::Information:
        return 6;
    }
    return 6;
}

// Builds one journal field as NAME=value, with the value's bytes kept as given.
QByteArray Field(const char* name, const QByteArray& value) {
    return QByteArray(name) + '=' + value;
}

// The table's text with the insertion strings, its line ends as LF and without the final one: journald
// ends entries itself. Line breaks inside an insertion string stay as they are.
QByteArray MessageText(const Larkspen::TMessage& message, const std::vector<std::string>& strings) {
    // Built by appending only: replacing or inserting inside a string makes the optimiser warn of overlaps.
    std::string text;
    // Drops the CR of each CRLF pair, so "a\r\nb\r\n" becomes "a\nb\n", and the next step then
    // removes the final LF.
    text.reserve(message.Text.size());
    for (std::size_t i = 0; i < message.Text.size(); ++i)
        if (message.Text.substr(i, 2) != "\r\n") text += message.Text[i];
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const std::string out = Larkspen::ReplaceInsertions(text, [&strings](int n) {
        // Insertion numbers count from 1, so with three strings %2 gives strings[1]; a number past
        // the count, such as %4, is written back unchanged as "%4".
        if (std::size_t(n) <= strings.size()) return strings[std::size_t(n) - 1];
        std::string mark(1, '%');
        return mark.append(std::to_string(n));
    });
    return QByteArray(out.data(), qsizetype(out.size()));
}

} // namespace

// MESSAGE is the catalogue text with its insertions when eventId is known, else the strings joined
// by LF. MESSAGE_ID is added only for known ids. Every string is also kept on its own as
// QUELMAR_ARG1, QUELMAR_ARG2 and so on, in order.
std::vector<QByteArray> TJournaldEventLogWriter::Fields(const QString& source, TEventLogEntryType type,
                                                        std::uint16_t category, std::uint32_t eventId,
                                                        const QStringList& strings) {
    // UTF-8 copies for ReplaceInsertions, indexed like strings.
    std::vector<std::string> utf8;
    for (const QString& s : strings)
        utf8.push_back(s.toStdString());
    const Larkspen::TMessage* message = Larkspen::FindMessage(eventId);
    std::vector<QByteArray> fields;
    fields.push_back(Field("MESSAGE", message ? MessageText(*message, utf8) : strings.join(u'\n').toUtf8()));
    fields.push_back(Field("PRIORITY", QByteArray::number(Priority(type))));
    fields.push_back(Field("SYSLOG_IDENTIFIER", source.toUtf8()));
    if (message)
        fields.push_back(
            Field("MESSAGE_ID", QByteArray(message->MessageId.data(), qsizetype(message->MessageId.size()))));
    fields.push_back(Field("QUELMAR_EVENT_ID", QByteArray::number(eventId)));
    fields.push_back(Field("QUELMAR_CATEGORY", QByteArray::number(category)));
    for (qsizetype i = 0; i < strings.size(); ++i)
        fields.push_back(QByteArray("QUELMAR_ARG") + QByteArray::number(i + 1) + '=' +
                         strings.at(i).toUtf8());
    return fields;
}

// Shared with the sending thread, which may outlive the writer when journald stops reading.
struct TJournaldEventLogWriter::TState {
    QString Source;
    // LogMessage drops entries once the queue holds this many.
    std::size_t Capacity;
    std::mutex Lock;
    std::condition_variable Changed;
    std::deque<TEntry> Queue;
    // Set by the destructor; from then on LogMessage queues nothing.
    bool Stopping = false;
    // Set by Run once it has emptied the queue after Stopping.
    bool Done = false;

    void Run() {
        std::unique_lock lock(Lock);
        for (;;) {
            // Entries queued before Stopping are still sent; the loop ends only when Stopping is
            // set and the queue is empty.
            Changed.wait(lock, [this] { return Stopping || !Queue.empty(); });
            if (Queue.empty()) break;
            TEntry entry = std::move(Queue.front());
            Queue.pop_front();
            // Unlocked while sending, so LogMessage and the destructor are not held up by a slow
            // journald.
            lock.unlock();
            try {
                Send(entry);
            } catch (...) {
                // Out of memory: this entry is lost, the next ones may go.
            }
            lock.lock();
        }
        Done = true;
        Changed.notify_all();
    }

    void Send(const TEntry& entry) const {
        // sd_journal_sendv sends a value with line breaks or NUL bytes in its binary form, so an insertion
        // string can never add fields of its own.
        const std::vector<QByteArray> fields =
            Fields(Source, entry.Type, entry.Category, entry.EventId, entry.Strings);
        // The iovecs point into fields, which stay alive until sd_journal_sendv returns.
        std::vector<iovec> iov;
        for (const QByteArray& f : fields)
            iov.push_back({const_cast<char*>(f.constData()), std::size_t(f.size())});
        // Without journald the entry is lost, as the event log's contract allows.
        ::sd_journal_sendv(iov.data(), int(iov.size()));
    }
};

TJournaldEventLogWriter::TJournaldEventLogWriter(QString source, std::size_t capacity)
    : FState(std::make_shared<TState>()) {
    FState->Source = std::move(source);
    FState->Capacity = capacity;
    // The thread captures its own shared pointer, so TState lives until both the writer and the
    // thread are gone.
    std::thread([state = FState] { state->Run(); }).detach();
}

TJournaldEventLogWriter::~TJournaldEventLogWriter() {
    std::unique_lock lock(FState->Lock);
    FState->Stopping = true;
    FState->Changed.notify_all();
    // Waits up to ShutdownDrainMs for Run to finish. If that time runs out, clearing the queue
    // makes the thread end after its current send.
    FState->Changed.wait_for(lock, std::chrono::milliseconds(ShutdownDrainMs),
                             [this] { return FState->Done; });
    FState->Queue.clear();
}

void TJournaldEventLogWriter::LogMessage(TEventLogEntryType type, std::uint16_t category,
                                         std::uint32_t eventId, const QStringList& strings) noexcept {
    try {
        std::lock_guard lock(FState->Lock);
        // Entries after shutdown or beyond Capacity are dropped without notice; the method is
        // noexcept, so logging never throws into its caller.
        if (FState->Stopping || FState->Queue.size() >= FState->Capacity) return;
        FState->Queue.push_back({type, category, eventId, strings});
        FState->Changed.notify_all();
    } catch (...) {
        // Out of memory: the entry is dropped like one that finds the queue full.
    }
}

// ---- Catalogue ------------------------------------------------------------------------------------------

namespace {

[[noreturn]] void RaiseLastError(const QString& what) {
    // errno is read first, since building the message could change it.
    const int error = errno;
    throw EOSError(what + QString::fromLocal8Bit(std::strerror(error)), error);
}

// Rebuilds journald's catalogue database of the root, when journalctl is installed.
void UpdateCatalogue() {
    const QString journalctl = QStandardPaths::findExecutable(QStringLiteral("journalctl"));
    if (journalctl.isEmpty()) return;
    // An empty root means the live system, "/".
    const QString root = Paths::Root().isEmpty() ? QStringLiteral("/") : Paths::Root();
    const QStringList args{journalctl, QStringLiteral("--root"), root, QStringLiteral("--update-catalog")};

    int fds[2];
    // The child's standard output goes to this pipe, so it can be shown if journalctl fails.
    if (::pipe2(fds, O_CLOEXEC) != 0) RaiseLastError(QStringLiteral("Cannot run journalctl: "));
    FileHelpers::TFd readEnd(fds[0]), writeEnd(fds[1]);
    TSpawnOptions options;
    options.StdInNull = true;
    options.StdOutFd = writeEnd.Get();
    pid_t pid = 0;
    if (!TShell::Spawn(args, pid, options)) RaiseLastError(QStringLiteral("Cannot run journalctl: "));
    // Closing our copy of the write end lets ReadAll see end of file once journalctl exits;
    // otherwise the read would never end.
    writeEnd.Reset();
    QByteArray output;
    FileHelpers::ReadAll(readEnd.Get(), output);
    int status = 0;
    // Retries waitpid when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A non-zero exit or death by a signal raises EOSError with the trimmed output.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw EOSError(QStringLiteral("journalctl --update-catalog failed: ") +
                       QString::fromLocal8Bit(output).trimmed());
}

} // namespace

QString JournalCatalogueFile() {
    return Paths::SystemPath(QStringLiteral("/usr/lib/systemd/catalog/quelmar.catalog"));
}

void InstallJournalCatalogue() {
    const QString file = JournalCatalogueFile();
    QDir().mkpath(QFileInfo(file).absolutePath());
    const std::string text = Larkspen::JournalCatalogue();
    // The catalogue is written with mode 0644 so journalctl can read it.
    FileHelpers::ReplaceFile(file, QByteArray(text.data(), qsizetype(text.size())), 0644);
    UpdateCatalogue();
}

void UninstallJournalCatalogue() {
    const QString file = JournalCatalogueFile();
    // A file that is already gone is not an error, and the catalogue is rebuilt either way.
    if (::unlink(QFile::encodeName(file).constData()) != 0 && errno != ENOENT)
        RaiseLastError(QStringLiteral("Cannot delete \"%1\". ").arg(file));
    UpdateCatalogue();
}

} // namespace Quelmar
