#pragma once
// The service's changing facts about the world: the public address (with and without the tunnel), the
// load of every server and whether a newer client version exists. Lives on the owner thread; every
// download runs on a task and its result is applied by a continuation on the owner thread, except that a
// load update also stores its list and sends the payload on the task.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Exceptions.h"
#include "Logging.h"
#include "Quelmar.Configuration.Core.h"
#include "Quelmar.HttpFetcher.h"
#include "Quelmar.IPC.Core.h"
#include "Quelmar.OpenVPN.h"
#include "Quelmar.ServerCollection.h"
#include "uPing.h"

namespace Quelmar {

// One object of a code-37 payload: Name, Ping, Usr; -1 tells clients to keep the value they have.
QString ServerMetricsObject(const QString& name, std::int32_t ping, std::int32_t usr);
// The same object appended to a payload being built.
void AppendServerMetricsObject(QString& payload, const QString& name, std::int32_t ping, std::int32_t usr);

// A program version: two to four decimal numbers joined by ".". A build or revision that is not given
// compares lower than any given one.
struct TVersion {
    int Major = 0;
    int Minor = 0;
    std::optional<int> Build;
    std::optional<int> Revision;

    // Raises EArgumentException "version" for fewer than two or more than four parts and EConvertError for
    // a part that is not a number (its text cut for the log).
    static TVersion Parse(const QString& text);
    // As many parts as are given.
    QString ToString() const;
    auto operator<=>(const TVersion&) const = default;
};

// The service's millisecond clock: (days since 1 January of year 1, that day being day 1) * 86400000 +
// milliseconds since midnight, in local time.
std::int64_t DateTimeToMilliseconds(const QDateTime& time);

class TServerMetrics {
public:
    using TCompletion = std::function<void()>;
    // The result of a version check and both version texts (the new one empty when none was read).
    using TUpdateCompletion = std::function<void(bool result, const QString& current, const QString& next)>;

    // Set before use (the owner injects them).
    std::shared_ptr<ILogger> FLog;
    IConfigurationPtr FCfg;
    IObservableDynamicConfigurationPtr FLocalCfg;
    TOpenVPNServersProviderPtr FPrvServers;
    std::shared_ptr<IQuelmarService> FSvc;
    std::shared_ptr<THttpFetcher> FFetcher;
    // The profile-directory lock, shared with the profile refresh.
    std::shared_ptr<std::mutex> FServerListFileOp;
    // The running program's version: the build's unless the owner gives another.
    QString FVersion;
    // Whether the tunnel is up.
    std::function<bool()> Connected;
    // Whether a profile refresh runs.
    std::function<bool()> DownloadRunning;
    // A number the owner raises at every change of the connection.
    std::function<std::uint64_t()> ConnectionGeneration;

    TServerMetrics();
    // Cancels the downloads that still run; their continuations then do nothing and call no completion.
    ~TServerMetrics();
    TServerMetrics(const TServerMetrics&) = delete;
    TServerMetrics& operator=(const TServerMetrics&) = delete;

    // Fetches the public address; a new valid one becomes "PublicIP", and "LocalIP" too while the tunnel
    // is down. An answer fetched under an earlier connection generation is dropped.
    void UpdatePublicIP(TCompletion done = {});
    // The handler of the in-memory store's change event: a change of "PublicIP" is sent as 35.
    void LocalConfigValueChanged(IDynamicConfiguration* sender, const QString& key);
    // Nothing unless the network check passes and no profile refresh runs; then, on the download's task,
    // fetches the load list, takes the profile-directory lock (waiting for a profile swap that holds it,
    // but not past the stop), reloads the catalogue, stores the loads, saves the properties cache and
    // sends 37 with the payload, all off the owner thread; the completion runs on the owner thread. A call
    // while an update runs waits for the next one, which the calls made meanwhile share.
    void UpdateServersLoad(TCompletion done = {});
    // Fetches the load list and applies it, without the lock.
    void DoUpdateServersLoad(TCompletion done = {});
    // Owner thread: stores the loads of the list (empty after a failed download), saves the properties
    // cache and sends 37 with the payload.
    void ApplyServersLoad(const QStringList& lines);
    // Reads the newest version from the provider; sends 38 when it is newer than the running one.
    void CheckForUpdates(TUpdateCompletion done = {});
    // The service's stop: ends the address, load and version downloads that run and waits for them up to
    // the time; their continuations then do nothing and call no completion, and later requests fetch
    // nothing. True when none runs any more.
    bool CancelDownloads(int timeoutMs);

