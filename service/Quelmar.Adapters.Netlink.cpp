/*
 * Drives one rtnetlink socket through libnl-route to list links, switch a link's IFF_UP flag, and
 * record and put back a link's routes and IPv6 addresses. LinkState walks the kernel's route and
 * address caches and keeps, as JSON with textual addresses, only entries that this link can re-add
 * on its own. RestoreLinkState passes each entry to AddAddress or AddRoute. These parse and
 * range-check every field again, because the JSON may come back from a stored ledger. They send
 * with NLM_F_EXCL, so an entry already present reports -NLE_EXIST instead of being replaced.
 */
#include "Quelmar.Adapters.Netlink.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <limits>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <memory>
#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>

#include "Quelmar.NetworkState.h"

namespace Quelmar {

namespace {

// Address flags that describe how an address was set up; the others are the kernel's state.
constexpr unsigned KeptAddressFlags = IFA_F_NODAD | IFA_F_NOPREFIXROUTE | IFA_F_MANAGETEMPADDR;

// These deleters let unique_ptr free caches and drop object references on every way out, including
// the exceptions that Number and Parse raise partway through.
struct TCacheFree {
    void operator()(nl_cache* c) const { nl_cache_free(c); }
};
struct TAddrPut {
    void operator()(nl_addr* a) const { nl_addr_put(a); }
};
struct TRoutePut {
    void operator()(rtnl_route* r) const { rtnl_route_put(r); }
};
struct TAddressPut {
    void operator()(rtnl_addr* a) const { rtnl_addr_put(a); }
};
struct TLinkPut {
    void operator()(rtnl_link* l) const { rtnl_link_put(l); }
};
using TCache = std::unique_ptr<nl_cache, TCacheFree>;
using TAddr = std::unique_ptr<nl_addr, TAddrPut>;

// Builds the message from the request name and libnl's text for the code. For example, Raise("list
// links", error) produces "list links: " followed by nl_geterror's description.
[[noreturn]] void Raise(const char* request, int error) {
    throw ENetlinkError(
        QStringLiteral("%1: %2").arg(QLatin1String(request), QString::fromUtf8(nl_geterror(error))));
}

// Every family other than AF_INET6 is called "inet". Callers pass only AF_INET or AF_INET6,
// because RouteEntry and AddressEntry filter out the rest first.
QString FamilyName(int family) {
    return family == AF_INET6 ? QStringLiteral("inet6") : QStringLiteral("inet");
}

// This is the reverse of FamilyName for recorded entries. A missing or unknown family raises, and
// RestoreLinkState reports that failure against that entry alone.
int FamilyOf(const Json& entry) {
    const std::string name = entry.value("family", std::string());
    if (name == "inet") return AF_INET;
    if (name == "inet6") return AF_INET6;
    throw ENetlinkError(QStringLiteral("Unknown address family \"%1\"").arg(QString::fromStdString(name)));
}

// "198.18.0.0/16", "::/0": the address with its prefix length; an address the kernel left out (the
// destination of a default route) is all zeros.
std::string Text(const nl_addr* addr, int family) {
    unsigned char bytes[16] = {};
    const unsigned size = family == AF_INET6 ? 16 : 4;
    int prefix = 0;
    // Bytes are copied only when the address length is exactly 4 for inet or 16 for inet6. Any
    // other length prints as all zeros with prefix 0.
    if (addr && nl_addr_get_len(addr) == size) {
        std::memcpy(bytes, nl_addr_get_binary_addr(addr), size);
        prefix = int(nl_addr_get_prefixlen(addr));
    }
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, bytes, text, sizeof text);
    return std::string(text) + '/' + std::to_string(prefix);
}

// A number of a recorded entry, in the range of the field it fills; anything else refuses the entry.
template <class T> T Number(const Json& entry, const char* key, std::optional<T> missing = std::nullopt) {
    // A default applies only to a missing key. A key that is present but invalid still raises.
    if (missing && !entry.contains(key)) return *missing;
    // The bounds are T's own. With uint8_t, for example, a recorded "type" of 300 gives no number,
    // and the entry is refused instead of being truncated to 44.
    const auto number =
        LedgerInteger(entry.value(key, Json()), std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!number) throw ENetlinkError(QStringLiteral("Invalid value of \"%1\"").arg(QLatin1String(key)));
    return T(*number);
}

TAddr Parse(const Json& entry, const char* key, int family) {
    const std::string text = entry.at(key).get<std::string>();
    const auto slash = text.find('/');
    unsigned char bytes[16] = {};
    const int size = family == AF_INET6 ? 16 : 4;
    int prefix = -1;
    if (slash != std::string::npos) {
        const std::string length = text.substr(slash + 1);
        if (!length.empty() && length.size() <= 3 &&
            std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }))
            prefix = std::stoi(length);
    }
    if (prefix < 0 || prefix > size * 8 || ::inet_pton(family, text.substr(0, slash).c_str(), bytes) != 1)
        throw ENetlinkError(QStringLiteral("Invalid address \"%1\"").arg(QString::fromStdString(text)));
    // nl_addr_build allocates the address and copies the parsed bytes into it; a null result means
    // allocation failed.
    TAddr addr(nl_addr_build(family, bytes, size_t(size)));
    if (!addr) throw ENetlinkError(QStringLiteral("Out of memory"));
    nl_addr_set_prefixlen(addr.get(), prefix);
    return addr;
}

