// The desktop hosts a desktop program talks to, on the session bus, for sessions without a desktop: the
// status-notifier watcher (with a host registered, so Qt shows its tray icon as a StatusNotifierItem), the
// host's side of the item's menu, and the notification server. Every call is recorded with all its
// arguments; tests read the records and give orders on the control interface. Prints "ready" once it owns
// its names.

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "DesktopHostsNames.h"

using json = nlohmann::ordered_json;
using namespace Quelmar::Testing;

namespace {

// Declared ahead because FromArgument and FromVariant call each other for nested values.
json FromVariant(const QVariant& v);

// Converts a D-Bus value to JSON by its current type. Structures become arrays of their fields,
// and maps become objects. Any other kind becomes null.
json FromArgument(const QDBusArgument& a) {
    switch (a.currentType()) {
    case QDBusArgument::BasicType:
        return FromVariant(a.asVariant());
    case QDBusArgument::VariantType: {
        QDBusVariant v;
        a >> v;
        return FromVariant(v.variant());
    }
    case QDBusArgument::ArrayType: {
        // Byte arrays such as icon data are recorded only as {"bytes": n}, so records stay small.
        // This check comes before the generic array case.
        if (a.currentSignature() == QLatin1String("ay")) {
            QByteArray bytes;
            a >> bytes;
            return {{"bytes", bytes.size()}};
        }
        json list = json::array();
        a.beginArray();
        while (!a.atEnd())
            list.push_back(FromArgument(a));
        a.endArray();
        return list;
    }
    case QDBusArgument::StructureType: {
        json fields = json::array();
        a.beginStructure();
        while (!a.atEnd())
            fields.push_back(FromArgument(a));
        a.endStructure();
        return fields;
    }
    case QDBusArgument::MapType: {
        json map = json::object();
        a.beginMap();
        while (!a.atEnd()) {
            a.beginMapEntry();
            const json key = FromArgument(a);
            // A key that is not a string is stored as its JSON text, e.g. an integer key 5 becomes
            // "5".
            map[key.is_string() ? key.get<std::string>() : key.dump()] = FromArgument(a);
            a.endMapEntry();
        }
        a.endMap();
        return map;
    }
    default:
        return nullptr;
    }
}

// Integers of every width and sign become one JSON number. An object path becomes its string.
// Types not listed fall back to their QVariant string form.
json FromVariant(const QVariant& v) {
    const int type = v.userType();
    if (type == qMetaTypeId<QDBusArgument>()) return FromArgument(v.value<QDBusArgument>());
    if (type == qMetaTypeId<QDBusVariant>()) return FromVariant(v.value<QDBusVariant>().variant());
    if (type == qMetaTypeId<QDBusObjectPath>()) return v.value<QDBusObjectPath>().path().toStdString();
    switch (type) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return v.toLongLong();
    case QMetaType::Double:
        return v.toDouble();
    case QMetaType::QByteArray:
        return {{"bytes", v.toByteArray().size()}};
    case QMetaType::QStringList: {
        json list = json::array();
        for (const QString& s : v.toStringList())
            list.push_back(s.toStdString());
        return list;
    }
    case QMetaType::QVariantMap: {
        json map = json::object();
        const QVariantMap m = v.toMap();
        for (auto it = m.begin(); it != m.end(); ++it)
            map[it.key().toStdString()] = FromVariant(it.value());
        return map;
    }
    default:
        return v.toString().toStdString();
    }
}

// One menu node (ia{sv}av): {"id", "properties", "children"}.
json MenuNode(const QDBusArgument& a) {
    // Children arrive each wrapped in a variant and are read recursively with the same layout,
    // giving the nested tree that MenuId searches.
    json node;
    int id = 0;
    a.beginStructure();
    a >> id;
    node["id"] = id;
    node["properties"] = FromArgument(a);
    json children = json::array();
    a.beginArray();
    while (!a.atEnd()) {
        QDBusVariant child;
        a >> child;
        children.push_back(MenuNode(child.variant().value<QDBusArgument>()));
    }
    a.endArray();
    a.endStructure();
    node["children"] = children;
    return node;
}

// The state shared by the three exported objects. Calls only ever grows, BodyMarkup is changed by
// the control interface, and Items holds the registered items as "busname" or "busname/path".
struct TRecords {
    json Calls = json::array();
    bool BodyMarkup = false;
    QStringList Items;
};
TRecords Records;

// For an incoming call, service() is the caller's bus name, recorded as "sender".
void Record(const QDBusMessage& m) {
    json args = json::array();
    for (const QVariant& v : m.arguments())
        args.push_back(FromVariant(v));
    Records.Calls.push_back({{"interface", m.interface().toStdString()},
                             {"member", m.member().toStdString()},
                             {"sender", m.service().toStdString()},
                             {"args", args}});
}

class TWatcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ Items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ HostRegistered)
    Q_PROPERTY(int ProtocolVersion READ Version)
public:
    // Watches each item's bus name for leaving the bus. When it leaves, its items are announced as
    // unregistered and then dropped, as a real watcher does for a program that ended.
    TWatcher() {
        FOwners.setConnection(QDBusConnection::sessionBus());
        FOwners.setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
        connect(&FOwners, &QDBusServiceWatcher::serviceUnregistered, this, [this](const QString& service) {
            FOwners.removeWatchedService(service);
            // An item belongs to the service when it equals the name or starts with the name and a
            // slash.
            for (const QString& item : std::as_const(Records.Items))
                if (item.startsWith(service + QLatin1Char('/')) || item == service)
                    emit StatusNotifierItemUnregistered(item);
            Records.Items.removeIf([&](const QString& item) {
                return item == service || item.startsWith(service + QLatin1Char('/'));
            });
        });
    }
    QStringList Items() const { return Records.Items; }
    bool HostRegistered() const { return true; }
    // Protocol version 0 is reported.
    int Version() const { return 0; }

