#pragma once
// OpenVPN profiles, the servers read from them, the server catalogue, and how servers are ordered and
// filtered for display.

#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Logging.h"
#include "Quelmar.Configuration.Core.h"
#include "Quelmar.DataProviders.Core.h"
#include "Quelmar.ServerCollection.Base.h"
#include "Quelmar.ServerCollection.ConfigFile.h"

namespace Quelmar {

// An OpenVPN profile: lines of a name, a blank, a value and an optional "#" comment. A changed line keeps
// the name's letter case and its tail (trailing blanks and comment). A name matches a line that holds only
// the name or that begins with it and one blank ("remote" does not match "remote-random"); a line with
// leading white space and a value, or a tab after the name, matches nothing. "#load 50" is the parameter
// "#load" with the value "50". Lines inside inline blocks ("<ca>" to "</ca>") are data, never parameters:
// no lookup finds them and no change touches them.
//
// A loaded profile stays as its bytes until it is changed; lookups decode only the lines that can match.
class TOvpnFile : public TTextConfigFile {
public:
    TOvpnFile();

    // False, with lineIndex untouched, for a name with an inner blank.
    bool FindParam(const QString& name, QString& value, int& lineIndex) const override;
    // Raises Exception "Wrong parameter ('<name>'). Parameter cannot contain spaces." for a name with an
    // inner blank.
    int GetParamLineIndex(const QString& name) const override;
    int FindParamLineIndex(const QString& name) const override;
    // FindParamLineIndex of each name, in one pass over the lines; indices holds as many as names.
    void FindParamLineIndices(std::span<const QString> names, std::span<int> indices) const;
    bool ParamMatches(int lineIndex, const QString& name) const override;
    // The value of the line at the index (the name is not used); empty outside the lines.
    QString GetParamValue(int lineIndex, const QString& name) const override;
    // The same as the bytes of the line, when the line is kept packed and is plain ASCII (each byte its
    // character); nothing for any other line.
    std::optional<QByteArrayView> PlainParamValue(int lineIndex) const;
    // Outside the lines appends "name value". Otherwise replaces the line's value only when it differs
    // (case-sensitive); an equal value changes nothing, not even Changed.
    void SetParamValue(int lineIndex, const QString& name, const QString& value) override;

protected:
    // Name, value and tail of a line; a line that does not match (blank) gives three empty texts.
    static void SplitLine(const QString& line, QString& name, QString& value, QString& tail);
};

class TOpenVPNServersProvider;
class TBoundVPNServer;

// The entry of that file name in the folder: the exact spelling first, else one that differs only in
// letter case; empty when there is none.
QString FindProfileFile(const QString& folder, const QString& fileName);
using TBoundVPNServerPtr = std::shared_ptr<TBoundVPNServer>;

// ---- Servers ----------------------------------------------------------------------------------------

// A server read from its profile: name, protocol, address, port and gateway. Construct, then call
// Initialize (the container does both). Everything else (settings, logging, distances, flags) comes
// through the owner, which must be a TOpenVPNServersProvider and must outlive the server.
//
// A temporary server works on a copy of the profile in AppTempPath: its Initialize creates the copy
// (exclusively, mode 0600) from the profile lines that pass the OpenVPN allow-list (TOvpnProfileFilter),
// and releasing the server deletes the copy. A listed server is read-only after Initialize apart from its
// properties (and TBoundVPNServer's visibility), so any thread may read it.
class TOpenVPNServer : public TBaseServer, public IInitializable {
public:
    // configFilePath: the profile, normally in OpenVPNConfigPath.
    TOpenVPNServer(const std::shared_ptr<IVPNServersProvider>& owner, const QString& configFilePath,
                   bool useTempFile);
    // Deletes a temporary copy (Dispose).
    ~TOpenVPNServer() override;