TNetlinkLink LinkOf(rtnl_link* link) {
    TNetlinkLink info;
    // Up is the administrative IFF_UP flag, not whether the link has carrier.
    info.Index = rtnl_link_get_ifindex(link);
    if (const char* name = rtnl_link_get_name(link)) info.Name = QString::fromUtf8(name);
    if (const char* alias = rtnl_link_get_ifalias(link)) info.Alias = QString::fromUtf8(alias);
    if (const char* kind = rtnl_link_get_type(link)) info.Kind = QString::fromUtf8(kind);
    const unsigned flags = rtnl_link_get_flags(link);
    info.Up = (flags & IFF_UP) != 0;
    info.Loopback = (flags & IFF_LOOPBACK) != 0;
    return info;
}

template <class F> void ForEach(nl_cache* cache, F f) {
    // The callback receives the generic nl_object in cache order. Each caller casts it to the type
    // that its cache holds.
    for (nl_object* o = nl_cache_get_first(cache); o; o = nl_cache_get_next(o))
        f(o);
}

// Returns null JSON for a route that is not kept, and LinkState drops it.
Json RouteEntry(rtnl_route* route, int index) {
    const int family = rtnl_route_get_family(route);
    if (family != AF_INET && family != AF_INET6) return nullptr;
    const unsigned protocol = rtnl_route_get_protocol(route);
    // Kernel routes come back on their own when the link is up again. Router-advertisement routes
    // expire and are re-learnt.
    if (protocol == RTPROT_KERNEL || protocol == RTPROT_RA) return nullptr;
    // Cloned routes are cache entries, not configured routes, so they are not recorded.
    if (rtnl_route_get_flags(route) & RTM_F_CLONED) return nullptr;
    // A route spread over several links is not one this link alone can take away or bring back.
    if (rtnl_route_get_nnexthops(route) != 1) return nullptr;
    rtnl_nexthop* hop = rtnl_route_nexthop_n(route, 0);
    // The one next hop must leave through this very link. A route that only refers to the link in
    // some other way stays out.
    if (rtnl_route_nh_get_ifindex(hop) != index) return nullptr;

    Json entry = Json::object();
    entry["family"] = FamilyName(family).toStdString();
    // Every field that AddRoute needs to rebuild the route is stored as the kernel gave it. Its
    // width is checked only when the value is read back.
    entry["table"] = rtnl_route_get_table(route);
    entry["type"] = rtnl_route_get_type(route);
    entry["protocol"] = protocol;
    entry["scope"] = rtnl_route_get_scope(route);
    entry["priority"] = rtnl_route_get_priority(route);
    entry["tos"] = rtnl_route_get_tos(route);
    entry["dst"] = Text(rtnl_route_get_dst(route), family);
    if (const nl_addr* src = rtnl_route_get_src(route); src && nl_addr_get_len(src))
        entry["src"] = Text(src, family);
    if (const nl_addr* gateway = rtnl_route_nh_get_gateway(hop); gateway && nl_addr_get_len(gateway))
        entry["gateway"] = Text(gateway, family);
    if (const nl_addr* prefsrc = rtnl_route_get_pref_src(route); prefsrc && nl_addr_get_len(prefsrc))
        entry["prefsrc"] = Text(prefsrc, family);
    // The onlink flag is kept because without it the kernel may refuse a gateway that lies outside
    // the link's subnets.
    if (rtnl_route_nh_get_flags(hop) & RTNH_F_ONLINK) entry["onlink"] = true;
    Json metrics = Json::object();
    // Metrics are keyed by their RTAX number in decimal, so an MTU metric is stored under "2".
    // Only metrics that rtnl_route_get_metric reports as set are stored.
    for (int metric = 1; metric <= RTAX_MAX; ++metric) {
        uint32_t value = 0;
        if (rtnl_route_get_metric(route, metric, &value) == 0) metrics[std::to_string(metric)] = value;
    }
    if (!metrics.empty()) entry["metrics"] = metrics;
    return entry;
}

