// systemd-resolved as the service sees it on the system bus: owns org.freedesktop.resolve1 and serves the
// manager's link calls and the links' DNS, Domains and DefaultRoute properties, with resolved's error names.
//
//   fake_resolved [--silent] LINK...
//     LINK: <ifindex>/<name>/<dns,...>/<domain,...>/<default route 0|1>[/managed]
//     a domain "~name" is routing only; a managed link answers changes with LinkBusy.
//     --silent: owns the name but never answers a manager call.
// Prints "ready" once it owns the name, then one line per change it received:
//   SetLinkDNS <ifindex> <address,...> | SetLinkDomains <ifindex> <domain,...> |
//   SetLinkDefaultRoute <ifindex> true|false | RevertLink <ifindex>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <arpa/inet.h>
#include <cstdio>
#include <map>
#include <sys/socket.h>

#include "Quelmar.DNS.Resolver.h"

using namespace Quelmar;

namespace {

// Per-link state that the manager's change calls overwrite and the property Gets read back; a
// Managed link refuses every change with LinkBusy but still answers GetLink and property reads.
struct TFakeLink {
    QString Name;
    TResolvedAddresses DNS;
    TResolvedDomains Domains;
    bool DefaultRoute = false;
    bool Managed = false;
};

// The link's object path is the manager path plus "/link/_3" and the decimal index, e.g. index 2
// gives ManagerPath + "/link/_32"; Property finds a link by comparing the message path to exactly
// this string.
QString LinkPath(int index) {
    return Resolved::ManagerPath + QStringLiteral("/link/_3") + QString::number(index);
}

// Turns each address back into text for the printed change line; the bytes must match Family (4
// for AF_INET, 16 for AF_INET6), and the buffer is zeroed so a failed conversion prints an empty
// entry.
QString AddressesText(const TResolvedAddresses& addresses) {
    QStringList texts;
    for (const TResolvedAddress& a : addresses) {
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(a.Family, a.Address.constData(), text, sizeof text);
        texts << QString::fromLatin1(text);
    }
    return texts.join(QLatin1Char(','));
}

// Writes routing-only domains with a leading "~", the same notation main reads from a LINK
// argument, so printed lines can be compared with the command line.
QString DomainsText(const TResolvedDomains& domains) {
    QStringList texts;
    for (const TResolvedDomain& d : domains)
        texts << (d.RoutingOnly ? QStringLiteral("~") : QString()) + d.Name;
    return texts.join(QLatin1Char(','));
}

// Flushes every line so a test reading the pipe sees each change as soon as it is handled.
void Print(const QString& line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

// Registered with SubPath on the manager path, so this one object receives both the manager's
// calls and the Properties requests sent to every link path beneath it.
class TFakeResolved : public QDBusVirtualObject {
public:
    std::map<int, TFakeLink> Links;
    bool Silent = false;

    // Offers no introspection data.
    QString introspect(const QString&) const override { return {}; }

    // Properties requests on any path are answered even when Silent; manager calls are served only
    // on the exact manager path, and returning false leaves every other message to the bus
    // library.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties"))
            return connection.send(Property(message));
        if (message.interface() != Resolved::ManagerInterface || message.path() != Resolved::ManagerPath)
            return false;
        // Returning true marks the call as handled without sending a reply, so the caller waits
        // until its own timeout.
        if (Silent) return true; // never answered
        return connection.send(Manager(message));
    }

private:
    // Every manager method takes the ifindex first, so an unknown index gets NoSuchLink before the
    // method name is looked at; GetLink is checked before Managed, and each change prints one line
    // after updating the link.
    QDBusMessage Manager(const QDBusMessage& message) {
        const QString method = message.member();
        const QVariantList args = message.arguments();
        const int index = args.value(0).toInt();
        const auto found = Links.find(index);
        if (found == Links.end())
            return message.createErrorReply(Resolved::NoSuchLink,
                                            QStringLiteral("Link %1 not known").arg(index));
        TFakeLink& link = found->second;
        if (method == QLatin1String("GetLink"))
            return message.createReply(QVariant::fromValue(QDBusObjectPath(LinkPath(index))));
        if (link.Managed)
            return message.createErrorReply(Resolved::LinkBusy,
                                            QStringLiteral("Link %1 is managed.").arg(link.Name));
        if (method == QLatin1String("SetLinkDNS")) {
            // The address list arrives as a QDBusArgument and is demarshalled with the types
            // RegisterResolvedTypes made known; it replaces the link's list whole.
            link.DNS = qdbus_cast<TResolvedAddresses>(args.value(1).value<QDBusArgument>());
            Print(QStringLiteral("SetLinkDNS %1 %2").arg(index).arg(AddressesText(link.DNS)));
        } else if (method == QLatin1String("SetLinkDomains")) {
            link.Domains = qdbus_cast<TResolvedDomains>(args.value(1).value<QDBusArgument>());
            Print(QStringLiteral("SetLinkDomains %1 %2").arg(index).arg(DomainsText(link.Domains)));
        } else if (method == QLatin1String("SetLinkDefaultRoute")) {
            link.DefaultRoute = args.value(1).toBool();
            Print(QStringLiteral("SetLinkDefaultRoute %1 %2")
                      .arg(index)
                      .arg(link.DefaultRoute ? "true" : "false"));
        } else if (method == QLatin1String("RevertLink")) {
            // RevertLink resets all three values, so later property Gets return empty lists and
            // false.
            link.DNS.clear();
            link.Domains.clear();
            link.DefaultRoute = false;
            Print(QStringLiteral("RevertLink %1").arg(index));
        } else {
            // Reached only for a known, unmanaged link, since both checks above come first.
            return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                            method);
        }
        // A successful change gets an empty reply.
        return message.createReply();
    }

