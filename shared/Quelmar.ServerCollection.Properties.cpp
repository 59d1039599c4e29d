#include "Quelmar.ServerCollection.Properties.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "AnsiCodePage.h"
#include "FileHelpers.h"
#include "Logging.h"
#include "Quelmar.Limits.h"
#include "RTLHelpers.h"
#include "VariantJson.h"

namespace Quelmar {

namespace {

constexpr int kNameAt = 0, kIPAt = 68, kCountryAt = 72, kLatAt = 76, kLongAt = 80, kPingAt = 84, kUsrAt = 88,
              kLastConnectedAt = 96;
constexpr std::uint32_t kNaNBits = 0xFFC00000u;
constexpr int kCountryLength = 2;

using TBytes = std::array<std::uint8_t, TServerPropertiesBuf::Size>;
// Records are read and written as arrays of the buffer.
static_assert(sizeof(TServerPropertiesBuf) == TServerPropertiesBuf::Size);

void Put32(TBytes& b, int at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = std::uint8_t(v >> (8 * i));
}
void Put64(TBytes& b, int at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        b[at + i] = std::uint8_t(v >> (8 * i));
}
std::uint32_t Get32(const TBytes& b, int at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= std::uint32_t(b[at + i]) << (8 * i);
    return v;
}
std::uint64_t Get64(const TBytes& b, int at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= std::uint64_t(b[at + i]) << (8 * i);
    return v;
}
std::uint32_t FloatBits(float v) {
    return std::isnan(v) ? kNaNBits : std::bit_cast<std::uint32_t>(v);
}

// A short string: length byte, then at most maxLength characters.
void PutShortString(TBytes& b, int at, const QString& text, int maxLength) {
    const QByteArray bytes = ToAnsi(text).left(maxLength);
    b[at] = std::uint8_t(bytes.size());
    std::memcpy(b.data() + at + 1, bytes.constData(), std::size_t(bytes.size()));
}
QString GetShortString(const TBytes& b, int at, int maxLength) {
    const int length = std::min<int>(b[at], maxLength);
    return FromAnsi(QByteArrayView(b.data() + at + 1, length));
}

// A country code as text. Codes of two small letters, which nearly every server has, come from one
// table, so that thousands of servers share a few dozen texts instead of holding a copy each.
QString CountryText(QByteArrayView code) {
    static const auto shared = [] {
        std::array<QString, 26 * 26> texts;
        for (int i = 0; i < 26 * 26; ++i) {
            const QChar pair[] = {QChar(u'a' + i / 26), QChar(u'a' + i % 26)};
            texts[std::size_t(i)] = QString(pair, kCountryLength);
        }
        return texts;
    }();
    const auto small = [](char c) { return c >= 'a' && c <= 'z'; };
    if (code.size() == kCountryLength && small(code[0]) && small(code[1]))
        return shared[std::size_t((code[0] - 'a') * 26 + (code[1] - 'a'))];
    return FromAnsi(code);
}

// The shortest text that reads back as the same single, so that 0.9 is written as 0.9.
Json FloatJson(float v) {
    if (!std::isfinite(v)) return nullptr;
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text - 1, v).ptr;
    *end = '\0';
    return std::strtod(text, nullptr);
}

[[noreturn]] void InvalidMember(const char* name) {
    throw EJsonError(QStringLiteral("Invalid value of the member \"%1\"").arg(QLatin1String(name)));
}

TServerProperties FromJsonObject(const Json& object) {
    if (!object.is_object()) throw EJsonError(QStringLiteral("A JSON object is expected"));
    // The member, or null when it is absent or null.
    auto member = [&](const char* name) -> const Json* {
        const auto it = object.find(name);
        return it == object.end() || it->is_null() ? nullptr : &*it;
    };
    auto text = [&](const char* name, QString& field) {
        if (const Json* v = member(name)) {
            if (!v->is_string()) InvalidMember(name);
            field = FromJsonString(v->get<std::string>());
        }
    };
    auto integer = [&](const char* name, std::int32_t& field) {
        if (const Json* v = member(name)) {
            const bool fits = v->is_number_unsigned()
                                  ? v->get<std::uint64_t>() <= std::uint64_t(INT32_MAX)
                                  : v->is_number_integer() && v->get<std::int64_t>() >= INT32_MIN &&
                                        v->get<std::int64_t>() <= INT32_MAX;
            if (!fits) InvalidMember(name);
            field = std::int32_t(v->get<std::int64_t>());
        }
    };
    auto number = [&](const char* name, double& field) {
        if (const Json* v = member(name)) {
            if (!v->is_number()) InvalidMember(name);
            field = v->get<double>();
        }
    };
    // Our own writer gives null for an unknown position.
    auto coordinate = [&](const char* name, float& field) {
        const auto it = object.find(name);
        if (it == object.end()) return;
        double value = std::numeric_limits<double>::quiet_NaN();
        number(name, value);
        field = float(value);
    };

    TServerProperties p;
    text("Name", p.Name);
    integer("IP", p.IP);
    text("Country", p.Country);
    coordinate("Lat", p.Lat);
    coordinate("Long", p.Long);
    integer("Ping", p.Ping);
    integer("Usr", p.Usr);
    number("LastConnected", p.LastConnected);
    return p;
}

Json ToJsonObject(const TServerProperties& p) {
    Json j = Json::object();
    j["Name"] = ToJsonString(p.Name);
    j["IP"] = p.IP;
    j["Country"] = ToJsonString(p.Country);
    j["Lat"] = FloatJson(p.Lat);
    j["Long"] = FloatJson(p.Long);
    j["Ping"] = p.Ping;
    j["Usr"] = p.Usr;
    j["LastConnected"] = std::isfinite(p.LastConnected) ? Json(p.LastConnected) : Json(nullptr);
    return j;
}

// Merges the records into the listed servers by exact name; a later record of a name replaces an
// earlier one.
void MergeByName(const std::vector<IPropertiesHolderPtr>& servers, std::vector<TServerProperties> records) {
    const TPropertiesByName byName(std::move(records));
    for (const IPropertiesHolderPtr& server : servers)
        byName.MergeInto(*server);
}

} // namespace

