#include "FileHelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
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

QByteArray ReadFile(const QString& path, bool followLinks) {
    // Non-blocking, so that opening a FIFO returns at once; fstat then refuses it.
    TFd fd(
        ::open(Local(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW)));
    struct stat st {};
    if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0) Fail<EFOpenError>(kOpenError, path, Reason(errno));
    if (!S_ISREG(st.st_mode))
        Fail<EFOpenError>(kOpenError, path,
                          S_ISDIR(st.st_mode) ? Reason(EISDIR) : QStringLiteral("Not a regular file"));

    QFile file;
    if (!file.open(fd.Get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        Fail<EFOpenError>(kOpenError, path, file.errorString());
    QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        Fail<EReadError>("Cannot read file \"%1\". %2", path, file.errorString());
    return data;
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

bool ReadAll(int fd, QByteArray& out) {
    out.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, n);
    }
}

namespace {

// The data goes to a new temporary file in the same folder (created exclusively, never through a link), is
// synced and then renamed over the path, or with replace false renamed only where nothing is.
void WriteViaTemporary(const QString& path, const QByteArray& data, bool replace,
                       std::optional<mode_t> wanted = std::nullopt) {
    if (path.isEmpty()) Fail<EFCreateError>(kCreateError, path, Reason(ENOENT));
    const QFileInfo info(path);

    struct stat st {};
    const bool keepMode = replace && ::lstat(Local(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
    const mode_t mode = wanted ? (*wanted & 07777) : keepMode ? (st.st_mode & 0777) : 0666;

    QString tempPath;
    int created = -1;
    for (int attempt = 0; created < 0; ++attempt) {
        // Not "*.ovpn" or any other name a folder scan picks up.
        tempPath = info.absolutePath() + QStringLiteral("/.") + info.fileName() + QLatin1Char('-') +
                   QString::number(QRandomGenerator::global()->generate(), 16) + QStringLiteral(".tmp");
        created =
            ::open(Local(tempPath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (created < 0 && (errno != EEXIST || attempt == 99))
            Fail<EFCreateError>(kCreateError, path, Reason(errno));
    }
    TFd fd(created);
    auto failRemoving = [&](bool writing, int error) {
        ::unlink(Local(tempPath).constData());
        if (writing) Fail<EWriteError>(kWriteError, path, Reason(error));
        Fail<EFCreateError>(kCreateError, path, Reason(error));
    };

    // Creation applied the umask; an existing file's bits, or the wanted ones, are set exactly.
    if ((keepMode || wanted) && ::fchmod(fd.Get(), mode) != 0) failRemoving(false, errno);
    if (!WriteAll(fd.Get(), data)) failRemoving(true, errno);
    if (::fsync(fd.Get()) != 0 || fd.Close() != 0) failRemoving(true, errno);
    const int renamed = replace ? ::rename(Local(tempPath).constData(), Local(path).constData())
                                : ::renameat2(AT_FDCWD, Local(tempPath).constData(), AT_FDCWD,
                                              Local(path).constData(), RENAME_NOREPLACE);
    if (renamed != 0) failRemoving(false, errno);

    // The rename itself survives a crash only once the folder is synced.
    TFd folder(::open(Local(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() >= 0) ::fsync(folder.Get());
}

} // namespace

void ReplaceFile(const QString& path, const QByteArray& data) {
    WriteViaTemporary(path, data, true);
}

void WriteNewFile(const QString& path, const QByteArray& data) {
    WriteViaTemporary(path, data, false);
}

void ReplaceFile(const QString& path, const QByteArray& data, mode_t mode) {
    WriteViaTemporary(path, data, true, mode);
}

void WriteNewFile(const QString& path, const QByteArray& data, mode_t mode) {
    WriteViaTemporary(path, data, false, mode);
}

bool MakeSharedFolder(const QString& folder) {
    constexpr mode_t kFolderMode = 02775;
    const QString clean = QDir::cleanPath(folder);
    if (QFileInfo(clean).isDir()) return true;
    const QByteArray path = Local(clean);
    if (!QDir().mkpath(QFileInfo(clean).absolutePath())) return false;
    if (::mkdir(path.constData(), kFolderMode & 0777) == 0)
        return ::chmod(path.constData(), kFolderMode) == 0;
    return errno == EEXIST && QFileInfo(clean).isDir();
}

} // namespace Quelmar::FileHelpers