    QString GetName() override { return FName; }
    IPv4 GetIP() override { return FIP; }
    std::uint32_t GetPort() override { return FPort; }
    QString GetProtocol() override { return FProtocol; }
    // Store the value and set the profile's "remote" ("<address> <port>") or "proto" line in memory;
    // written at the next Save or with automatic saving. A persistent server logs a warning first.
    void SetPort(std::uint32_t value) override;
    void SetProtocol(const QString& value) override;

    // Reads the profile (for a temporary server: makes the copy first). Problems with "proto", "remote",
    // "route" and "#load" are logged and leave the defaults. A temporary server raises when the copy
    // cannot be made (the source missing, not a file of its own, or the folder unusable); a listed one
    // raises when an existing profile cannot be read.
    void Initialize() override;
    // Deletes a temporary copy; a failure is logged.
    virtual void Dispose();

    // The file worked on: the copy of a temporary server.
    const QString& FullPath() const { return FFullPath; }
    // File name of the source profile, with extension.
    const QString& FileName() const { return FFileName; }
    bool IsTemp() const { return FIsTemp; }
    // The profile's lines. The OpenVPN manager edits a prepared copy through it (and saves it).
    TOvpnFile& Config() { return FConfig; }
    // The first address of the "route" line, else the "remote" address.
    IPv4 GatewayIP() const { return FGatewayIP; }
    // Whether the profile holds a line of that name ("#stunnel", "#special").
    bool HasProfileLine(const QString& name) const { return FConfig.FindParamLineIndex(name) >= 0; }

protected:
    std::shared_ptr<TOpenVPNServersProvider> GetOwner() const;
    std::shared_ptr<ILogger> GetLog() const;
    void LogError(const QString& message) const;
    // Initialize's work; with loadLine, also the index of the "#load" line (-1 when none), found in the
    // same pass over the profile.
    void ReadProfile(int* loadLine);

    QString FFullPath;
    QString FFileName;
    QString FName;
    IPv4 FIP;
    std::uint32_t FPort = 0;
    QString FProtocol;
    bool FIsTemp = false;
    TOvpnFile FConfig;
    IPv4 FGatewayIP;

private:
    void MakeTemporaryCopy();
    // The address, else the host of the "remote" line; empty when there is none.
    QString RemoteHost() const;

    QString FCopyPath; // the temporary copy, once made: the only file Dispose deletes
};
using TOpenVPNServerPtr = std::shared_ptr<TOpenVPNServer>;

// The server as the catalogue lists it: load, ping, distance, flag and visibility for the server list.
class TBoundVPNServer : public TOpenVPNServer {
public:
    using TOpenVPNServer::TOpenVPNServer;

    // Also reads the load multiplier: the setting DefaultUserLoad, or the profile's "#load" line.
    void Initialize() override;

    bool GetVisible() const { return FVisible; }
    void SetVisible(bool value) { FVisible = value; }
    // Set once, when the server is initialised.
    const QString& GetDisplayName() const { return FName; }
    std::int32_t GetLoadMultiplier() const { return FLoadMultiplier; }
    std::int32_t GetPing() const { return PropertiesCopy().Ping; }
    // Per cent: users times the multiplier, at most 100; -1 when the users are unknown.
    std::int32_t GetLoad() const;
    // The same for a number of users read already (from a properties copy).
    std::int32_t LoadFor(std::int32_t users) const;
    // "35%", or empty when the load is unknown.
    QString GetLoadStr() const;
    // From the local position in the owner's unit; NaN when unknown (or without an owner).
    float GetDistance() const;
    // "1234 km." or "767 mi."; empty when unknown.
    QString GetDistanceStr() const;
    // The owner's flag image of the server's country; -1 without one.
    std::int32_t GetCountryFlagIndex() const;

private:
    std::int32_t FLoadMultiplier = 0;
    std::atomic<bool> FVisible{false};
};
using TBoundServerList = std::vector<TBoundVPNServerPtr>;

// ---- Presentation -----------------------------------------------------------------------------------

QUELMAR_SCOPED_ENUM(TVPNServerSortOrder, std::uint8_t, Unsorted, ByName, ByDisplayName, ByDistance, ByPing,
                    ByLoad, ByLastConnected)

// How servers are ordered and picked for display. No instance is made.
//
// Comparisons answer negative (left first), 0 or positive. Unknown values go last: a distance that is NaN
// or negative, a ping of 0 or less, a load below 0. ByName and ByDisplayName compare UTF-16 code units
// (upper case before lower case); ByLoad breaks ties by the ping rule; ByLastConnected puts the later
// first and breaks ties by display name. Two unknown values answer 1 both ways, so sort with
// less(a, b) = compare(a, b) < 0 and a stable sort (SortServers does).
class TVPNServerPresentation {
public:
    using TSortOrder = TVPNServerSortOrder;
    using TComparer = std::function<int(const IVPNServerPtr&, const IVPNServerPtr&)>;
    using TComparerObj = std::function<int(const TBoundVPNServer&, const TBoundVPNServer&)>;
    using TFilter = std::function<bool(const IVPNServerPtr&)>;

