/*
 * Unpacks a zip archive, read from a file or from a byte buffer, into a destination folder. Every
 * entry is checked first: its name, its type, encryption and compression method. Nothing is
 * written until all entries have passed. TWriter then makes folders and files relative to a
 * descriptor of the destination, opening each path component without following a link, and
 * inflates each file through one shared buffer while it checks byte limits per entry and for the
 * whole archive. When a write fails, the writer removes the files and folders it made, newest
 * first, and the error goes on to the caller.
 */
#include "Quelmar.ZipUnpack.h"

#include <QFile>
#include <QRandomGenerator>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

#include "FileHelpers.h"
#include "LogSafeText.h"

namespace Quelmar {

namespace {

using FileHelpers::TFd;

QString Reason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Raises EZipError naming the entry through LogSafeText, so a hostile name cannot forge log text.
[[noreturn]] void Refuse(const QString& entry, const QString& why) {
    throw EZipError(QStringLiteral("Archive entry \"%1\" refused: %2").arg(LogSafeText(entry), why));
}

// Owns an open archive; nothing is ever written back to its source.
struct TArchive {
    zip_t* Zip = nullptr;
    ~TArchive() {
        if (Zip) zip_discard(Zip);
    }
};

// The buffer source is created without taking ownership of the bytes, so the QByteArray must
// outlive the returned archive; InternalUnpack keeps it alive for the whole unpack. ZIP_CHECKCONS
// asks libzip to check the archive's consistency as it opens it.
zip_t* OpenArchive(const QByteArray* stream, const QString& fileName) {
    constexpr int kFlags = ZIP_CHECKCONS | ZIP_RDONLY;
    zip_error_t error;
    zip_error_init(&error);
    zip_t* zip = nullptr;
    if (stream) {
        zip_source_t* source =
            zip_source_buffer_create(stream->constData(), zip_uint64_t(stream->size()), 0, &error);
        if (source) {
            zip = zip_open_from_source(source, kFlags, &error);
            // On failure the source still belongs to the caller, so it is freed here.
            if (!zip) zip_source_free(source);
        }
    } else {
        // Not a link, and never a FIFO or device: O_NONBLOCK keeps the open from waiting on one.
        const int fd =
            ::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            throw EZipError(QStringLiteral("Cannot open archive \"%1\". %2").arg(fileName, Reason(errno)));
        struct stat st {};
        // A descriptor that opened but is not a regular file is closed before raising, so it does
        // not leak.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            throw EZipError(QStringLiteral("Cannot open archive \"%1\". Not a regular file").arg(fileName));
        }
        int code = 0;
        zip = zip_fdopen(fd, kFlags, &code); // takes the descriptor on success
        // zip_fdopen keeps the descriptor only on success. Its error code is moved into error so
        // that one message path below reports both kinds of source.
        if (!zip) {
            ::close(fd);
            zip_error_set(&error, code, 0);
        }
    }
    if (!zip) {
        const QString why = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        throw EZipError(QStringLiteral("Cannot read archive: ") + why);
    }
    zip_error_fini(&error);
    return zip;
}

// Target holds the cleaned path components, after Place, that the entry is written to under the
// destination.
struct TEntry {
    zip_uint64_t Index = 0;
    QString Name;
    QStringList Target;
    bool Folder = false;
};

// Checks one entry before anything is written; nothing when it is skipped.
std::optional<TEntry> CheckEntry(zip_t* zip, zip_uint64_t index, const TUnpackOptions& options) {
    // ZIP_FL_ENC_GUESS yields the name in UTF-8, converted from whatever encoding libzip guesses.
    const char* raw = zip_get_name(zip, index, ZIP_FL_ENC_GUESS);
    if (!raw) throw EZipError(QStringLiteral("Cannot read archive: ") + QString::fromUtf8(zip_strerror(zip)));
    TEntry entry;
    entry.Index = index;
    entry.Name = QString::fromUtf8(raw);
    const QString& name = entry.Name;
    // Refused before front() and back() are used below, which need at least one character.
    if (name.isEmpty()) Refuse(name, QStringLiteral("empty name"));
    // Checked on the bytes as stored too: the guessed legacy encoding shows control bytes as symbols.
    const char* stored = zip_get_name(zip, index, ZIP_FL_ENC_RAW);
    for (const char* p = stored; p && *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
            Refuse(name, QStringLiteral("control character in the name"));
    if (HasControlCharacters(name)) Refuse(name, QStringLiteral("control character in the name"));
    // Archives made on Windows separate folders by "\".
    const QStringList parts = QString(name).replace(u'\\', u'/').split(u'/');
    // A first part like "C:" is a Windows drive, so "C:/x" is refused as absolute.
    const bool drive = parts.first().size() == 2 && parts.first().at(1) == u':';
    if (name.front() == u'/' || name.front() == u'\\' || drive) Refuse(name, QStringLiteral("absolute name"));
    // ".." is refused anywhere in the name. Empty and "." parts are dropped, so "a//b" gives the
    // target a/b.
    for (const QString& part : parts) {
        if (part == QLatin1String("..")) Refuse(name, QStringLiteral("\"..\" in the name"));
        if (!part.isEmpty() && part != QLatin1String(".")) entry.Target << part;
    }
    entry.Folder = name.back() == u'/' || name.back() == u'\\';

    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip, index, 0, &system, &attributes) == 0 &&
        system == ZIP_OPSYS_UNIX) {
        // On Unix the file mode sits in the high 16 bits of the external attributes. A type of 0
        // records no type and is taken as a plain file.
        const mode_t type = (attributes >> 16) & S_IFMT;
        if (type == S_IFLNK) Refuse(name, QStringLiteral("a link"));
        if (type == S_IFDIR)
            entry.Folder = true;
        else if (type != 0 && type != S_IFREG)
            Refuse(name, QStringLiteral("a special file"));
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip, index, 0, &st) != 0)
        throw EZipError(QStringLiteral("Cannot read archive: ") + QString::fromUtf8(zip_strerror(zip)));
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        Refuse(name, QStringLiteral("encrypted"));
    // Folders carry no data. Files need a method this libzip can inflate, so the problem is found
    // before anything is written.
    if (!entry.Folder &&
        (!(st.valid & ZIP_STAT_COMP_METHOD) || !zip_compression_method_supported(st.comp_method, 0)))
        Refuse(name, QStringLiteral("unknown compression method"));

    // A name such as "./" leaves no component. It would name the destination folder itself, so the
    // entry is skipped. Place may map the target elsewhere, or drop the entry by returning an
    // empty list.
    if (entry.Target.isEmpty()) return std::nullopt; // the destination itself
    if (options.Place) {
        entry.Target = options.Place(entry.Target);
        if (entry.Target.isEmpty()) return std::nullopt;
    }
    return entry;
}