Json AddressEntry(rtnl_addr* address, int index) {
    // IPv4 addresses are never recorded. Of the IPv6 addresses, only permanent ones with global
    // scope are recorded.
    if (rtnl_addr_get_ifindex(address) != index || rtnl_addr_get_family(address) != AF_INET6) return nullptr;
    const unsigned flags = rtnl_addr_get_flags(address);
    if (rtnl_addr_get_scope(address) != RT_SCOPE_UNIVERSE || !(flags & IFA_F_PERMANENT)) return nullptr;
    Json entry = Json::object();
    entry["family"] = "inet6";
    entry["local"] = Text(rtnl_addr_get_local(address), AF_INET6);
    // Only the set-up flags survive. A permanent address without duplicate detection is stored
    // with IFA_F_NODAD but without IFA_F_PERMANENT.
    entry["flags"] = flags & KeptAddressFlags;
    return entry;
}

// 0 when added, -NLE_EXIST when the kernel has it already.
int AddAddress(nl_sock* sock, int index, const Json& entry) {
    const int family = FamilyOf(entry);
    std::unique_ptr<rtnl_addr, TAddressPut> address(rtnl_addr_alloc());
    rtnl_addr_set_ifindex(address.get(), index);
    rtnl_addr_set_family(address.get(), family);
    const TAddr local = Parse(entry, "local", family);
    if (const int error = rtnl_addr_set_local(address.get(), local.get()); error < 0) Raise("address", error);
    // A missing "flags" means 0. The value is masked again so that a ledger entry cannot ask for
    // the kernel's state flags.
    rtnl_addr_set_flags(address.get(), Number<uint32_t>(entry, "flags", 0u) & KeptAddressFlags);
    // With NLM_F_EXCL, an address that is already present yields -NLE_EXIST instead of being
    // replaced, and RestoreLinkState counts that as already restored.
    return rtnl_addr_add(sock, address.get(), NLM_F_EXCL);
}

