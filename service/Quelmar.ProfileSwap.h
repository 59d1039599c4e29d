#pragma once
// Replacing the set of profiles in the profile folder by a new one, so that a failure or a kill at any
// point leaves either the old set or the new one, never a mix.
//
// The old set (profiles, certificates, the profile archive, and any file the new set would replace) moves
// into a backup folder made for this swap alone: root-owned, 0700, created exclusively. Beside the old files
// it holds a small root-owned journal with the phase (moving out, moving in, done) and the names the swap
// may write into the profile folder; each phase is written, atomically, before it starts. A swap that did
// not reach done is rolled back from its journal: the names it wrote are removed and the backup is moved
// back. The profile folder is shared with the manager's users, so only regular files are moved, no link is
// followed, and a journal is trusted only when root owns it and nobody else can have made it.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>

#include "Logging.h"

namespace Quelmar {

struct TProfileFolders {
    QString ConfigPath;    // the profile folder
    QString CustomBakPath; // copies of the user's private profiles, brought back after a swap
    QString ZipName;       // the profile archive's file name
};

// Points of a swap where a test may stop it.
enum class TSwapStep : std::uint8_t { BeforeFirstMove, MovingOut, PhaseChange, MovingIn, PrivateBack, Done };

class TProfileSwap {
public:
    // The new set is every regular, not hidden file directly in NewFolder. BackupFolder lies directly in the
    // profile folder and must not exist yet.
    TProfileSwap(TProfileFolders folders, QString newFolder, QString backupFolder,
                 std::shared_ptr<ILogger> log);

    // Called at each step, for tests.
    std::function<void(TSwapStep)> Step;

    // Raises on a failure, leaving what is needed for Restore. A new set without a "*.ovpn" fails before
    // anything moves. On success the backup folder is gone.
    void Run();
    // After Run raised: brings the profile folder back to what it was and deletes the backup folder. Does
    // nothing when this swap made no backup folder (another one of that name was there). Raises when a
    // file cannot be moved back; the backup folder then stays for the next start.
    void Restore();

private:
    void WriteJournal(const QString& phase);
    void Hit(TSwapStep step) const;

    TProfileFolders FFolders;
    QString FNewFolder;
    QString FBackupFolder;
    std::shared_ptr<ILogger> FLog;
    bool FMadeBackup = false;
    // The phase the journal holds; empty before the first.
    QString FPhase;
    // What the swap may write into the profile folder: the new set and the private profiles.
    QStringList FWritten;
};

// At the start of the service: finishes the swaps a killed service left ("Backup.*" folders in the profile
// folder). One not marked done is rolled back ("Last configurations restored"), one marked done is
// deleted. A folder that is a link, is not root-owned with mode 0700, or has no journal that root owns with
// a single link is logged and left alone.
void RecoverProfileSwaps(const TProfileFolders& folders, ILogger& log);

} // namespace Quelmar
