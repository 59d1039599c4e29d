#pragma once
// Processes, services, folders, files and command-line switches for the three programs, and the batch of
// file operations that the profile refresh performs. Children start without a shell; every file helper
// uses the same wildcard rules (see MatchesMask) and follows no symbolic link where it writes or deletes.

#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <cstdint>
#include <vector>

#include "Exceptions.h"
#include "RTLHelpers.h"

namespace Quelmar {

// A failed system call; ErrorCode is the errno value (0 when the failure has none).
class EOSError : public Exception {
public:
    EOSError(const QString& message, int errorCode = 0) : Exception(message), FErrorCode(errorCode) {}
    const char* ClassName() const noexcept override { return "EOSError"; }
    int ErrorCode() const noexcept { return FErrorCode; }

private:
    int FErrorCode;
};

// One switch of a command line: Key is the switch name (empty for a bare word), Value its value.
struct TCommandLinePair {
    QString Key;
    QString Value;
    friend bool operator==(const TCommandLinePair&, const TCommandLinePair&) = default;
};
using TCommandLinePairs = QList<TCommandLinePair>;

// Known folders that have a place on this system (GetKnownPath gives the others as empty).
inline const QUuid FOLDERID_ProgramData{0x62AB5D82, 0xFDC1, 0x4DC3, 0xA9, 0xDD, 0x07,
                                        0x0D,       0x1D,   0x49,   0x5D, 0x97};
inline const QUuid FOLDERID_LocalAppData{0xF1B32785, 0x6FBA, 0x4FCF, 0x9D, 0x55, 0x7B,
                                         0x8E,       0x7F,   0x15,   0x70, 0x91};
inline const QUuid FOLDERID_RoamingAppData{0x3EB685DB, 0x65F9, 0x4CF6, 0xA0, 0x3A, 0xE3,
                                           0xEF,       0x65,   0x72,   0x9F, 0x3D};
inline const QUuid FOLDERID_Startup{0xB97D20BB, 0xF46A, 0x4C97, 0xBA, 0x10, 0x5E,
                                    0x36,       0x08,   0x43,   0x08, 0x54};

QUELMAR_ENUM(TComputerNameFormat, std::uint8_t, ComputerNameNetBIOS, ComputerNameDnsHostname,
             ComputerNameDnsDomain, ComputerNameDnsFullyQualified, ComputerNamePhysicalNetBIOS,
             ComputerNamePhysicalDnsHostname, ComputerNamePhysicalDnsDomain,
             ComputerNamePhysicalDnsFullyQualified)

// What a file search returns besides regular files that are not hidden: hidden (dot) entries, entries that
// are neither regular files nor folders (links, devices, sockets, pipes), and folders.
QUELMAR_ENUM(TSearchAttribute, std::uint8_t, saHidden, saSystem, saDirectory)
QUELMAR_SET(TSearchAttributes, TSearchAttribute)
inline constexpr TSearchAttributes saAnyFile{saHidden, saSystem, saDirectory};

// How TShell::Spawn sets up the child.
struct TSpawnOptions {
    bool SearchPath = false;      // a program name without "/" is searched in PATH
    bool StdInNull = false;       // standard input from /dev/null
    int StdOutFd = -1;            // standard output and error go to this descriptor
    QString WorkingDir;           // empty: the caller's
    bool NewProcessGroup = false; // the child leads a process group of its own

    static TSpawnOptions FromPath() {
        TSpawnOptions o;
        o.SearchPath = true;
        return o;
    }
};

// One process of the system's process list.
struct TProcessEntry {
    std::uint32_t PID = 0;
    std::uint32_t ParentPID = 0;
    QString ExePath;         // empty when it cannot be read (other user's process, zombie, kernel thread)
    QStringList CommandLine; // the arguments as the process holds them
};

class TShell {
public:
    TShell() = delete;

    // ---- Command line ----------------------------------------------------------------------------------
    // The switches of a command line in order: "-", "--" or "/" and a name, ended by ":", "=", a blank or
    // the end, then an optional value (a double- or single-quoted text, or a bare word that does not start
    // with "-" or "/"); words without a switch give pairs with an empty Key. An empty text means the
    // process's own arguments, so the first pair is (empty, program path).
    static TCommandLinePairs GetParams(const QString& CommandLine = QString());
    // The value of the last switch named Name (ASCII letters without regard to case).
    static bool GetParam(const QString& Name, QString& Value, const QString& CommandLine = QString());
    static bool ParamExists(const QString& Name, const QString& CommandLine = QString());
    // The process's own arguments joined into one command line that GetParams reads back as they are.
    static QString OwnCommandLine();

