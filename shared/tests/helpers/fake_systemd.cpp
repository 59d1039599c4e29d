// Stands in for systemd on a test bus (DBUS_SYSTEM_BUS_ADDRESS): the manager's GetUnit, LoadUnit,
// StartUnit and StopUnit and the units' ActiveState and LoadState, as systemd speaks them.
// fake_systemd <unit>=<state>[:<behaviour>] ...
//   state: active, inactive or failed; behaviour: "slow" (a start takes 300 ms, with "activating" in
//   between), "stuck" (a start never completes), "refuse" (a stop is denied).
// Units not named do not exist (GetUnit: NoSuchUnit; LoadUnit: LoadState "not-found"). The control calls
// received can be read back with com.quelmar.Test.Calls on "/". Prints "ready" once it owns the name.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMap>
#include <QStringList>
#include <QTimer>
#include <cstdio>

namespace {

// Unit object paths lie under this root; Property finds a unit by recomputing each unit's path and
// comparing it with the message path.
const QString kUnitRoot = QStringLiteral("/org/freedesktop/systemd1/unit/");

struct Unit {
    QString State;
    QString Behaviour;
};

// systemd's escaping of a unit name into an object path element.
QString UnitPath(const QString& name) {
    // Each UTF-8 byte stays if it is an ASCII letter or digit and becomes "_" plus two lowercase
    // hex digits otherwise, e.g. "a.service" gives "a_2eservice".
    QString out;
    for (char c : name.toUtf8()) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            out += QLatin1Char(c);
        else
            out += QStringLiteral("_%1").arg(static_cast<unsigned char>(c), 2, 16, QLatin1Char('0'));
    }
    return kUnitRoot + out;
}

// Registered at "/" with SubPath, so it receives the calls for the manager and for every unit path
// below it.
class FakeSystemd : public QDBusVirtualObject {
public:
    // Units maps each named unit to its state and behaviour from the command line; Calls records
    // start and stop requests in the order received.
    QMap<QString, Unit> Units;
    QStringList Calls;

    QString introspect(const QString&) const override { return QString(); }

    bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
        const QString member = m.member();
        const QVariantList args = m.arguments();
        const QString arg0 = args.isEmpty() ? QString() : args.first().toString();
        // Any call on the test interface returns the recorded calls, whatever its member.
        if (m.interface() == QLatin1String("com.quelmar.Test")) return Reply(bus, m, {Calls});
        if (m.interface() == QLatin1String("org.freedesktop.DBus.Properties") &&
            member == QLatin1String("Get"))
            return Property(bus, m, args.value(1).toString());
        // Returning false leaves the message unhandled, so Qt reports it as unknown.
        if (m.interface() != QLatin1String("org.freedesktop.systemd1.Manager")) return false;
        if (member == QLatin1String("GetUnit")) {
            if (!Units.contains(arg0))
                return Send(bus, m.createErrorReply(QStringLiteral("org.freedesktop.systemd1.NoSuchUnit"),
                                                    QStringLiteral("Unit %1 not loaded.").arg(arg0)));
            return Reply(bus, m, {QVariant::fromValue(QDBusObjectPath(UnitPath(arg0)))});
        }
        // LoadUnit answers even for units not named, so their absence surfaces only as LoadState
        // "not-found".
        if (member == QLatin1String("LoadUnit"))
            return Reply(bus, m, {QVariant::fromValue(QDBusObjectPath(UnitPath(arg0)))});
        if (member == QLatin1String("StartUnit") || member == QLatin1String("StopUnit")) {
            // Recorded before the existence check, so calls on units that don't exist appear in
            // the log too.
            Calls << member + QLatin1Char(' ') + arg0;
            if (!Units.contains(arg0))
                return Send(bus, m.createErrorReply(QStringLiteral("org.freedesktop.systemd1.NoSuchUnit"),
                                                    QStringLiteral("Unit %1 not found.").arg(arg0)));
            Unit& u = Units[arg0];
            if (member == QLatin1String("StopUnit")) {
                if (u.Behaviour == QLatin1String("refuse"))
                    return Send(bus,
                                m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                                                   QStringLiteral("Access denied")));
                u.State = QStringLiteral("inactive");
            } else if (u.Behaviour == QLatin1String("slow") || u.Behaviour == QLatin1String("stuck")) {
                u.State = QStringLiteral("activating");
                if (u.Behaviour == QLatin1String("slow"))
                    QTimer::singleShot(300, [this, arg0] { Units[arg0].State = QStringLiteral("active"); });
            } else {
                u.State = QStringLiteral("active");
            }
            // Every accepted call returns the same job path.
            return Reply(
                bus, m,
                {QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/systemd1/job/1")))});
        }
        return false;
    }

private:
    // send is not const, so the connection is copied first; returning true marks the message as
    // handled.
    static bool Send(const QDBusConnection& bus, const QDBusMessage& reply) {
        QDBusConnection(bus).send(reply);
        return true;
    }
    static bool Reply(const QDBusConnection& bus, const QDBusMessage& m, const QVariantList& args) {
        QDBusMessage reply = m.createReply();
        reply.setArguments(args);
        return Send(bus, reply);
    }
    bool Property(const QDBusConnection& bus, const QDBusMessage& m, const QString& property) {
        QString name;
        for (auto it = Units.cbegin(); it != Units.cend(); ++it)
            if (UnitPath(it.key()) == m.path()) name = it.key();
        QString value;
        if (property == QLatin1String("LoadState"))
            value = name.isEmpty() ? QStringLiteral("not-found") : QStringLiteral("loaded");
        else if (property == QLatin1String("ActiveState"))
            value = name.isEmpty() ? QStringLiteral("inactive") : Units.value(name).State;
        else
            return Send(bus, m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"),
                                                property));
        // Properties.Get returns its value wrapped in a variant.
        return Reply(bus, m, {QVariant::fromValue(QDBusVariant(value))});
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    FakeSystemd fake;
    // Each argument is "name=state[:behaviour]"; without ":" the behaviour is empty, e.g.
    // "a.service=failed".
    for (const QString& arg : app.arguments().mid(1)) {
        const QString name = arg.section(QLatin1Char('='), 0, 0);
        const QString setup = arg.section(QLatin1Char('='), 1);
        fake.Units[name] = {setup.section(QLatin1Char(':'), 0, 0), setup.section(QLatin1Char(':'), 1)};
    }
    QDBusConnection bus = QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS"),
                                                        QStringLiteral("fake"));
    // The object is registered before the name is taken, so callers can be answered as soon as the
    // name is owned.
    if (!bus.registerVirtualObject(QStringLiteral("/"), &fake, QDBusConnection::SubPath) ||
        !bus.registerService(QStringLiteral("org.freedesktop.systemd1"))) {
        std::fprintf(stderr, "fake_systemd: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    // Flushed at once so a test waiting on the pipe sees it without buffering delay.
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
