#pragma once
// Reading and replacing whole files. Folders such as the profile folder are shared with other users, so
// neither a special file nor a symbolic link placed there can make a caller block or write elsewhere.

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace Quelmar::FileHelpers {

// The whole content of a regular file. A symbolic link is followed unless followLinks is false, when it is
// refused like any other entry that is not a file. Raises EFOpenError when the file is missing, unreadable,
// not a regular file (a FIFO or a device is refused, never waited on) or larger than maxBytes (when not
// negative; judged by its size before anything is read), and EReadError when reading fails.
QByteArray ReadFile(const QString& path, bool followLinks = true, std::int64_t maxBytes = -1);
// A descriptor of the folder (O_DIRECTORY, the last component never a link), or -1 with errno set.
int OpenFolder(const QString& folder);
// ReadFile of a file directly inside an open folder, never through a link, and only when the file has no
// other name: the read for folders that other users write. Where the kernel lets anyone link to any file
// (fs.protected_hardlinks=0), a second name there may be a user's hard link to a file of root's, and what
// root reads from such a folder may end up published. Raises EFHardLinkError for such a file, else as
// ReadFile. Errors name shownPath, when given, else the name.
QByteArray ReadFileAt(int folder, QStringView name, std::int64_t maxBytes, const QString& shownPath = {});
// The same for the file at path, through a descriptor of its folder (OpenFolder).
QByteArray ReadFileAt(const QString& path, std::int64_t maxBytes);
// Whether an open file, or the fstat record of one, is a regular file with a single name.
bool IsSingleLinkRegularFile(int fd);
bool IsSingleLinkRegularFile(const struct stat& st);

// Owns one file descriptor and closes it when it goes.
class TFd {
public:
    explicit TFd(int fd = -1) : FFd(fd) {}
    ~TFd() {
        if (FFd >= 0) ::close(FFd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return FFd; }
    bool Ok() const { return FFd >= 0; }
    void Reset(int fd = -1) {
        if (FFd >= 0) ::close(FFd);
        FFd = fd;
    }
    // Gives the descriptor up without closing it.
    int Release() {
        const int fd = FFd;
        FFd = -1;
        return fd;
    }
    // Closes now, reporting the error that close found (a late write error on some file systems).
    int Close() {
        const int result = ::close(FFd);
        FFd = -1;
        return result;
    }

private:
    int FFd;
};

// Writes all bytes to a descriptor, retrying short writes and interrupts. False on an error (errno set).
bool WriteAll(int fd, const void* data, std::size_t size);
inline bool WriteAll(int fd, const QByteArray& data) {
    return WriteAll(fd, data.constData(), std::size_t(data.size()));
}
// Reads a descriptor to its end. False on an error (errno set), EFBIG past maxBytes (when not negative).
// expected is the size the file is thought to have (a regular file's from fstat): one read asks for one
// byte more into a buffer of that size, and when exactly the expected bytes come the file ends there. It
// is only a guess: a file that has grown or shrunk meanwhile is still read to its end, as it is then.
bool ReadAll(int fd, QByteArray& out, std::int64_t maxBytes = -1, std::int64_t expected = 0);

// Replaces the file at path with data, so that a reader sees either the old or the new content: the data
// goes to a new temporary file in the same folder (created exclusively, never through a link), is synced
// and renamed over the path. A symbolic link at the path is replaced, not followed; a link in place of
// the folder fails the write. An existing regular file keeps its permission bits; a new one gets 0666
// less the umask. Raises EFCreateError or EWriteError; the old file then stays as it was and no temporary
// file is left behind.
void ReplaceFile(const QString& path, const QByteArray& data);
// The same without waiting for the disk: for a file that means nothing once the machine has stopped (a
// temporary copy a child process reads at once); a reader, also after a crash of the writer, still sees the
// old or the new content.
void ReplaceScratchFile(const QString& path, const QByteArray& data);
void ReplaceScratchFile(const QString& path, const QByteArray& data, mode_t mode);
// Writes a new file the same way, but never over an existing entry: EFCreateError ("File exists") when the
// name is taken, and nothing is left behind.
void WriteNewFile(const QString& path, const QByteArray& data);
// The same, but the file gets exactly the permission bits of mode, whatever the umask and the old file's.
void ReplaceFile(const QString& path, const QByteArray& data, mode_t mode);
void WriteNewFile(const QString& path, const QByteArray& data, mode_t mode);
// The same for a name directly in a folder held open, never looked up by a path; errors name shownPath,
// when given, else the name.
void ReplaceFileAt(int folder, QStringView name, const QByteArray& data, mode_t mode,
                   const QString& shownPath = {});
void WriteNewFileAt(int folder, QStringView name, const QByteArray& data, mode_t mode,
                    const QString& shownPath = {});

// Creates a folder that the manager's users share with the service (and its missing parents): group-writable,
// setgid so that the files made in it keep its group, and sticky so that a user may rename or remove only
// the entries he owns. An existing folder of this process's own owner gets the sticky bit. True when it
// exists as a folder afterwards (a link to a folder does not count).
bool MakeSharedFolder(const QString& folder);

} // namespace Quelmar::FileHelpers