// Writes the checked entries, remembering what it made so that a failure can take it back.
class TWriter {
public:
    TWriter(zip_t* zip, const QString& destDir, const TUnpackOptions& options)
        : FZip(zip), FOptions(options), FFolderMode(options.FileMode | ((options.FileMode & 0444) >> 2)) {
        // A given destination descriptor is duplicated, so the writer owns and closes only its own
        // copy.
        FRoot.Reset(options.DestFolder >= 0 ? ::fcntl(options.DestFolder, F_DUPFD_CLOEXEC, 0)
                                            : FileHelpers::OpenFolder(destDir));
        if (!FRoot.Ok())
            throw EZipError(QStringLiteral("Cannot open folder \"%1\". %2").arg(destDir, Reason(errno)));
    }

    void Write(const TEntry& entry) {
        if (entry.Folder) {
            OpenPath(entry, entry.Target.size(), true);
            return;
        }
        // Makes the folders up to the file's parent; the last component is the file itself.
        const TFd folder = OpenPath(entry, entry.Target.size() - 1, true);
        const QByteArray leaf = QFile::encodeName(entry.Target.last());
        constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        // The name the file is written under: its own where only this writer writes, unless an entry of the
        // same name came before.
        QByteArray temp = leaf;
        // With CreateInPlace the file is made at its final name with O_EXCL. An existing name
        // falls through to a temporary name, and any other error fails.
        int created = FOptions.CreateInPlace
                          ? ::openat(folder.Get(), leaf.constData(), kCreate, FOptions.FileMode)
                          : -1;
        if (created < 0 && FOptions.CreateInPlace && errno != EEXIST) Fail(entry, errno);
        // Up to 100 random names are tried, for example ".a.txt-3f9c2e1.tmp" for "a.txt". Only a
        // collision leads to another try.
        for (int attempt = 0; created < 0; ++attempt) {
            temp = '.' + leaf + '-' + QByteArray::number(QRandomGenerator::global()->generate(), 16) + ".tmp";
            created = ::openat(folder.Get(), temp.constData(), kCreate, FOptions.FileMode);
            if (created < 0 && (errno != EEXIST || attempt == 99)) Fail(entry, errno);
        }
        TFd file(created);
        // On any failure the partly written file is unlinked, under whichever name it was created,
        // including the final name when it was made in place.
        try {
            // The mode given to openat is narrowed by the umask; fchmod sets it exactly.
            if (::fchmod(file.Get(), FOptions.FileMode) != 0) Fail(entry, errno);
            Inflate(entry, file.Get());
            // The result of close is checked as well, since close can report a failed write.
            if ((FOptions.SyncEachFile && ::fsync(file.Get()) != 0) || file.Close() != 0) Fail(entry, errno);
            // Over whatever stands at the name, a planted link included, which is replaced, not followed.
            if (temp != leaf &&
                ::renameat(folder.Get(), temp.constData(), folder.Get(), leaf.constData()) != 0)
                Fail(entry, errno);
        } catch (...) {
            ::unlinkat(folder.Get(), temp.constData(), 0);
            throw;
        }
        // Recorded only once complete, so Undo removes only files this writer finished.
        FFiles.push_back(entry.Target);
    }

