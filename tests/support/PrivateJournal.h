#pragma once
// A real systemd-journald for tests, in a private mount namespace, so the host's journal is never touched:
//
//     int main(int argc, char** argv) {
//         const QString reason = Testing::TPrivateJournal::EnterMountNamespace(); // before any thread starts
//         ...
//     }
//
// Each TPrivateJournal then mounts, in that namespace only, a fresh tmpfs over /run/systemd (where journald
// and libsystemd meet on /run/systemd/journal/socket) and binds a folder of it over /run/log (the volatile
// journal); it covers /var/log/journal with an empty read-only tmpfs, /dev/kmsg with /dev/null and the
// journald configuration with its own (volatile storage, no rate limit, no forwarding). Start runs journald
// there; Entries reads the journal back with "journalctl -D". Without Start, the namespace has no journald
// at all: senders find no socket.

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <sys/types.h>
#include <vector>

namespace Quelmar::Testing {

class TPrivateJournal {
public:
    // Moves the process into a private mount namespace with private propagation. Must run on the main
    // thread before any other thread starts (threads made earlier stay behind). Empty on success, else why
    // not (not root, no mount namespaces); call it once.
    static QString EnterMountNamespace();

    // Mounts the private places (see above). Error() tells what failed; nothing is mounted then.
    TPrivateJournal();
    // Stops journald and unmounts.
    ~TPrivateJournal();
    TPrivateJournal(const TPrivateJournal&) = delete;
    TPrivateJournal& operator=(const TPrivateJournal&) = delete;

    // Empty when the private places are mounted.
    QString Error() const { return FError; }

    // Starts journald and waits until it takes entries. False with Error() set when it does not.
    bool Start();
    void Stop();
    // SIGSTOP and SIGCONT: a journald that reads nothing, and one that goes on.
    void Pause();
    void Resume();

    // The journal's entries (journalctl -o json --all, every field in full) that match all the matches
    // ("FIELD=value"). A field that is not valid text comes as an array of its bytes.
    std::vector<nlohmann::json> Entries(const QStringList& matches = {}) const;
    // Waits until at least count entries match (or the guard time has passed) and returns them.
    std::vector<nlohmann::json> WaitEntries(const QStringList& matches, std::size_t count,
                                            int guardMs = 30000) const;

    static constexpr const char* JournalFolder = "/run/log/journal";

private:
    bool Mount(const char* source, const char* target, const char* type, unsigned long flags,
               const char* data = nullptr);

    QString FError;
    std::vector<QString> FMounts; // in mount order
    pid_t FPid = -1;
};

// A field of an entry as text (arrays of bytes joined back); empty when missing.
std::string FieldText(const nlohmann::json& entry, const char* name);

} // namespace Quelmar::Testing
