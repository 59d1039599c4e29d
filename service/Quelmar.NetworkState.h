#pragma once
// The network-state ledger: every change the service makes to shared machine state (adapters taken down,
// DNS settings, IPv6 switches, a "connected" mark) is recorded here before it is made, so that it can be
// undone, also by the next run after a crash. One JSON object in one root-only file, one section per
// component. The service holds one ledger (a container singleton); its users share it on the owner thread.
// Threads: every call comes from the owner thread. FlushAside writes a copy of the bytes on a thread of its
// own; the owner thread's next write, Flush or the destructor waits for that write (the future joins it), so
// two writes never meet and the later one lands last. Nothing else is shared, so no lock is taken.

#include <QString>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>

#include "Logging.h"
#include "VariantJson.h"

namespace Quelmar {

class TNetworkStateLedger {
public:
    std::shared_ptr<ILogger> FLog;

    // Largest ledger read; a bigger file is set aside like a corrupt one.
    static constexpr qint64 MaxLedgerBytes = 1024 * 1024;

    // The ledger at Paths::NetworkStateFile() as it stands when the object is made.
    TNetworkStateLedger();
    explicit TNetworkStateLedger(QString path);
    ~TNetworkStateLedger();
    TNetworkStateLedger(const TNetworkStateLedger&) = delete;
    TNetworkStateLedger& operator=(const TNetworkStateLedger&) = delete;

    const QString& Path() const { return FPath; }

    // Reads the file once; later calls keep what is in memory. A missing file is an empty ledger. A file that
    // cannot be read or is no JSON object (a link in its place included) is renamed to "<name>.bad", logged,
    // and the ledger starts empty.
    void Load();
    // The section's content, null when there is none.
    Json Section(const QString& name) const;
    // Records the section (null removes it) and writes the file at once: a new file in the folder (0600
    // whatever the umask, never through a link), synced and renamed over the old one. When that fails, the
    // failure is logged as an Error and False returned; the section still holds in memory, so the caller goes
    // on with the change it was about to make. A section that holds that content already, on the disk too,
    // is not written again.
    bool SetSection(const QString& name, Json content);
    bool RemoveSection(const QString& name) { return SetSection(name, nullptr); }
    // Records the section in memory only: the next write carries it, and Flush writes it when none comes.
    // For a record that may reach the disk a moment later without weakening what a crash leaves behind.
    // The same content again stages nothing.
    void StageSection(const QString& name, Json content);
    // Records the section in memory only, for the next write to carry; Flush does not write for it. For a
    // record a restore can do without (it only narrows what the disk already holds).
    void DeferSection(const QString& name, Json content);
    // Writes the file when a staged section has not reached it yet; True when nothing staged is left
    // unwritten. Waits for a write FlushAside started.
    bool Flush();
    // Flush on a thread of its own, for a write that may run beside other work: what is staged now is
    // written; the next write or Flush waits for it, and a failure is logged and written again then.
    void FlushAside();

private:
    void SetAside(const QString& reason);
    QByteArray Bytes() const;
    // Waits for the write FlushAside started; False (logged, and staged again) when it failed.
    bool Settle();

    QString FPath;
    Json FData = Json::object();
    bool FLoaded = false;
    bool FStaged = false;
    // FlushAside's write: the failure's text, empty on success.
    std::future<QString> FAside;
};

// A number read back from the ledger, used only when it is an integer from min to max (compared as 64-bit
// values, so that a larger one cannot wrap into the range); nothing for anything else, fractions and text
// included.
std::optional<std::int64_t> LedgerInteger(const Json& value, std::int64_t min, std::int64_t max);

} // namespace Quelmar