public slots:
    // Registering the same item twice keeps one entry but emits the registered signal again.
    void RegisterStatusNotifierItem(const QString& service) {
        Record(message());
        // An item may name only its object path; its bus name is then the caller's.
        const QString item = service.startsWith(QLatin1Char('/')) ? message().service() + service : service;
        if (!Records.Items.contains(item)) Records.Items << item;
        // Only the bus-name part is watched, since that is what leaves the bus.
        FOwners.addWatchedService(item.section(QLatin1Char('/'), 0, 0));
        emit StatusNotifierItemRegistered(item);
    }
    void RegisterStatusNotifierHost(const QString&) { Record(message()); }

signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierItemUnregistered(const QString& service);
    void StatusNotifierHostRegistered();

private:
    QDBusServiceWatcher FOwners;
};

class TNotifications : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public slots:
    QStringList GetCapabilities() {
        Record(message());
        // "body-markup" is offered only after the control interface's SetBodyMarkup(true).
        QStringList capabilities = {QStringLiteral("body"), QStringLiteral("icon-static"),
                                    QStringLiteral("actions")};
        if (Records.BodyMarkup) capabilities << QStringLiteral("body-markup");
        return capabilities;
    }
    uint Notify(const QString&, uint replacesId, const QString&, const QString&, const QString&,
                const QStringList&, const QVariantMap&, int) {
        Record(message());
        // A nonzero replacesId is echoed back. Otherwise ids count up from 1: the first
        // notification gets 1 and the next 2.
        return replacesId ? replacesId : ++FLastId;
    }
    void CloseNotification(uint id) {
        Record(message());
        // The signal is emitted for any id, known or not.
        emit NotificationClosed(id, 3); // closed by a call
    }
    // QtDBus sends non-const reference parameters back as extra reply values. The reply is
    // therefore name, vendor, version, spec version.
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
        Record(message());
        vendor = QStringLiteral("Quelmar tests");
        version = QStringLiteral("1.0");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("fake_desktop_hosts");
    }

signals:
    void NotificationClosed(uint id, uint reason);
    void ActionInvoked(uint id, const QString& actionKey);

private:
    uint FLastId = 0;
};

class TControl : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.tamsbury.Test.DesktopHosts")
public slots:
    // The whole log as JSON text; reading it does not clear it.
    QString Calls() { return QString::fromStdString(Records.Calls.dump()); }
    void SetBodyMarkup(bool on) { Records.BodyMarkup = on; }
    QStringList Items() { return Records.Items; }

    // What a host shows of the item's menu: its whole layout, read as a host reads it.
    QString MenuLayout(const QString& item) {
        QDBusMessage reply;
        // GetLayout from root 0 with depth -1 (all levels) and an empty property list (all
        // properties). The reply's second value is the layout.
        if (!Call(item, QStringLiteral("GetLayout"), {0, -1, QStringList()}, reply)) return QString();
        if (reply.arguments().size() < 2) return QString();
        return QString::fromStdString(MenuNode(reply.arguments().at(1).value<QDBusArgument>()).dump());
    }
    // A user's click on a menu entry, as a host sends it.
    bool ClickMenuItem(const QString& item, int id) {
        QDBusMessage reply;
        // The dbusmenu Event arguments: entry id, event "clicked", empty string data, timestamp 0.
        return Call(item, QStringLiteral("Event"),
                    {id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(QString())), 0u}, reply);
    }

private:
    // Finds the menu as a host does: it reads the item's Menu property for the menu's object path
    // and then calls the dbusmenu method there. Both calls block this process until they are
    // answered or fail.
    bool Call(const QString& item, const QString& method, const QVariantList& args, QDBusMessage& reply) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        const QString service = item.section(QLatin1Char('/'), 0, 0);
        const QString itemPath = item.contains(QLatin1Char('/'))
                                     ? QLatin1Char('/') + item.section(QLatin1Char('/'), 1)
                                     : QStringLiteral("/StatusNotifierItem");
        QDBusMessage get = QDBusMessage::createMethodCall(
            service, itemPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get.setArguments({QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Menu")});
        const QDBusMessage menu = bus.call(get);
        if (menu.type() != QDBusMessage::ReplyMessage || menu.arguments().isEmpty()) return false;
        const json path = FromVariant(menu.arguments().first());
        // The object path arrives through FromVariant as a string; anything else means the item
        // has no usable menu.
        if (!path.is_string()) return false;
        QDBusMessage call =
            QDBusMessage::createMethodCall(service, QString::fromStdString(path.get<std::string>()),
                                           QStringLiteral("com.canonical.dbusmenu"), method);
        call.setArguments(args);
        reply = bus.call(call);
        return reply.type() == QDBusMessage::ReplyMessage;
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    TWatcher watcher;
    TNotifications notifications;
    TControl control;
    const auto exports = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                         QDBusConnection::ExportAllProperties;
    // The objects are registered before the names are taken, so a caller that sees a name also
    // finds its object. The && chain stops at the first failure.
    const bool ok =
        bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher, exports) &&
        bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications, exports) &&
        bus.registerObject(DesktopHostsNames::ControlPath, &control, exports) &&
        bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")) &&
        bus.registerService(QStringLiteral("org.freedesktop.Notifications")) &&
        bus.registerService(DesktopHostsNames::ControlName);
    std::printf("%s\n", ok ? "ready" : qPrintable("failed: " + bus.lastError().message()));
    // Flushed at once because standard output is a pipe the test reads line by line; otherwise
    // "ready" could sit in the buffer.
    std::fflush(stdout);
    return ok ? app.exec() : 1;
}

#include "fake_desktop_hosts.moc"
