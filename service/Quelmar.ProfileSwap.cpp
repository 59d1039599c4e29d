#include "Quelmar.ProfileSwap.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "Exceptions.h"
#include "FileHelpers.h"
#include "Quelmar.ServerCollection.h"
#include "ShellUtils.h"

namespace Quelmar {

namespace {

const QString kJournal = QStringLiteral(".journal");
const QString kMovingOut = QStringLiteral("moving-out");
const QString kMovingIn = QStringLiteral("moving-in");
const QString kDone = QStringLiteral("done");
// Files the swap writes into the shared profile folder.
constexpr mode_t kProfileMode = 0664;
// Profiles are read with this bound (as OpenVPN's copies are); a journal is far smaller.
constexpr std::int64_t kMaxProfileBytes = 1 << 20;
constexpr std::int64_t kMaxJournalBytes = 4 << 20;

QByteArray Encoded(const QString& path) {
    return QFile::encodeName(path);
}

bool LStat(const QString& path, struct stat& st) {
    return ::lstat(Encoded(path).constData(), &st) == 0;
}

[[noreturn]] void RaiseErrno(const QString& what, int error = errno) {
    throw EOSError(QStringLiteral("%1: %2").arg(what, TShell::GetSystemMessage(error)), error);
}

// Names of the regular, not hidden files of the folder that match the mask.
QStringList FileNames(const QString& folder, const QString& mask) {
    QStringList names;
    for (const QString& path : TShell::ListFolder(folder, mask, {}))
        names << QFileInfo(path).fileName();
    return names;
}

void SyncFolder(const QString& folder) {
    const FileHelpers::TFd fd(FileHelpers::OpenFolder(folder));
    if (!fd.Ok() || ::syncfs(fd.Get()) != 0) RaiseErrno(QStringLiteral("Cannot sync \"%1\"").arg(folder));
}

// Takes the files of a swap out of the profile folder again and moves its backup back. In the phase of
// moving out nothing new was written yet: what stands under a written name is still an old file.
void RollBack(const QString& configPath, const QString& backupFolder, const QString& phase,
              const QStringList& written) {
    if (phase != kMovingOut) {
        for (const QString& name : written) {
            const QString path = QDir(configPath).filePath(name);
            struct stat st {};
            if (LStat(path, st) && S_ISREG(st.st_mode) && ::unlink(Encoded(path).constData()) != 0)
                RaiseErrno(QStringLiteral("Cannot delete \"%1\"").arg(path));
        }
    }
    for (const QString& name : FileNames(backupFolder, QStringLiteral("*"))) {
        const QString target = QDir(configPath).filePath(name);
        struct stat st {};
        // A move onto a folder would go into it.
        if (LStat(target, st) && !S_ISREG(st.st_mode))
            throw EOSError(
                QStringLiteral("Cannot move \"%1\" back: something else is in its place").arg(name));
        TFileOperation::PerformSimple(foMove, QDir(backupFolder).filePath(name), target);
    }
    SyncFolder(configPath);
    TFileOperation::PerformSimple(foDelete, backupFolder);
}

} // namespace

TProfileSwap::TProfileSwap(TProfileFolders folders, QString newFolder, QString backupFolder,
                           std::shared_ptr<ILogger> log)
    : FFolders(std::move(folders)), FNewFolder(std::move(newFolder)), FBackupFolder(std::move(backupFolder)),
      FLog(std::move(log)) {}

void TProfileSwap::Hit(TSwapStep step) const {
    if (Step) Step(step);
}

void TProfileSwap::WriteJournal(const QString& phase) {
    FileHelpers::ReplaceFile(QDir(FBackupFolder).filePath(kJournal),
                             (QStringList{phase} + FWritten).join(u'\n').toUtf8() + '\n', 0600);
    FPhase = phase;
}

void TProfileSwap::Run() {
    const QString& config = FFolders.ConfigPath;
    const QStringList incoming = FileNames(FNewFolder, QStringLiteral("*"));
    // Without profiles every server would be gone.
    if (std::none_of(incoming.begin(), incoming.end(),
                     [](const QString& name) { return TShell::MatchesMask(name, QStringLiteral("*.ovpn")); }))
        throw Exception(QStringLiteral("No profiles in the downloaded archive"));

    QStringList privates;
    struct stat st {};
    if (LStat(FFolders.CustomBakPath, st) && S_ISDIR(st.st_mode))
        privates = FileNames(FFolders.CustomBakPath, QStringLiteral("*.ovpn"));
    FWritten = incoming;
    for (const QString& name : privates)
        if (!FWritten.contains(name)) FWritten << name;

    if (::mkdir(Encoded(FBackupFolder).constData(), 0700) != 0)
        RaiseErrno(QStringLiteral("Cannot create \"%1\"").arg(FBackupFolder));
    FMadeBackup = true;
    // The profile folder is setgid; the backup is root's alone.
    if (::chmod(Encoded(FBackupFolder).constData(), 0700) != 0)
        RaiseErrno(QStringLiteral("Cannot protect \"%1\"").arg(FBackupFolder));
    WriteJournal(kMovingOut);
    Hit(TSwapStep::BeforeFirstMove);

    // The old set, and whatever a written name would replace, so that a roll-back can bring all of it back.
    const std::set<QString> written(FWritten.begin(), FWritten.end());
    for (const QString& name : FileNames(config, QStringLiteral("*"))) {
        if (!TShell::MatchesMask(name, QStringLiteral("*.ovpn")) &&
            !TShell::MatchesMask(name, QStringLiteral("*.crt")) && name != FFolders.ZipName &&
            !written.contains(name))
            continue;
        TFileOperation::PerformSimple(foMove, QDir(config).filePath(name),
                                      QDir(FBackupFolder).filePath(name));
        Hit(TSwapStep::MovingOut);
    }

    WriteJournal(kMovingIn);
    Hit(TSwapStep::PhaseChange);
    struct stat folder {};
    if (::stat(Encoded(config).constData(), &folder) != 0)
        RaiseErrno(QStringLiteral("Cannot read \"%1\"").arg(config));
    for (const QString& name : incoming) {
        const QString source = QDir(FNewFolder).filePath(name);
        const QString target = QDir(config).filePath(name);
        // Only regular files were moved out: a folder or link of that name stays, and a move would go
        // into it or through it.
        if (LStat(target, st) && !S_ISREG(st.st_mode))
            throw EOSError(QStringLiteral("Cannot move \"%1\": something else is in its place").arg(name));
        if (::chown(Encoded(source).constData(), uid_t(-1), folder.st_gid) != 0 ||
            ::chmod(Encoded(source).constData(), kProfileMode) != 0)
            RaiseErrno(QStringLiteral("Cannot prepare \"%1\"").arg(source));
        TFileOperation::PerformSimple(foMove, source, target);
        Hit(TSwapStep::MovingIn);
    }

    if (!privates.isEmpty()) {
        const FileHelpers::TFd custom(FileHelpers::OpenFolder(FFolders.CustomBakPath));
        if (!custom.Ok()) RaiseErrno(QStringLiteral("Cannot open \"%1\"").arg(FFolders.CustomBakPath));
        for (const QString& name : privates)
            FileHelpers::ReplaceFile(QDir(config).filePath(name),
                                     FileHelpers::ReadFileAt(custom.Get(), name, kMaxProfileBytes),
                                     kProfileMode);
    }
    Hit(TSwapStep::PrivateBack);

    SyncFolder(config);
    WriteJournal(kDone);
    Hit(TSwapStep::Done);
    TFileOperation::PerformSimple(foDelete, FBackupFolder);
}

void TProfileSwap::Restore() {
    if (!FMadeBackup) return;
    if (FPhase == kDone) {
        TFileOperation::PerformSimple(foDelete, FBackupFolder);
        return;
    }
    // Before the first journal nothing was moved: the phase of moving out.
    RollBack(FFolders.ConfigPath, FBackupFolder, FPhase == kMovingIn ? kMovingIn : kMovingOut, FWritten);
}

void RecoverProfileSwaps(const TProfileFolders& folders, ILogger& log) {
    for (const QString& path :
         TShell::ListFolder(folders.ConfigPath, QStringLiteral("Backup.*"), saAnyFile)) {
        const auto leftAlone = [&](const QString& why) {
            log.Warn(QStringLiteral("Backup folder left alone: \"%1\": %2").arg(path, why));
        };
        struct stat st {};
        if (!LStat(path, st) || !S_ISDIR(st.st_mode)) {
            leftAlone(QStringLiteral("not a folder"));
            continue;
        }
        if (st.st_uid != 0 || (st.st_mode & 07777) != 0700) {
            leftAlone(QStringLiteral("not root's own"));
            continue;
        }
        try {
            const FileHelpers::TFd folder(FileHelpers::OpenFolder(path));
            struct stat journal {};
            if (!folder.Ok() ||
                ::fstatat(folder.Get(), Encoded(kJournal).constData(), &journal, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(journal.st_mode) || journal.st_uid != 0 || journal.st_nlink != 1) {
                leftAlone(QStringLiteral("no journal of its own"));
                continue;
            }
            QStringList lines =
                QString::fromUtf8(FileHelpers::ReadFileAt(folder.Get(), kJournal, kMaxJournalBytes))
                    .split(u'\n', Qt::SkipEmptyParts);
            const QString phase = lines.isEmpty() ? QString() : lines.takeFirst();
            bool plain = phase == kMovingOut || phase == kMovingIn || phase == kDone;
            for (const QString& name : lines)
                plain = plain && IsPlainServerName(name) && !name.startsWith(u'.');
            if (!plain) {
                leftAlone(QStringLiteral("the journal cannot be read"));
                continue;
            }
            if (phase == kDone) {
                TFileOperation::PerformSimple(foDelete, path);
                log.Debug(QStringLiteral("Finished profile update cleaned up: ") + path);
                continue;
            }
            RollBack(folders.ConfigPath, path, phase, lines);
            log.Warn(QStringLiteral("Last configurations restored"));
        } catch (const std::exception& e) {
            log.Error(QStringLiteral("Cannot restore configurations from \"%1\"").arg(path), e);
        }
    }
}

} // namespace Quelmar
