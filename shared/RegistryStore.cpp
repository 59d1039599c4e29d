/*
 * Keeps each key as a folder and its values as one checksummed binary file. Modify changes that
 * file under an exclusive flock on the folder's lock file: it writes a fresh temporary file, syncs
 * it and renames it over the old one. ReadValues reads without the lock and relies on the rename
 * to see a whole file. CreateKey and RestrictKeyFolder give folders and files the store's owner,
 * group and mode. A key whose file cannot be read reads as empty, and the problem goes to the
 * report hook, which writes to stderr until SetReportHook is called.
 */
#include "RegistryStore.h"

#include "FileHelpers.h"

#include <QDir>
#include <QFileInfo>
#include <QtEndian>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Quelmar.Security.h"
#include "ReportHook.h"

namespace Quelmar::RegistryStore {

namespace {

const char kValuesFile[] = ".values";
const char kTempFile[] = ".values.tmp";
const char kLockFile[] = ".lock";
const char kMagic[4] = {'Q', 'R', 'E', 'G'};
const std::uint32_t kVersion = 1;

// Shared by every caller of Report; its own mutex lets any thread set or use it.
TReportHook gReports;

// Table-driven CRC-32 with the reflected polynomial, starting from and ending with an XOR of all
// ones; the table is built once, on first use.
std::uint32_t Crc32(const char* data, std::size_t size) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i)
        crc = table[(crc ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

void PutU32(QByteArray& out, std::uint32_t v) {
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

// Reads one little-endian value at pos and advances pos; returns False, leaving pos alone, when
// fewer than 4 bytes remain, which is how Decode detects truncation.
bool GetU32(const QByteArray& in, qsizetype& pos, std::uint32_t& v) {
    if (in.size() - pos < 4) return false;
    v = qFromLittleEndian<std::uint32_t>(in.constData() + pos);
    pos += 4;
    return true;
}

QByteArray Local(const QString& path) {
    return QFile::encodeName(path);
}

// lstat: a symbolic link, even one to a folder, does not count as a key folder here.
bool IsRealFolder(const QString& path) {
    struct stat st {};
    return ::lstat(Local(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives an open folder or file of the store its owner, group and mode. The mode is set after the owner,
// since a change of owner may clear the setgid bit.
bool Restrict(int fd, mode_t mode) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    // Only root can give a file away, so others go straight to the mode; fchown runs only when the
    // owner or group differ.
    if (::geteuid() == 0) {
        const gid_t group = Security::ClientsGroup();
        if ((st.st_uid != 0 || st.st_gid != group) && ::fchown(fd, 0, group) != 0) return false;
    }
    return ::fchmod(fd, mode) == 0;
}

// The key folder itself and the files in it that an older installation made readable by everyone.
void RestrictKeyFolder(const QString& folder) {
    const FileHelpers::TFd dir(
        ::open(Local(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.Ok()) return;
    Restrict(dir.Get(), FolderMode);
    for (const char* name : {kValuesFile, kLockFile}) {
        const FileHelpers::TFd file(
            ::openat(dir.Get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (file.Ok() && ::fstat(file.Get(), &st) == 0 && S_ISREG(st.st_mode)) Restrict(file.Get(), FileMode);
    }
}

QString Errno(const char* what) {
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

// Reads the values file of a folder. False when it exists but cannot be read or decoded.
bool LoadFile(const QString& folder, Values& values, QString& problem) {
    values.clear();
    const QString path = folder + QLatin1Char('/') + QLatin1String(kValuesFile);
    // O_NOFOLLOW makes a link in place of the values file fail to open, which counts as unreadable
    // rather than missing.
    const int fd = ::open(Local(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        problem = Errno("cannot open");
        return false;
    }
    struct stat st {};
    QByteArray bytes;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok)
        problem = QStringLiteral("not a regular file");
    else if (!(ok = FileHelpers::ReadAll(fd, bytes)))
        problem = Errno("cannot read");
    ::close(fd);
    if (ok && !(ok = Decode(bytes, values))) problem = QStringLiteral("corrupt content");
    // After a failed read or decode, values is empty, so the key reads as having none.
    if (!ok) values.clear();
    return ok;
}

} // namespace

// Layout, every number 4-byte little-endian: magic, version, count, then for each value its name
// length, UTF-8 name, type, data length and data, and last the CRC of all bytes before it. One
// value named "A" with 4 data bytes gives 12 + 4+1+4+4+4 + 4 = 33 bytes.
QByteArray Encode(const Values& values) {
    QByteArray out;
    out.append(kMagic, 4);
    PutU32(out, kVersion);
    PutU32(out, static_cast<std::uint32_t>(values.size()));
    for (const Value& v : values) {
        const QByteArray name = v.Name.toUtf8();
        PutU32(out, static_cast<std::uint32_t>(name.size()));
        out.append(name);
        PutU32(out, v.Type);
        PutU32(out, static_cast<std::uint32_t>(v.Data.size()));
        out.append(v.Data);
    }
    PutU32(out, Crc32(out.constData(), static_cast<std::size_t>(out.size())));
    return out;
}

bool Decode(const QByteArray& bytes, Values& values) {
    values.clear();
    // 16 bytes is the smallest valid file: magic, version, a count of 0 and the CRC.
    if (bytes.size() < 16 || std::memcmp(bytes.constData(), kMagic, 4) != 0) return false;
    const qsizetype bodySize = bytes.size() - 4;
    // The checksum is checked before any field is parsed, so a torn or altered file fails here.
    if (qFromLittleEndian<std::uint32_t>(bytes.constData() + bodySize) !=
        Crc32(bytes.constData(), static_cast<std::size_t>(bodySize)))
        return false;
    const QByteArray body = bytes.left(bodySize);
    qsizetype pos = 4;
    std::uint32_t version = 0, count = 0;
    if (!GetU32(body, pos, version) || version != kVersion || !GetU32(body, pos, count)) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t nameSize = 0, type = 0, dataSize = 0;
        if (!GetU32(body, pos, nameSize) || body.size() - pos < static_cast<qsizetype>(nameSize))
            return false;
        Value v;
        v.Name = QString::fromUtf8(body.constData() + pos, nameSize);
        pos += nameSize;
        if (!GetU32(body, pos, type) || !GetU32(body, pos, dataSize) ||
            body.size() - pos < static_cast<qsizetype>(dataSize))
            return false;
        v.Type = type;
        v.Data = body.mid(pos, dataSize);
        pos += dataSize;
        values.push_back(std::move(v));
    }
    return pos == body.size();
}

// Example: root "/r" and "\Software\Foo" give "/r/software/foo"; empty parts are skipped, so an
// empty path gives the root itself.
QString KeyFolder(const QString& rootFolder, const QString& keyPath) {
    QString folder = rootFolder;
    for (const QString& part : keyPath.split(QLatin1Char('\\'), Qt::SkipEmptyParts)) {
        // Names starting with "." are the store's own files; "/" and NUL cannot be part of a folder name.
        if (part.startsWith(QLatin1Char('.')) || part.contains(QLatin1Char('/')) || part.contains(QChar(0)))
            return QString();
        folder += QLatin1Char('/') + part.toLower();
    }
    return folder;
}

bool KeyExists(const QString& folder) {
    return !folder.isEmpty() && IsRealFolder(folder);
}

bool CreateKey(const QString& rootFolder, const QString& folder) {
    if (folder.isEmpty()) return false;
    const bool inStore = folder == rootFolder || folder.startsWith(rootFolder + QLatin1Char('/'));
    const QString parent = QFileInfo(folder).path();
    // Inside the store every folder up to its root is closed; above it, only missing folders are made.
    const bool walkUp = (inStore && folder != rootFolder) || !IsRealFolder(parent);
    // The recursion ends at the store's root, or above the root at the first parent that exists,
    // or at "/", whose parent is itself.
    if (parent != folder && walkUp && !CreateKey(rootFolder, parent)) return false;
    // The umask narrows mkdir's mode; inside the store RestrictKeyFolder then sets the exact mode,
    // and outside it chmod restores 0755 on folders this call made.
    const bool made = ::mkdir(Local(folder).constData(), inStore ? FolderMode : 0755) == 0;
    if (!made && errno != EEXIST) return false;
    if (inStore)
        RestrictKeyFolder(folder);
    else if (made)
        ::chmod(Local(folder).constData(), 0755);
    // An existing entry that is not a real folder, such as a file or a link, still fails here.
    return IsRealFolder(folder);
}

bool DeleteKey(const QString& rootFolder, const QString& folder) {
    // cleanPath makes "root/" or "root/." count as the root too.
    if (folder.isEmpty() || QDir::cleanPath(folder) == QDir::cleanPath(rootFolder) || !IsRealFolder(folder))
        return false;
    return QDir(folder).removeRecursively();
}

QStringList SubKeys(const QString& folder) {
    if (!KeyExists(folder)) return {};
    return QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
}

Values ReadValues(const QString& folder) {
    Values values;
    QString problem;
    if (!folder.isEmpty() && !LoadFile(folder, values, problem))
        Report(QStringLiteral("Registry key %1 is unreadable (%2); it reads as empty").arg(folder, problem));
    return values;
}

// Returns the first value whose name matches by SameName; the pointer stays valid only while
// values is not changed.
const Value* Find(const Values& values, const QString& name) {
    for (const Value& v : values)
        if (SameName(v.Name, name)) return &v;
    return nullptr;
}

bool Modify(const QString& folder, const std::function<bool(Values&)>& change, QString* error) {
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        return false;
    };
    if (!KeyExists(folder)) return fail(QStringLiteral("key does not exist"));
    const QString lockPath = folder + QLatin1Char('/') + QLatin1String(kLockFile);
    const FileHelpers::TFd lock(
        ::open(Local(lockPath).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, FileMode));
    if (!lock.Ok()) return fail(Errno("cannot open the lock"));
    // Only its mode may fail here (a writer that is not root, on root's lock); it still serializes writers.
    Restrict(lock.Get(), FileMode);
    // Blocks until no other writer holds the lock; a signal restarts the wait.
    while (::flock(lock.Get(), LOCK_EX) != 0)
        if (errno != EINTR) return fail(Errno("cannot lock"));

    Values values;
    QString problem;
    // A corrupt file gives change an empty list, so the write replaces the file with only what
    // change adds.
    if (!LoadFile(folder, values, problem))
        Report(QStringLiteral("Registry key %1 is unreadable (%2); it is rewritten").arg(folder, problem));
    // Nothing to write: this counts as success, and the file is not touched.
    if (!change(values)) return true;

    // Holding the lock, any temporary file is a leftover of a writer that died.
    const QString tempPath = folder + QLatin1Char('/') + QLatin1String(kTempFile);
    ::unlink(Local(tempPath).constData());
    // O_EXCL makes the open fail if something reappeared at the temporary name after the unlink,
    // rather than writing through it.
    const int fd =
        ::open(Local(tempPath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FileMode);
    if (fd < 0) return fail(Errno("cannot create"));
    // Its owner and mode before the values go in: they hold the sealed credentials.
    const bool written =
        Restrict(fd, FileMode) && FileHelpers::WriteAll(fd, Encode(values)) && ::fsync(fd) == 0;
    // Taken before close, which may change errno.
    const QString writeError = written ? QString() : Errno("cannot write");
    ::close(fd);
    const QString finalPath = folder + QLatin1Char('/') + QLatin1String(kValuesFile);
    if (!written || ::rename(Local(tempPath).constData(), Local(finalPath).constData()) != 0) {
        const QString why = written ? Errno("cannot replace") : writeError;
        ::unlink(Local(tempPath).constData());
        return fail(why);
    }
    // Syncing the folder makes the rename itself durable; a failure is ignored because the new
    // file is already in place.
    const int dirFd = ::open(Local(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

void SetReportHook(std::function<void(const QString&)> hook) {
    gReports.Set(std::move(hook));
}

void Report(const QString& message) {
    gReports.Report(message);
}

} // namespace Quelmar::RegistryStore
