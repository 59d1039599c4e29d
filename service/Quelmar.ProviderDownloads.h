#pragma once
// The service controller's downloads from the provider: the stunnel archives of the servers reached
// through stunnel, and the refresh of the profile folder from the provider's profile archive. Downloads
// run on tasks; unpacking runs on the thread that asks for a configuration; the refresh is started,
// ended and followed up on the owner thread.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Logging.h"
#include "Quelmar.Configuration.Core.h"
#include "Quelmar.HttpFetcher.h"
#include "Quelmar.IPC.Core.h"
#include "Quelmar.ProfileSwap.h"
#include "Quelmar.ServerCollection.h"
#include "Quelmar.ServerMetrics.h"
#include "Quelmar.WinProcess.h"
#include "Quelmar.ZipUnpack.h"
#include "ThreadingEx.h"

namespace Quelmar {

// What a profile refresh task gives its follow-up on the owner thread.
struct TRefreshOutcome {
    // The profile folder holds the new set.
    bool Replaced = false;
    // The load list fetched after the swap (empty when that download failed).
    QStringList Loads;
    // The swap whose backup is still to be deleted, once the refresh has ended.
    std::shared_ptr<TProfileSwap> Swapped;
};
using TRefreshTaskPtr = std::shared_ptr<ITaskEx<TRefreshOutcome>>;

class TProviderDownloads {
public:
    // Set before use (the container injects them).
    std::shared_ptr<ILogger> FLog;
    IConfigurationPtr FCfg;
    IDynamicConfigurationPtr FLocalCfg;
    TOpenVPNServersProviderPtr FPrvServers;
    std::shared_ptr<IQuelmarService> FSvc;
    // Applies the load list fetched after a refresh.
    TServerMetricsPtr FMetrics;
    // The profile-directory lock, the same object TServerMetrics holds.
    std::shared_ptr<std::mutex> FServerListFileOp;
    // Starts the ping of every server after a refresh while no tunnel is up (DoUpdateServersPing).
    std::function<void()> OnUpdateServersPing;
    // Bounds of the transfers and of the archives unpacked; tests may pass smaller ones.
    THttpFetchOptions FFetchOptions{};
    TUnpackOptions FUnpackOptions{};
    // The wait before a refresh downloads.
    int FRefreshDelayMs = 30000;
    // Owner thread: the running profile refresh, null when none runs.
    TRefreshTaskPtr FDownloadTask;
    // For tests: called at each step of a profile swap.
    std::function<void(TSwapStep)> FSwapStep;

    TProviderDownloads();
    // Cancels a running refresh and waits for it.
    ~TProviderDownloads();
    TProviderDownloads(const TProviderDownloads&) = delete;
    TProviderDownloads& operator=(const TProviderDownloads&) = delete;

    // Owner thread, at the start: finishes the profile swaps a killed service left, then unpacks the
    // profile archive in the profile folder when the folder holds no profile.
    void FirstRunUnpackConfigFiles();
    // Owner thread: starts a profile refresh unless one runs; the running refresh's task, or null when the
    // network check refuses.
    TRefreshTaskPtr ReloadServersAsync();
    // Owner thread: ends a running refresh (and the stunnel downloads and the deletion of the backup that
    // follow one) and waits for it up to the time. A swap that has begun is finished first; a backup not yet
    // deleted stays for the next start. True when nothing runs any more.
    bool CancelRefresh(int timeoutMs = InfiniteTimeout);

    // Worker thread: fetches the server's stunnel archive ("{0}" of each StunnelConfigURLs line replaced
    // by the name as one URL path segment; https only) into a new file of its own in AppTempPath, which
    // the next GetStunnelConfig for the name unpacks. A failure is logged ("Cannot download stunnel
    // config: <name>") and returns False; a name that is not a plain file name is never requested.
    bool DownloadStunnelArchive(const QString& ServerName, const std::function<bool()>& cancelled = {});
    // Any thread, no network: unpacks the server's folder ("<name>/", letter case ignored, written as
    // "<AppTempPath>/<name>/") from the archive the last download left, else from the cached archive
    // "<OpenVPNConfigPath>/<name>.zip"; a fresh archive that unpacked becomes the cached one. Raises
    // EZipError "Stunnel config not available" when neither unpacks, or for a name that is not plain.
    void GetStunnelConfig(const QString& ServerName);
    // Worker thread: for each stunnel server of the catalogue, in catalogue order, downloads its archive
    // and has it unpacked on the main thread through ownerThread before the next download starts. The
    // first GetStunnelConfig that raises ends the walk and raises here; a dropped hand-off or a
    // cancellation ends it with EOperationCancelled.
    void UpdateStunnelConfig(TMainThreadHandOff& ownerThread, const std::function<bool()>& cancelled = {});

private:
    // What a refresh needs, read on the owner thread when it starts.
    struct TRefreshJob {
        TProfileFolders Folders;
        QString TempPath;
        QStringList ArchiveUrls;
        QString LoadUrls;
        bool Debug = false;
        int DelayMs = 0;
        std::shared_ptr<std::mutex> FileOp;
    };
    // Shared by the owner and the refresh: its cancellation.
    struct TRefreshState {
        std::mutex Lock;
        std::condition_variable Changed;
        bool Cancelled = false;
        bool IsCancelled() {
            std::lock_guard lock(Lock);
            return Cancelled;
        }
    };

    // The refresh task's body.
    TRefreshOutcome AsyncDownloadConfigFiles(const TRefreshJob& job, TRefreshState& state);
    // The swap of the profile folder, inside the refresh task; raises with the swap left for Restore.
    // tempFolder: the temporary folder's descriptor (tempPath names it in messages); archive: the bytes saved
    // there as the downloaded archive.
    void ReplaceConfigFiles(const TRefreshJob& job, int tempFolder, const QString& tempPath,
                            const QByteArray& archive, TProfileSwap& swap);
    // Owner thread, after a refresh that replaced the profiles.
    void DownloadContinuation(const QStringList& loads);
    // Owner thread: deletes a finished swap's backup on a task of its own, outside the refresh, so that
    // neither the refresh's follow-up nor a load update waits for it.
    void DeleteBackupAsync(const std::shared_ptr<TProfileSwap>& swap,
                           const std::shared_ptr<TRefreshState>& state);
    TUnpackOptions ProfileUnpackOptions() const;
    QString Setting(TConfigItemID id) const;
    // Takes the archive the last download for the name left; empty when there is none.
    QString TakeFreshArchive(const QString& ServerName);
    // Unpacks the server's folder from the archive's bytes, or from archiveFile when one is named. False
    // (logged) when it fails or the archive holds nothing for the server.
    bool Unpack(const QByteArray& archive, const QString& ServerName, const QString& archiveFile);

    std::mutex FLock;
    // Server name -> the fresh archive its last download wrote.
    std::map<QString, QString> FFresh;
    // Owner thread: the cancellation of the running refresh and of the stunnel downloads after it.
    std::shared_ptr<TRefreshState> FRefreshState;
    std::shared_ptr<TRefreshState> FStunnelState;
    std::shared_ptr<ITaskEx<>> FStunnelTask;
    // Owner thread: the deletions of backups, with the cancellation of the refresh each follows.
    std::vector<std::pair<std::shared_ptr<TRefreshState>, std::shared_ptr<ITask>>> FBackupDeletions;
    std::shared_ptr<TMainThreadHandOff> FOwnerThread;
    // False once this object is gone, for the follow-ups still queued.
    std::shared_ptr<std::atomic<bool>> FAlive;
};

} // namespace Quelmar
