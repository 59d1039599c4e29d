/*
 * Reads IPv4 locations from a memory-mapped IP2Location file and serves them through the location
 * provider. TryOpen maps the file, and ReadHeader checks that the rows and the index lie within
 * it. LookupIPv4 narrows the rows through the index, binary-searches them, and ReadRecord decodes
 * the country and the position. The provider opens the database lazily under its mutex, gives each
 * lookup its own shared reference so that a release cannot unmap the file during a lookup, and
 * converts the degrees to radians.
 */
#include "Quelmar.GeoLocation.IP2Loc.h"

#include <QFile>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <numbers>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AnsiCodePage.h"
#include "Logging.h"

namespace Quelmar {

namespace {

// The header is bytes 0 to 28, with the IPv6 index word at 25 being the last, so a smaller file is
// refused before it is mapped.
constexpr std::uint64_t kHeaderSize = 29;
// These are 0-based byte positions of the IPv4 count, rows and index words; the values stored in
// those words are 1-based file offsets.
constexpr std::uint64_t kIPv4CountAt = 5, kIPv4RowsAt = 9, kIPv4IndexAt = 21;
// The index has one entry of two 32-bit row numbers for each value of an address's top 16 bits,
// 524,288 bytes in all.
constexpr std::uint64_t kIndexSize = 65536 * 8;
constexpr std::uint8_t kPositionType = 5;
// Only type 5 files carry latitude and longitude; column numbers count 32-bit words within a row,
// so the longitude is the sixth word.
constexpr std::uint64_t kCountryColumn = 1, kLatitudeColumn = 4, kLongitudeColumn = 5; // 0-based

float Radians(float degrees) {
    return float(double(degrees) * std::numbers::pi / 180.0);
}

} // namespace

// A reason given by the code itself takes precedence; otherwise errno is turned into the system's
// text in the local encoding.
QString TIP2LocDatabase::TOpenFailure::Message(const QString& fileName) const {
    const QString reason =
        Reason ? QString::fromLatin1(Reason) : QString::fromLocal8Bit(std::strerror(Error));
    return QStringLiteral("Cannot open file \"%1\". %2").arg(fileName, reason);
}

// Runs the same checks as TryOpen and turns a failure into an exception carrying the file name and
// the reason.
std::shared_ptr<const TIP2LocDatabase> TIP2LocDatabase::Open(const QString& fileName) {
    TOpenFailure failure;
    auto db = TryOpen(fileName, failure);
    if (!db) throw EFOpenError(failure.Message(fileName));
    return db;
}

std::shared_ptr<const TIP2LocDatabase> TIP2LocDatabase::TryOpen(const QString& fileName,
                                                                TOpenFailure& failure) {
    // Records the failure and returns nullptr, so each check below can end TryOpen in one
    // statement.
    const auto fail = [&](int error, const char* reason) {
        failure = {error, reason};
        return nullptr;
    };
    // Non-blocking, so that a FIFO at the path cannot make the lookup wait; fstat then refuses it.
    const int fd = ::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(errno, nullptr);
    struct stat st {};
    const bool isFile = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const auto size = static_cast<std::uint64_t>(isFile ? st.st_size : 0);
    // Mapping is attempted only for a regular file large enough for the header; otherwise map
    // stays MAP_FAILED and the checks below report why.
    void* map =
        isFile && size >= kHeaderSize ? ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    // errno is saved before close can overwrite it; it is only used when mmap itself failed.
    const int mapError = errno;
    ::close(fd); // the mapping keeps the file
    if (!isFile) return fail(0, "Not a regular file");
    if (size < kHeaderSize) return fail(0, "Not a location database");
    if (map == MAP_FAILED) return fail(mapError, nullptr);
    // From here the shared pointer owns the mapping, so returning the failure below drops it and
    // the destructor unmaps the file.
    std::shared_ptr<TIP2LocDatabase> db(new TIP2LocDatabase(static_cast<const std::uint8_t*>(map), size));
    if (!db->ReadHeader()) return fail(0, "Not a location database");
    return db;
}

TIP2LocDatabase::~TIP2LocDatabase() {
    ::munmap(const_cast<std::uint8_t*>(FData), FSize);
}

bool TIP2LocDatabase::ReadHeader() {
    std::uint32_t count = 0, rows = 0, index = 0;
    // These reads cannot fail, because TryOpen has already ensured the file holds at least the 29
    // header bytes.
    Read32(kIPv4CountAt, count);
    Read32(kIPv4RowsAt, rows);
    Read32(kIPv4IndexAt, index);
    // The rows and the index must lie in the file: a file cut short while it is copied is opened later.
    const std::uint64_t rowsSize = std::uint64_t(count) * Columns() * 4;
    // The rows and index words are 1-based, so 0 means absent. For example, 1,000 rows of 6
    // columns at offset 65 span bytes 64 to 24,063, so the file must hold at least 24,064 bytes. A
    // row with fewer than two columns has no country column.
    if (Columns() <= kCountryColumn || (count != 0 && (rows == 0 || rows - 1 + rowsSize > FSize)) ||
        (index != 0 && index - 1 + kIndexSize > FSize))
        return false;
    FRowCount = count;
    // Stored 0-based so that RowWord and the index lookup can add them directly.
    FRows = rows == 0 ? 0 : rows - 1ull;
    FIndex = index == 0 ? 0 : index - 1ull;
    FHasIndex = index != 0;
    return true;
}

bool TIP2LocDatabase::Read32(std::uint64_t offset, std::uint32_t& value) const {
    // Compares the remaining size rather than computing offset + 4, so the check cannot overflow.
    if (offset > FSize || FSize - offset < 4) return false;
    const std::uint8_t* p = FData + offset;
    value = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
            std::uint32_t(p[3]) << 24;
    return true;
}

bool TIP2LocDatabase::RowWord(std::uint64_t row, std::uint64_t column, std::uint32_t& value) const {
    // At most 2^32 rows of 255 words: no overflow in 64 bits.
    return Read32(FRows + (row * Columns() + column) * 4, value);
}

bool TIP2LocDatabase::LookupIPv4(std::uint32_t address, TRecord& record) const {
    // The last row starts at the top address and only closes the range before it.
    if (address == 0xFFFFFFFFu) --address;
    std::int64_t low = 0, high = std::int64_t(FRowCount) - 2;
    // The index limits the search to the rows listed for the address's top 16 bits. For example,
    // address 0x0A010203 reads entry 0x0A01 at FIndex + 0x0A01 * 8.
    if (FHasIndex) {
        std::uint32_t first = 0, last = 0;
        const std::uint64_t entry = FIndex + std::uint64_t(address >> 16) * 8;
        if (!Read32(entry, first) || !Read32(entry + 4, last)) return false;
        low = first;
        // The index's last row is capped so that mid + 1 always names a row that exists.
        high = std::min<std::int64_t>(last, high);
    }
    // With no rows, high is -2 and the loop never runs, so the lookup gives false.
    while (low <= high) {
        const std::int64_t mid = low + (high - low) / 2;
        std::uint32_t from = 0, to = 0;
        if (!RowWord(mid, 0, from) || !RowWord(mid + 1, 0, to)) return false;
        if (address < from)
            high = mid - 1;
        else if (address >= to)
            low = mid + 1;
        else
            return ReadRecord(mid, record);
    }
    return false;
}

bool TIP2LocDatabase::ReadRecord(std::uint64_t row, TRecord& record) const {
    std::uint32_t country = 0;
    // The country word is the 0-based file offset of a length byte followed by that many code
    // bytes; both the length byte and the bytes it counts must lie within the file.
    if (!RowWord(row, kCountryColumn, country) || country >= FSize) return false;
    const std::uint8_t length = FData[country];
    if (FSize - country - 1 < length) return false;
    // The position stays NaN unless the file is type 5 and its rows reach the longitude column.
    float latitude = std::numeric_limits<float>::quiet_NaN(), longitude = latitude;
    if (DatabaseType() == kPositionType && Columns() > kLongitudeColumn) {
        std::uint32_t lat = 0, lon = 0;
        if (!RowWord(row, kLatitudeColumn, lat) || !RowWord(row, kLongitudeColumn, lon)) return false;
        // The words were assembled little-endian; bit_cast reinterprets their bits as floats
        // without any numeric conversion.
        latitude = std::bit_cast<float>(lat);
        longitude = std::bit_cast<float>(lon);
    }
    record.CountryCode = FromAnsi(QByteArrayView(FData + country + 1, length));
    record.Latitude = latitude;
    record.Longitude = longitude;
    return true;
}

TIP2LocProvider::~TIP2LocProvider() {
    ReleaseDatabase();
}

std::shared_ptr<const TIP2LocDatabase> TIP2LocProvider::InitDatabase() {
    std::lock_guard lock(FLock);
    // Each call made while no database is open tries the configured path again, and FCfg must be
    // set. The mutex serialises opens, so concurrent first lookups open the file only once.
    if (IP2Loc) return IP2Loc;
    const QString fileName = FCfg->GetValue(TConfigItemID::IP2LocFilePath).ToString();
    TIP2LocDatabase::TOpenFailure failure;
    IP2Loc = TIP2LocDatabase::TryOpen(fileName, failure);
    if (IP2Loc) {
        // Reset on success so that a failed reopen after ReleaseDatabase is logged again.
        FOpenFailureLogged = false;
    } else if (!FOpenFailureLogged) {
        // Every lookup tries again; one line until an open succeeds.
        if (FLog)
            FLog->Warn(QStringLiteral("Unable to open location database"),
                       EFOpenError(failure.Message(fileName)));
        FOpenFailureLogged = true;
    }
    return IP2Loc;
}

void TIP2LocProvider::ReleaseDatabase() {
    std::lock_guard lock(FLock);
    // Only the provider's own reference is dropped; lookups holding their own reference keep the
    // mapping until they finish.
    IP2Loc.reset();
}

bool TIP2LocProvider::HandleValid() {
    std::lock_guard lock(FLock);
    return IP2Loc != nullptr;
}

bool TIP2LocProvider::InternalGetGeoPosition(IPv4 address, QString& countryCode, float& latitude,
                                             float& longitude) {
    // The local shared reference keeps the file mapped even if ReleaseDatabase runs during the
    // lookup.
    const auto db = InitDatabase();
    TIP2LocDatabase::TRecord record;
    if (!db || !db->LookupIPv4(static_cast<std::uint32_t>(address.Raw()), record)) return false;
    countryCode = record.CountryCode;
    // Converts degrees to radians; a NaN from a database without positions stays NaN.
    latitude = Radians(record.Latitude);
    longitude = Radians(record.Longitude);
    return true;
}

void TIP2LocProvider::GetGeoPosition(IPv4 address, QString& countryCode, float& latitude, float& longitude) {
    // The outputs are cleared first because InternalGetGeoPosition writes them only on success, so
    // a failed lookup leaves an empty code and a NaN position.
    countryCode.clear();
    latitude = longitude = std::numeric_limits<float>::quiet_NaN();
    InternalGetGeoPosition(address, countryCode, latitude, longitude);
}

} // namespace Quelmar
