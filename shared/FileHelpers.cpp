#include "FileHelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QVarLengthArray>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Exceptions.h"

namespace Quelmar::FileHelpers {

namespace {

QByteArray Local(const QString& path) {
    return QFile::encodeName(path);
}

QString Reason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

const char kOpenError[] = "Cannot open file \"%1\". %2";
const char kCreateError[] = "Cannot create file \"%1\". %2";
const char kWriteError[] = "Cannot write file \"%1\". %2";

template <class E> [[noreturn]] void Fail(const char* format, const QString& path, const QString& reason) {
    throw E(QString::fromLatin1(format).arg(path, reason));
}

} // namespace

namespace {

// The fstat system call itself. The C library's fstat is fstatat with an empty path, which the kernel
// first copies in and checks: a catalogue load pays that for thousands of files. Elsewhere the kernel's
// record of a file may differ from the C library's, and the C library is asked.
int StatOpened(int fd, struct stat& st) {
#if defined(__x86_64__) && defined(SYS_fstat)
    return int(::syscall(SYS_fstat, fd, &st));
#else
    return ::fstat(fd, &st);
#endif
}

// Reads an open descriptor as a file: regular, within its bound, and with singleLink of no other name.
QByteArray ReadOpened(const TFd& fd, const QString& path, std::int64_t maxBytes, bool singleLink) {
    struct stat st {};
    if (fd.Get() < 0 || StatOpened(fd.Get(), st) != 0) Fail<EFOpenError>(kOpenError, path, Reason(errno));
    if (!S_ISREG(st.st_mode))
        Fail<EFOpenError>(kOpenError, path,
                          S_ISDIR(st.st_mode) ? Reason(EISDIR) : QStringLiteral("Not a regular file"));
    if (singleLink && !IsSingleLinkRegularFile(st))
        Fail<EFHardLinkError>(kOpenError, path, QStringLiteral("It has more than one link"));
    // Judged by its size before a byte is read: a sparse file costs nothing to make and everything to read.
    if (maxBytes >= 0 && st.st_size > maxBytes) Fail<EFOpenError>(kOpenError, path, Reason(EFBIG));
    QByteArray data;
    if (!ReadAll(fd.Get(), data, maxBytes, st.st_size))
        Fail<EReadError>("Cannot read file \"%1\". %2", path, Reason(errno));
    return data;
}

// Non-blocking, so that opening a FIFO returns at once; the checks then refuse it.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

} // namespace

QByteArray ReadFile(const QString& path, bool followLinks, std::int64_t maxBytes) {
    const TFd fd(::open(Local(path).constData(), kReadFlags | (followLinks ? 0 : O_NOFOLLOW)));
    return ReadOpened(fd, path, maxBytes, false);
}

int OpenFolder(const QString& folder) {
    return ::open(Local(QDir::cleanPath(folder)).constData(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

QByteArray ReadFileAt(int folder, QStringView name, std::int64_t maxBytes, const QString& shownPath) {
    // Encoded as QFile::encodeName does (UTF-8 on this system), without a copy of the name first; a name
    // of ASCII (nearly every profile's) on the stack, with no allocation.
    QVarLengthArray<char, 256> local;
    const bool ascii = std::all_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x80; });
    QByteArray encoded;
    if (ascii) {
        local.resize(name.size() + 1);
        std::transform(name.begin(), name.end(), local.begin(), [](QChar c) { return char(c.unicode()); });
        local.back() = '\0';
    } else {
        encoded = name.toUtf8();
    }
    const TFd fd(::openat(folder, ascii ? local.constData() : encoded.constData(), kReadFlags | O_NOFOLLOW));
    return ReadOpened(fd, shownPath.isEmpty() ? name.toString() : shownPath, maxBytes, true);
}

QByteArray ReadFileAt(const QString& path, std::int64_t maxBytes) {
    const QFileInfo info(path);
    const TFd folder(OpenFolder(info.absolutePath()));
    if (!folder.Ok()) Fail<EFOpenError>(kOpenError, path, Reason(errno));
    return ReadFileAt(folder.Get(), info.fileName(), maxBytes, path);
}

bool IsSingleLinkRegularFile(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && IsSingleLinkRegularFile(st);
}

bool IsSingleLinkRegularFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, QByteArray& out, std::int64_t maxBytes, std::int64_t expected) {
    out.clear();
    // The size the file had goes straight into a buffer of that size and one byte more, not zeroed first:
    // one allocation, no copy. When a read asked for one byte more gives exactly the expected bytes, that
    // short read is the end, with no second read to find it. The size is only a guess (a file can change
    // meanwhile, one of /proc tells none): a file that gives more or fewer is read on to its end.
    if (maxBytes >= 0) expected = std::min(expected, maxBytes);
    expected = std::max<std::int64_t>(expected, 0);
    QByteArray data(qsizetype(expected + 1), Qt::Uninitialized);
    qsizetype used = 0;
    for (;;) {
        const ssize_t n = ::read(fd, data.data() + used, std::size_t(data.size() - used));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        used += n;
        if (n == 0 || (expected > 0 && used == expected) || used == data.size()) break;
    }
    if (used < data.size()) {
        data.truncate(used);
        out = std::move(data);
        return true;
    }
    // Grown since: on to its end, within the bound.
    if (maxBytes >= 0 && used > maxBytes) {
        errno = EFBIG;
        return false;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        // A file that grows while it is read is held to its bound all the same.
        if (maxBytes >= 0 && data.size() + n > maxBytes) {
            errno = EFBIG;
            return false;
        }
        data.append(buf, n);
    }
    out = std::move(data);
    return true;
}

namespace {

// The data goes to a new temporary file in the folder (created exclusively, never through a link), is synced
// (unless not durable) and then renamed over the name, or with replace false renamed only where nothing is.
// Everything happens through the folder's descriptor: a folder swapped for a link meanwhile cannot send the
// file elsewhere.
void WriteViaTemporaryAt(int folder, const QByteArray& name, const QString& path, const QByteArray& data,
                         bool replace, std::optional<mode_t> wanted, bool durable = true) {
    struct stat st {};
    const bool keepMode = replace && ::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISREG(st.st_mode);
    const mode_t mode = wanted ? (*wanted & 07777) : keepMode ? (st.st_mode & 0777) : 0666;

    QByteArray tempName;
    int created = -1;
    for (int attempt = 0; created < 0; ++attempt) {
        // Not "*.ovpn" or any other name a folder scan picks up.
        tempName = '.' + name + '-' + QByteArray::number(QRandomGenerator::global()->generate(), 16) + ".tmp";
        created = ::openat(folder, tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           mode);
        if (created < 0 && (errno != EEXIST || attempt == 99))
            Fail<EFCreateError>(kCreateError, path, Reason(errno));
    }
    TFd fd(created);
    auto failRemoving = [&](bool writing, int error) {
        ::unlinkat(folder, tempName.constData(), 0);
        if (writing) Fail<EWriteError>(kWriteError, path, Reason(error));
        Fail<EFCreateError>(kCreateError, path, Reason(error));
    };

    // Creation applied the umask; an existing file's bits, or the wanted ones, are set exactly.
    if ((keepMode || wanted) && ::fchmod(fd.Get(), mode) != 0) failRemoving(false, errno);
    if (!WriteAll(fd.Get(), data)) failRemoving(true, errno);
    if ((durable && ::fsync(fd.Get()) != 0) || fd.Close() != 0) failRemoving(true, errno);
    const int renamed = ::renameat2(folder, tempName.constData(), folder, name.constData(),
                                    replace ? 0 : RENAME_NOREPLACE);
    if (renamed != 0) failRemoving(false, errno);

    // The rename itself survives a crash only once the folder is synced.
    if (durable) ::fsync(folder);
}

void WriteViaTemporary(const QString& path, const QByteArray& data, bool replace,
                       std::optional<mode_t> wanted = std::nullopt, bool durable = true) {
    if (path.isEmpty()) Fail<EFCreateError>(kCreateError, path, Reason(ENOENT));
    const QFileInfo info(path);
    const TFd folder(OpenFolder(info.absolutePath()));
    if (!folder.Ok()) Fail<EFCreateError>(kCreateError, path, Reason(errno));
    WriteViaTemporaryAt(folder.Get(), Local(info.fileName()), path, data, replace, wanted, durable);
}

} // namespace

void ReplaceFile(const QString& path, const QByteArray& data) {
    WriteViaTemporary(path, data, true);
}

void WriteNewFile(const QString& path, const QByteArray& data) {
    WriteViaTemporary(path, data, false);
}

void ReplaceScratchFile(const QString& path, const QByteArray& data) {
    WriteViaTemporary(path, data, true, std::nullopt, false);
}

void ReplaceScratchFile(const QString& path, const QByteArray& data, mode_t mode) {
    WriteViaTemporary(path, data, true, mode, false);
}

void ReplaceFile(const QString& path, const QByteArray& data, mode_t mode) {
    WriteViaTemporary(path, data, true, mode);
}

void WriteNewFile(const QString& path, const QByteArray& data, mode_t mode) {
    WriteViaTemporary(path, data, false, mode);
}

void ReplaceFileAt(int folder, QStringView name, const QByteArray& data, mode_t mode, const QString& shownPath) {
    WriteViaTemporaryAt(folder, name.toUtf8(), shownPath.isEmpty() ? name.toString() : shownPath, data, true,
                        mode);
}

void WriteNewFileAt(int folder, QStringView name, const QByteArray& data, mode_t mode,
                    const QString& shownPath) {
    WriteViaTemporaryAt(folder, name.toUtf8(), shownPath.isEmpty() ? name.toString() : shownPath, data, false,
                        mode);
}

bool MakeSharedFolder(const QString& folder) {
    constexpr mode_t kFolderMode = 03775;
    const QString clean = QDir::cleanPath(folder);
    const QByteArray path = Local(clean);
    // A folder of this process's own made before folders were sticky gets the bit; one of another owner
    // (the service's, seen by the manager) is left as it is.
    const auto ready = [&] {
        const TFd fd(OpenFolder(clean));
        struct stat st {};
        if (!fd.Ok() || ::fstat(fd.Get(), &st) != 0) return false;
        if (st.st_uid == ::geteuid() && (st.st_mode & S_ISVTX) == 0) ::fchmod(fd.Get(), st.st_mode | S_ISVTX);
        return true;
    };
    if (ready()) return true;
    if (!QDir().mkpath(QFileInfo(clean).absolutePath())) return false;
    // A link placed where the folder should be is not a folder: files written "into" it would land elsewhere.
    if (::mkdir(path.constData(), kFolderMode & 0777) != 0) return errno == EEXIST && ready();
    const TFd fd(OpenFolder(clean));
    return fd.Ok() && ::fchmod(fd.Get(), kFolderMode) == 0;
}

} // namespace Quelmar::FileHelpers