    // ---- Ping runs (owner thread) ----
    // The OpenVPN manager's state, handed over by the controller.
    std::function<TOpenVPNStateEx()> VPNState;
    // Pings the servers whose upper-cased names are in the list (all without one), after the network
    // check and only while no tunnel is up or changing; sends 14 "True" when it starts a run.
    bool UpdateServersPing(const std::optional<QStringList>& serverList);
    // Pings every server, without the checks and without 14 "True".
    void DoUpdateServersPing();
    // Replaces the running ping run with one over these addresses.
    void StartPing(const std::vector<IPv4>& servers);
    // One result: the time goes to every server at that address and out as 37.
    void PingReceived(IPv4 ip, std::int32_t rtt);
    // The end of the current run: 14 "False".
    void PingFinished();
    // The service's stop: the running run ends now; its end still sends 14 "False".
    void CancelPing();

private:
    struct TFetched {
        bool Ok = false;
        QString Text;
        QStringList Lines;
    };
    using TFetchBody = std::function<TFetched(THttpFetcher& fetcher)>;
    using TApply = std::function<void(const TFetched& fetched, std::uint64_t key)>;
    // One kind of download: requests while it runs join it, unless they come under another key (the
    // connection generation) or the slot lets none join: those wait for the next fetch, which starts once
    // this one is applied, with what the last of them asked for. So at most one runs and one waits.
    struct TFetchSlot {
        // False: every request is answered by a fetch that started after it was made.
        bool JoinsRunning = true;
        bool Running = false;
        std::uint64_t Key = 0;
        std::vector<TCompletion> Joined;
        std::vector<TCompletion> Next;
        std::uint64_t NextKey = 0;
        TFetchBody NextBody;
        TApply NextApply;
    };

    void Request(TFetchSlot& slot, std::uint64_t key, TCompletion done, TFetchBody body, TApply apply);
    void StartFetch(TFetchSlot& slot, TFetchBody body, TApply apply);
    THttpRequest MakeRequest() const;
    // True once this object is gone or the downloads are cancelled; any thread.
    std::function<bool()> CancelledCheck() const;
    // Settings are read here, on the owner thread; the body only fetches.
    TFetchBody ListFetch(TConfigItemID urlsItem) const;
    QString Setting(TConfigItemID item) const;
    void StorePublicIP(const TFetched& fetched, std::uint64_t generation);
    void ApplyVersion(const TFetched& fetched);

    TFetchSlot FPublicIP;
    TFetchSlot FLoad;
    // Lets none join (set by the constructor): a member calling in a loop gets one download per update,
    // never one per call, and no answer older than the call.
    TFetchSlot FLockedLoad;
    TFetchSlot FVersionCheck;
    // The outcome of the last version check, for the completions joined to it.
    bool FUpdateResult = false;
    QString FCurrentVersion;
    QString FNewVersion;
    // Shared with the running tasks and continuations: False once this object is gone.
    std::shared_ptr<std::atomic<bool>> FAlive;
    // Set by CancelDownloads; the fetches that may still run.
    std::shared_ptr<std::atomic<bool>> FDownloadsCancelled;
    std::vector<std::shared_ptr<ITask>> FFetchTasks;
    // The current ping run, and its number: the ends of replaced runs are ignored.
    std::unique_ptr<TPingSender> FPingSender;
    std::uint64_t FPingRun = 0;
};
using TServerMetricsPtr = std::shared_ptr<TServerMetrics>;

} // namespace Quelmar
