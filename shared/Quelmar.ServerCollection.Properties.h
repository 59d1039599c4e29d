#pragma once
// The facts a server's profile does not hold (country, position, ping, users, last connection), their
// merge rules, their JSON form, and the cache file that the manager and the service share them through.

#include <QHash>
#include <QString>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Quelmar.GeoLocation.Core.h"

namespace Quelmar {

class ILogger;
struct TServerPropertiesBuf;

// Unknown values: IP 0, Country two zero characters (or any text whose length is not 2), Lat and Long NaN,
// Ping 0 or less, Usr -1, LastConnected 0. A default-constructed record holds zero values (as a JSON
// object without members gives); Empty() holds the unknown ones.
struct TServerProperties {
    QString Name;             // the server's name; the key, compared exactly
    std::int32_t IP = 0;      // an IPv4 value, first octet most significant
    QString Country;          // two-letter code
    float Lat = 0;            // radians
    float Long = 0;           // radians
    std::int32_t Ping = 0;    // milliseconds
    std::int32_t Usr = 0;     // users on the server
    double LastConnected = 0; // local date-time, days since 30 December 1899

    TServerProperties() = default;
    explicit TServerProperties(const TServerPropertiesBuf& buf);
    explicit operator TServerPropertiesBuf() const;

    static TServerProperties Empty();
    // The two characters of Country when it has two, else two zero characters.
    TCountryISOCode GetCC() const;
    void SetCC(TCountryISOCode code);

    // Merges value in; true when anything changed. Another name first empties the record and takes the
    // name. Then: a non-zero IP is taken; a country only while this one is unknown; Lat and Long only
    // while this one's are NaN; Ping and Usr unless the value's is -1; LastConnected only when later.
    bool Assign(const TServerProperties& value);

    // One JSON object with the members Name, IP, Country, Lat, Long, Ping, Usr, LastConnected in this
    // order, without indentation; NaN is written as null.
    QString GetAsString() const;
    QString ToString() const { return GetAsString(); }
    // Parses one JSON object (see FromJson) and merges it with Assign. Raises EJsonError.
    void SetAsString(const QString& text);

    // A record from a JSON object whose members are named as the fields. A member it lacks leaves the
    // zero value; null leaves it too, except that Lat and Long become NaN. Unknown members are ignored.
    // Raises EJsonError when the text is not an object or a member has the wrong kind (integers must fit
    // 32 bits).
    static TServerProperties FromJson(const QString& text);
};

// The record of the cache file: 104 bytes, little-endian, whatever the host.
//   0 name (length byte, up to 64 characters in the ANSI code page), 68 IP, 72 country (length byte, up
//   to 2 characters), 76 Lat, 80 Long (IEEE single; NaN written as FFC00000), 84 Ping, 88 Usr,
//   96 LastConnected (IEEE double). Other bytes are padding: written as zero, ignored on reading.
struct TServerPropertiesBuf {
    static constexpr int Size = 104;
    static constexpr int MaxNameLength = 64;
    std::array<std::uint8_t, Size> Bytes{};
};

// The properties cache file, "ServerProperties.cache": the records of one catalogue, written whole and
// read whole. Across processes, and between two objects of one process, a lock on its first byte (an open
// file description lock) keeps a writer and readers apart: a writer that finds the file locked gives up at
// once; a reader waits for a writer, but only up to LockWait, so that no other program can hold it up
// for long. Files are opened without following a symbolic link; the file is created with mode 0664
// whatever the umask, since the manager and the service both write it. Each operation runs under the
// object's own lock.
class TCacheFile {
public:
    static constexpr std::chrono::milliseconds DefaultLockWait{5000};

    explicit TCacheFile(const QString& fileName) : FFileName(fileName) {}
    ~TCacheFile();
    TCacheFile(const TCacheFile&) = delete;
    TCacheFile& operator=(const TCacheFile&) = delete;

    const QString& FileName() const { return FFileName; }
    std::chrono::milliseconds LockWait() const;
    void SetLockWait(std::chrono::milliseconds wait);

