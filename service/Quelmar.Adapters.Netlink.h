#pragma once
// The links of the service's network namespace through rtnetlink (libnl-route-3): listing, switching a link
// up and down, and keeping what the kernel drops when a link goes down so that it can be put back.
// sysfs is never read: it shows the devices of the namespace that mounted it, not necessarily ours.

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "Exceptions.h"
#include "VariantJson.h"

struct nl_sock;

namespace Quelmar {

// A failed rtnetlink request; the message names the request and libnl's reason.
QUELMAR_DECLARE_EXCEPTION(ENetlinkError, Exception)

struct TNetlinkLink {
    int Index = 0;
    QString Name;
    QString Alias;   // empty when the link has none
    QString Kind;    // "veth", "tun", "bridge", ...; empty for a plain device
    bool Up = false; // administratively up (IFF_UP)
    bool Loopback = false;
};

class TNetlinkRoute {
public:
    // Opens a route socket in the calling thread's network namespace. Raises ENetlinkError.
    TNetlinkRoute();
    ~TNetlinkRoute();
    TNetlinkRoute(const TNetlinkRoute&) = delete;
    TNetlinkRoute& operator=(const TNetlinkRoute&) = delete;

    // Every link, in index order. Raises ENetlinkError.
    std::vector<TNetlinkLink> Links();
    // The link with this index, or nothing when there is none. Raises ENetlinkError for other failures.
    std::optional<TNetlinkLink> Link(int index);
    // Sets or clears IFF_UP of the link with this index. Raises ENetlinkError.
    void SetUp(int index, bool up);

    // What a link loses when it goes down, as JSON: {"routes": [...], "addresses": [...]}. Routes of every
    // table and both families whose one next hop is this link, except the kernel's own (they come back by
    // themselves) and those learnt from router advertisements (they expire; the next advertisement brings
    // them back); the link's permanent global IPv6 addresses. Raises ENetlinkError.
    Json LinkState(int index);
    // Adds back to the link what LinkState recorded and is missing now, addresses before routes (a route
    // may need an address to reach its gateway). What exists already (put back by someone else) is left
    // alone. Returns a text per entry that could not be added; an entry the ledger holds in a form we do
    // not understand is reported the same way.
    QStringList RestoreLinkState(int index, const Json& state);

private:
    nl_sock* FSock = nullptr;
};

} // namespace Quelmar
