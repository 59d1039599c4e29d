#pragma once
// The facts a server's profile does not hold (country, position, ping, users, last connection), their
// merge rules, their JSON form, and the cache file that the manager and the service share them through.

#include <QHash>
#include <QString>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
// read whole. Each load and each save opens the file for itself (a THandle, with a descriptor of its own)
// and takes a lock on its first byte (an open file description lock), which keeps a writer and readers
// apart across processes and between two objects of one process: a writer that finds the file locked there
// gives up at once; a reader waits for a writer, but only up to LockWait, so that no other program can
// hold it up for long. Files are opened without following a symbolic link; the file is created with mode
// 0664 whatever the umask, since the manager and the service both write it.
//
// Threads: the object belongs to one catalogue and is used by every thread that loads or saves it (in the
// service the owner thread, which stamps connections and saves at pause and stop, and the load update's
// task, which reloads and saves; in the manager the GUI thread and pool tasks). Its opens meet on the
// object's monitor (FLock with FClosed) instead of refusing each other: a write open waits until no other
// open of this object is writing or reading, a read open waits while one is writing. A read that waits for
// another holder's lock holds no lock of this object meanwhile, so that a save of another thread is not
// held up behind it. One thread holds at most one open of the object at a time.
class TCacheFile {
public:
    static constexpr std::chrono::milliseconds DefaultLockWait{5000};

    // One open of the file, for one load or save; closing it, or its end, releases the file lock and lets
    // the object's other opens in. A failed open gives a closed handle. The object must outlive it.
    class THandle {
    public:
        THandle() = default;
        ~THandle() { Close(); }
        THandle(THandle&& other) noexcept;
        THandle& operator=(THandle&& other) noexcept;

        bool IsOpen() const { return FFd >= 0; }
        explicit operator bool() const { return IsOpen(); }
        // Whether the read open that gave this closed handle gave up waiting for the lock.
        bool LockTimedOut() const { return FLockTimedOut; }
        // The bytes read (fewer at the end of the file or on an error). Closed: EInvalidOperation "File
        // handle is invalid", as for Write and Size.
        qint64 Read(void* buffer, qint64 count);
        // The bytes written (all, or 0 on an error). The first write empties the file: an open that writes
        // nothing leaves the content as it was.
        qint64 Write(const void* buffer, qint64 count);
        // The size of the file.
        qint64 Size();
        // Nothing when closed.
        void Close();

    private:
        friend class TCacheFile;
        THandle(TCacheFile* owner, int fd, bool writes) : FOwner(owner), FFd(fd), FWrites(writes) {}
        int CheckedFd() const;

        TCacheFile* FOwner = nullptr;
        int FFd = -1;
        bool FWrites = false;
        bool FEmptied = false;
        bool FLockTimedOut = false;
    };

    // What an open is about to wait for.
    enum class TWait { ForThisObject, ForAnotherHolder };

    explicit TCacheFile(const QString& fileName) : FFileName(fileName) {}
    TCacheFile(const TCacheFile&) = delete;
    TCacheFile& operator=(const TCacheFile&) = delete;

    const QString& FileName() const { return FFileName; }
    std::chrono::milliseconds LockWait() const;
    void SetLockWait(std::chrono::milliseconds wait);

    // Waits for the other opens of this object. Closed when the file or its folder cannot be created or
    // another holder has it locked; else open and locked for writing. A missing folder is created
    // group-writable and setgid.
    THandle OpenForWrite();
    // Waits for a write open of this object. Closed when the file does not exist or cannot be opened (a
    // link, or a file with a second name, is not), or when no shared lock came within LockWait
    // (LockTimedOut then tells so).
    THandle OpenForRead();

    // For tests, set before the object is shared: called by an open before it waits, under FLock when it
    // waits for this object's opens; it must not use the object.
    std::function<void(TWait)> FOnWait;

private:
    // Waits on the monitor (locked) until ready() holds.
    template <class Ready> void AwaitOpens(std::unique_lock<std::mutex>& lock, Ready ready);
    void Closed(bool writes);

    const QString FFileName;
    mutable std::mutex FLock;
    std::condition_variable FClosed;
    bool FWriting = false; // under FLock: an open of this object holds the write lock
    int FReading = 0;      // under FLock: the opens of this object that hold a read lock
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
    // The record of the name; null when there is none.
    const TServerProperties* Find(const QString& name) const;

private:
    std::vector<TServerProperties> FRecords;
    // Positions of the records, by a view of their names.
    QHash<QStringView, std::size_t> FByName;
};

// Writes one record per listed server in list order, taken once the file is open: a save that waited for
// another of the same cache file object writes the values that hold after it. Skipped silently when
// another holder has the file; errors are logged at Error "Unable to write cache (%s): %s"; nothing is
// raised.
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