int AddRoute(nl_sock* sock, int index, const Json& entry) {
    const int family = FamilyOf(entry);
    std::unique_ptr<rtnl_route, TRoutePut> route(rtnl_route_alloc());
    rtnl_route_set_family(route.get(), uint8_t(family));
    // Table, type, protocol, scope and priority have no default, so a missing one raises. Only tos
    // falls back to 0.
    rtnl_route_set_table(route.get(), Number<uint32_t>(entry, "table"));
    rtnl_route_set_type(route.get(), Number<uint8_t>(entry, "type"));
    rtnl_route_set_protocol(route.get(), Number<uint8_t>(entry, "protocol"));
    rtnl_route_set_scope(route.get(), Number<uint8_t>(entry, "scope"));
    rtnl_route_set_priority(route.get(), Number<uint32_t>(entry, "priority"));
    rtnl_route_set_tos(route.get(), Number<uint8_t>(entry, "tos", 0));
    rtnl_route_set_dst(route.get(), Parse(entry, "dst", family).get());
    if (entry.contains("src")) rtnl_route_set_src(route.get(), Parse(entry, "src", family).get());
    if (entry.contains("prefsrc"))
        rtnl_route_set_pref_src(route.get(), Parse(entry, "prefsrc", family).get());
    // Each metric key goes through std::stoi. A non-numeric key throws std::invalid_argument,
    // which RestoreLinkState catches like any other std::exception.
    if (const auto metrics = entry.find("metrics"); metrics != entry.end())
        for (const auto& item : metrics->items())
            rtnl_route_set_metric(route.get(), std::stoi(item.key()),
                                  Number<uint32_t>(*metrics, item.key().c_str()));
    rtnl_nexthop* hop = rtnl_route_nh_alloc();
    // The next hop is always this link, whatever the entry holds, so an entry cannot add a route
    // to some other link.
    rtnl_route_nh_set_ifindex(hop, index);
    if (entry.contains("gateway")) rtnl_route_nh_set_gateway(hop, Parse(entry, "gateway", family).get());
    if (entry.value("onlink", false)) rtnl_route_nh_set_flags(hop, RTNH_F_ONLINK);
    rtnl_route_add_nexthop(route.get(), hop); // the route owns it now
    // The same NLM_F_EXCL rule as AddAddress applies: a route already present yields -NLE_EXIST.
    return rtnl_route_add(sock, route.get(), NLM_F_EXCL);
}

// Dumps the whole entry as compact JSON, so a failure report shows exactly which recorded entry
// was refused.
QString Describe(const Json& entry) {
    return QString::fromStdString(entry.dump());
}

} // namespace

TNetlinkRoute::TNetlinkRoute() : FSock(nl_socket_alloc()) {
    if (!FSock) throw ENetlinkError(QStringLiteral("Cannot allocate a netlink socket"));
    // The socket is freed before Raise. The destructor does not run when a constructor throws, so
    // otherwise the socket would stay allocated.
    if (const int error = nl_connect(FSock, NETLINK_ROUTE); error < 0) {
        nl_socket_free(FSock);
        FSock = nullptr;
        Raise("connect", error);
    }
}

TNetlinkRoute::~TNetlinkRoute() {
    if (FSock) nl_socket_free(FSock);
}

// The cache is a snapshot that TCache frees on return or on a throw. The links are sorted so that
// callers get index order whatever order the cache holds.
std::vector<TNetlinkLink> TNetlinkRoute::Links() {
    nl_cache* raw = nullptr;
    if (const int error = rtnl_link_alloc_cache(FSock, AF_UNSPEC, &raw); error < 0)
        Raise("list links", error);
    const TCache cache(raw);
    std::vector<TNetlinkLink> links;
    ForEach(cache.get(), [&](nl_object* o) { links.push_back(LinkOf(reinterpret_cast<rtnl_link*>(o))); });
    std::sort(links.begin(), links.end(), [](const auto& a, const auto& b) { return a.Index < b.Index; });
    return links;
}