// ---- TServerProperties ------------------------------------------------------------------------------

TServerProperties TServerProperties::Empty() {
    // Every server starts from it: its copies share the one text of the unknown country.
    static const TServerProperties empty = [] {
        TServerProperties p;
        p.Country = CountryCodeToString(UnknownCountryCode);
        p.Lat = p.Long = std::numeric_limits<float>::quiet_NaN();
        p.Usr = -1;
        return p;
    }();
    return empty;
}

TCountryISOCode TServerProperties::GetCC() const {
    if (Country.size() != kCountryLength) return UnknownCountryCode;
    // ASCII is its own code page byte.
    if (Country.at(0).unicode() < 0x80 && Country.at(1).unicode() < 0x80)
        return {char(Country.at(0).unicode()), char(Country.at(1).unicode())};
    const QByteArray code = ToAnsi(Country);
    return {code.at(0), code.at(1)};
}

void TServerProperties::SetCC(TCountryISOCode code) {
    Country = CountryText(QByteArrayView(code.data(), kCountryLength));
}

bool TServerProperties::Assign(const TServerProperties& value) {
    bool changed = false;
    if (Name != value.Name) {
        *this = Empty();
        Name = value.Name;
        changed = true;
    }
    if (value.IP != 0 && value.IP != IP) {
        IP = value.IP;
        changed = true;
    }
    if (GetCC() == UnknownCountryCode && value.GetCC() != UnknownCountryCode) {
        SetCC(value.GetCC());
        changed = true;
    }
    if (std::isnan(Lat) && !std::isnan(value.Lat)) {
        Lat = value.Lat;
        changed = true;
    }
    if (std::isnan(Long) && !std::isnan(value.Long)) {
        Long = value.Long;
        changed = true;
    }
    if (value.Ping != -1 && value.Ping != Ping) {
        Ping = value.Ping;
        changed = true;
    }
    if (value.Usr != -1 && value.Usr != Usr) {
        Usr = value.Usr;
        changed = true;
    }
    if (value.LastConnected > LastConnected) {
        LastConnected = value.LastConnected;
        changed = true;
    }
    return changed;
}

QString TServerProperties::GetAsString() const {
    return DumpJson(ToJsonObject(*this));
}

void TServerProperties::SetAsString(const QString& text) {
    Assign(FromJson(text));
}

TServerProperties TServerProperties::FromJson(const QString& text) {
    return FromJsonObject(ParseJson(text));
}