    // Only Get on LinkInterface for DNS, Domains or DefaultRoute of a known link path is answered;
    // GetAll, Set, other interfaces or names, and unknown paths all end in UnknownProperty.
    QDBusMessage Property(const QDBusMessage& message) {
        const QVariantList args = message.arguments();
        for (const auto& [index, link] : Links) {
            if (LinkPath(index) != message.path()) continue;
            if (message.member() != QLatin1String("Get") ||
                args.value(0).toString() != Resolved::LinkInterface)
                break;
            const QString name = args.value(1).toString();
            if (name == QLatin1String("DNS"))
                return message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(link.DNS))));
            if (name == QLatin1String("Domains"))
                return message.createReply(
                    QVariant::fromValue(QDBusVariant(QVariant::fromValue(link.Domains))));
            if (name == QLatin1String("DefaultRoute"))
                return message.createReply(QVariant::fromValue(QDBusVariant(link.DefaultRoute)));
            break;
        }
        return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"),
                                        QStringLiteral("No such property"));
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The resolved types must be registered before any link value is marshalled or demarshalled.
    RegisterResolvedTypes();
    TFakeResolved fake;
    // Options and links may come in any order; --silent applies to the whole process.
    for (const QString& arg : app.arguments().mid(1)) {
        if (arg == QLatin1String("--silent")) {
            fake.Silent = true;
            continue;
        }
        const QStringList parts = arg.split(QLatin1Char('/'));
        if (parts.size() < 5) return 2;
        TFakeLink link;
        link.Name = parts[1];
        for (const QString& text : parts[2].split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            // IPv4 is tried first and keeps only the first 4 bytes; text that parses as neither
            // family is dropped.
            QByteArray bytes(16, '\0');
            const QByteArray latin = text.toLatin1();
            if (::inet_pton(AF_INET, latin.constData(), bytes.data()) == 1)
                link.DNS << TResolvedAddress{AF_INET, bytes.left(4)};
            else if (::inet_pton(AF_INET6, latin.constData(), bytes.data()) == 1)
                link.DNS << TResolvedAddress{AF_INET6, bytes};
        }
        for (const QString& text : parts[3].split(QLatin1Char(','), Qt::SkipEmptyParts))
            link.Domains << TResolvedDomain{text.startsWith(QLatin1Char('~')) ? text.mid(1) : text,
                                            text.startsWith(QLatin1Char('~'))};
        // Only "1" turns the default route on; anything else means false.
        link.DefaultRoute = parts[4] == QLatin1String("1");
        link.Managed = parts.value(5) == QLatin1String("managed");
        // A repeated ifindex replaces the earlier link, and a non-numeric index becomes 0.
        fake.Links[parts[0].toInt()] = link;
    }
    QDBusConnection bus = QDBusConnection::systemBus();
    // The object is registered before the name is claimed, so a call arriving once the name
    // appears finds its handler; "ready" is printed only after both succeed.
    if (!bus.registerVirtualObject(Resolved::ManagerPath, &fake, QDBusConnection::SubPath) ||
        !bus.registerService(Resolved::Service)) {
        std::fprintf(stderr, "cannot serve %s\n", qPrintable(Resolved::Service));
        return 3;
    }
    Print(QStringLiteral("ready"));
    return app.exec();
}
