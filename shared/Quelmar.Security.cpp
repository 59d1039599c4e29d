/*
 * Protects credential text with XChaCha20-Poly1305 keyed by a machine key file and bound to the
 * program folder, and creates that key. The string operations convert text to UTF-16LE, pass the
 * bytes through ProtectMemory or UnprotectMemory, and wrap or unwrap MIME Base64. The memory
 * operations run the raw-data ones through RunSwallowing, which turns every exception into one
 * report to the shared hook and an empty result. Each raw-data call reads the key afresh from disk
 * into a TMachineKey that zeroes itself, and builds the associated data from the executable's
 * folder. CreateMachineKey writes a new key under a random temporary name and links it into place.
 */
#include "Quelmar.Security.h"

#include "FileHelpers.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Paths.h"
#include "RTLHelpers.h"
#include "RegistryEx.h"
#include "ReportHook.h"

namespace Quelmar {

namespace {

// The first byte of every blob and of the associated data; UnprotectRawData refuses a blob that
// starts with any other byte.
constexpr char kBlobVersion = 0x01;
constexpr qsizetype kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr qsizetype kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// The version byte and the nonce come before the ciphertext: 1 + 24 = 25 bytes with libsodium's
// XChaCha20 nonce size.
constexpr qsizetype kHeaderSize = 1 + kNonceSize;
constexpr qsizetype kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
// Length of one MIME line: 100 encoded characters become a line of 76 and a line of 24, joined by
// CR LF.
constexpr qsizetype kMimeLine = 76;
const char kKeyGroup[] = "quelmar";

// Shared by every operation in this file, and replaced through Security::SetReportHook.
TReportHook gReports;

QByteArray Local(const QString& path) {
    return QFile::encodeName(path);
}

QString ErrnoText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool SodiumReady() {
    // sodium_init runs once, on the first call; initialisation of a function-local static is
    // thread-safe, so concurrent first calls do not race. A result of 1 (already initialised) also
    // counts as ready.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

unsigned char* Bytes(QByteArray& b) {
    return reinterpret_cast<unsigned char*>(b.data());
}
const unsigned char* Bytes(const QByteArray& b) {
    return reinterpret_cast<const unsigned char*>(b.constData());
}

void Wipe(QByteArray& b) {
    // sodium_memzero clears the bytes in place, and the compiler does not drop it as a dead store.
    if (!b.isEmpty()) sodium_memzero(b.data(), static_cast<size_t>(b.size()));
}

// Holds the key only for the length of one raw-data call; the destructor clears it on every exit,
// including the exceptions that ReadMachineKey throws.
struct TMachineKey {
    unsigned char Bytes[kKeySize];
    ~TMachineKey() { sodium_memzero(Bytes, sizeof Bytes); }
};

void ReadMachineKey(TMachineKey& key) {
    const QString path = Paths::MachineKeyFile();
    auto fail = [&](const QString& why) {
        throw ECryptoError(QStringLiteral("Cannot read the machine key %1: %2").arg(path, why));
    };
    // O_NOFOLLOW refuses a symbolic link at the key path, and fstat on the open descriptor checks
    // the very file that was opened.
    const FileHelpers::TFd file(::open(Local(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.Get() < 0) fail(ErrnoText());
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0) fail(ErrnoText());
    if (!S_ISREG(st.st_mode)) fail(QStringLiteral("not a regular file"));
    if (st.st_size != kKeySize) fail(QStringLiteral("not %1 bytes long").arg(kKeySize));
    // The loop retries on EINTR and treats an early end as an error, so a file that shrinks after
    // fstat fails instead of leaving key bytes unset.
    std::size_t got = 0;
    while (got < sizeof key.Bytes) {
        const ssize_t n = ::read(file.Get(), key.Bytes + got, sizeof key.Bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(ErrnoText());
        if (n == 0) fail(QStringLiteral("the file ended early"));
        got += static_cast<std::size_t>(n);
    }
}

// The version byte, so a blob cannot be read under another layout, then the program folder.
QByteArray AssociatedData() {
    const QString folder = TCryptoHelper::GetEntropyStr();
    if (folder.isEmpty()) throw ECryptoError(QStringLiteral("The program folder cannot be determined"));
    // A blob made by a copy of the program in one folder fails to open for a copy in another
    // folder, because the associated data differs even though the key is the same.
    return QByteArray(1, kBlobVersion) + ToUtf16LE(folder, false);
}

void RequireSodium() {
    if (!SodiumReady()) throw ECryptoError(QStringLiteral("libsodium could not be initialised"));
}

// Runs a raw-data operation for the memory operations: every failure is reported and gives no bytes.
QByteArray RunSwallowing(void (*operation)(const QByteArray&, QByteArray&), const void* buffer,
                         qsizetype count, const char* what) {
    // A count of zero or less gives an empty result without touching the key and without a report.
    // fromRawData wraps the caller's buffer without copying it, so the buffer must stay valid for
    // the call.
    if (count <= 0) return {};
    QByteArray out;
    try {
        operation(QByteArray::fromRawData(static_cast<const char*>(buffer), count), out);
        return out;
    } catch (const std::exception& e) {
        gReports.Report(
            QStringLiteral("Data could not be %1: %2").arg(QLatin1String(what), ExceptionMessage(e)));
    } catch (...) {
        gReports.Report(QStringLiteral("Data could not be %1").arg(QLatin1String(what)));
    }
    return {};
}

// Base64 of the whole blob in 76-character lines with CR LF between them and none after the last.
// For 160 characters the reserve adds 160 / 76 * 2 = 4 characters, and the lines are 76, 76 and 8.
QString EncodeMime(const QByteArray& bytes) {
    const QByteArray encoded = bytes.toBase64();
    QString text;
    text.reserve(encoded.size() + encoded.size() / kMimeLine * 2);
    for (qsizetype i = 0; i < encoded.size(); i += kMimeLine) {
        if (i > 0) text += QStringLiteral("\r\n");
        text += QLatin1String(encoded.mid(i, kMimeLine));
    }
    return text;
}

// Line breaks anywhere are skipped; any other character outside the alphabet fails.
bool DecodeMime(const QString& text, QByteArray& bytes) {
    QByteArray encoded;
    encoded.reserve(text.size());
    for (QChar c : text) {
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) continue;
        // A non-ASCII character cannot be Base64 and would be cut to a single byte if it were
        // appended.
        if (c.unicode() > 0x7F) return false;
        encoded.append(static_cast<char>(c.unicode()));
    }
    // With AbortOnBase64DecodingErrors, a stray character such as a space or a tab fails the
    // decode instead of being skipped.
    auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return false;
    bytes = std::move(decoded.decoded);
    return true;
}

enum class KeyState { Missing, Present, Unusable };

// Uses lstat, so a symbolic link at the key path counts as Unusable, not Present. Only ENOENT
// counts as Missing. Any other lstat error, a file that is not regular or a wrong size gives
// Unusable with problem set, and the file is left as it is.
KeyState CheckKeyFile(const QString& path, QString& problem) {
    struct stat st {};
    if (::lstat(Local(path).constData(), &st) != 0) {
        if (errno == ENOENT) {
            problem = QStringLiteral("The machine key %1 does not exist").arg(path);
            return KeyState::Missing;
        }
        problem = QStringLiteral("The machine key %1 cannot be examined: %2").arg(path, ErrnoText());
    } else if (!S_ISREG(st.st_mode))
        problem = QStringLiteral("The machine key %1 is not a regular file").arg(path);
    else if (st.st_size != kKeySize)
        problem = QStringLiteral("The machine key %1 is not %2 bytes long").arg(path).arg(kKeySize);
    else
        return KeyState::Present;
    return KeyState::Unusable;
}

// Missing folders are made 0755 whatever the umask, so the key's group can reach the key.
bool MakeFolders(const QString& folder) {
    struct stat st {};
    // An existing entry is accepted only when it is itself a directory, not a link to one.
    if (::lstat(Local(folder).constData(), &st) == 0) return S_ISDIR(st.st_mode);
    const QString parent = QFileInfo(folder).path();
    // The recursion stops at the top, where the path of "/" is "/" again and parent equals folder.
    if (parent != folder && !MakeFolders(parent)) return false;
    // EEXIST allows for a folder that another process made in the meantime. chmod then applies
    // 0755 whatever the umask removed.
    if (::mkdir(Local(folder).constData(), 0755) != 0 && errno != EEXIST) return false;
    return ::chmod(Local(folder).constData(), 0755) == 0;
}

} // namespace

bool TCryptoHelper::EncryptCredentials(const QString& userName, const QString& password,
                                       QString& credentials) {
    credentials.clear();
    // An empty user name means no credentials: the result is true with an empty text, and
    // ProtectString is not called.
    if (userName.isEmpty()) return true;
    // Only the name passes through TrimControls; the password goes in as given.
    QString text = TrimControls(userName) + QStringLiteral("\r\n") + password;
    const bool ok = ProtectString(text);
    if (ok) credentials = text;
    return ok;
}

bool TCryptoHelper::DecryptCredentials(const Variant& credentials, QString& userName, QString& password) {
    QString text;
    try {
        // A null value leaves the text empty, so it is treated like an empty string: true, with
        // both outputs cleared.
        if (!credentials.IsNull()) text = credentials.ToString();
    } catch (const std::exception&) {
        gReports.Report(QStringLiteral("Credentials that are not text cannot be opened"));
        return false;
    }
    if (text.isEmpty()) {
        userName.clear();
        password.clear();
        return true;
    }
    // On failure UnprotectString has already reported, and the outputs keep their values.
    if (!UnprotectString(text)) return false;
    // Only the first CR LF separates: the password may hold more of them.
    const qsizetype crlf = text.indexOf(QStringLiteral("\r\n"));
    // A position of 0 means an empty name and -1 means no separator; both fail. For example
    // "bob\r\npa\r\nss" gives the user "bob" and the password "pa\r\nss".
    if (crlf <= 0) {
        gReports.Report(QStringLiteral("Credentials hold no user name"));
        return false;
    }
    userName = text.left(crlf);
    password = text.mid(crlf + 2);
    return true;
}

bool TCryptoHelper::ProtectString(QString& text) {
    if (text.isEmpty()) return false;
    QByteArray plain = ToUtf16LE(text, false);
    const QByteArray blob = ProtectMemory(plain.constData(), plain.size());
    // The UTF-16LE copy of the plain text is zeroed as soon as it is protected.
    Wipe(plain);
    text = EncodeMime(blob);
    // On failure ProtectMemory has reported and returns no bytes, so the encoded text is empty and
    // the result is false.
    return !text.isEmpty();
}

bool TCryptoHelper::UnprotectString(QString& text) {
    if (text.isEmpty()) return false;
    QByteArray blob;
    if (!DecodeMime(text, blob)) {
        gReports.Report(QStringLiteral("Protected text is not Base64"));
        text.clear();
        return false;
    }
    QByteArray plain = UnprotectMemory(blob.constData(), blob.size());
    text = FromUtf16LE(plain);
    // The opened bytes are zeroed once they have been converted back to text.
    Wipe(plain);
    return !text.isEmpty();
}

QByteArray TCryptoHelper::ProtectMemory(const void* buffer, qsizetype count) {
    return RunSwallowing(&ProtectRawData, buffer, count, "protected");
}

QByteArray TCryptoHelper::UnprotectMemory(const void* buffer, qsizetype count) {
    return RunSwallowing(&UnprotectRawData, buffer, count, "opened");
}

void TCryptoHelper::ProtectRawData(const QByteArray& data, QByteArray& out) {
    out.clear();
    RequireSodium();
    const QByteArray ad = AssociatedData();
    TMachineKey key;
    ReadMachineKey(key);
    // For 10 plain bytes the blob is 1 + 24 + 10 + 16 = 51 bytes: version, nonce, then ciphertext
    // with the tag.
    QByteArray blob(kHeaderSize + data.size() + kTagSize, Qt::Uninitialized);
    blob[0] = kBlobVersion;
    // A fresh random nonce for every blob, so protecting the same text twice gives two different
    // blobs.
    randombytes_buf(Bytes(blob) + 1, kNonceSize);
    unsigned long long size = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        Bytes(blob) + kHeaderSize, &size, Bytes(data), static_cast<unsigned long long>(data.size()),
        Bytes(ad), static_cast<unsigned long long>(ad.size()), nullptr, Bytes(blob) + 1, key.Bytes);
    out = blob;
}

void TCryptoHelper::UnprotectRawData(const QByteArray& data, QByteArray& out) {
    out.clear();
    RequireSodium();
    // A blob shorter than 41 bytes cannot hold the header and the tag. This check also keeps the
    // plain size below from going negative.
    if (data.size() < kHeaderSize + kTagSize || data.at(0) != kBlobVersion)
        throw ECryptoError(QStringLiteral("The protected data is damaged or of an unknown version"));
    const QByteArray ad = AssociatedData();
    TMachineKey key;
    ReadMachineKey(key);
    // A 51-byte blob gives 51 - 25 - 16 = 10 plain bytes.
    QByteArray plain(data.size() - kHeaderSize - kTagSize, Qt::Uninitialized);
    unsigned long long size = 0;
    // The tag covers the ciphertext and the associated data, so a changed byte, another key or
    // another program folder gives a non-zero result and the exception.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(Bytes(plain), &size, nullptr, Bytes(data) + kHeaderSize,
                                                   static_cast<unsigned long long>(data.size() - kHeaderSize),
                                                   Bytes(ad), static_cast<unsigned long long>(ad.size()),
                                                   Bytes(data) + 1, key.Bytes) != 0)
        throw ECryptoError(QStringLiteral("The protected data does not open: it is damaged, or was protected "
                                          "with another machine key or in another program folder"));
    out = plain;
}

