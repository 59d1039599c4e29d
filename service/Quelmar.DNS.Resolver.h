#pragma once
// Where the machine's DNS servers are set: systemd-resolved over the system bus, per link, or the resolver
// file programs read. Each back end records what it is about to replace in a JSON record (the caller keeps
// it in the network-state ledger, saved before every change) and puts it back from that record, only where
// things are still as we left them.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Exceptions.h"
#include "IPHelpers.h"
#include "Logging.h"
#include "VariantJson.h"

namespace Quelmar {

QUELMAR_DECLARE_EXCEPTION(EResolverError, Exception)

// A link as the back ends see it.
struct TDNSLink {
    int Index = 0;
    QString Name;
    QString Description;
};

class IDNSBackEnd {
public:
    // Saves the record (to the ledger) before each change; one that is not durable may reach the disk with
    // the next write, because losing it changes nothing a restore does.
    using TSave = std::function<void(const Json& record, bool durable)>;
    // Whether the link of this index still has this name.
    using TSameLink = std::function<bool(int index, const QString& name)>;

    virtual ~IDNSBackEnd() = default;
    // "resolved" or "file", as recorded.
    virtual QString Name() const = 0;
    // Records what the servers replace (unless record already holds it), then sets the servers. Raises
    // EResolverError (or the file errors) and stops at the first failure that is not a single link's.
    virtual void Apply(const std::vector<TDNSLink>& links, const QList<IPv4>& servers, Json& record,
                       const TSave& save) = 0;
    // Records what Apply would replace, read now, and the servers when they are known (not empty), changing
    // nothing: a record written ahead of the change. What record holds of a change already made is kept.
    virtual void Intend(const std::vector<TDNSLink>& links, const QList<IPv4>& servers, Json& record) = 0;
    // Puts back what record holds where it is still ours; a record of a change that never came finds
    // nothing to restore; anything else is logged and left alone.
    virtual void Restore(const Json& record, const TSameLink& sameLink) = 0;
    // The servers in use: the last link's (resolved) or the file's; nothing when there are none.
    virtual std::optional<QStringList> Read(const std::vector<TDNSLink>& links) = 0;
};

// The back end for the machine as it is now: resolved when org.freedesktop.resolve1 has an owner on the bus
// and the resolver file is resolved's own, else the file.
QString ChooseDNSBackEnd(const QDBusConnection& bus, const QString& resolvConf);
// The back end of that name (as Name gives it); nullptr for an unknown name.
std::unique_ptr<IDNSBackEnd> MakeDNSBackEnd(const QString& name, const QDBusConnection& bus,
                                            const QString& resolvConf, std::shared_ptr<ILogger> log);

// resolved's wire types: an address (family, bytes) of a(iay) and a domain (name, routing only) of a(sb).
struct TResolvedAddress {
    std::int32_t Family = 0;
    QByteArray Address;
    friend bool operator==(const TResolvedAddress&, const TResolvedAddress&) = default;
};
struct TResolvedDomain {
    QString Name;
    bool RoutingOnly = false;
    friend bool operator==(const TResolvedDomain&, const TResolvedDomain&) = default;
};
using TResolvedAddresses = QList<TResolvedAddress>;
using TResolvedDomains = QList<TResolvedDomain>;

QDBusArgument& operator<<(QDBusArgument& arg, const TResolvedAddress& value);
const QDBusArgument& operator>>(const QDBusArgument& arg, TResolvedAddress& value);
QDBusArgument& operator<<(QDBusArgument& arg, const TResolvedDomain& value);
const QDBusArgument& operator>>(const QDBusArgument& arg, TResolvedDomain& value);
// Registers the types with Qt D-Bus; safe to call more than once.
void RegisterResolvedTypes();

namespace Resolved {
inline const QString Service = QStringLiteral("org.freedesktop.resolve1");
inline const QString ManagerPath = QStringLiteral("/org/freedesktop/resolve1");
inline const QString ManagerInterface = QStringLiteral("org.freedesktop.resolve1.Manager");
inline const QString LinkInterface = QStringLiteral("org.freedesktop.resolve1.Link");
inline const QString LinkBusy = QStringLiteral("org.freedesktop.resolve1.LinkBusy");
inline const QString NoSuchLink = QStringLiteral("org.freedesktop.resolve1.NoSuchLink");
// Calls to resolved block at most this long.
inline constexpr int CallTimeoutMs = 5000;
} // namespace Resolved

} // namespace Quelmar

Q_DECLARE_METATYPE(Quelmar::TResolvedAddress)
Q_DECLARE_METATYPE(Quelmar::TResolvedDomain)
