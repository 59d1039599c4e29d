// Files and folders: wildcards, listings, copy, move and delete, and the file-operation batch. Below the
// paths a caller names, everything works on folder descriptors and never follows a symbolic link: links are
// copied, moved and deleted as links. New files appear under their name in one step (written under an
// exclusive temporary name, then renamed), so a reader sees the old or the complete new file.

#include "ShellUtils.h"

#include "FileHelpers.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Quelmar {

namespace {

using FileHelpers::TFd;

// A path with a NUL in it would name a shorter path: it names nothing instead.
QByteArray Local(const QString& path) {
    return path.contains(QChar(0)) ? QByteArray() : QFile::encodeName(path);
}

// One allocation: a listing joins thousands.
QString Join(const QString& folder, const QString& name) {
    if (folder.isEmpty()) return name;
    const bool slash = !folder.endsWith(QLatin1Char('/'));
    QString path;
    path.reserve(folder.size() + (slash ? 1 : 0) + name.size());
    path += folder;
    if (slash) path += QLatin1Char('/');
    path += name;
    return path;
}

// Folder and last name of a path, split at its last "/".
QString FolderOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : slash == 0 ? QStringLiteral("/") : path.left(slash);
}

QString NameOf(const QString& path) {
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

bool HasWildcards(const QString& name) {
    return name.contains(QLatin1Char('*')) || name.contains(QLatin1Char('?'));
}

bool IsPlainName(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

// The kind of entry a path names, without following a final link; 0 when there is none.
mode_t KindOf(const QString& path, bool followLinks = false) {
    struct stat st {};
    const int rc = followLinks ? ::stat(Local(path).constData(), &st) : ::lstat(Local(path).constData(), &st);
    return rc == 0 ? st.st_mode & S_IFMT : 0;
}

int OpenDirAt(int dir, const QByteArray& name) {
    return ::openat(dir, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The names in an open folder ("." and ".." left out); error receives errno when it cannot be read.
// A folder entry with the type readdir reports (DT_UNKNOWN where the file system does not say).
struct TDirEntry {
    QByteArray Name;
    unsigned char Type = DT_UNKNOWN;
};

// Calls visit(name, type) for each entry of an open folder, "." and ".." left out, with the name as
// readdir holds it (valid during the call only). False with error set when the folder cannot be read.
template <class Visit> bool ForEachEntry(int dir, int& error, Visit visit) {
    error = 0;
    const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!d) {
        error = errno;
        if (copy >= 0) ::close(copy);
        return false;
    }
    ::rewinddir(d);
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) visit(e->d_name, e->d_type);
    ::closedir(d);
    return true;
}

std::vector<TDirEntry> Entries(int dir, int& error) {
    std::vector<TDirEntry> entries;
    ForEachEntry(dir, error,
                 [&](const char* name, unsigned char type) { entries.push_back({QByteArray(name), type}); });
    return entries;
}

std::vector<QByteArray> Names(int dir, int& error) {
    std::vector<QByteArray> names;
    for (TDirEntry& entry : Entries(dir, error))
        names.push_back(std::move(entry.Name));
    return names;
}

// Makes a new entry under a fresh hidden name in dir: make(name) returns 0 or errno, EEXIST tries another.
template <class Make> int MakeUnderTemporaryName(QByteArray& name, Make make) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = ".quelmar-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16) + ".tmp";
        const int err = make(name);
        if (err != EEXIST) return err;
    }
    return EEXIST;
}

int CopyContents(int in, int out) {
    for (;;) {
        const ssize_t n = ::sendfile(out, in, nullptr, 1 << 30);
        if (n == 0) return ::fsync(out) == 0 ? 0 : errno;
        if (n < 0 && errno != EINTR) return errno;
    }
}

int RemoveAt(int dir, const QByteArray& name);