TServerProperties::operator TServerPropertiesBuf() const {
    TServerPropertiesBuf buf;
    TBytes& b = buf.Bytes;
    PutShortString(b, kNameAt, Name, TServerPropertiesBuf::MaxNameLength);
    Put32(b, kIPAt, std::uint32_t(IP));
    PutShortString(b, kCountryAt, Country, kCountryLength);
    Put32(b, kLatAt, FloatBits(Lat));
    Put32(b, kLongAt, FloatBits(Long));
    Put32(b, kPingAt, std::uint32_t(Ping));
    Put32(b, kUsrAt, std::uint32_t(Usr));
    Put64(b, kLastConnectedAt, std::bit_cast<std::uint64_t>(LastConnected));
    return buf;
}

TServerProperties::TServerProperties(const TServerPropertiesBuf& buf) {
    const TBytes& b = buf.Bytes;
    Name = GetShortString(b, kNameAt, TServerPropertiesBuf::MaxNameLength);
    IP = std::int32_t(Get32(b, kIPAt));
    Country =
        CountryText(QByteArrayView(b.data() + kCountryAt + 1, std::min<int>(b[kCountryAt], kCountryLength)));
    Lat = std::bit_cast<float>(Get32(b, kLatAt));
    Long = std::bit_cast<float>(Get32(b, kLongAt));
    Ping = std::int32_t(Get32(b, kPingAt));
    Usr = std::int32_t(Get32(b, kUsrAt));
    LastConnected = std::bit_cast<double>(Get64(b, kLastConnectedAt));
}

// ---- TCacheFile -------------------------------------------------------------------------------------

namespace {

constexpr mode_t kFileMode = 0664;

// Takes (or with F_UNLCK releases) a lock on the first byte, owned by the open file description: it
// conflicts with every other open of the file, in this process too.
int TryLock(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &lock);
}

// The file for writing, created when missing; -1 when it or its folder cannot be made, or when it is not a
// regular file with one name.
int OpenToWrite(const QString& fileName) {
    try {
        if (!FileHelpers::MakeSharedFolder(QFileInfo(fileName).absolutePath())) return -1;
        const FileHelpers::TFd folder(FileHelpers::OpenFolder(QFileInfo(fileName).absolutePath()));
        const QByteArray name = QFile::encodeName(QFileInfo(fileName).fileName());
        // Non-blocking, so that a FIFO placed at the path fails at once instead of waiting for a reader.
        constexpr int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        FileHelpers::TFd fd(::openat(folder.Get(), name.constData(), flags | O_CREAT | O_EXCL, kFileMode));
        const bool created = fd.Ok();
        if (!created && errno == EEXIST) fd.Reset(::openat(folder.Get(), name.constData(), flags));
        // A second name may be a link a user of the shared folder made to a file of the service's (where the
        // kernel lets anyone link to any file): emptying it would empty that file.
        if (!fd.Ok() || !FileHelpers::IsSingleLinkRegularFile(fd.Get()) ||
            (created && ::fchmod(fd.Get(), kFileMode) != 0))
            return -1;
        return fd.Release();
    } catch (...) {
        return -1;
    }
}