    TVPNServerPresentation() = delete;

    // ByName.
    static TSortOrder GetDefaultSortOrder() { return TSortOrder::ByName; }
    // The process-wide current order, Unsorted at start; a byte read and written without a lock. The
    // catalogue's SetSortOrder is the way to change it (it re-sorts the list too).
    static TSortOrder SortOrder() { return static_cast<TSortOrder>(FSortOrder.load()); }
    static void StoreSortOrder(TSortOrder order) { FSortOrder = static_cast<std::uint8_t>(order); }
    // The current order, where a stored value above ByLastConnected is replaced (and stored back) by the
    // default.
    static TSortOrder EffectiveSortOrder();

    static TComparer GetComparer();
    static TComparerObj GetComparerObj();

    // The interface forms compare the listed servers behind the interfaces; a server that is not listed
    // (not a TBoundVPNServer) compares 0 with anything, except by name.
    static int CompareUnsorted(const IVPNServerPtr&, const IVPNServerPtr&) { return 0; }
    static int CompareByName(const IVPNServerPtr& l, const IVPNServerPtr& r);
    static int CompareByDisplayName(const IVPNServerPtr& l, const IVPNServerPtr& r);
    static int CompareByDistance(const IVPNServerPtr& l, const IVPNServerPtr& r);
    static int CompareByPing(const IVPNServerPtr& l, const IVPNServerPtr& r);
    static int CompareByLoad(const IVPNServerPtr& l, const IVPNServerPtr& r);
    static int CompareByLastConnected(const IVPNServerPtr& l, const IVPNServerPtr& r);
    static int CompareUnsortedObj(const TBoundVPNServer&, const TBoundVPNServer&) { return 0; }
    static int CompareByNameObj(const TBoundVPNServer& l, const TBoundVPNServer& r);
    static int CompareByDisplayNameObj(const TBoundVPNServer& l, const TBoundVPNServer& r);
    static int CompareByDistanceObj(const TBoundVPNServer& l, const TBoundVPNServer& r);
    static int CompareByPingObj(const TBoundVPNServer& l, const TBoundVPNServer& r);
    static int CompareByLoadObj(const TBoundVPNServer& l, const TBoundVPNServer& r);
    static int CompareByLastConnectedObj(const TBoundVPNServer& l, const TBoundVPNServer& r);

    // Stable sort by the order's comparison; every server's values are read once, before sorting, so that
    // properties changing meanwhile cannot upset the sort.
    static void SortServers(TBoundServerList& servers, TSortOrder order);