    // Removes the files written and the folders made, newest first; what cannot be removed stays.
    void Undo() noexcept {
        // Reopens the parent without creating anything; a failure is swallowed, since Undo must
        // not throw while a first error is on its way out.
        const auto remove = [&](const QStringList& path, int flags) {
            try {
                const TFd parent = OpenPath({0, {}, path, true}, path.size() - 1, false);
                ::unlinkat(parent.Get(), QFile::encodeName(path.last()).constData(), flags);
            } catch (...) {
            }
        };
        // Files go before folders and newer before older, so a folder is usually empty by the time
        // it is removed. A folder that still holds other content makes the removal fail, and it
        // stays.
        for (auto it = FFiles.rbegin(); it != FFiles.rend(); ++it)
            remove(*it, 0);
        for (auto it = FFolders.rbegin(); it != FFolders.rend(); ++it)
            remove(*it, AT_REMOVEDIR);
    }

private:
    [[noreturn]] static void Fail(const TEntry& entry, int error) {
        throw EZipError(
            QStringLiteral("Cannot write archive entry \"%1\". %2").arg(LogSafeText(entry.Name), Reason(error)));
    }

    // The folder of the first count components of the target, each opened without following a link
    // and, with create, made when missing.
    TFd OpenPath(const TEntry& entry, qsizetype count, bool create) {
        // Works on a duplicate, so Reset never closes FRoot.
        TFd current(::fcntl(FRoot.Get(), F_DUPFD_CLOEXEC, 0));
        if (!current.Ok()) Fail(entry, errno);
        for (qsizetype k = 0; k < count; ++k) {
            const QByteArray name = QFile::encodeName(entry.Target.at(k));
            bool made = false;
            if (create) {
                // EEXIST counts as success here: the existing entry is opened below and refused if
                // it is not a folder.
                made = ::mkdirat(current.Get(), name.constData(), FFolderMode) == 0;
                if (!made && errno != EEXIST) Fail(entry, errno);
                // Only folders made here are recorded. For the target a/b/c with a already
                // present, the records are a and a/b.
                if (made) FFolders.push_back(entry.Target.mid(0, k + 1));
            }
            const int next =
                ::openat(current.Get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // O_NOFOLLOW fails with ELOOP on a link, and O_DIRECTORY fails with ENOTDIR on a file.
            // Either case refuses the entry instead of writing through the link or the file.
            if (next < 0 && (errno == ELOOP || errno == ENOTDIR))
                Refuse(entry.Name, QStringLiteral("\"%1\" is not a folder")
                                       .arg(LogSafeText(entry.Target.mid(0, k + 1).join(u'/'))));
            if (next < 0) Fail(entry, errno);
            current.Reset(next);
            // Made exactly as asked, whatever the umask; the setgid bit of a shared folder is inherited.
            struct stat st {};
            if (made &&
                (::fstat(next, &st) != 0 || ::fchmod(next, FFolderMode | (st.st_mode & S_ISGID)) != 0))
                Fail(entry, errno);
        }
        return TFd(::fcntl(current.Get(), F_DUPFD_CLOEXEC, 0));
    }

    // Limits are checked before each chunk is written, so a chunk that crosses a limit never
    // reaches the disk. With MaxEntryBytes 100000, a first read of 65536 bytes is written, and the
    // second brings the count to 131072 and is refused. FTotal counts across all entries.
    void Inflate(const TEntry& entry, int fd) {
        zip_file_t* file = zip_fopen_index(FZip, entry.Index, 0);
        if (!file)
            throw EZipError(QStringLiteral("Cannot read archive entry \"%1\": %2")
                                .arg(LogSafeText(entry.Name), QString::fromUtf8(zip_strerror(FZip))));
        struct TClose {
            zip_file_t* File;
            ~TClose() { zip_fclose(File); }
        } closer{file};
        std::int64_t written = 0;
        for (;;) {
            const zip_int64_t n = zip_fread(file, FBuffer.get(), kBufferBytes);
            if (n < 0)
                throw EZipError(QStringLiteral("Cannot read archive entry \"%1\": %2")
                                    .arg(LogSafeText(entry.Name), QString::fromUtf8(zip_file_strerror(file))));
            if (n == 0) return;
            written += n;
            FTotal += n;
            if (written > FOptions.MaxEntryBytes)
                Refuse(entry.Name, QStringLiteral("larger than %1 bytes").arg(FOptions.MaxEntryBytes));
            if (FTotal > FOptions.MaxTotalBytes)
                Refuse(
                    entry.Name,
                    QStringLiteral("the archive unpacks to more than %1 bytes").arg(FOptions.MaxTotalBytes));
            if (!FileHelpers::WriteAll(fd, FBuffer.get(), std::size_t(n))) Fail(entry, errno);
        }
    }

    static constexpr std::size_t kBufferBytes = 64 * 1024;

    zip_t* FZip;
    // A reference: the options must outlive the writer, as they do in InternalUnpack.
    const TUnpackOptions& FOptions;
    const mode_t FFolderMode;
    TFd FRoot;
    std::int64_t FTotal = 0;
    // One buffer for every entry, not cleared: a fresh one per file costs more than the file.
    const std::unique_ptr<char[]> FBuffer{new char[kBufferBytes]};
    std::vector<QStringList> FFiles;
    std::vector<QStringList> FFolders;
};

} // namespace

