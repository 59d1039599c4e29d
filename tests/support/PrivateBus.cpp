/*
 * Starts a dbus-daemon of its own for one test. The constructor writes a bus configuration into a
 * temporary folder, sets the address variable to that folder's socket and launches the daemon; the
 * address counts as known only once the daemon prints it back. SourceFile and WriteGroupPolicy
 * build the policy files the configuration can include, and AddService puts activation files into
 * the services folder that the configuration always names. Connect hands out uniquely named
 * connections, and the destructor drops them before it releases the daemon.
 */
#include "PrivateBus.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <atomic>
#include <cstdio>
#include <grp.h>
#include <sys/stat.h>
#include <vector>

#include "FakeServiceNames.h"

namespace Quelmar::Testing {

namespace {

// The default policy of the system bus, whole: without its receive rules no call arrives anywhere.
const char* const SystemDefaultPolicy = R"(
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Containers1"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"
          send_member="UpdateActivationEnvironment"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Debug.Stats"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.systemd1.Activator"/>
  </policy>
  <policy user="root">
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.systemd1.Activator"/>
  </policy>
  <policy user="root">
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Monitoring"/>
  </policy>
  <policy user="root">
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Debug.Stats"/>
  </policy>
)";

// Everything put into the XML configuration goes through here, so a path containing "&" or "<"
// stays the text of a single element.
QByteArray Escaped(const QString& text) {
    return text.toHtmlEscaped().toUtf8();
}

} // namespace

// QUELMAR_SOURCE_DIR is joined to the slash at compile time, so it must be a string literal; the
// relative path is appended as given, with no check that the file exists.
QString SourceFile(const QString& relativePath) {
    return QStringLiteral(QUELMAR_SOURCE_DIR "/") + relativePath;
}

// QByteArray::replace changes every occurrence of the exact text group="quelmar", so a policy that
// names the group in several rules has all of them moved to the new group.
QString WriteGroupPolicy(const QString& folder, const QString& group) {
    QByteArray policy = ReadFile(SourceFile(QStringLiteral("shared/dbus/com.tamsbury.QuelmarSvc.conf")));
    const QByteArray quelmar = "group=\"quelmar\"";
    if (!policy.contains(quelmar)) return {};
    policy.replace(quelmar, "group=\"" + Escaped(group) + '"');
    const QString path = folder + QStringLiteral("/com.tamsbury.QuelmarSvc.conf");
    QFile file(path);
    // A short write or a failed flush counts as failure just like a failed open, so a non-empty
    // result means the whole policy reached the file.
    if (!file.open(QIODevice::WriteOnly) || file.write(policy) != policy.size() || !file.flush()) return {};
    return path;
}

QString GroupName(gid_t gid) {
    // The 16384 bytes hold the entry's strings; getgrgid_r reports ERANGE when they do not fit,
    // and the name then comes back empty.
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    // A nonzero return is an error; a zero return with found still null means the database has no
    // group with that id.
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
    return QString::fromLocal8Bit(found->gr_name);
}

TPrivateBus::TPrivateBus(const TOptions& options) {
    const bool system = options.Kind == TKind::System;
    // Open to every user, so that tests under another uid reach the socket.
    ::chmod(QFile::encodeName(FDir.path()).constData(), 0755);
    const QString address = QStringLiteral("unix:path=") + FDir.path() + QStringLiteral("/bus");
    const QString services = FDir.path() + QStringLiteral("/services");
    // The services folder is always created and always listed, so AddService works whether or not
    // ServiceFolder is given.
    QDir().mkpath(services);

    QByteArray config = "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>\n";
    config += system ? "  <type>system</type>\n" : "  <type>session</type>\n";
    // EXTERNAL authentication identifies each client by the credentials of its Unix socket peer.
    config += "  <listen>" + Escaped(address) + "</listen>\n  <auth>EXTERNAL</auth>\n";
    config += "  <servicedir>" + Escaped(services) + "</servicedir>\n";
    if (!options.ServiceFolder.isEmpty())
        config += "  <servicedir>" + Escaped(options.ServiceFolder) + "</servicedir>\n";
    // Order matters here, because in a bus policy a later matching rule overrides an earlier one.
    // The system defaults come first, then the rule that lets anyone own and call the fake's
    // control name, then the service's own policy.
    if (system) {
        const QString policy = options.PolicyFile.isEmpty()
                                   ? SourceFile(QStringLiteral("shared/dbus/com.tamsbury.QuelmarSvc.conf"))
                                   : options.PolicyFile;
        const QByteArray control = Escaped(FakeServiceNames::ControlName);
        config += SystemDefaultPolicy;
        config += "  <policy context=\"default\">\n    <allow own=\"" + control +
                  "\"/>\n    <allow send_destination=\"" + control + "\"/>\n  </policy>\n";
        // A PolicyFolder replaces the single policy file entirely; PolicyFile and the repository
        // default are then ignored.
        if (options.PolicyFolder.isEmpty())
            config += "  <include>" + Escaped(policy) + "</include>\n";
        else
            config += "  <includedir>" + Escaped(options.PolicyFolder) + "</includedir>\n";
    } else {
        // A session bus gets one permissive default policy: any user may own, send to and receive
        // from anything.
        config += "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
                  "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
                  "  </policy>\n";
    }
    config += "</busconfig>\n";
    const QString configFile = FDir.path() + QStringLiteral("/bus.conf");
    WriteFile(configFile, config);

    // The address is known before the daemon runs, so what it activates finds its bus as it would find the
    // real one.
    const char* variable = options.AddressVariable
                               ? options.AddressVariable
                               : (system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS");
    FEnv = std::make_unique<ScopedEnv>(variable, address);
    // The daemon dies with the test even when the test crashes, so that neither it nor what it activated
    // (which ends with its bus) holds the test's output open.
    FDaemon = std::make_unique<ChildProcess>(QStringLiteral("setpriv"),
                                             QStringList{"--pdeathsig", "KILL", "dbus-daemon", "--nofork",
                                                         "--nopidfile", "--print-address=1",
                                                         "--config-file=" + configFile});
    // The daemon prints its address on standard output once it listens. The printed line may carry
    // extra keys after the path, so only the prefix is compared. On a mismatch FAddress stays
    // empty and IsRunning reports false.
    if (FDaemon->ReadLine().startsWith(address)) FAddress = address;
}

// Connections are dropped while the daemon still runs. Members are destroyed in reverse order, so
// FEnv and then the temporary folder with its socket and configuration go after the daemon.
TPrivateBus::~TPrivateBus() {
    for (const QString& name : FConnections)
        QDBusConnection::disconnectFromBus(name);
    FDaemon.reset();
}

// The name is used both as the file name and as the Name line, and name and command are written
// without escaping. The file lands in the bus's own services folder.
void TPrivateBus::AddService(const QString& name, const QString& command) {
    WriteFile(FDir.path() + QStringLiteral("/services/") + name + QStringLiteral(".service"),
              "[D-BUS Service]\nName=" + name.toUtf8() + "\nExec=" + command.toUtf8() + "\nUser=root\n");
}

QDBusConnection TPrivateBus::Connect() {
    // The counter is static and shared by every bus in the process. Qt keys connections by name
    // and hands back an existing connection when a name is reused, so each bus needs fresh names.
    static std::atomic<int> counter{0};
    const QString name = QStringLiteral("private-bus-%1").arg(++counter);
    FConnections << name;
    return QDBusConnection::connectToBus(FAddress, name);
}

} // namespace Quelmar::Testing