// Applies step to every entry of the folder srcName, paired with the same name in the folder dstName; stops
// at the first failure.
int EachChild(int srcDir, const QByteArray& srcName, int dstDir, const QByteArray& dstName,
              int (*step)(int, const QByteArray&, int, const QByteArray&)) {
    const TFd from(OpenDirAt(srcDir, srcName));
    if (!from.Ok()) return errno;
    const TFd to(OpenDirAt(dstDir, dstName));
    if (!to.Ok()) return errno;
    int err = 0;
    for (const QByteArray& child : Names(from.Get(), err))
        if ((err = step(from.Get(), child, to.Get(), child)) != 0) return err;
    return err;
}

int CopyAt(int srcDir, const QByteArray& srcName, int dstDir, const QByteArray& dstName) {
    struct stat st {};
    if (::fstatat(srcDir, srcName.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(st.st_mode)) {
        struct stat existing {};
        if (::fstatat(dstDir, dstName.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!S_ISDIR(existing.st_mode)) return ENOTDIR;
        } else if (errno != ENOENT ||
                   ::mkdirat(dstDir, dstName.constData(), (st.st_mode & 0777) | 0700) != 0) {
            return errno;
        }
        return EachChild(srcDir, srcName, dstDir, dstName, CopyAt);
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return ENOTSUP;

    QByteArray temp;
    int err = 0;
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(srcDir, srcName.constData(), target, sizeof target - 1);
        if (n < 0) return errno;
        target[n] = '\0';
        err = MakeUnderTemporaryName(temp, [&](const QByteArray& name) {
            return ::symlinkat(target, dstDir, name.constData()) == 0 ? 0 : errno;
        });
    } else {
        const TFd in(::openat(srcDir, srcName.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!in.Ok()) return errno;
        int out = -1;
        err = MakeUnderTemporaryName(temp, [&](const QByteArray& name) {
            out = ::openat(dstDir, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           st.st_mode & 0777);
            return out < 0 ? errno : 0;
        });
        if (err == 0) {
            const TFd closeOut(out);
            err = CopyContents(in.Get(), out);
        }
    }
    if (err == 0 && ::renameat(dstDir, temp.constData(), dstDir, dstName.constData()) != 0) err = errno;
    if (err != 0 && !temp.isEmpty()) ::unlinkat(dstDir, temp.constData(), 0);
    return err;
}

int MoveAt(int srcDir, const QByteArray& srcName, int dstDir, const QByteArray& dstName) {
    if (::renameat(srcDir, srcName.constData(), dstDir, dstName.constData()) == 0) return 0;
    const int renameError = errno;
    struct stat st {};
    if (::fstatat(srcDir, srcName.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    const bool folder = S_ISDIR(st.st_mode);
    if (renameError == EXDEV) {
        // Another file system: copy, and remove the source only once the copy is complete.
        const bool existed = ::fstatat(dstDir, dstName.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (const int err = CopyAt(srcDir, srcName, dstDir, dstName); err != 0) {
            if (folder && !existed) RemoveAt(dstDir, dstName);
            return err;
        }
        return RemoveAt(srcDir, srcName);
    }
    if (folder && (renameError == ENOTEMPTY || renameError == EEXIST)) {
        // A folder onto a folder that is not empty: merge the contents.
        if (const int err = EachChild(srcDir, srcName, dstDir, dstName, MoveAt); err != 0) return err;
        return ::unlinkat(srcDir, srcName.constData(), AT_REMOVEDIR) == 0 ? 0 : errno;
    }
    return renameError;
}

// Removes an entry, a folder with everything in it; a link goes as a link. Missing entries are fine.
// Goes on after a failure and reports the first.
int RemoveAt(int dir, const QByteArray& name) {
    struct stat st {};
    if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name.constData(), 0) == 0 || errno == ENOENT ? 0 : errno;
    int first = 0;
    {
        const TFd sub(OpenDirAt(dir, name));
        if (!sub.Ok()) return errno;
        for (const QByteArray& child : Names(sub.Get(), first))
            if (const int err = RemoveAt(sub.Get(), child); err != 0 && first == 0) first = err;
    }
    if (::unlinkat(dir, name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT && first == 0) first = errno;
    return first;
}

// The folder of a path, opened (following links: the caller chose the path), and its last name.
struct TEntryRef {
    TFd Folder{-1};
    QByteArray Name;
};

int OpenEntry(const QString& path, TEntryRef& ref) {
    const QString clean = QDir::cleanPath(path);
    const QString name = NameOf(clean);
    if (!clean.startsWith(QLatin1Char('/')) || !IsPlainName(name)) return EINVAL;
    ref.Name = Local(name);
    ref.Folder.Reset(::open(Local(FolderOf(clean)).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return ref.Folder.Ok() ? 0 : errno;
}

// Recursive deletes refuse an empty, relative or root target.
int RemovePath(const QString& path) {
    TEntryRef ref;
    const int err = OpenEntry(path, ref);
    if (err == ENOENT) return 0;
    return err != 0 ? err : RemoveAt(ref.Folder.Get(), ref.Name);
}

// A folder copied or moved into itself would never end.
bool IsInside(const QString& inner, const QString& outer) {
    return QDir::cleanPath(inner).startsWith(QDir::cleanPath(outer) + QLatin1Char('/'));
}

int CopyOrMovePath(const QString& source, const QString& target, bool move) {
    if (IsInside(target, source)) return EINVAL;
    TEntryRef from, to;
    if (const int err = OpenEntry(source, from); err != 0) return err;
    if (const int err = OpenEntry(target, to); err != 0) return err;
    return move ? MoveAt(from.Folder.Get(), from.Name, to.Folder.Get(), to.Name)
                : CopyAt(from.Folder.Get(), from.Name, to.Folder.Get(), to.Name);
}

// Creates a folder with its missing parents.
int MakePath(const QString& folder) {
    const QString clean = QDir::cleanPath(folder);
    // The common case, a folder that is there, costs one stat rather than a mkdir per component.
    if (KindOf(clean, true) == S_IFDIR) return 0;
    for (qsizetype i = 1; i <= clean.size(); ++i) {
        if (i < clean.size() && clean.at(i) != QLatin1Char('/')) continue;
        if (::mkdir(Local(clean.left(i)).constData(), 0777) != 0 && errno != EEXIST) return errno;
    }
    return KindOf(clean, true) == S_IFDIR ? 0 : ENOTDIR;
}

// What a path or a mask names: the path itself when it exists, or the matches in the mask's folder.
QStringList Sources(const QString& pathOrMask, TSearchAttributes attributes) {
    if (HasWildcards(NameOf(pathOrMask)))
        return TShell::ListFolder(FolderOf(pathOrMask), NameOf(pathOrMask), attributes);
    return KindOf(pathOrMask) ? QStringList{pathOrMask} : QStringList();
}

// Profile names are nearly all ASCII: the Unicode tables are asked only for the rest.
char32_t Upper(QChar c) {
    const char16_t u = c.unicode();
    if (u < 0x80) return u >= 'a' && u <= 'z' ? char32_t(u - ('a' - 'A')) : char32_t(u);
    return QChar::toUpper(char32_t(u));
}

bool SameIgnoringCase(QChar a, QChar b) {
    if (a == b) return true;
    if (a.unicode() < 0x80 && b.unicode() < 0x80) return Upper(a) == Upper(b);
    return a.toCaseFolded() == b.toCaseFolded();
}

// The order of a case-insensitive file system's listing: letters compared in upper case, names equal so
// compared as they are. Each name is upper-cased once into a key whose bytes compare as its characters
// do, so a comparison is one memcmp. The keys lie side by side in one buffer, a byte per character when
// every name is ASCII (as nearly all profile names are), else three (most significant first).
void SortAsListed(QStringList& names) {
    std::size_t width = 1, total = 0;
    for (const QString& name : std::as_const(names)) {
        total += std::size_t(name.size());
        for (const QChar c : name)
            if (c.unicode() >= 0x80) width = 3;
    }
    std::string keys(total * width, '\0');
    std::vector<std::size_t> starts(std::size_t(names.size()) + 1);
    char* out = keys.data();
    for (qsizetype n = 0; n < names.size(); ++n) {
        starts[std::size_t(n)] = std::size_t(out - keys.data());
        for (const QChar c : names.at(n)) {
            const char32_t u = Upper(c);
            if (width == 3) {
                *out++ = char(u >> 16);
                *out++ = char(u >> 8 & 0xFF);
            }
            *out++ = char(u & 0xFF);
        }
    }
    starts.back() = keys.size();
    const auto key = [&](std::uint32_t i) {
        return std::string_view(keys).substr(starts[i], starts[i + 1] - starts[i]);
    };
    std::vector<std::uint32_t> order(std::size_t(names.size()));
    for (std::uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (const int byKey = key(a).compare(key(b))) return byKey < 0;
        return names.at(a) < names.at(b);
    });
    QStringList sorted;
    sorted.reserve(names.size());
    for (const std::uint32_t i : order)
        sorted.push_back(std::move(names[i]));
    names = std::move(sorted);
}

bool MatchesWildcards(const QString& name, const QString& mask) {
    // "*" and a plain tail ("*.ovpn"), the mask of every folder scan: the name's end compared once, not
    // retried from each of its characters.
    const QStringView tail = QStringView(mask).sliced(std::min<qsizetype>(1, mask.size()));
    if (mask.startsWith(QLatin1Char('*')) && !tail.contains(QLatin1Char('*')) &&
        !tail.contains(QLatin1Char('?'))) {
        if (name.size() < tail.size()) return false;
        const QStringView end = QStringView(name).last(tail.size());
        for (qsizetype k = 0; k < tail.size(); ++k)
            if (!SameIgnoringCase(tail[k], end[k])) return false;
        return true;
    }
    qsizetype i = 0, j = 0, star = -1, resume = 0;
    while (i < name.size()) {
        if (j < mask.size() && mask.at(j) == QLatin1Char('*')) {
            star = j++;
            resume = i;
        } else if (j < mask.size() &&
                   (mask.at(j) == QLatin1Char('?') || SameIgnoringCase(mask.at(j), name.at(i)))) {
            ++i;
            ++j;
        } else if (star >= 0) {
            j = star + 1;
            i = ++resume;
        } else {
            return false;
        }
    }
    while (j < mask.size() && mask.at(j) == QLatin1Char('*'))
        ++j;
    return j == mask.size();
}

} // namespace

// ---- Wildcards and listings ----------------------------------------------------------------------------

bool TShell::MatchesMask(const QString& Name, const QString& Mask) {
    if (MatchesWildcards(Name, Mask)) return true;
    return Mask.endsWith(QLatin1String(".*")) && MatchesWildcards(Name, Mask.chopped(2));
}

QStringList TShell::ListFolder(const QString& Folder, const QString& Mask, TSearchAttributes Attributes) {
    const TFd dir(::open(Local(Folder.isEmpty() ? QStringLiteral(".") : Folder).constData(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Ok()) return {};
    QStringList found = ListFolderAt(dir.Get(), Mask, Attributes);
    for (QString& name : found)
        name = Join(Folder, name);
    return found;
}

QStringList TShell::ListFolderAt(int Folder, const QString& Mask, TSearchAttributes Attributes) {
    int error = 0;
    QStringList found;
    // As QFile::decodeName, without a copy of the bytes first, and keeping a leading U+FEFF, which in a name
    // is a character (decodeName drops it as a byte-order mark, naming a file that is not there).
    QStringDecoder decode(QStringDecoder::System,
                          QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    ForEachEntry(Folder, error, [&](const char* local, unsigned char entryType) {
        QString name = decode(QByteArrayView(local));
        if (!MatchesMask(name, Mask)) return;
        // readdir's type spares a stat per entry; a file system that does not report it is asked.
        mode_t type = DTTOIF(entryType);
        if (entryType == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(Folder, local, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
            type = st.st_mode;
        }
        TSearchAttributes kind;
        if (name.startsWith(QLatin1Char('.'))) kind.Include(saHidden);
        if (S_ISDIR(type))
            kind.Include(saDirectory);
        else if (!S_ISREG(type))
            kind.Include(saSystem);
        if ((kind - Attributes).IsEmpty()) found << std::move(name);
    });
    SortAsListed(found);
    return found;
}

int TShell::DeleteAt(int Folder, const QString& Name) {
    return IsPlainName(Name) ? RemoveAt(Folder, Local(Name)) : EINVAL;
}

QStringList TShell::FindFiles(const QString& APath, const QString& AWildCard) {
    return ListFolder(APath, AWildCard, {});
}

// ---- Files -----------------------------------------------------------------------------------------------

QString TShell::RetrieveUniquePath(const QString& Directory, const QString& Prefix, const QString& Suffix,
                                   bool TryDeleteExisting, bool CreateEmptyFile) {
    const QString folder = Directory.isEmpty() ? GetTempPath() : Directory;
    if (folder.isEmpty()) throw EOSError(QStringLiteral("The temporary folder is not usable"), EACCES);
    if (const int err = MakePath(folder); err != 0)
        throw EOSError(
            QStringLiteral("Cannot create the folder \"%1\": %2").arg(folder, GetSystemMessage(err)), err);
    const QString prefix = Prefix.isEmpty() ? QStringLiteral("tmp") : Prefix;
    const QString suffix = Suffix.isEmpty() ? QStringLiteral(".tmp") : Suffix;
    for (qint64 n = 0;; ++n) {
        const QString candidate =
            Join(folder, n == 0 ? prefix + suffix
                                : QStringLiteral("%1_%2%3").arg(prefix, QString::number(n), suffix));
        const mode_t kind = KindOf(candidate);
        if (kind && !(TryDeleteExisting && kind != S_IFDIR && ::unlink(Local(candidate).constData()) == 0))
            continue;
        if (!CreateEmptyFile) return candidate;
        const int fd =
            ::open(Local(candidate).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST) // taken meanwhile: the next number
            throw EOSError(
                QStringLiteral("Cannot create the file \"%1\": %2").arg(candidate, GetSystemMessage(errno)),
                errno);
    }
}

std::int64_t TShell::GetFileSize(const QString& FileName) {
    struct stat st {};
    if (::stat(Local(FileName).constData(), &st) != 0) return -1;
    return S_ISREG(st.st_mode) ? st.st_size : 0;
}

void TShell::CopyFiles(const QString& ASource, const QString& ADestination) {
    if (MakePath(ADestination) != 0) return;
    for (const QString& source : Sources(ASource, {}))
        CopyOrMovePath(source, Join(ADestination, NameOf(source)), false);
}

void TShell::MoveFiles(const QString& ASource, const QString& ADestination) {
    if (MakePath(ADestination) != 0) return;
    for (const QString& source : Sources(ASource, {}))
        CopyOrMovePath(source, Join(ADestination, NameOf(source)), true);
}

void TShell::DeleteFiles(const QString& AMask) {
    const QString mask = QDir::cleanPath(AMask);
    // A mask in the root folder would take the whole system with it.
    if (HasWildcards(NameOf(mask)) && FolderOf(mask) == QLatin1String("/")) return;
    for (const QString& target : Sources(mask, saAnyFile))
        RemovePath(target);
}

void TShell::DeleteDirectory(const QString& APath) {
    DeleteFiles(APath);
}

QString TShell::ExtractFileName(const QString& CommandLine, bool& Exists) {
    auto isFile = [](const QString& path) { return KindOf(path, true) == S_IFREG; };
    auto trimEnd = [](QString s) {
        while (!s.isEmpty() && s.back() == QLatin1Char(' '))
            s.chop(1);
        return s;
    };
    QString text = CommandLine;
    if (const qsizetype quote = text.indexOf(QLatin1Char('"'), 1); quote > 0)
        text = trimEnd(text.left(quote));
    QString name = text;
    if (text.startsWith(QLatin1Char('"'))) {
        name = text.mid(1);
    } else {
        for (qsizetype length = text.size(); length > 0; --length) {
            if (const QString candidate = trimEnd(text.left(length)); isFile(candidate)) {
                name = candidate;
                break;
            }
        }
    }
    Exists = isFile(name);
    return name;
}

// ---- File-operation batch --------------------------------------------------------------------------------

bool TFileOperation::Check(int ErrorCode, const QString& Context) {
    if (ErrorCode == 0) return true;
    if (FErrorCode == 0) {
        FErrorCode = ErrorCode;
        FErrorText = Context + QStringLiteral(": ") + TShell::GetSystemMessage(ErrorCode);
    }
    return false;
}

void TFileOperation::AddOperation(TFileOperationType OpType, const QString& Param1, const QString& Param2) {
    auto invalid = [this](const char* what, const QString& text) {
        Check(EINVAL, QStringLiteral("%1 \"%2\"").arg(QLatin1String(what), text));
    };
    TOperation op{OpType, QDir::cleanPath(Param1), QString(), QString()};
    if (!Param1.startsWith(QLatin1Char('/'))) return invalid("Invalid path", Param1);
    switch (OpType) {
    case foCreate:
    case foRename:
        if (!IsPlainName(Param2)) return invalid("Invalid name", Param2);
        op.TargetFolder = OpType == foCreate ? op.Source : FolderOf(op.Source);
        op.NewName = Param2;
        break;
    case foCopy:
    case foMove:
        if (!Param2.startsWith(QLatin1Char('/'))) return invalid("Invalid path", Param2);
        if (KindOf(Param2, true) == S_IFDIR) {
            op.TargetFolder = QDir::cleanPath(Param2);
        } else {
            op.TargetFolder = QDir::cleanPath(FolderOf(Param2));
            op.NewName = NameOf(Param2);
        }
        break;
    case foDelete:
        if (op.Source == QLatin1String("/")) return invalid("Refused to delete", Param1);
        break;
    }
    FQueue.push_back(op);
}

void TFileOperation::AddByMask(const QString& Mask, TSearchAttributes Filter, TFileOperationType OpType,
                               const QString& Param1, const QString& Param2) {
    for (const QString& path : TShell::ListFolder(FolderOf(Mask), NameOf(Mask), Filter)) {
        QString p1 = Param1, p2 = Param2;
        AddOperation(OpType, p1.replace(QLatin1Char('*'), path), p2.replace(QLatin1Char('*'), path));
    }
}

bool TFileOperation::Perform(const TOperation& op) {
    const QString target = Join(op.TargetFolder, op.NewName.isEmpty() ? NameOf(op.Source) : op.NewName);
    switch (op.Type) {
    case foCreate:
        return Check(MakePath(target), QStringLiteral("Cannot create the folder \"%1\"").arg(target));
    case foCopy:
    case foMove: {
        const bool move = op.Type == foMove;
        int err = KindOf(op.Source) ? MakePath(op.TargetFolder) : ENOENT;
        if (err == 0) err = CopyOrMovePath(op.Source, target, move);
        return Check(err,
                     QStringLiteral("Cannot %1 \"%2\" to \"%3\"")
                         .arg(move ? QStringLiteral("move") : QStringLiteral("copy"), op.Source, target));
    }
    case foDelete:
        return Check(RemovePath(op.Source), QStringLiteral("Cannot delete \"%1\"").arg(op.Source));
    case foRename:
        return Check(CopyOrMovePath(op.Source, target, true),
                     QStringLiteral("Cannot rename \"%1\" to \"%2\"").arg(op.Source, op.NewName));
    }
    return true;
}

void TFileOperation::PerformBatch() {
    if (FErrorCode == 0)
        for (const TOperation& op : FQueue)
            if (!Perform(op)) break;
    if (FErrorCode != 0) throw EOSError(FErrorText, FErrorCode);
    FQueue.clear();
}

void TFileOperation::PerformSimple(TFileOperationType OpType, const QString& Param1, const QString& Param2) {
    TFileOperation op;
    op.AddOperation(OpType, Param1, Param2);
    op.PerformBatch();
}

} // namespace Quelmar