void UnpackZipFile(const QString& FileName, const QString& DestDir, const TUnpackOptions& options,
                   const std::shared_ptr<ILogger>& log) {
    InternalUnpack(nullptr, FileName, DestDir, options, log);
}

void UnpackZipStream(const QByteArray& AStream, const QString& DestDir, const TUnpackOptions& options,
                     const std::shared_ptr<ILogger>& log) {
    InternalUnpack(&AStream, QString(), DestDir, options, log);
}

void InternalUnpack(const QByteArray* AStream, const QString& FileName, const QString& DestDir,
                    const TUnpackOptions& options, const std::shared_ptr<ILogger>& log) {
    std::optional<TLogScope> scope;
    // The log scope lasts for the whole unpack, whether it ends normally or by an exception.
    if (log) scope.emplace(log->Track(QStringLiteral("TQuelmarWinSvc"), QStringLiteral("InternalUnpack")));
    if (!AStream && FileName.isEmpty()) return;

    TArchive archive;
    // TArchive is declared before the writer, so the archive outlives it and FZip stays valid
    // through Undo.
    archive.Zip = OpenArchive(AStream, FileName);
    const zip_int64_t count = zip_get_num_entries(archive.Zip, 0);
    // The entry count is checked before any entry is examined.
    if (count > options.MaxEntries)
        throw EZipError(QStringLiteral("The archive holds more than %1 entries").arg(options.MaxEntries));

    std::vector<TEntry> entries;
    for (zip_int64_t i = 0; i < count; ++i)
        if (auto entry = CheckEntry(archive.Zip, zip_uint64_t(i), options))
            entries.push_back(std::move(*entry));
    // When no entry is left to write, the destination is never opened.
    if (entries.empty()) return;

    TWriter writer(archive.Zip, DestDir, options);
    try {
        for (const TEntry& entry : entries)
            writer.Write(entry);
    } catch (...) {
        // A failure in CheckEntry happens before anything is written; only write failures have
        // work to take back.
        writer.Undo();
        throw;
    }
}

} // namespace Quelmar
