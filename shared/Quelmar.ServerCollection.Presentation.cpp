// How servers are ordered and picked for display.

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "Quelmar.ServerCollection.h"
#include "RTLHelpers.h"

namespace Quelmar {

// Orders and filters VPN servers for display. The chosen sort order is one atomic byte shared by
// the whole process: EffectiveSortOrder reads it and repairs it, and GetComparer and
// GetComparerObj pick a comparison from it. Every comparison reads a TSortKey for each server
// through KeyOf and compares the two keys with CompareKeys. The comparers that take interface
// pointers first cast them to TBoundVPNServer and return 0 when the cast fails. SortServers reads
// each key once, works out each distinct coordinate's distance once, and stable-sorts indices only
// when the list is out of order.
std::atomic<std::uint8_t> TVPNServerPresentation::FSortOrder{
    static_cast<std::uint8_t>(TVPNServerSortOrder::Unsorted)};

namespace {

using TSortOrder = TVPNServerSortOrder;

// What one comparison needs of a server, read once.
struct TSortKey {
    // Lets a comparison of a server with itself return 0; otherwise the rules that put bad values
    // last would return 1 for it.
    const TBoundVPNServer* Server = nullptr;
    QString Name;
    float Distance = 0;
    std::int32_t Ping = 0;
    std::int32_t Load = 0;
    double LastConnected = 0;
};

// The distances of one sort by position: the servers of one place, often many, share one distance, worked
// out once. Servers of another catalogue than the first one's ask their own.
class TDistances {
public:
    float Of(const TBoundVPNServer& server) {
        // The first server seen fixes the catalogue whose distances are kept. dynamic_pointer_cast
        // gives null when its owner is another kind of provider, and then every server asks for
        // its own distance.
        if (!FFirst) {
            FFirst = &server;
            FCatalogue = std::dynamic_pointer_cast<TOpenVPNServersProvider>(server.Owner());
        }
        if (!FCatalogue || !server.SameOwner(*FFirst)) return server.GetDistance();
        const auto [latitude, longitude] =
            server.ReadProperties([](const TServerProperties& p) { return std::pair(p.Lat, p.Long); });
        // Packs the exact bits of both floats, latitude high and longitude low, so only
        // bit-identical coordinates share an entry: 0.0f and -0.0f differ in bits and are each
        // worked out.
        const std::uint64_t key = std::uint64_t(std::bit_cast<std::uint32_t>(latitude)) << 32 |
                                  std::bit_cast<std::uint32_t>(longitude);
        // try_emplace reports added only on the first insert of a key, so CalcDistanceTo runs once
        // per coordinate pair.
        const auto [found, added] = FDistances.try_emplace(key, 0.0f);
        if (added) found->second = FCatalogue->CalcDistanceTo(latitude, longitude);
        return found->second;
    }

private:
    const TBoundVPNServer* FFirst = nullptr;
    std::shared_ptr<const TOpenVPNServersProvider> FCatalogue;
    std::unordered_map<std::uint64_t, float> FDistances;
};

// distances: the memo of a sort over many servers; null for a single comparison.
TSortKey KeyOf(const TBoundVPNServer& server, TSortOrder order, TDistances* distances = nullptr) {
    // Only the fields the order compares are filled, and the rest keep their zero defaults.
    // ByLastConnected also reads the name as its tie-breaker.
    TSortKey key;
    key.Server = &server;
    switch (order) {
    case TSortOrder::ByName:
    case TSortOrder::ByDisplayName:
        key.Name = server.GetDisplayName();
        break;
    case TSortOrder::ByDistance:
        key.Distance = distances ? distances->Of(server) : server.GetDistance();
        break;
    case TSortOrder::ByPing:
    case TSortOrder::ByLoad: {
        const auto [ping, users] =
            server.ReadProperties([](const TServerProperties& p) { return std::pair(p.Ping, p.Usr); });
        key.Ping = ping;
        key.Load = server.LoadFor(users);
        break;
    }
    case TSortOrder::ByLastConnected:
        key.Name = server.GetDisplayName();
        key.LastConnected = server.ReadProperties([](const TServerProperties& p) { return p.LastConnected; });
        break;
    default:
        break;
    }
    return key;
}

// Gives -1, 0 or 1 using operator< alone; when neither side is less, for instance with NaN, the
// result is 0.
template <class T> int Ascending(T l, T r) {
    return l < r ? -1 : r < l ? 1 : 0;
}

// Ascending folds QString::compare's result, whose size may be anything, into -1, 0 or 1.
int CompareNames(const QString& l, const QString& r) {
    // Code units, so upper-case letters come before lower-case ones.
    return Ascending(QString::compare(l, r, Qt::CaseSensitive), 0);
}

// A ping of zero or less is placed after measured pings. For example, l.Ping 0 and r.Ping 40
// returns 1, so r comes first.
int ComparePings(const TSortKey& l, const TSortKey& r) {
    if (l.Server == r.Server) return 0;
    if (l.Ping <= 0) return 1;
    if (r.Ping <= 0) return -1;
    return Ascending(l.Ping, r.Ping);
}

int CompareKeys(TSortOrder order, const TSortKey& l, const TSortKey& r) {
    switch (order) {
    case TSortOrder::ByName:
    case TSortOrder::ByDisplayName:
        return CompareNames(l.Name, r.Name);
    case TSortOrder::ByDistance:
        if (l.Server == r.Server) return 0;
        // A NaN or negative distance goes last: l at -1 and r at 500 returns 1.
        if (std::isnan(l.Distance) || l.Distance < 0) return 1;
        if (std::isnan(r.Distance) || r.Distance < 0) return -1;
        return Ascending(l.Distance, r.Distance);
    case TSortOrder::ByPing:
        return ComparePings(l, r);
    case TSortOrder::ByLoad:
        if (l.Server == r.Server) return 0;
        // A negative load goes last, and equal loads are ordered by ping.
        if (l.Load < 0) return 1;
        if (r.Load < 0) return -1;
        if (const int c = Ascending(l.Load, r.Load)) return c;
        return ComparePings(l, r);
    case TSortOrder::ByLastConnected:
        // The arguments are swapped so the most recent time comes first. With l at 200 and r at
        // 100, Ascending(100, 200) is -1, so l leads; equal times fall back to the name.
        if (const int c = Ascending(r.LastConnected, l.LastConnected)) return c;
        return CompareNames(l.Name, r.Name);
    default:
        return 0;
    }
}

// Reads both keys afresh with no distance memo, which suits one comparison. Sorting many servers
// goes through SortServers instead.
int CompareObjects(TSortOrder order, const TBoundVPNServer& l, const TBoundVPNServer& r) {
    return CompareKeys(order, KeyOf(l, order), KeyOf(r, order));
}

// The listed servers behind the interfaces; 0 when either is not one.
int CompareListed(TSortOrder order, const IVPNServerPtr& l, const IVPNServerPtr& r) {
    // A null pointer or another server type casts to null, and the pair then counts as equal.
    const auto* a = dynamic_cast<const TBoundVPNServer*>(l.get());
    const auto* b = dynamic_cast<const TBoundVPNServer*>(r.get());
    return a && b ? CompareObjects(order, *a, *b) : 0;
}

QString DisplayNameOf(const IVPNServerPtr& server) {
    return server ? server->GetName() : QString();
}

} // namespace

TVPNServerPresentation::TSortOrder TVPNServerPresentation::EffectiveSortOrder() {
    TSortOrder order = SortOrder();
    // A byte past the last known order is replaced by GetDefaultSortOrder and stored back, so
    // later reads find a valid order.
    if (static_cast<std::uint8_t>(order) > static_cast<std::uint8_t>(TSortOrder::ByLastConnected)) {
        order = GetDefaultSortOrder();
        StoreSortOrder(order);
    }
    return order;
}

TVPNServerPresentation::TComparer TVPNServerPresentation::GetComparer() {
    switch (EffectiveSortOrder()) {
    case TSortOrder::ByName:
        return CompareByName;
    case TSortOrder::ByDisplayName:
        return CompareByDisplayName;
    case TSortOrder::ByDistance:
        return CompareByDistance;
    case TSortOrder::ByPing:
        return CompareByPing;
    case TSortOrder::ByLoad:
        return CompareByLoad;
    case TSortOrder::ByLastConnected:
        return CompareByLastConnected;
    default:
        return CompareUnsorted;
    }
}

TVPNServerPresentation::TComparerObj TVPNServerPresentation::GetComparerObj() {
    const TSortOrder order = EffectiveSortOrder();
    // The order is captured by value, so a comparer already handed out keeps its order when the
    // stored one changes.
    return
        [order](const TBoundVPNServer& l, const TBoundVPNServer& r) { return CompareObjects(order, l, r); };
}

int TVPNServerPresentation::CompareByName(const IVPNServerPtr& l, const IVPNServerPtr& r) {
    // Compares GetName through the interface with no cast, so it works for any server type;
    // neither pointer may be null.
    return CompareNames(l->GetName(), r->GetName());
}
int TVPNServerPresentation::CompareByDisplayName(const IVPNServerPtr& l, const IVPNServerPtr& r) {
    return CompareListed(TSortOrder::ByDisplayName, l, r);
}
int TVPNServerPresentation::CompareByDistance(const IVPNServerPtr& l, const IVPNServerPtr& r) {
    return CompareListed(TSortOrder::ByDistance, l, r);
}
int TVPNServerPresentation::CompareByPing(const IVPNServerPtr& l, const IVPNServerPtr& r) {
    return CompareListed(TSortOrder::ByPing, l, r);
}
int TVPNServerPresentation::CompareByLoad(const IVPNServerPtr& l, const IVPNServerPtr& r) {
    return CompareListed(TSortOrder::ByLoad, l, r);
}
int TVPNServerPresentation::CompareByLastConnected(const IVPNServerPtr& l, const IVPNServerPtr& r) {
    return CompareListed(TSortOrder::ByLastConnected, l, r);
}

int TVPNServerPresentation::CompareByNameObj(const TBoundVPNServer& l, const TBoundVPNServer& r) {
    return CompareObjects(TSortOrder::ByName, l, r);
}
int TVPNServerPresentation::CompareByDisplayNameObj(const TBoundVPNServer& l, const TBoundVPNServer& r) {
    return CompareObjects(TSortOrder::ByDisplayName, l, r);
}
int TVPNServerPresentation::CompareByDistanceObj(const TBoundVPNServer& l, const TBoundVPNServer& r) {
    return CompareObjects(TSortOrder::ByDistance, l, r);
}
int TVPNServerPresentation::CompareByPingObj(const TBoundVPNServer& l, const TBoundVPNServer& r) {
    return CompareObjects(TSortOrder::ByPing, l, r);
}
int TVPNServerPresentation::CompareByLoadObj(const TBoundVPNServer& l, const TBoundVPNServer& r) {
    return CompareObjects(TSortOrder::ByLoad, l, r);
}
int TVPNServerPresentation::CompareByLastConnectedObj(const TBoundVPNServer& l, const TBoundVPNServer& r) {
    return CompareObjects(TSortOrder::ByLastConnected, l, r);
}

void TVPNServerPresentation::SortServers(TBoundServerList& servers, TSortOrder order) {
    // Unsorted, or fewer than two servers, leaves the list as it is.
    if (order == TSortOrder::Unsorted || servers.size() < 2) return;
    std::vector<TSortKey> keys;
    keys.reserve(servers.size());
    TDistances distances;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        PrefetchAhead(servers, i);
        // Reads each server's properties once instead of at every comparison; distances share the
        // one memo.
        keys.push_back(KeyOf(*servers[i], order, &distances));
    }
    const auto less = [&](std::uint32_t l, std::uint32_t r) {
        return CompareKeys(order, keys[l], keys[r]) < 0;
    };
    // Lists mostly come from a list already in this order; a stable sort would leave them as they are.
    bool sorted = true;
    // One pass of n-1 comparisons that stops at the first pair out of order. Keys 1, 2, 2, 3 pass,
    // because equal neighbours are not less.
    for (std::uint32_t i = 1; sorted && i < keys.size(); ++i)
        sorted = !less(i, i - 1);
    if (sorted) return;
    // The keys stay where they are; only their small indices move while sorting.
    std::vector<std::uint32_t> index(servers.size());
    std::iota(index.begin(), index.end(), 0u);
    // A stable sort keeps servers with equal keys in their input order.
    std::stable_sort(index.begin(), index.end(), less);
    TBoundServerList result;
    result.reserve(servers.size());
    // The index vector is a permutation, so each server is moved out exactly once and no
    // moved-from entry is read.
    for (const std::uint32_t i : index)
        result.push_back(std::move(servers[i]));
    servers = std::move(result);
}