// The existing file for reading; -1 when there is none or it is not a regular file of one name (as every file
// read from a folder that others write: a second name may be a user's hard link).
int OpenToRead(const QString& fileName) {
    try {
        const FileHelpers::TFd folder(FileHelpers::OpenFolder(QFileInfo(fileName).absolutePath()));
        FileHelpers::TFd fd(::openat(folder.Get(),
                                     QFile::encodeName(QFileInfo(fileName).fileName()).constData(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        return fd.Ok() && FileHelpers::IsSingleLinkRegularFile(fd.Get()) ? fd.Release() : -1;
    } catch (...) {
        return -1;
    }
}

} // namespace

TCacheFile::THandle::THandle(THandle&& other) noexcept {
    *this = std::move(other);
}

TCacheFile::THandle& TCacheFile::THandle::operator=(THandle&& other) noexcept {
    if (this != &other) {
        Close();
        FOwner = other.FOwner;
        FFd = std::exchange(other.FFd, -1);
        FWrites = other.FWrites;
        FEmptied = other.FEmptied;
        FLockTimedOut = other.FLockTimedOut;
    }
    return *this;
}

void TCacheFile::THandle::Close() {
    if (FFd < 0) return;
    TryLock(FFd, F_UNLCK);
    ::close(FFd);
    FFd = -1;
    FOwner->Closed(FWrites);
}

int TCacheFile::THandle::CheckedFd() const {
    if (FFd < 0) throw EInvalidOperation(QStringLiteral("File handle is invalid"));
    return FFd;
}

qint64 TCacheFile::THandle::Read(void* buffer, qint64 count) {
    const int fd = CheckedFd();
    qint64 done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, static_cast<char*>(buffer) + done, std::size_t(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

qint64 TCacheFile::THandle::Write(const void* buffer, qint64 count) {
    const int fd = CheckedFd();
    if (!FEmptied) {
        if (::ftruncate(fd, 0) != 0) return 0;
        FEmptied = true;
    }
    return FileHelpers::WriteAll(fd, buffer, std::size_t(count)) ? count : 0;
}

qint64 TCacheFile::THandle::Size() {
    struct stat st {};
    if (::fstat(CheckedFd(), &st) != 0)
        throw EReadError(QStringLiteral("Cannot read file \"%1\". %2")
                             .arg(FOwner->FileName(), QString::fromLocal8Bit(std::strerror(errno))));
    return st.st_size;
}

std::chrono::milliseconds TCacheFile::LockWait() const {
    std::lock_guard lock(FLock);
    return FLockWait;
}

void TCacheFile::SetLockWait(std::chrono::milliseconds wait) {
    std::lock_guard lock(FLock);
    FLockWait = wait;
}

template <class Ready> void TCacheFile::AwaitOpens(std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!ready()) {
        if (FOnWait) FOnWait(TWait::ForThisObject);
        FClosed.wait(lock);
    }
}

void TCacheFile::Closed(bool writes) {
    {
        std::lock_guard lock(FLock);
        if (writes)
            FWriting = false;
        else
            --FReading;
    }
    FClosed.notify_all();
}

TCacheFile::THandle TCacheFile::OpenForWrite() {
    FileHelpers::TFd fd(OpenToWrite(FFileName));
    if (!fd.Ok()) return {};
    std::unique_lock lock(FLock);
    AwaitOpens(lock, [this] { return !FWriting && FReading == 0; });
    // No open of this object holds a lock now: one that is held belongs to another holder.
    if (TryLock(fd.Get(), F_WRLCK) != 0) return {};
    FWriting = true;
    return THandle(this, fd.Release(), true);
}

TCacheFile::THandle TCacheFile::OpenForRead() {
    FileHelpers::TFd fd(OpenToRead(FFileName));
    if (!fd.Ok()) return {};
    // A writer holds its lock only while it writes; a holder that never lets go is waited out.
    const auto deadline = std::chrono::steady_clock::now() + LockWait();
    std::chrono::milliseconds pause{5};
    for (;;) {
        int error = 0;
        {
            std::unique_lock lock(FLock);
            AwaitOpens(lock, [this] { return !FWriting; });
            if (TryLock(fd.Get(), F_RDLCK) == 0) {
                ++FReading;
                return THandle(this, fd.Release(), false);
            }
            error = errno;
        }
        if (error == EINTR) continue;
        const auto now = std::chrono::steady_clock::now();
        if (error != EAGAIN && error != EACCES) return {};
        if (now >= deadline) {
            THandle timedOut;
            timedOut.FLockTimedOut = true;
            return timedOut;
        }
        if (FOnWait) FOnWait(TWait::ForAnotherHolder);
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// ---- The catalogue's property operations ------------------------------------------------------------

TPropertiesByName::TPropertiesByName(std::vector<TServerProperties> records) : FRecords(std::move(records)) {
    FByName.reserve(qsizetype(FRecords.size()));
    for (std::size_t i = 0; i < FRecords.size(); ++i)
        FByName.insert(FRecords[i].Name, i);
}

void TPropertiesByName::MergeInto(IPropertiesHolder& server) const {
    if (FByName.isEmpty()) return;
    if (const TServerProperties* record = Find(server.GetName())) server.SetProperties(*record);
}

const TServerProperties* TPropertiesByName::Find(const QString& name) const {
    const auto it = FByName.constFind(name);
    return it == FByName.constEnd() ? nullptr : &FRecords[*it];
}

namespace {
const QString kReadCacheError = QStringLiteral("Unable to read cache (%1): %2");
}

void LoadProperties(IPropertiesCatalogue& catalogue, TCacheFile& cacheFile,
                    const std::shared_ptr<ILogger>& log) {
    const auto servers = catalogue.GetListedServers();
    if (!servers) return;
    try {
        MergeByName(*servers, ReadPropertiesRecords(cacheFile, log));
    } catch (const std::exception& e) {
        if (log) log->Error(kReadCacheError.arg(cacheFile.FileName(), ExceptionMessage(e)));
    }
}

std::vector<TServerProperties> ReadPropertiesRecords(TCacheFile& cacheFile,
                                                     const std::shared_ptr<ILogger>& log) {
    TCacheFile::THandle file = cacheFile.OpenForRead();
    if (!file) {
        if (file.LockTimedOut() && log)
            log->Warn(kReadCacheError.arg(cacheFile.FileName(),
                                          QStringLiteral("the file stays locked by another program")));
        return {};
    }
    try {
        // Read under the lock, so that a writer's truncation is not seen half-way.
        const qint64 size = file.Size();
        // Refused from its size alone: reading a sparse file of gigabytes would stall the program.
        if (size > Limits::MaxCacheFileBytes || size / TServerPropertiesBuf::Size > Limits::MaxCacheRecords) {
            if (log)
                log->Warn(kReadCacheError.arg(cacheFile.FileName(),
                                              QStringLiteral("the file is too large (%1 bytes)").arg(size)));
            return {};
        }
        if (size == 0 || size % TServerPropertiesBuf::Size != 0) return {};
        const std::size_t count = std::size_t(size / TServerPropertiesBuf::Size);
        std::vector<TServerPropertiesBuf> buffers(count);
        const qint64 read = file.Read(buffers.data(), size);
        if (read != size) throw EReadError(QStringLiteral("%1 of %2 bytes read").arg(read).arg(size));
        file.Close();
        std::vector<TServerProperties> records;
        records.reserve(count);
        for (const TServerPropertiesBuf& buf : buffers)
            records.emplace_back(buf);
        return records;
    } catch (const std::exception& e) {
        if (log) log->Error(kReadCacheError.arg(cacheFile.FileName(), ExceptionMessage(e)));
    }
    return {};
}

void SaveProperties(IPropertiesCatalogue& catalogue, TCacheFile& cacheFile,
                    const std::shared_ptr<ILogger>& log) {
    if (!catalogue.GetListedServers()) return;
    try {
        TCacheFile::THandle file = cacheFile.OpenForWrite();
        if (!file) return;
        // Taken only now that the file is this save's: a save that waited for another writes the values
        // that hold after it, never a copy older than the one written before.
        const auto servers = catalogue.GetListedServers();
        if (!servers) return;
        std::vector<TServerPropertiesBuf> buffers;
        buffers.reserve(servers->size());
        for (const IPropertiesHolderPtr& server : *servers)
            buffers.push_back(static_cast<TServerPropertiesBuf>(server->GetProperties()));
        const qint64 size = qint64(buffers.size()) * TServerPropertiesBuf::Size;
        const qint64 written = file.Write(buffers.data(), size);
        if (written != size)
            throw EWriteError(QStringLiteral("%1 of %2 bytes written").arg(written).arg(size));
    } catch (const std::exception& e) {
        if (log)
            log->Error(QStringLiteral("Unable to write cache (%1): %2")
                           .arg(cacheFile.FileName(), ExceptionMessage(e)));
    }
}

QString SerializeProperties(IPropertiesCatalogue& catalogue) {
    const auto servers = catalogue.GetListedServers();
    if (!servers) return QString();
    Json array = Json::array();
    for (const IPropertiesHolderPtr& server : *servers)
        array.push_back(ToJsonObject(server->GetProperties()));
    return DumpJson(array);
}

void DeserializeProperties(IPropertiesCatalogue& catalogue, const QString& str,
                           const std::shared_ptr<ILogger>& log) {
    const auto servers = catalogue.GetListedServers();
    if (!servers || str.size() <= 2) return;
    std::vector<TServerProperties> records;
    try {
        const Json array = ParseJson(str);
        if (!array.is_array()) throw EJsonError(QStringLiteral("A JSON array is expected"));
        for (const Json& object : array)
            records.push_back(FromJsonObject(object));
    } catch (const std::exception& e) {
        // All or nothing: a payload with one bad object merges none.
        if (log) log->Error(QStringLiteral("Unable to merge server properties"), e);
        return;
    }
    MergeByName(*servers, std::move(records));
}

} // namespace Quelmar
