#pragma once
// The location provider backed by an IP2Location BIN database file.
//
// The file, all integers little-endian: byte 0 database type, byte 1 column count, bytes 2-4 year, month,
// day; then 32-bit values: IPv4 row count at byte 5, IPv4 rows at 9, IPv6 count at 13, IPv6 rows at 17,
// IPv4 index at 21 (0: none), IPv6 index at 25; these addresses are 1-based file offsets. An IPv4 row is
// column-count 32-bit words: the first address of its range (the range ends where the next row begins,
// so the last row only closes the one before it), then the country column, the 0-based file offset of a
// length-prefixed short code with the length-prefixed long name 3 bytes further on; in a type-5 database
// latitude and longitude (degrees) are 32-bit floats in columns 5 and 6. The index has 65,536 entries of
// two 32-bit row numbers, the first and last row to search for the addresses sharing their top 16 bits.

#include <QString>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Quelmar.GeoLocation.Base.h"

namespace Quelmar {

// One database file mapped read-only and shared with every process that maps it. Lookups only read the
// mapping and may run on any thread. Every offset taken from the file is checked against its size, so a
// truncated or corrupt file gives no answer rather than a bad read.
class TIP2LocDatabase {
public:
    struct TRecord {
        QString CountryCode;
        float Latitude = 0;  // degrees; NaN when the database holds no position
        float Longitude = 0; // degrees
    };

    // Maps the file. Raises EFOpenError when it is missing, not a regular file or cannot be mapped, or
    // when its header is unusable or its IPv4 rows or index do not lie within it.
    static std::shared_ptr<const TIP2LocDatabase> Open(const QString& fileName);
    // Why a file could not be opened: errno, or a reason of its own.
    struct TOpenFailure {
        int Error = 0;
        const char* Reason = nullptr;
        QString Message(const QString& fileName) const;
    };
    // Open without raising: null, with the failure, where Open raises. A provider whose file is missing
    // tries again at every lookup, thousands in one catalogue load.
    static std::shared_ptr<const TIP2LocDatabase> TryOpen(const QString& fileName, TOpenFailure& failure);
    ~TIP2LocDatabase();
    TIP2LocDatabase(const TIP2LocDatabase&) = delete;
    TIP2LocDatabase& operator=(const TIP2LocDatabase&) = delete;

    std::uint8_t DatabaseType() const { return FData[0]; }
    std::uint8_t Columns() const { return FData[1]; }
    // False when no range covers the address or the file does not hold what its rows point at.
    bool LookupIPv4(std::uint32_t address, TRecord& record) const;

private:
    TIP2LocDatabase(const std::uint8_t* data, std::size_t size) : FData(data), FSize(size) {}
    // Takes the IPv4 part of the header; false when it does not fit the file.
    bool ReadHeader();
    bool Read32(std::uint64_t offset, std::uint32_t& value) const;
    // A 32-bit word of an IPv4 row (0-based row and column).
    bool RowWord(std::uint64_t row, std::uint64_t column, std::uint32_t& value) const;
    bool ReadRecord(std::uint64_t row, TRecord& record) const;

    const std::uint8_t* FData;
    std::size_t FSize;
    std::uint32_t FRowCount = 0;
    std::uint64_t FRows = 0; // 0-based offsets
    std::uint64_t FIndex = 0;
    bool FHasIndex = false;
};

// The provider the programs register as their ILocationProvider singleton. The database is opened on the
// first lookup and stays open; an open that fails is tried again by the next lookup. Safe to use from
// several threads.
class TIP2LocProvider : public TBaseLocationProvider {
public:
    ~TIP2LocProvider() override;

    void GetGeoPosition(IPv4 address, QString& countryCode, float& latitude, float& longitude) override;

    // Opens the database named by the setting IP2LocFilePath unless it is open; the open database, or null
    // when it cannot be opened (logged once until an open succeeds).
    std::shared_ptr<const TIP2LocDatabase> InitDatabase();
    // Closes the database; lookups still running keep their mapping until they end.
    void ReleaseDatabase();
    bool HandleValid();

protected:
    // Country code and position in radians; false when the address has no answer.
    bool InternalGetGeoPosition(IPv4 address, QString& countryCode, float& latitude, float& longitude);

private:
    std::mutex FLock;
    std::shared_ptr<const TIP2LocDatabase> IP2Loc; // null: no open database
    bool FOpenFailureLogged = false;
};

} // namespace Quelmar