    // False when a file is open already, the file or its folder cannot be created, or another holder has
    // it locked. True: the file is open, locked for writing and empty (it is emptied only once the lock
    // is held). A missing folder is created group-writable and setgid.
    bool OpenForWrite();
    // False when a file is open already, the file does not exist or cannot be opened (a link, or a file
    // with a second name, is not), or no shared lock came within LockWait (LockTimedOut then tells so).
    bool OpenForRead();
    // Whether the last OpenForRead gave up waiting for the lock.
    bool LockTimedOut() const;
    // Releases the lock and closes; nothing when closed.
    void Close();

    // With an open file: the bytes read (fewer at the end of the file or on an error), the bytes written
    // (all, or 0 on an error). Without one: EInvalidOperation "File handle is invalid".
    qint64 Read(void* buffer, qint64 count);
    qint64 Write(const void* buffer, qint64 count);
    // The size of the open file; EInvalidOperation "File handle is invalid" without one.
    qint64 Size();

private:
    void DoClose();
    int CheckedHandle() const;

    const QString FFileName;
    mutable std::mutex FLock;
    int FHandle = -1;
    bool FLockTimedOut = false;
    std::chrono::milliseconds FLockWait = DefaultLockWait;
};

// ---- The catalogue's property operations --------------------------------------------------------
// The server catalogue implements these two interfaces and calls the operations below with its cache
// file and its logger.

// A listed server as the operations see it.
class IPropertiesHolder {
public:
    virtual ~IPropertiesHolder() = default;
    // The server's name, which the properties' names are matched against exactly.
    virtual QString GetName() = 0;
    virtual TServerProperties GetProperties() = 0;
    // Merges the value into the server's properties (TServerProperties::Assign).
    virtual void SetProperties(const TServerProperties& value) = 0;
};
using IPropertiesHolderPtr = std::shared_ptr<IPropertiesHolder>;

class IPropertiesCatalogue {
public:
    virtual ~IPropertiesCatalogue() = default;
    // The listed servers in list order, taken at once (a reload meanwhile does not disturb the caller);
    // nothing while the catalogue has no list yet.
    virtual std::optional<std::vector<IPropertiesHolderPtr>> GetListedServers() = 0;
};

// Merges the cache file into the listed servers by name (the later of two records of one name wins).
// Nothing without a list or a cache file; a file whose size is 0 or not a multiple of 104 is ignored.
// A reader that waited in vain for the lock logs at Warn; any error is logged at Error "Unable to read
// cache (%s): %s"; nothing is raised.
void LoadProperties(IPropertiesCatalogue& catalogue, TCacheFile& cacheFile,
                    const std::shared_ptr<ILogger>& log);
// The records of the cache file, read as LoadProperties reads them (and logging what it logs), for a
// caller that merges them itself; none when the file is missing, ignored or unreadable.
std::vector<TServerProperties> ReadPropertiesRecords(TCacheFile& cacheFile,
                                                     const std::shared_ptr<ILogger>& log);

// Records by name, merged into servers one at a time (the later of two records of one name wins): a
// catalogue merges them in the walk that enriches its servers, instead of a walk of its own.
class TPropertiesByName {
public:
    explicit TPropertiesByName(std::vector<TServerProperties> records);
    TPropertiesByName(const TPropertiesByName&) = delete;
    TPropertiesByName& operator=(const TPropertiesByName&) = delete;
    // Merges the record of the server's name (TServerProperties::Assign), when there is one.
    void MergeInto(IPropertiesHolder& server) const;

private:
    std::vector<TServerProperties> FRecords;
    // Positions of the records, by a view of their names.
    QHash<QStringView, std::size_t> FByName;
};

// Writes one record per listed server in list order. Skipped silently when another holder has the file;
// errors are logged at Error "Unable to write cache (%s): %s"; nothing is raised.
void SaveProperties(IPropertiesCatalogue& catalogue, TCacheFile& cacheFile,
                    const std::shared_ptr<ILogger>& log);
// A JSON array of the listed servers' properties objects; empty without a list.
QString SerializeProperties(IPropertiesCatalogue& catalogue);
// Merges a JSON array of properties objects (TServerProperties::FromJson) into the listed servers by name
// (the later of two objects of one name wins). Nothing without a list or for a text of 2 characters or
// fewer; a text that is not such an array is logged at Error and nothing is merged.
void DeserializeProperties(IPropertiesCatalogue& catalogue, const QString& str,
                           const std::shared_ptr<ILogger>& log);

} // namespace Quelmar