    // ---- Processes and mutexes -------------------------------------------------------------------------
    // Words of a command line: blanks separate them, double quotes group them (and are dropped), nothing
    // else has a meaning.
    static QStringList SplitCommandLine(const QString& CommandLine);
    // Starts Args[0] with Args, never through a shell: default signal handling, an empty signal mask and no
    // descriptor beyond the standard three. The caller reaps Pid. False with errno set when it cannot start.
    static bool Spawn(const QStringList& Args, pid_t& Pid, const TSpawnOptions& Options = {});
    // Reaps a child of Spawn on a thread of its own once it ends, for callers that do not wait for it.
    static void ReapWhenEnded(pid_t Pid);
    // Starts the program named by the first word of the command line (searched in PATH when it holds no
    // "/"), the other words as its arguments: blanks separate words, double quotes group them, nothing
    // else is interpreted and no shell runs. The child gets no descriptor but the standard three. With
    // Wait the call returns when the child has ended; otherwise a thread of its own reaps it. False when
    // the program cannot be started.
    static bool RunProcess(const QString& CommandLine, bool Wait);
    // Ends the process at once (SIGKILL, through a pidfd). False when it cannot be signalled.
    static bool KillProcess(std::uint32_t PID);
    // Ends every direct child of this process; grandchildren stay.
    static void KillChildProcesses();
    // Ids of the processes whose executable path contains ImageFileName without regard to case, in
    // process-list order; processes whose executable cannot be read are skipped.
    static QList<std::uint32_t> RetrieveProcessListByPartialName(const QString& ImageFileName);
    // Every process of the system with its parent, executable and arguments, read from /proc.
    static std::vector<TProcessEntry> GetProcessList();
    // Ends this process with exit code 1 at once, without clean-up.
    [[noreturn]] static void ForcedTerminate();
    static std::uint32_t GetProcessID();
    // Takes the named lock for the rest of the process: a file "<name>.lock" in GetTempPath, locked with
    // flock. False when another process (or an earlier call) holds it, or the name or folder is unusable;
    // with AWaitMs, a holder that lets go within that many milliseconds hands the lock over.
    static bool TrySetMutex(const QString& AName, int AWaitMs = 0);

    // ---- Services (systemd over the system bus) --------------------------------------------------------
    // A name without a unit type gets ".service".
    // True when the unit is active; False when it is not, or no bus or systemd answers.
    static bool GetServiceActive(const QString& ServiceName);
    // Starts (True) or stops (False) the unit and waits up to 5 s for the wanted state; nothing is sent
    // when it is already there. EOSError when the bus or the unit cannot be reached or the stop is
    // refused; a start that does not happen in time is not reported.
    static void SetServiceActive(const QString& ServiceName, bool Value);

    // ---- Paths and files -------------------------------------------------------------------------------
    // Folder of the running program, ending with "/".
    static QString GetAppPath();
    // Path of the running program with its extension replaced by "." + Extension (added when it has none).
    static QString ChangeAppExt(const QString& Extension);
    // The known folder with a trailing "/"; empty for a folder this system does not have.
    static QString GetKnownPath(const QUuid& FolderID);
    // The user's private temporary folder ("$XDG_RUNTIME_DIR/quelmar/", or "quelmar-<uid>" in the system
    // temporary folder), created 0700 when missing, ending with "/". Empty when it is not a folder of
    // this user that only this user can enter.
    static QString GetTempPath();
    // A path Directory/Prefix+Suffix that does not exist yet, else Prefix_1, Prefix_2, ... (or the first
    // name itself when TryDeleteExisting and that file can be removed). The folder and its parents are
    // created. CreateEmptyFile creates the file (0600, exclusively, so a name taken meanwhile moves on to
    // the next number). Empty Directory, Prefix, Suffix mean GetTempPath, "tmp", ".tmp". EOSError when the
    // folder or the file cannot be created.
    static QString RetrieveUniquePath(const QString& Directory = QString(), const QString& Prefix = QString(),
                                      const QString& Suffix = QString(), bool TryDeleteExisting = false,
                                      bool CreateEmptyFile = false);
    // Full paths of the regular, not hidden files of APath that match AWildCard, sorted without regard to
    // case; empty when nothing matches or the folder does not exist.
    static QStringList FindFiles(const QString& APath, const QString& AWildCard);
    // Size of a regular file (0 for other entries); -1 when it cannot be read.
    static std::int64_t GetFileSize(const QString& FileName);
    // Paths are absolute. Copy and move create ADestination when missing, then take ASource (a path, or a
    // folder and a mask whose matches are regular files that are not hidden) into it, replacing files of
    // the same name. Delete removes what AMask names or matches, folders with their contents, links as
    // links; it refuses an empty, relative or root target and a mask in the root folder. None of them
    // reports anything: callers check the disk.
    static void CopyFiles(const QString& ASource, const QString& ADestination);
    static void MoveFiles(const QString& ASource, const QString& ADestination);
    static void DeleteFiles(const QString& AMask);
    static void DeleteDirectory(const QString& APath);
    // The program file at the start of a command line: a quoted name, else the longest prefix that names
    // an existing file (the whole text when none does). Exists tells whether it is an existing file.
    static QString ExtractFileName(const QString& CommandLine, bool& Exists);
    // Opens an http or https address with the desktop's handler (xdg-open). Anything else, and any
    // Parameters, are refused: False.
    static bool Open(const QString& FileName, const QString& Parameters = QString());

