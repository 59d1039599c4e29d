/*
 * Fetches per-server stunnel archives and refreshes the shared profile set in the background.
 * ReloadServersAsync starts a task running AsyncDownloadConfigFiles, which waits a cancellable
 * delay, downloads the profile archive into a temporary folder of its own, unpacks it there and
 * runs a TProfileSwap while holding the server-list file lock. A continuation on the owner thread
 * then reloads the server list and applies the loads (DownloadContinuation), starts a stunnel walk
 * that downloads on a worker and unpacks through the owner-thread hand-off, and deletes the swap's
 * backup on another task. Every task is tied to a TRefreshState, which CancelRefresh sets before
 * it waits for those tasks. FFresh, guarded by FLock, passes downloaded archive files from the
 * walk to GetStunnelConfig.
 */
#include "Quelmar.ProviderDownloads.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QUrl>
#include <chrono>
#include <exception>
#include <sys/stat.h>

#include "Exceptions.h"
#include "FileHelpers.h"
#include "QuelmarNTService.Notifications.h"
#include "RTLHelpers.h"
#include "ShellUtils.h"

namespace Quelmar {

namespace {

const QString kClassName = QStringLiteral("TQuelmarWinSvc");
// The cached archives lie in the profile folder, which the manager's users share (files 0664).
constexpr mode_t kCachedArchiveMode = 0664;
// Entry names from the network are cut where they reach a log line.
constexpr qsizetype kMaxShownName = 255;

} // namespace

// FAlive is shared with every continuation, which checks it before touching this object, so a
// continuation that runs after destruction returns at once.
TProviderDownloads::TProviderDownloads() : FAlive(std::make_shared<std::atomic<bool>>(true)) {}

TProviderDownloads::~TProviderDownloads() {
    // Cleared before the tasks are cancelled and waited for, so a continuation that fires during
    // the wait already sees the object as gone.
    FAlive->store(false);
    CancelRefresh();
    // Archives that were downloaded but never taken by GetStunnelConfig are removed with the
    // object.
    for (const auto& [name, file] : FFresh)
        QFile::remove(file);
}

QString TProviderDownloads::Setting(TConfigItemID id) const {
    return FCfg->GetValue(id).ToString();
}

// Returns false on any failure, after logging it. On success the archive sits in a file of its
// own, registered in FFresh under the server name.
bool TProviderDownloads::DownloadStunnelArchive(const QString& ServerName,
                                                const std::function<bool()>& cancelled) {
    FLog->Info(QStringLiteral("Getting stunnel config: ") + ServerName);
    const QString failed = QStringLiteral("Cannot download stunnel config: ") + ServerName;
    // Checked before the name goes into a URL or a file name.
    if (!IsPlainServerName(ServerName)) {
        FLog->Error(failed);
        return false;
    }
    try {
        // One path segment, so that a blank, "?" or "#" in the name cannot change the request.
        const QString segment = QString::fromLatin1(QUrl::toPercentEncoding(ServerName));
        QStringList urls;
        for (const QString& line : MultiLineToArray(Setting(TConfigItemID::StunnelConfigURLs)))
            if (!line.trimmed().isEmpty())
                urls << QString(line.trimmed()).replace(QStringLiteral("{0}"), segment);
        THttpRequest request;
        request.Debug = FCfg->GetValue(TConfigItemID::Debug).ToBool();
        request.Cancelled = cancelled;
        QByteArray body;
        // The fetcher is given the whole list; false means no usable body came back.
        if (!THttpFetcher(FLog, FFetchOptions).HttpGetStream(urls, body, request)) {
            FLog->Error(failed);
            return false;
        }
        const QString temp = Setting(TConfigItemID::AppTempPath);
        QDir().mkpath(temp);
        // A file of this download's own: two fetches for one server never share one.
        const QString file =
            QDir(temp).filePath(QStringLiteral("%1-%2.zip")
                                    .arg(ServerName)
                                    .arg(QRandomGenerator::global()->generate64(), 16, 16, QChar(u'0')));
        FileHelpers::WriteNewFile(file, body, 0600);
        // FFresh is also read by TakeFreshArchive from another thread.
        std::lock_guard lock(FLock);
        QString& fresh = FFresh[ServerName];
        // An earlier archive that has not been taken yet is deleted, so only the newest download
        // per server remains.
        if (!fresh.isEmpty()) QFile::remove(fresh);
        fresh = file;
        return true;
    } catch (const std::exception& e) {
        FLog->Error(failed, e);
        return false;
    }
}

// Removes the entry and gives the file to the caller, who must delete it. Returns an empty string
// when none is waiting.
QString TProviderDownloads::TakeFreshArchive(const QString& ServerName) {
    std::lock_guard lock(FLock);
    const auto it = FFresh.find(ServerName);
    if (it == FFresh.end()) return {};
    const QString file = it->second;
    FFresh.erase(it);
    return file;
}

// Unpacks from memory when archiveFile is empty, and from that file otherwise. Returns false after
// logging when nothing could be placed.
bool TProviderDownloads::Unpack(const QByteArray& archive, const QString& ServerName,
                                const QString& archiveFile) {
    TUnpackOptions options = FUnpackOptions;
    options.FileMode = 0600;
    // Only the server's own folder: the temporary folder also holds the profile copies that OpenVPN runs.
    // The folder is matched without regard to case and written under the name the stunnel manager uses.
    int placed = 0;
    options.Place = [&](const QStringList& parts) -> QStringList {
        // For server "DE1", "de1/stunnel.conf" is written as "DE1/stunnel.conf", while "other/x"
        // is skipped with a warning.
        if (parts.first().compare(ServerName, Qt::CaseInsensitive) != 0) {
            FLog->Warn(QStringLiteral("Stunnel config %1: skipped \"%2\", outside the folder \"%1\"")
                           .arg(ServerName, parts.join(u'/').left(kMaxShownName)));
            return {};
        }
        if (parts.size() == 1) return {}; // the folder itself, or a file in place of it
        ++placed;
        QStringList target = parts;
        target.first() = ServerName;
        return target;
    };
    try {
        if (archiveFile.isEmpty()) {
            UnpackZipStream(archive, Setting(TConfigItemID::AppTempPath), options, FLog);
        } else {
            UnpackZipFile(archiveFile, Setting(TConfigItemID::AppTempPath), options, FLog);
        }
        // An archive with nothing for this server must not replace, nor stand in for, one that has.
        if (placed == 0) throw EZipError(QStringLiteral("No files in the folder \"%1\"").arg(ServerName));
        return true;
    } catch (const std::exception& e) {
        FLog->Error(QStringLiteral("Cannot unpack stunnel config: ") + ServerName, e);
        return false;
    }
}

// Prefers a freshly downloaded archive and keeps a copy of it as "<server>.zip" in the profile
// folder. When there is none, or it cannot be read or unpacked, the cached copy is used. When both
// fail it raises "Stunnel config not available".
void TProviderDownloads::GetStunnelConfig(const QString& ServerName) {
    const auto scope = FLog->Track(kClassName, QStringLiteral("GetStunnelConfig"));
    const QString notAvailable = QStringLiteral("Stunnel config not available");
    if (!IsPlainServerName(ServerName)) throw Exception(notAvailable);
    QDir().mkpath(Setting(TConfigItemID::AppTempPath));
    const QString cached =
        QDir(Setting(TConfigItemID::OpenVPNConfigPath)).filePath(ServerName + QStringLiteral(".zip"));

    const QString fresh = TakeFreshArchive(ServerName);
    if (!fresh.isEmpty()) {
        QByteArray archive;
        try {
            // The read is bounded by MaxStreamBytes. A failure leaves archive empty, which leads
            // on to the cached copy.
            archive = FileHelpers::ReadFile(fresh, false, FFetchOptions.MaxStreamBytes);
        } catch (const std::exception& e) {
            FLog->Error(QStringLiteral("Cannot unpack stunnel config: ") + ServerName, e);
        }
        // The file was already taken out of FFresh, so it is deleted whether or not it was read.
        QFile::remove(fresh);
        if (!archive.isEmpty() && Unpack(archive, ServerName, {})) {
            try {
                // A failure here is only logged, because the configuration was already unpacked.
                FileHelpers::ReplaceFile(cached, archive, kCachedArchiveMode);
            } catch (const std::exception& e) {
                FLog->Error(QStringLiteral("Cannot keep stunnel config: ") + ServerName, e);
            }
            return;
        }
    }
    if (Unpack({}, ServerName, cached)) return;
    throw Exception(notAvailable);
}

// Runs on a worker. Each stunnel server is downloaded here and unpacked on the owner thread
// through Send. A failed download is not fatal: GetStunnelConfig then uses the cached archive.
void TProviderDownloads::UpdateStunnelConfig(TMainThreadHandOff& ownerThread,
                                             const std::function<bool()>& cancelled) {
    const auto scope = FLog->Track(kClassName, QStringLiteral("UpdateStunnelConfig"));
    const IVPNServerListPtr servers = FPrvServers->GetServers();
    if (!servers) return;
    const auto checkCancelled = [&] {
        if (cancelled && cancelled()) throw EOperationCancelled(QStringLiteral("Operation cancelled"));
    };
    for (const IVPNServerPtr& server : *servers) {
        if (!FPrvServers->IsStunnel(server)) continue;
        checkCancelled();
        const QString name = server->GetName();
        DownloadStunnelArchive(name, cancelled);
        checkCancelled();
        std::exception_ptr error;
        // An exception is caught inside the handed-off call and rethrown on this thread, which
        // stops the walk at the first server that fails.
        const bool ran = ownerThread.Send([&] {
            try {
                GetStunnelConfig(name);
            } catch (...) {
                error = std::current_exception();
            }
        });
        // Send returns false once the hand-off was cancelled, as CancelRefresh does.
        if (!ran) throw EOperationCancelled(QStringLiteral("Operation cancelled"));
        if (error) std::rethrow_exception(error);
    }
}

// ---- Profile refresh -----------------------------------------------------------------------------------

TUnpackOptions TProviderDownloads::ProfileUnpackOptions() const {
    TUnpackOptions options = FUnpackOptions;
    options.FileMode = ProfileFileMode;
    return options;
}

// Creates the shared profile folder and finishes swaps left by a killed service before profiles
// are counted, so a set that was rolled back counts. Only a folder with no "*.ovpn" is filled from
// the cached archive. Every error is only logged.
void TProviderDownloads::FirstRunUnpackConfigFiles() {
    try {
        const QString config = Setting(TConfigItemID::OpenVPNConfigPath);
        if (!FileHelpers::MakeSharedFolder(config))
            throw EOSError(QStringLiteral("Cannot create \"%1\"").arg(config));
        // A private profiles' folder an earlier version made gets the sticky bit too; a missing one stays so.
        const QString custom = Setting(TConfigItemID::OpenVPNCustomBakPath);
        if (const FileHelpers::TFd folder(FileHelpers::OpenFolder(custom)); folder.Ok())
            FileHelpers::MakeSharedFolder(custom);
        RecoverProfileSwaps({config, custom, Setting(TConfigItemID::ConfigZipFileName)}, *FLog);
        if (!TShell::ListFolder(config, QStringLiteral("*.ovpn"), saAnyFile).isEmpty()) return;
        const QString archive = QDir(config).filePath(Setting(TConfigItemID::ConfigZipFileName));
        struct stat st {};
        // lstat checks that the archive exists without following a link.
        if (::lstat(QFile::encodeName(archive).constData(), &st) != 0) {
            FLog->Error(QStringLiteral("Config files not found: ") + archive);
            return;
        }
        FLog->Info(QStringLiteral("Unpacking OpenVPN config files..."));
        UnpackZipFile(archive, config, ProfileUnpackOptions(), FLog);
    } catch (const std::exception& e) {
        FLog->Error(QStringLiteral("Failed to unpack config files"), e);
    }
}

// Returns nullptr when the network check fails, and returns the running task instead of starting a
// second refresh. The job copies all settings, so the worker does not read the configuration.
TRefreshTaskPtr TProviderDownloads::ReloadServersAsync() {
    if (CheckNetwork(*FLocalCfg, *FLog).Code != rcOK) return nullptr;
    if (FDownloadTask) return FDownloadTask;
    FLog->Debug(QStringLiteral("Starting download task"));
    TRefreshJob job;
    job.Folders = {Setting(TConfigItemID::OpenVPNConfigPath), Setting(TConfigItemID::OpenVPNCustomBakPath),
                   Setting(TConfigItemID::ConfigZipFileName)};
    job.TempPath = Setting(TConfigItemID::AppTempPath);
    for (const QString& line : MultiLineToArray(Setting(TConfigItemID::VPNConfigProviders)))
        if (!line.trimmed().isEmpty()) job.ArchiveUrls << line.trimmed();
    job.LoadUrls = Setting(TConfigItemID::ServerLoadProviders);
    job.Debug = FCfg->GetValue(TConfigItemID::Debug).ToBool();
    job.DelayMs = FRefreshDelayMs;
    job.FileOp = FServerListFileOp;
    // A new state per refresh; CancelRefresh reaches it through FRefreshState.
    auto state = std::make_shared<TRefreshState>();
    FRefreshState = state;
    auto task = TTaskEx<TRefreshOutcome>::Create(
        [this, job, state] { return AsyncDownloadConfigFiles(job, *state); });
    // Set before the body runs; cleared on the owner thread, where it is read.
    FDownloadTask = task;
    // Clears FDownloadTask only when it is still this task, and logs a failure. After cancellation
    // or an incomplete run nothing follows. Otherwise it reloads the servers and deletes the
    // swap's backup.
    task->ContinueWith(
        [this, alive = FAlive, state](const TRefreshTaskPtr& done) {
            if (!alive->load()) return;
            if (FDownloadTask == done) FDownloadTask.reset();
            if (done->GetStatus() == TTaskStatus::Exception) {
                try {
                    std::rethrow_exception(done->GetExceptObj());
                } catch (const std::exception& e) {
                    FLog->Error(QStringLiteral("Error updating VPN config files: ") + ExceptionMessage(e));
                }
                return;
            }
            if (state->IsCancelled() || done->GetStatus() != TTaskStatus::Completed) return;
            const TRefreshOutcome outcome = done->GetValue();
            if (outcome.Replaced) DownloadContinuation(outcome.Loads);
            if (outcome.Swapped) DeleteBackupAsync(outcome.Swapped, state);
        },
        tcoAlways, true);
    task->Start();
    return FDownloadTask;
}

// Returns an empty outcome when cancelled before the download starts or when any step fails.
// Replaced and Swapped are set only after a swap ran up to done.
TRefreshOutcome TProviderDownloads::AsyncDownloadConfigFiles(const TRefreshJob& job, TRefreshState& state) {
    const auto scope = FLog->Track(kClassName, QStringLiteral("AsyncDownloadConfigFiles"));
    TRefreshOutcome outcome;
    const auto finished = [&] {
        FLog->Debug(QStringLiteral("Finished download task"));
        return outcome;
    };
    if (state.IsCancelled()) return finished();
    FLog->Info(QStringLiteral("Updating server config files..."));
    FLog->Debug(QStringLiteral("Delay 30 sec"));
    {
        std::unique_lock lock(state.Lock);
        // With a predicate, wait_for returns the predicate's value, so true means Cancelled was
        // set before DelayMs passed.
        if (state.Changed.wait_for(lock, std::chrono::milliseconds(job.DelayMs),
                                   [&] { return state.Cancelled; })) {
            lock.unlock();
            return finished();
        }
    }

    const QString suffix = QDateTime::currentDateTime().toString(QStringLiteral(".yyMMddHHmmss"));
    const QString& zipName = job.Folders.ZipName;
    const qsizetype dot = zipName.lastIndexOf(u'.');
    // "Configs.zip" becomes "Configs" plus the time suffix. A name with no dot, or one whose only
    // dot is its first character, is kept whole.
    const QString tempName = (dot > 0 ? zipName.left(dot) : zipName) + suffix;
    const QString tempFolder = QDir(job.TempPath).filePath(tempName);
    THttpRequest request;
    request.Debug = job.Debug;
    // Lets a download in progress stop once the refresh is cancelled.
    request.Cancelled = [&state] { return state.IsCancelled(); };
    const auto checkCancelled = [&] {
        if (state.IsCancelled()) throw EOperationCancelled(QStringLiteral("Operation cancelled"));
    };
    THttpFetcher fetcher(FLog, FFetchOptions);
    // The temporary folder is opened once, when it is made, and used through its descriptor from then on.
    FileHelpers::TFd tempParent, temp;
    std::shared_ptr<TProfileSwap> swap;
    try {
        QDir().mkpath(job.TempPath);
        tempParent.Reset(FileHelpers::OpenFolder(job.TempPath));
        if (!tempParent.Ok()) {
            const int error = errno;
            throw EOSError(
                QStringLiteral("Cannot open \"%1\": %2").arg(job.TempPath, TShell::GetSystemMessage(error)),
                error);
        }
        // Fails when the name already exists or is not the folder just made; the catch below then
        // finds no swap to restore.
        temp.Reset(MakeOwnFolderAt(tempParent.Get(), tempName, tempFolder));
        // Everything written into the temporary folder from here on has the profile folder's group.
        swap =
            std::make_shared<TProfileSwap>(job.Folders, temp.Get(), QStringLiteral("Backup") + suffix, FLog);
        swap->Step = FSwapStep;
        // Done before anything is written into the folder, so that each file written afterwards
        // gets the profile folder's group.
        swap->PrepareNewFolder();
        QByteArray archive;
        const bool downloaded = fetcher.HttpGetStream(job.ArchiveUrls, archive, request);
        checkCancelled();
        // An empty body counts as a failed download.
        if (!downloaded || archive.isEmpty()) throw Exception(QStringLiteral("Unable to download updates"));
        FileHelpers::WriteNewFileAt(temp.Get(), zipName, archive, ProfileFileMode,
                                    QDir(tempFolder).filePath(zipName));
        FLog->Debug(QStringLiteral("Downloaded ") + zipName);
        checkCancelled();
        ReplaceConfigFiles(job, temp.Get(), tempFolder, archive, *swap);
        FLog->Info(QStringLiteral("Config files successfully updated"));
        outcome.Replaced = true;
        outcome.Swapped = swap;
    } catch (const EOperationCancelled&) {
        // Only before the swap: nothing was moved.
    } catch (const std::exception& e) {
        FLog->Error(QStringLiteral("Error updating VPN config files: ") + ExceptionMessage(e));
        try {
            // Restore does nothing when Run never got as far as making a backup folder.
            if (swap) swap->Restore();
            FLog->Warn(QStringLiteral("Last configurations restored"));
        } catch (const std::exception& restore) {
            FLog->Error(QStringLiteral("Cannot restore the last configurations"), restore);
        }
    }
    // Runs after every outcome. Only what Run did not move, such as the archive and any other file
    // it did not take, is still in the folder.
    if (temp.Ok()) {
        try {
            if (!DeleteOwnFolderAt(tempParent.Get(), temp.Get(), tempName, tempFolder))
                FLog->Warn(QStringLiteral("Temporary folder \"%1\" was moved away; left as it is").arg(tempFolder));
        } catch (const std::exception& e) {
            FLog->Error(QStringLiteral("Cannot delete ") + tempFolder, e);
        }
    }
    // The loads are fetched here, off the owner thread, for the continuation to apply.
    if (outcome.Replaced) {
        THttpRequest loads = request;
        loads.AllowPlainHttp = true;
        fetcher.DownloadList(job.LoadUrls, outcome.Loads, loads);
    }
    return finished();
}

// Holds the server-list file lock from the unpack until Run has written done, so a load update
// never sees a half-swapped folder.
void TProviderDownloads::ReplaceConfigFiles(const TRefreshJob& job, int tempFolder, const QString& tempPath,
                                            const QByteArray& archive, TProfileSwap& swap) {
    const auto scope = FLog->Track(kClassName, QStringLiteral("ReplaceConfigFiles"));
    // Waits: a load update holds the lock only while it reloads and stores, on its task. Held up to the
    // journal's done; the backup is deleted after the refresh.
    std::lock_guard lock(*job.FileOp);
    // The swap syncs the profile folder's file system once before its journal says done.
    TUnpackOptions unpack = ProfileUnpackOptions();
    // Run syncs the file system once before done, which makes a sync of each file unneeded.
    unpack.SyncEachFile = false;
    unpack.DestFolder = tempFolder;
    unpack.CreateInPlace = true;
    // The bytes just saved as the archive, unpacked from memory rather than read back by a path.
    UnpackZipStream(archive, tempPath, unpack, FLog);
    FLog->Debug(QStringLiteral("Unpacked to ") + tempPath);
    swap.Run();
}

// Runs on the owner thread. It reloads the list, sends the notifications and applies the loads
// under the file lock, and asks for a ping update when LocalIP equals PublicIP. It then starts a
// stunnel walk that shares the refresh's state, so CancelRefresh reaches it too.
void TProviderDownloads::DownloadContinuation(const QStringList& loads) {
    const auto scope = FLog->Track(kClassName, QStringLiteral("AsyncDownloadConfigFiles$Queue"));
    try {
        {
            std::lock_guard lock(*FServerListFileOp);
            FPrvServers->ReloadServerList();
            NotifyTraced(*FLog, *FSvc, rcEventVPNServersUpdated, QStringLiteral("*"));
            NotifyTraced(*FLog, *FSvc, rcStateMetadataUpdating, QStringLiteral("False"));
            FMetrics->ApplyServersLoad(loads);
        }
        const QString localIP = FLocalCfg->GetValue(QStringLiteral("LocalIP")).ToString();
        if (!localIP.isEmpty() && localIP == FLocalCfg->GetValue(QStringLiteral("PublicIP")).ToString() &&
            OnUpdateServersPing)
            OnUpdateServersPing();
        // One stunnel walk at a time, so that the stop has only one to wait for.
        if (FStunnelTask && !FStunnelTask->Wait(0)) return;
        // Made lazily, because CancelRefresh drops it and a later refresh then needs a fresh one.
        if (!FOwnerThread) FOwnerThread = std::make_shared<TMainThreadHandOff>();
        FStunnelState = FRefreshState;
        FStunnelTask = TTaskEx<>::RunEx([this, ownerThread = FOwnerThread, state = FStunnelState] {
            try {
                UpdateStunnelConfig(*ownerThread, [state] { return state->IsCancelled(); });
            } catch (const EOperationCancelled&) {
            } catch (const std::exception& e) {
                FLog->Error(QStringLiteral("Error updating server info: ") + ExceptionMessage(e));
            }
        });
    } catch (const std::exception& e) {
        FLog->Error(QStringLiteral("Error updating server info: ") + ExceptionMessage(e));
    }
}

void TProviderDownloads::DeleteBackupAsync(const std::shared_ptr<TProfileSwap>& swap,
                                           const std::shared_ptr<TRefreshState>& state) {
    // Drops deletions that have finished; each one kept pairs its state with its task for
    // CancelRefresh.
    std::erase_if(FBackupDeletions, [](const auto& deletion) { return deletion.second->Wait(0); });
    FBackupDeletions.emplace_back(
        state, TTaskEx<>::RunEx([log = FLog, swap, state] {
            try {
                // A cancellation between two files leaves the backup folder, and
                // RecoverProfileSwaps deletes it at the next start.
                swap->RemoveBackup([&state] { return state->IsCancelled(); });
                log->Debug(QStringLiteral("Backup of the last configurations deleted"));
            } catch (const EOperationCancelled&) {
                // The next start deletes the rest.
            } catch (const std::exception& e) {
                log->Error(QStringLiteral("Cannot delete the backup of the last configurations"), e);
            }
        }));
}

bool TProviderDownloads::CancelRefresh(int timeoutMs) {
    // FStunnelState may be the same state as FRefreshState, and setting it twice is harmless. Null
    // states are skipped.
    std::vector<std::shared_ptr<TRefreshState>> states{FRefreshState, FStunnelState};
    for (const auto& [state, task] : FBackupDeletions)
        states.push_back(state);
    for (const auto& state : states) {
        if (!state) continue;
        {
            std::lock_guard lock(state->Lock);
            state->Cancelled = true;
        }
        // Wakes the delay wait in AsyncDownloadConfigFiles at once, rather than letting it sleep
        // out its full delay.
        state->Changed.notify_all();
    }
    // The stunnel walk may wait for the owner thread, which is this one.
    if (FOwnerThread) {
        // Cancelled before the wait: otherwise a walk blocked in Send would wait for this thread,
        // which is itself waiting for the walk.
        FOwnerThread->Cancel();
        FOwnerThread.reset();
    }
    std::vector<std::shared_ptr<ITask>> tasks;
    if (FDownloadTask) tasks.push_back(FDownloadTask);
    if (FStunnelTask) tasks.push_back(FStunnelTask);
    for (const auto& [state, task] : FBackupDeletions)
        tasks.push_back(task);
    // Returns whether every task ended within timeoutMs.
    return TTask::WaitForAll(tasks, timeoutMs);
}

} // namespace Quelmar