bool TVPNServerPresentation::FilterText(const IVPNServerPtr& server, const QString& text) {
    // An empty filter text matches every server. A null server has an empty name, so it matches
    // nothing else.
    return text.isEmpty() || ContainsIgnoringCase(DisplayNameOf(server), text);
}

bool TVPNServerPresentation::FilterPrivate(const IVPNServerPtr& server) {
    return ContainsIgnoringCase(DisplayNameOf(server), u"Private");
}

bool TVPNServerPresentation::FilterP2P(const IVPNServerPtr& server) {
    return ContainsIgnoringCase(DisplayNameOf(server), u"P2P");
}

bool TVPNServerPresentation::FilterSpecial(const IVPNServerPtr& server) {
    static const QStringList words = {QStringLiteral("Double"), QStringLiteral("NFLX"), QStringLiteral("BBC"),
                                      QStringLiteral("Stunnel")};
    // A name holding any of the words matches. Otherwise only a TOpenVPNServer whose profile has
    // one of the two marker lines matches.
    if (ContainsAny(DisplayNameOf(server), words, false)) return true;
    const auto* profile = dynamic_cast<const TOpenVPNServer*>(server.get());
    return profile && (profile->HasProfileLine(QStringLiteral("#special")) ||
                       profile->HasProfileLine(QStringLiteral("#stunnel")));
}

} // namespace Quelmar