std::optional<TNetlinkLink> TNetlinkRoute::Link(int index) {
    rtnl_link* raw = nullptr;
    const int error = rtnl_link_get_kernel(FSock, index, nullptr, &raw);
    // Both errors mean no link has this index, so the result is an empty optional and nothing is
    // raised.
    if (error == -NLE_NODEV || error == -NLE_OBJ_NOTFOUND) return std::nullopt;
    if (error < 0) Raise("get link", error);
    const std::unique_ptr<rtnl_link, TLinkPut> link(raw);
    return LinkOf(link.get());
}

void TNetlinkRoute::SetUp(int index, bool up) {
    // RTM_SETLINK by index alone: naming the link as well would rename whatever link has the index now.
    ifinfomsg request{};
    request.ifi_family = AF_UNSPEC;
    request.ifi_index = index;
    // Only the flag named in ifi_change is altered. For up=false the request clears IFF_UP and
    // leaves every other link flag as it is.
    request.ifi_flags = up ? IFF_UP : 0;
    request.ifi_change = IFF_UP;
    nl_msg* message = nlmsg_alloc_simple(RTM_SETLINK, 0);
    if (!message) throw ENetlinkError(QStringLiteral("Out of memory"));
    // The message is freed here because a failed append never reaches nl_send_sync.
    if (const int error = nlmsg_append(message, &request, sizeof request, NLMSG_ALIGNTO); error < 0) {
        nlmsg_free(message);
        Raise("set link", error);
    }
    // Any error raised here is the one nl_send_sync reports for the request, and it is named by
    // the direction that was asked for.
    if (const int error = nl_send_sync(FSock, message); error < 0) Raise(up ? "link up" : "link down", error);
}

Json TNetlinkRoute::LinkState(int index) {
    nl_cache* raw = nullptr;
    if (const int error = rtnl_route_alloc_cache(FSock, AF_UNSPEC, 0, &raw); error < 0)
        Raise("list routes", error);
    const TCache routes(raw);
    // raw can be reused here because the route cache was already handed to routes.
    if (const int error = rtnl_addr_alloc_cache(FSock, &raw); error < 0) Raise("list addresses", error);
    const TCache addresses(raw);

    // Both keys are present even when empty, so a recorded state always has the same shape.
    Json state = {{"routes", Json::array()}, {"addresses", Json::array()}};
    ForEach(routes.get(), [&](nl_object* o) {
        if (Json entry = RouteEntry(reinterpret_cast<rtnl_route*>(o), index); !entry.is_null())
            state["routes"].push_back(std::move(entry));
    });
    ForEach(addresses.get(), [&](nl_object* o) {
        if (Json entry = AddressEntry(reinterpret_cast<rtnl_addr*>(o), index); !entry.is_null())
            state["addresses"].push_back(std::move(entry));
    });
    return state;
}

QStringList TNetlinkRoute::RestoreLinkState(int index, const Json& state) {
    QStringList failures;
    // The helper takes a ledger key and the matching adder. A missing key, or one that does not
    // hold an array, is skipped without a report.
    const auto restore = [&](const char* key, int (*add)(nl_sock*, int, const Json&)) {
        const auto list = state.find(key);
        if (list == state.end() || !list->is_array()) return;
        for (const Json& entry : *list) {
            try {
                const int error = add(FSock, index, entry);
                // -NLE_EXIST means the entry is already back, so it is not reported. Every other
                // negative code is reported with libnl's text.
                if (error < 0 && error != -NLE_EXIST)
                    failures << Describe(entry) + QStringLiteral(": ") +
                                    QString::fromUtf8(nl_geterror(error));
            } catch (const std::exception& e) {
                // Parse, Number, FamilyOf, std::stoi and JSON access errors affect only this
                // entry, and the loop goes on with the next one.
                failures << Describe(entry) + QStringLiteral(": ") + QString::fromUtf8(e.what());
            }
        }
    };
    // Addresses go first, so a route whose gateway needs one of these addresses can be added
    // afterwards.
    restore("addresses", AddAddress);
    restore("routes", AddRoute);
    // An empty list means every recorded entry is now present.
    return failures;
}

} // namespace Quelmar
