#pragma once
// Replacing the set of profiles in the profile folder by a new one, so that a failure or a kill at any
// point leaves either the old set or the new one, never a mix.
//
// The old set (profiles, certificates, the profile archive, and any file the new set would replace) moves
// into a backup folder made for this swap alone: root-owned, 0700, created exclusively, under a name with a
// random suffix when a user of the profile folder has taken the usual one. Beside the old files it holds a
// small root-owned journal with the phase (moving out, moving in, done) and the names the swap may write
// into the profile folder; each phase is written, atomically, before it starts. A swap that did
// not reach done is rolled back from its journal: the names it wrote are removed and the backup is moved
// back. One that did is finished: its backup is deleted, after the profile folder's lock is released. The
// profile folder is shared with the manager's users, who may place, and in a folder without the sticky bit
// rename, entries in it. So every step works through descriptors of folders opened without following a link,
// a folder once opened is never looked up by its path again, only regular files are moved, and a backup
// folder is used only when it is the very folder the service made (or, at the next start, one that root owns
// with mode 0700 and a journal of root's own).

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <sys/types.h>

#include "FileHelpers.h"
#include "Logging.h"

namespace Quelmar {

struct TProfileFolders {
    QString ConfigPath;    // the profile folder
    QString CustomBakPath; // copies of the user's private profiles, brought back after a swap
    QString ZipName;       // the profile archive's file name
};

// Points of a swap where a test may stop it.
enum class TSwapStep : std::uint8_t {
    BeforeFirstMove,
    MovingOut,
    PhaseChange,
    MovingIn,
    PrivateBack,
    Done,
    RemovingBackup
};

// The permission bits of the files in the profile folder, shared with the manager's users.
constexpr mode_t ProfileFileMode = 0664;

// Makes a folder of the service's own directly in an open folder: created exclusively with mode 0700, then
// opened without following a link and checked to be the folder just made (a folder, the service's own,
// mode 0700, empty). Raises EOSError otherwise, naming shownPath and the reason; returns the descriptor.
int MakeOwnFolderAt(int parent, const QString& name, const QString& shownPath);
// The same where others may have taken the name beforehand: when it is taken, the folder is made under the
// name, a point and a random suffix, tried again while taken (as mkdtemp does), so that no number of names
// made beforehand keeps it from being made. name becomes the name made; errors name it in parentPath.
int MakeUniqueOwnFolderAt(int parent, QString& name, const QString& parentPath);
// Deletes such a folder: its contents through its descriptor, then its entry name in the parent when that
// entry still is this very folder. False when the entry is something else now (the folder was moved away),
// which is then left as it is; raises when something cannot be deleted.
bool DeleteOwnFolderAt(int parent, int folder, const QString& name, const QString& shownPath);

class TProfileSwap {
public:
    // newFolder: a descriptor of the folder holding the new set, every regular, not hidden file directly in
    // it (the swap keeps a duplicate of its own), a folder of the service's own that nobody else can write.
    // Its files are moved in as they are: written with ProfileFileMode, and after PrepareNewFolder, so
    // that they carry the profile folder's group. backupName: the name of the backup folder, made directly
    // in the profile folder (MakeUniqueOwnFolderAt: with a suffix when the name is taken).
    TProfileSwap(TProfileFolders folders, int newFolder, QString backupName, std::shared_ptr<ILogger> log);

    // Called at each step, for tests.
    std::function<void(TSwapStep)> Step;

    // Opens the profile folder and gives the new set's folder its group with the setgid bit (mode 02700:
    // the group still has no access), so that each file written there afterwards is created with the group
    // it must have in the profile folder, and no file needs a chown when it moves in. Raises when the
    // profile folder cannot be opened.
    void PrepareNewFolder();
    // Prepares the new folder unless done, then swaps up to the journal's done. A private profile with a
    // second name (a user's hard link, perhaps, to a file of root's) is not read: it is skipped with the
    // warning "Private profile "<path>" skipped: it has more than one link". Raises on a failure,
    // leaving what is needed for Restore. A new set without a "*.ovpn" fails before anything moves, and so
    // does a backup folder that is not the one the swap made. On success the backup folder stays, marked
    // done, for RemoveBackup (or the next start).
    void Run();
    // After Run raised: brings the profile folder back to what it was and deletes the backup folder. Does
    // nothing when the swap holds no backup folder of its own. Raises when a file cannot be moved back; the
    // backup folder then stays for the next start.
    void Restore();
    // After Run succeeded, with the profile folder's lock released: deletes the backup folder, the old
    // files first and the journal last, so that a kill meanwhile leaves a folder the next start deletes.
    // Raises EOperationCancelled when cancelled returns true between two files (the folder then stays), and
    // on a failure.
    void RemoveBackup(const std::function<bool()>& cancelled = {});

private:
    void WriteJournal(const QString& phase);
    void Hit(TSwapStep step) const;
    void DeleteBackupFolder();

    TProfileFolders FFolders;
    FileHelpers::TFd FNew;
    QString FBackupName;
    std::shared_ptr<ILogger> FLog;
    FileHelpers::TFd FConfig;
    // The backup folder, once it is known to be the one made for this swap.
    FileHelpers::TFd FBackup;
    // The phase the journal holds; empty before the first.
    QString FPhase;
    // What the swap may write into the profile folder: the new set and the private profiles.
    QStringList FWritten;
};

// At the start of the service: finishes the swaps a killed service left ("Backup.*" folders in the profile
// folder). One not marked done is rolled back ("Last configurations restored"), one marked done is
// deleted. Anything else is left alone: an entry that is not a folder, or not root-owned with mode 0700
// (which any user of the profile folder can make), with a Debug line; a folder of root's own without a
// journal that root owns with a single link, or with one that cannot be read, with a warning.
void RecoverProfileSwaps(const TProfileFolders& folders, ILogger& log);

} // namespace Quelmar
