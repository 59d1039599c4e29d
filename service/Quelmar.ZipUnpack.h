#pragma once
// Unpacking ZIP archives from the provider. An archive is untrusted input unpacked as root, partly into a
// folder that the manager's users can write: every entry is checked before anything is written, sizes are
// bounded on the bytes actually inflated, and no file or folder is ever written through a link.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <sys/types.h>

#include "Exceptions.h"
#include "Logging.h"

namespace Quelmar {

// An archive that is refused or could not be unpacked; the message names the entry when one is to blame.
QUELMAR_DECLARE_EXCEPTION(EZipError, Exception)

struct TUnpackOptions {
    // Permission bits of the files written, exactly; folders made get the same bits plus search where
    // reading is allowed (0664 gives 0775, 0600 gives 0700).
    mode_t FileMode = 0600;
    // Limits of one archive, counted on the inflated bytes (the sizes an archive declares are not trusted).
    std::int64_t MaxEntries = 50000;
    std::int64_t MaxEntryBytes = std::int64_t(32) << 20;
    std::int64_t MaxTotalBytes = std::int64_t(512) << 20;
    // Each file synced before it takes its name. A caller that syncs the whole file system afterwards,
    // before anything relies on the files, may leave it off.
    bool SyncEachFile = true;
    // Where a checked entry goes: its path components ("/" and "\" both separate them), folder entries
    // included. Returns the components to write, or nothing to skip the entry. Unset: as they are.
    std::function<QStringList(const QStringList& components)> Place{};
    // A descriptor of the destination folder, used in place of looking DestDir up (which then only names it
    // in messages); -1: DestDir is opened.
    int DestFolder = -1;
    // The destination is a new folder of the caller's own that nobody else can write: each file is created
    // under its own name, exclusively, rather than under a temporary one renamed over the name (nothing can
    // be planted there). A name that an earlier entry took is still replaced that way.
    bool CreateInPlace = false;
};

// InternalUnpack on a file, opened without following a link; a missing file, a link or anything other
// than a regular file (a FIFO is never waited on) raises. An empty file name does nothing.
void UnpackZipFile(const QString& FileName, const QString& DestDir, const TUnpackOptions& options = {},
                   const std::shared_ptr<ILogger>& log = nullptr);
// InternalUnpack on an archive in memory.
void UnpackZipStream(const QByteArray& AStream, const QString& DestDir, const TUnpackOptions& options = {},
                     const std::shared_ptr<ILogger>& log = nullptr);
// Unpacks the archive (from AStream when given, else from FileName) into the existing folder DestDir with
// its folder structure. Raises EZipError, naming the entry, when one entry is unsafe (an absolute name, a
// ".." component, a control character, a link or other special file, encryption or an unknown
// compression method) or a limit is passed; then nothing is written. A failure while writing (a bad
// checksum, a limit, a full disk) raises too and removes every file and folder this call made.
void InternalUnpack(const QByteArray* AStream, const QString& FileName, const QString& DestDir,
                    const TUnpackOptions& options = {}, const std::shared_ptr<ILogger>& log = nullptr);

} // namespace Quelmar
