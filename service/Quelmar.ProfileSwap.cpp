#include "Quelmar.ProfileSwap.h"

#include <QDir>
#include <QRandomGenerator>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "Exceptions.h"
#include "LogSafeText.h"
#include "Quelmar.ServerCollection.h"
#include "ShellUtils.h"

namespace Quelmar {

namespace {

using FileHelpers::TFd;

const QString kJournal = QStringLiteral(".journal");
const QString kMovingOut = QStringLiteral("moving-out");
const QString kMovingIn = QStringLiteral("moving-in");
const QString kDone = QStringLiteral("done");
// Profiles are read with this bound (as OpenVPN's copies are); a journal is far smaller.
constexpr std::int64_t kMaxProfileBytes = 1 << 20;
constexpr std::int64_t kMaxJournalBytes = 4 << 20;
constexpr int kOpenFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

QByteArray Encoded(const QString& name) {
    return QFile::encodeName(name);
}

[[noreturn]] void RaiseErrno(const QString& what, int error = errno) {
    throw EOSError(QStringLiteral("%1: %2").arg(what, TShell::GetSystemMessage(error)), error);
}

bool StatAt(int folder, const QString& name, struct stat& st) {
    return ::fstatat(folder, Encoded(name).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Names of the regular, not hidden files directly in the open folder that match the mask.
QStringList FileNames(int folder, const QString& mask) {
    return TShell::ListFolderAt(folder, mask, {});
}

// The names a swap may write and a journal may hold: plain, and not hidden like the journal itself.
QStringList Writable(const QStringList& names) {
    QStringList plain;
    for (const QString& name : names)
        if (IsPlainServerName(name) && !name.startsWith(u'.')) plain << name;
    return plain;
}

void SyncFileSystem(int folder, const QString& shownPath) {
    if (::syncfs(folder) != 0) RaiseErrno(QStringLiteral("Cannot sync \"%1\"").arg(shownPath));
}

// Makes the entries a step renamed in or out of the folder last through a crash.
void SyncFolder(int folder, const QString& shownPath) {
    if (::fsync(folder) != 0) RaiseErrno(QStringLiteral("Cannot sync \"%1\"").arg(shownPath));
}

// Moves a regular file between two open folders under its name. Only regular files were moved out: a
// folder or link of that name at the target stays, and the move fails rather than replace it. The target
// is looked at only when the name is taken there.
void MoveFileAt(int from, int to, const QString& name) {
    const QByteArray local = Encoded(name);
    if (::renameat2(from, local.constData(), to, local.constData(), RENAME_NOREPLACE) == 0) return;
    struct stat st {};
    // EINVAL: a file system without the flag.
    if (errno != EEXIST && errno != EINVAL) RaiseErrno(QStringLiteral("Cannot move \"%1\"").arg(name));
    if (StatAt(to, name, st) && !S_ISREG(st.st_mode))
        throw EOSError(QStringLiteral("Cannot move \"%1\": something else is in its place").arg(name));
    if (::renameat(from, local.constData(), to, local.constData()) != 0)
        RaiseErrno(QStringLiteral("Cannot move \"%1\"").arg(name));
}

// Takes the files of a swap out of the profile folder again and moves its backup back. In the phase of
// moving out nothing new was written yet: what stands under a written name is still an old file.
void RollBack(int config, int backup, const QString& phase, const QStringList& written) {
    if (phase != kMovingOut) {
        for (const QString& name : written) {
            struct stat st {};
            if (StatAt(config, name, st) && S_ISREG(st.st_mode) &&
                ::unlinkat(config, Encoded(name).constData(), 0) != 0 && errno != ENOENT)
                RaiseErrno(QStringLiteral("Cannot delete \"%1\"").arg(name));
        }
    }
    for (const QString& name : FileNames(backup, QStringLiteral("*")))
        MoveFileAt(backup, config, name);
    SyncFileSystem(config, QStringLiteral("the profile folder"));
}

// Deletes the old files of a finished swap's backup, leaving its journal, which goes last with the folder:
// a kill meanwhile leaves a backup that still reads as finished. afterEach runs after each file.
void DeleteOldFiles(int backup, const QString& shownPath, const std::function<void()>& afterEach) {
    for (const QString& name : FileNames(backup, QStringLiteral("*"))) {
        if (::unlinkat(backup, Encoded(name).constData(), 0) != 0 && errno != ENOENT)
            RaiseErrno(QStringLiteral("Cannot delete \"%1\"").arg(QDir(shownPath).filePath(name)));
        if (afterEach) afterEach();
    }
}

void LeftInPlace(ILogger* log, const QString& path) {
    if (log) log->Warn(QStringLiteral("Backup folder \"%1\" was moved away; left as it is").arg(path));
}

[[noreturn]] void RaiseCannotCreate(const QString& shownPath, int error) {
    RaiseErrno(QStringLiteral("Cannot create \"%1\"").arg(shownPath), error);
}

// The checks of MakeOwnFolderAt on the folder that mkdirat has just made under the name.
int OpenMadeFolder(int parent, const QString& name, const QString& shownPath) {
    const auto notOwn = [&](const QString& why) {
        throw EOSError(QStringLiteral("\"%1\" is not the folder the service made: %2").arg(shownPath, why),
                       EPERM);
    };
    TFd folder(::openat(parent, Encoded(name).constData(), kOpenFolderFlags));
    if (!folder.Ok()) notOwn(TShell::GetSystemMessage(errno));
    struct stat st {};
    if (::fstat(folder.Get(), &st) != 0) RaiseErrno(QStringLiteral("Cannot read \"%1\"").arg(shownPath));
    if (st.st_uid != ::geteuid()) notOwn(QStringLiteral("another owner"));
    // Made in a setgid folder it carries the bit; the service's folder is its own alone.
    if (::fchmod(folder.Get(), 0700) != 0) RaiseErrno(QStringLiteral("Cannot protect \"%1\"").arg(shownPath));
    // A folder of the service's own from elsewhere, put in its place, is not the new empty one.
    if (!TShell::ListFolderAt(folder.Get(), QStringLiteral("*"), saAnyFile).isEmpty())
        notOwn(QStringLiteral("not empty"));
    return folder.Release();
}

} // namespace

int MakeOwnFolderAt(int parent, const QString& name, const QString& shownPath) {
    if (::mkdirat(parent, Encoded(name).constData(), 0700) != 0) RaiseCannotCreate(shownPath, errno);
    return OpenMadeFolder(parent, name, shownPath);
}

int MakeUniqueOwnFolderAt(int parent, QString& name, const QString& parentPath) {
    // Enough to pass any names a user can have made: each suffix is one of 2^64, and unforeseeable.
    constexpr int kAttempts = 100;
    QString tried = name;
    for (int attempt = 1; ::mkdirat(parent, Encoded(tried).constData(), 0700) != 0; ++attempt) {
        const int error = errno;
        if (error != EEXIST || attempt == kAttempts)
            RaiseCannotCreate(QDir(parentPath).filePath(tried), error);
        tried = QStringLiteral("%1.%2").arg(name).arg(QRandomGenerator::system()->generate64(), 16, 16,
                                                      QChar(u'0'));
    }
    name = tried;
    return OpenMadeFolder(parent, name, QDir(parentPath).filePath(name));
}

bool DeleteOwnFolderAt(int parent, int folder, const QString& name, const QString& shownPath) {
    for (const QString& child : TShell::ListFolderAt(folder, QStringLiteral("*"), saAnyFile))
        if (const int error = TShell::DeleteAt(folder, child); error != 0)
            RaiseErrno(QStringLiteral("Cannot delete \"%1\"").arg(QDir(shownPath).filePath(child)), error);
    struct stat held {
    }, named{};
    if (::fstat(folder, &held) != 0) RaiseErrno(QStringLiteral("Cannot read \"%1\"").arg(shownPath));
    if (!StatAt(parent, name, named) || named.st_dev != held.st_dev || named.st_ino != held.st_ino)
        return false;
    if (::unlinkat(parent, Encoded(name).constData(), AT_REMOVEDIR) != 0)
        RaiseErrno(QStringLiteral("Cannot delete \"%1\"").arg(shownPath));
    return true;
}

TProfileSwap::TProfileSwap(TProfileFolders folders, int newFolder, QString backupName,
                           std::shared_ptr<ILogger> log)
    : FFolders(std::move(folders)), FNew(::fcntl(newFolder, F_DUPFD_CLOEXEC, 0)),
      FBackupName(std::move(backupName)), FLog(std::move(log)) {}

void TProfileSwap::Hit(TSwapStep step) const {
    if (Step) Step(step);
}

void TProfileSwap::WriteJournal(const QString& phase) {
    FileHelpers::ReplaceFileAt(FBackup.Get(), kJournal,
                               (QStringList{phase} + FWritten).join(u'\n').toUtf8() + '\n', 0600,
                               QDir(FFolders.ConfigPath).filePath(FBackupName + u'/' + kJournal));
    FPhase = phase;
}

void TProfileSwap::PrepareNewFolder() {
    const QString& config = FFolders.ConfigPath;
    if (!FNew.Ok()) RaiseErrno(QStringLiteral("Cannot open the new profiles"));
    FConfig.Reset(FileHelpers::OpenFolder(config));
    struct stat folder {};
    if (!FConfig.Ok() || ::fstat(FConfig.Get(), &folder) != 0)
        RaiseErrno(QStringLiteral("Cannot open \"%1\"").arg(config));
    if (::fchown(FNew.Get(), uid_t(-1), folder.st_gid) != 0 || ::fchmod(FNew.Get(), 02700) != 0)
        RaiseErrno(QStringLiteral("Cannot prepare the folder of the new profiles"));
}

void TProfileSwap::Run() {
    const QString& config = FFolders.ConfigPath;
    if (!FConfig.Ok()) PrepareNewFolder();
    const QStringList incoming = Writable(FileNames(FNew.Get(), QStringLiteral("*")));
    // Without profiles every server would be gone.
    if (std::none_of(incoming.begin(), incoming.end(),
                     [](const QString& name) { return TShell::MatchesMask(name, QStringLiteral("*.ovpn")); }))
        throw Exception(QStringLiteral("No profiles in the downloaded archive"));

    // The users' private profiles, read through one descriptor of their folder.
    const TFd custom(FileHelpers::OpenFolder(FFolders.CustomBakPath));
    const QStringList privates =
        custom.Ok() ? Writable(FileNames(custom.Get(), QStringLiteral("*.ovpn"))) : QStringList();
    FWritten = incoming;
    for (const QString& name : privates)
        if (!FWritten.contains(name)) FWritten << name;

    FBackup.Reset(MakeUniqueOwnFolderAt(FConfig.Get(), FBackupName, config));
    const QString backupPath = QDir(config).filePath(FBackupName);
    WriteJournal(kMovingOut);
    Hit(TSwapStep::BeforeFirstMove);

    // The old set, and whatever a written name would replace, so that a roll-back can bring all of it back.
    const std::set<QString> written(FWritten.begin(), FWritten.end());
    for (const QString& name : FileNames(FConfig.Get(), QStringLiteral("*"))) {
        if (!TShell::MatchesMask(name, QStringLiteral("*.ovpn")) &&
            !TShell::MatchesMask(name, QStringLiteral("*.crt")) && name != FFolders.ZipName &&
            !written.contains(name))
            continue;
        MoveFileAt(FConfig.Get(), FBackup.Get(), name);
        Hit(TSwapStep::MovingOut);
    }

    // A roll-back of moving in deletes what stands under a written name: every old file of such a name must
    // be in the backup for good before the journal says so.
    SyncFolder(FConfig.Get(), config);
    SyncFolder(FBackup.Get(), backupPath);
    WriteJournal(kMovingIn);
    Hit(TSwapStep::PhaseChange);
    for (const QString& name : incoming) {
        MoveFileAt(FNew.Get(), FConfig.Get(), name);
        Hit(TSwapStep::MovingIn);
    }

    for (const QString& name : privates) {
        const QString source = QDir(FFolders.CustomBakPath).filePath(name);
        QByteArray profile;
        // The folder is the users': what one of them placed there that is no profile to copy (a second
        // name of another file, a file over the bound) is left out, and the refresh goes on.
        const auto skipped = [&](const QString& why) {
            if (FLog)
                FLog->Warn(
                    QStringLiteral("Private profile \"%1\" skipped: %2").arg(LogSafeText(source), why));
        };
        try {
            profile = FileHelpers::ReadFileAt(custom.Get(), name, kMaxProfileBytes, source);
        } catch (const EFHardLinkError&) {
            skipped(QStringLiteral("it has more than one link"));
            continue;
        } catch (const EFOpenError&) {
            skipped(QStringLiteral("it is not a regular file of at most %1 bytes").arg(kMaxProfileBytes));
            continue;
        }
        FileHelpers::ReplaceFileAt(FConfig.Get(), name, profile, ProfileFileMode,
                                   QDir(config).filePath(name));
    }
    Hit(TSwapStep::PrivateBack);

    // The new files' data too: they were written without a sync of their own.
    SyncFileSystem(FConfig.Get(), config);
    WriteJournal(kDone);
    Hit(TSwapStep::Done);
}

void TProfileSwap::DeleteBackupFolder() {
    const QString backupPath = QDir(FFolders.ConfigPath).filePath(FBackupName);
    if (!DeleteOwnFolderAt(FConfig.Get(), FBackup.Get(), FBackupName, backupPath))
        LeftInPlace(FLog.get(), backupPath);
    FBackup.Reset();
}

void TProfileSwap::Restore() {
    if (!FBackup.Ok()) return;
    // Before the first journal nothing was moved: the phase of moving out.
    if (FPhase != kDone)
        RollBack(FConfig.Get(), FBackup.Get(), FPhase == kMovingIn ? kMovingIn : kMovingOut, FWritten);
    DeleteBackupFolder();
}

void TProfileSwap::RemoveBackup(const std::function<bool()>& cancelled) {
    if (!FBackup.Ok() || FPhase != kDone) return;
    DeleteOldFiles(FBackup.Get(), QDir(FFolders.ConfigPath).filePath(FBackupName), [&] {
        Hit(TSwapStep::RemovingBackup);
        if (cancelled && cancelled()) throw EOperationCancelled(QStringLiteral("Operation cancelled"));
    });
    DeleteBackupFolder();
}

void RecoverProfileSwaps(const TProfileFolders& folders, ILogger& log) {
    const TFd config(FileHelpers::OpenFolder(folders.ConfigPath));
    if (!config.Ok()) return;
    for (const QString& name : TShell::ListFolderAt(config.Get(), QStringLiteral("Backup.*"), saAnyFile)) {
        // Only shown: any user of the profile folder may make an entry of any name there.
        const QString path = LogSafeText(QDir(folders.ConfigPath).filePath(name));
        // A folder of the service's own that cannot be recovered is worth a warning; anything else may be a
        // user's, made at will, and is only noted.
        const auto leftAlone = [&](TLogLevel level, const QString& why) {
            log.Log(level, QStringLiteral("Backup folder left alone: \"%1\": %2").arg(path, why));
        };
        // Opened once, never through a link; everything after goes through this descriptor.
        const TFd backup(::openat(config.Get(), Encoded(name).constData(), kOpenFolderFlags | O_NONBLOCK));
        struct stat st {};
        if (!backup.Ok() || ::fstat(backup.Get(), &st) != 0) {
            leftAlone(TLogLevel::Debug, QStringLiteral("not a folder"));
            continue;
        }
        if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
            leftAlone(TLogLevel::Debug, QStringLiteral("not root's own"));
            continue;
        }
        try {
            struct stat journal {};
            if (!StatAt(backup.Get(), kJournal, journal) || !S_ISREG(journal.st_mode) ||
                journal.st_uid != ::geteuid() || journal.st_nlink != 1) {
                leftAlone(TLogLevel::Warn, QStringLiteral("no journal of its own"));
                continue;
            }
            QStringList lines =
                QString::fromUtf8(FileHelpers::ReadFileAt(backup.Get(), kJournal, kMaxJournalBytes))
                    .split(u'\n', Qt::SkipEmptyParts);
            const QString phase = lines.isEmpty() ? QString() : lines.takeFirst();
            const bool plain = (phase == kMovingOut || phase == kMovingIn || phase == kDone) &&
                               Writable(lines).size() == lines.size();
            if (!plain) {
                leftAlone(TLogLevel::Warn, QStringLiteral("the journal cannot be read"));
                continue;
            }
            if (phase == kDone)
                DeleteOldFiles(backup.Get(), path, {});
            else
                RollBack(config.Get(), backup.Get(), phase, lines);
            if (!DeleteOwnFolderAt(config.Get(), backup.Get(), name, path)) LeftInPlace(&log, path);
            if (phase == kDone)
                log.Debug(QStringLiteral("Finished profile update cleaned up: ") + path);
            else
                log.Warn(QStringLiteral("Last configurations restored"));
        } catch (const std::exception& e) {
            log.Error(QStringLiteral("Cannot restore configurations from \"%1\"").arg(path), e);
        }
    }
}

} // namespace Quelmar