    // ---- Wildcards -------------------------------------------------------------------------------------
    // The one wildcard rule of the file helpers: "*" any run of characters, "?" one character, a final
    // ".*" may also match nothing (so "*.*" matches every name), letter case ignored.
    static bool MatchesMask(const QString& Name, const QString& Mask);
    // The entries of Folder matching Mask, as full paths sorted without regard to case: regular files
    // that are not hidden, plus what Attributes adds. Empty when the folder cannot be read.
    static QStringList ListFolder(const QString& Folder, const QString& Mask, TSearchAttributes Attributes);
    // The same for a folder held open: the names alone, read through the descriptor (never a path).
    static QStringList ListFolderAt(int Folder, const QString& Mask, TSearchAttributes Attributes);
    // Removes the entry Name of a folder held open, a folder with everything in it, never through a link
    // (a link goes as a link). 0, also when there is no such entry, or the first errno met.
    static int DeleteAt(int Folder, const QString& Name);

    // ---- System information ----------------------------------------------------------------------------
    // Host name in the NetBIOS form: the first label, upper-case, at most 15 characters.
    static QString GetComputerName();
    // Forms of the host name (the node name); the DNS domain is what follows its first dot.
    static QString GetComputerNameEx(TComputerNameFormat NameType);
    // Name of the effective user; empty when it has none.
    static QString GetUserName();
    // errno of the calling thread, and its text.
    static int GetLastErrorCode();
    static QString GetLastErrorMessage();
    // The system's text for an error number; empty when there is none. ModulePath is accepted for the
    // callers' sake: there are no message tables in modules here.
    static QString GetSystemMessage(int ACode, const QString& AModulePath = QString());
    // True when a tracer (debugger) is attached.
    static bool GetIsUnderDebugger();
    // There is no development-environment hook here: always False.
    static bool GetIsUnderIDE();
    // True for a 32-bit build on a 64-bit kernel.
    static bool GetIsWOW64();
};

// ---- File-operation batch ----------------------------------------------------------------------------

QUELMAR_ENUM(TFileOperationType, std::uint8_t, foCreate, foCopy, foMove, foDelete, foRename)

// Queues operations on files and folders and performs them in order as one batch. A problem found while
// queueing (a path that is empty or relative, a new name that is not a plain name, a delete of "/") is
// recorded; the batch then raises it and performs nothing, as often as it is performed. While performing,
// the first failure stops the batch, is recorded and raised; what was done before stays done. Files are
// replaced without prompts, a move across file systems copies and then removes, a delete of a path that
// does not exist succeeds. Belongs to one thread at a time.
class TFileOperation {
public:
    TFileOperation() = default;
    TFileOperation(const TFileOperation&) = delete;
    TFileOperation& operator=(const TFileOperation&) = delete;

    // foCreate: a folder named Param2 inside Param1. foCopy, foMove: Param1 into the target Param2: into
    // it when it is an existing folder, over it when it is an existing file, else into its parent under
    // its last name (missing folders are created). foDelete: Param1 with its contents. foRename: Param1
    // to the name Param2 in the same folder.
    void AddOperation(TFileOperationType OpType, const QString& Param1, const QString& Param2 = QString());
    // For each entry of the mask's folder that matches it (ListFolder with Filter): every "*" in Param1
    // and Param2 is replaced by the entry's full path, then AddOperation.
    void AddByMask(const QString& Mask, TSearchAttributes Filter, TFileOperationType OpType,
                   const QString& Param1, const QString& Param2 = QString());
    // Raises the recorded failure (EOSError) without doing anything; otherwise performs the queue. On
    // success the queue is emptied and the batch starts anew.
    void PerformBatch();
    static void PerformSimple(TFileOperationType OpType, const QString& Param1,
                              const QString& Param2 = QString());

    // True for 0; records a failure code with its context when none is recorded yet (the first wins).
    bool Check(int ErrorCode, const QString& Context);
    int ErrorCode() const { return FErrorCode; }

private:
    struct TOperation {
        TFileOperationType Type;
        QString Source;
        QString TargetFolder;
        QString NewName;
    };
    bool Perform(const TOperation& op); // False when it failed (recorded)

    std::vector<TOperation> FQueue;
    int FErrorCode = 0;
    QString FErrorText;
};

} // namespace Quelmar