    // True for an empty text, else whether the display name contains it (letter case ignored).
    static bool FilterText(const IVPNServerPtr& server, const QString& text);
    // The name contains "Private" (letter case ignored).
    static bool FilterPrivate(const IVPNServerPtr& server);
    static bool FilterNotPrivate(const IVPNServerPtr& server) { return !FilterPrivate(server); }
    // The name contains "P2P" (letter case ignored).
    static bool FilterP2P(const IVPNServerPtr& server);
    // The display name contains "Double", "NFLX", "BBC" or "Stunnel" (letter case ignored), or the profile
    // has a "#special" or "#stunnel" line.
    static bool FilterSpecial(const IVPNServerPtr& server);

private:
    static std::atomic<std::uint8_t> FSortOrder;
};

// ---- The catalogue ----------------------------------------------------------------------------------

// The server catalogue: one listed server per "*.ovpn" file of OpenVPNConfigPath, with countries and
// positions from the geolocation and the properties cache merged in. A container singleton; create it
// with std::make_shared (servers keep a weak reference to it), set the fields, then Initialize.
//
// Lists are immutable snapshots: a load, reload or re-sort builds a complete new list and publishes it,
// so a caller walking a list it got is never disturbed and keeps the servers it holds. One re-entrant lock
// serializes full loads, reloads and the adding of private servers: a call that finds it held by another
// thread waits for that thread and returns without doing the work itself. The loads and saves of the
// properties cache, from whichever thread, meet on its one cache file object (TCacheFile), which makes
// them wait for each other. Profile names match without regard to letter case.
class TOpenVPNServersProvider : public TBaseServersProvider<TOpenVPNServer>,
                                public IPropertiesCatalogue,
                                public IInitializable,
                                public IDisposable,
                                public std::enable_shared_from_this<TOpenVPNServersProvider> {
public:
    using TSortOrder = TVPNServerSortOrder;

    // Set before Initialize (the container injects them). FPrvFlags may stay null (flag index -1).
    std::shared_ptr<ILogger> FLog;
    IConfigurationPtr FCfg;
    IDynamicConfigurationPtr FLocalCfg;
    ILocationProviderPtr FPrvLocations;
    IFlagsProviderPtr FPrvFlags;

    // Takes the profile folder and the cache file's path from the settings; reads nothing yet.
    void Initialize() override;
    // Drops the cache file object; the property operations do nothing afterwards.
    void Dispose() override;

    // The listed servers. With no list, or an empty one, first the full load and GeoParametersUpdated.
    IVPNServerListPtr GetServers() override;
    // The list loaded as GetServers loads it, and the client placed by the run-time keys as they are now:
    // unless this call made the full load (which places it), GeoParametersUpdated follows, for a list
    // loaded before the keys were stored.
    void LoadAndPlace();
    // Builds the list from the profile folder, merges the cache, enriches servers the cache does not know
    // (country guessed from the name, else from the gateway's geolocation; position from the geolocation)
    // and then saves the cache. A profile that cannot be read is logged and left out.
    void LoadServerList();
    // Rebuilds the list from the folder, keeping the server objects of the profiles still there (their
    // properties and visibility); the full load when there is no list. A new server takes its record of
    // the cache; a kept one only the record's connection time, when it is later than its own.
    void ReloadServerList();
    // Servers whose "remote" address or properties' address (normally the gateway) equals the address, in
    // list order; a binary search in an index of the list, not a walk over it.
    IVPNServerListPtr GetByIP(IPv4 address) override;
    // True when the server is a TOpenVPNServer whose name contains "Stunnel" (letter case ignored) or
    // whose profile has a "#stunnel" line.
    bool IsStunnel(const IVPNServerPtr& server) const;
    // Stamps the listed servers of that name (letter case ignored) with the current local time and saves
    // the cache once for each.
    void UpdateLastConnected(const QString& serverName);

    // The prepared server for one connection, for the OpenVPN manager. Returns a temporary TOpenVPNServer
    // whose FullPath is a new file in AppTempPath holding the server's profile with:
    //   - "proto" set to the setting ConnectionProtocol;
    //   - "remote" set to "<address> <port>" when the port setting of that protocol (UDPPort or TCPPort)
    //     is not 0; a "remote" naming a host keeps the host;
    //   - the setting CustomConfigLines appended when CustomConfigLinesAllowed is True.
    // Every save of the copy, this one and any later change through Config() (the stunnel endpoint's
    // "proto" and "remote"), first passes the final lines through the OpenVPN allow-list
    // (TOvpnProfileFilter: dropped lines logged at Warn, file arguments inlined) and then checks the bytes
    // as written (TOvpnProfileFilter::CheckWritten); a refusal writes nothing and raises EProfileRefused.
    // The file (mode 0600, named "<name>.ovpn", else "<name>_1.ovpn" and so on) is written before the
    // server is returned, and its Config() has automatic saving on. OpenVPN reads the file with
    // OvpnWindowsOnlyOptions named in --ignore-unknown-option. The caller holds the only reference:
    // releasing the server deletes the file (and the service empties AppTempPath when it stops). Null
    // (after an Error log line) for an empty name ("Server not selected. Connection aborted."), for a name
    // that is not a plain file name or has no profile directly in OpenVPNConfigPath, for a profile the
    // allow-list refuses (its reason logged first) ("Configuration file not found (%s). Connection
    // aborted."), and for a protocol or port setting that cannot stand in a profile line. Raises when the
    // copy cannot be made or written.
    IVPNServerPtr InitializeServer(const QString& serverName);
    // Writes "Zprivate-<name>.ovpn" from the template "Zprivate.ovpn" with the address in its "remote"
    // line (the template's port kept) and a copy in OpenVPNCustomBakPath. False when another thread held
    // the lock. Raises for an invalid address or name, an existing profile ("Server '%s' already exists"),
    // a missing template or one without "remote", and an existing backup (the profile then stays).
    bool AddPrivateServer(const QString& ip, const QString& serverName);
    // The local position for distances: from the run-time key "LocalIP", else "PublicIP", else 0.0.0.0;
    // the unit from the geolocation; then ReOrder.
    void GeoParametersUpdated();
    IPv4 LocalIP() const;
    QString CountryCode() const;
    // Distance from the local position in the current unit; NaN when unknown.
    float CalcDistanceTo(float latitude, float longitude) const;
    // The same as "%d %s" (rounded half to even, "km." or "mi."); empty when unknown.
    QString GetDistanceStrTo(float latitude, float longitude) const;
    std::int32_t GetCountryFlagIndex(const QString& countryCode) const;

    // The cache file and the properties JSON of the listed servers.
    void LoadProperties();
    void SaveProperties();
    QString SerializeProperties();
    void DeserializeProperties(const QString& text);
    std::optional<std::vector<IPropertiesHolderPtr>> GetListedServers() override;

    // Stores the order (process-wide) and, when it differs and there is a list, publishes the list sorted
    // by it.
    void SetSortOrder(TSortOrder order);
    TSortOrder GetSortOrder() const { return TVPNServerPresentation::SortOrder(); }
    // Publishes the list sorted again by the current order (after distances, pings or loads changed).
    void ReOrder();
    // Without a filter the catalogue's list; otherwise the first maxItems passing servers in list order
    // (all for maxItems 0 or less), sorted by the current order. Loads first when there is no list.
    IVPNServerListPtr GetSubList(const TVPNServerPresentation::TFilter& filter, std::int32_t maxItems);
    // The list published last, as GetServers gives it but without loading; null when there is none.
    IVPNServerListPtr GetPublished() const;
    // The number of the servers the list published last holds: a re-sort keeps it, a load or reload
    // makes another. 0 before the first list.
    std::uint64_t PublishedServerSet() const;
    // The visible listed servers, sorted by the current order; empty without a list.
    TBoundServerList GetVisible();
    void ClearVisibility();
    // The listed server with the smallest known distance (an unknown one when none is known); null for an
    // empty catalogue. Loads first when there is no list.
    TBoundVPNServerPtr GetNearest();
    // The listed servers as objects, in list order; empty without a list.
    TBoundServerList GetServerObjects() const;

    // There is a list with at least one server and no full load is running.
    bool Initialized() const;

    // The setting DefaultUserLoad (0 without a configuration); read once for all the servers a load makes.
    std::int32_t DefaultUserLoad() const;

    // For the servers: the lines of a prepared profile that may reach OpenVPN, the dropped ones logged at
    // Warn. Raises EProfileRefused when the profile cannot be handed to OpenVPN at all.
    QStringList PrepareProfileLines(const QStringList& lines, TTextFileEncoding encoding,
                                    const QString& profileName) const;

private:
    // Each server's positions in a list under its "remote" address and under its properties' address,
    // as (address << 32 | position), sorted: the servers of one address lie together in list order.
    struct TAddressIndex {
        // Provided, not implicit: clang settles whether the struct is default-constructible where the
        // optional below is declared, inside the unfinished enclosing class, and says no while member
        // initialisers are pending there; emplace() asks just that.
        TAddressIndex() {}
        std::uint64_t AddressChanges = 0; // TBaseServer::AddressChanges() when it was built
        std::vector<std::uint64_t> Entries;
    };
    struct TSnapshot {
        TVPNServerList Servers;
        TBoundServerList Objects; // the same servers, in the same order
        // Sorted in this order by the values the servers had at this count of property changes.
        TVPNServerSortOrder Order = TVPNServerSortOrder::Unsorted;
        std::uint64_t PropertyChanges = 0;
        std::uint64_t ServerSet = 0;
        // Built at the first lookup by address, and again at a lookup after an address changed.
        mutable std::mutex IndexLock;
        mutable std::optional<TAddressIndex> Index;
    };
    struct TLocalPosition {
        IPv4 IP;
        QString CountryCode;
        float Latitude = std::numeric_limits<float>::quiet_NaN();
        float Longitude = std::numeric_limits<float>::quiet_NaN();
        TDistanceMetric Metric = TDistanceMetric::Kilometers;
    };

    std::shared_ptr<const TSnapshot> Snapshot() const;
    // The list published last; with none, or an empty one, the full load and GeoParametersUpdated first
    // (then *placed is set). Null only when the load this call waited for failed.
    std::shared_ptr<const TSnapshot> LoadedSnapshot(bool* placed = nullptr);
    // Sorts by the current order and publishes; the caller holds FPublishLock. serverSet: the number of
    // the list's servers, that of the list published last when they are the same, else a new one.
    void Publish(TBoundServerList servers, std::uint64_t serverSet);
    TBoundVPNServerPtr CreateServer(const QString& path);
    // Merges guessed and geolocated facts into a server the cache did not know; true when it did that.
    bool Enrich(TBoundVPNServer& server);
    TLocalPosition LocalPosition() const;
    // Holds the setting DefaultUserLoad for the servers a load or reload makes, while it runs.
    class TUserLoadScope;

    QString FCurrentPath;
    std::unique_ptr<TCacheFile> FCacheFile;
    std::recursive_mutex FFileOperation;
    std::atomic<bool> FLoading{false};
    static constexpr std::int64_t kNoUserLoad = INT64_MIN;
    std::atomic<std::int64_t> FUserLoad{kNoUserLoad}; // DefaultUserLoad while a load runs
    std::mutex FPublishLock; // one publisher at a time, so that no re-sort undoes a reload
    // The last number given to a set of servers; under FPublishLock.
    std::uint64_t FServerSets = 0;
    mutable std::mutex FListLock;
    std::shared_ptr<const TSnapshot> FList;
    mutable std::mutex FGeoLock;
    TLocalPosition FLocal;
};
using TOpenVPNServersProviderPtr = std::shared_ptr<TOpenVPNServersProvider>;

// A server name from a client or a download, which names a profile, a download and a folder of the service:
// a plain file name of at most MaxServerNameChars characters (UTF-16 units, as Windows counts them), not ".",
// with no "..", "/", "\", double quote or control character (C0, C1 and DEL) anywhere.
constexpr qsizetype MaxServerNameChars = 255;
bool IsPlainServerName(const QString& name);

} // namespace Quelmar