QString TCryptoHelper::GetEntropyStr() {
    char target[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", target, sizeof target);
    // readlink writes no terminator. A result that fills the whole buffer may have been cut short,
    // so it counts as unknown.
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof target)) return {};
    const QString path = QFile::decodeName(QByteArray(target, n));
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // An executable at "/prog" gives a slash at position 0 and an empty folder, which
    // AssociatedData refuses.
    return slash > 0 ? path.left(slash) : QString();
}

namespace Security {

bool CreateMachineKey(QString* error) {
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        return false;
    };
    if (!SodiumReady()) return fail(QStringLiteral("libsodium could not be initialised"));
    const QString path = Paths::MachineKeyFile();
    QString problem;
    // A present key is kept as it stands; CheckKeyFile looks only at the file type and the size,
    // not at the mode or the group.
    switch (CheckKeyFile(path, problem)) {
    case KeyState::Present:
        return true;
    case KeyState::Unusable:
        return fail(problem);
    case KeyState::Missing:
        break;
    }
    const QString folder = QFileInfo(path).path();
    if (!MakeFolders(folder))
        return fail(QStringLiteral("Cannot create the folder %1: %2").arg(folder, ErrnoText()));

    // Eight random bytes in hex give a 16-character suffix. O_EXCL makes open fail rather than
    // reuse a name that already exists.
    unsigned char suffix[8];
    randombytes_buf(suffix, sizeof suffix);
    const QString temp =
        folder + QStringLiteral("/.machine.key.") +
        QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(suffix), sizeof suffix).toHex());
    const int fd = ::open(Local(temp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) return fail(QStringLiteral("Cannot create %1: %2").arg(temp, ErrnoText()));
    TMachineKey key;
    randombytes_buf(key.Bytes, sizeof key.Bytes);
    struct stat st {};
    const gid_t group = ClientsGroup();
    // The steps run in order and stop at the first failure: write, fstat, change the group only if
    // it differs, set 0640, then fsync.
    bool ok = FileHelpers::WriteAll(fd, key.Bytes, sizeof key.Bytes) && ::fstat(fd, &st) == 0 &&
              (st.st_gid == group || ::fchown(fd, static_cast<uid_t>(-1), group) == 0) &&
              ::fchmod(fd, 0640) == 0 && ::fsync(fd) == 0;
    // close runs whatever happened before it, and a failed close also counts as a failed write.
    ok = ::close(fd) == 0 && ok;
    // link() never replaces: a key that another process placed first stays, and is as good as ours.
    const bool placed =
        ok && (::link(Local(temp).constData(), Local(path).constData()) == 0 || errno == EEXIST);
    // why is built before unlink, so the errno it quotes is not the one from unlink.
    const QString why = ok ? QStringLiteral("Cannot place the machine key %1: %2").arg(path, ErrnoText())
                           : QStringLiteral("Cannot write %1: %2").arg(temp, ErrnoText());
    ::unlink(Local(temp).constData());
    // The temporary name has been removed in every case; after a successful link the key lives on
    // under its final name.
    if (!placed) return fail(why);
    const FileHelpers::TFd dir(::open(Local(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The fsync of the folder makes the new link durable; a failure here is not reported.
    if (dir.Get() >= 0) ::fsync(dir.Get());
    // Checked again, because a file that another process placed first may be malformed; in that
    // case its problem is returned.
    return CheckKeyFile(path, problem) == KeyState::Present || fail(problem);
}

void SetReportHook(std::function<void(const QString&)> hook) {
    gReports.Set(std::move(hook));
}

gid_t ClientsGroup() {
    // The group is looked up by name, and the buffer doubles on ERANGE while it is smaller than 1
    // << 24: 16384 doubled ten times reaches that size.
    std::vector<char> buffer(16384);
    for (;;) {
        group gr{};
        group* found = nullptr;
        const int rc = ::getgrnam_r(kKeyGroup, &gr, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 24)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == 0 && found) return found->gr_gid;
        break;
    }
    // A missing group or a failed lookup falls back to root's primary group from the password
    // database; if that fails too, the result is gid 0.
    passwd pw{};
    passwd* root = nullptr;
    if (::getpwuid_r(0, &pw, buffer.data(), buffer.size(), &root) == 0 && root) return root->pw_gid;
    return 0;
}

} // namespace Security

} // namespace Quelmar
