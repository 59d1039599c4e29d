/*
 * Builds every system location by putting the prefix from the QUELMAR_ROOT environment variable in
 * front of a fixed absolute path, so each getter differs only in the path it hands to SystemPath.
 */
#include "Paths.h"

#include <QDir>

namespace Quelmar::Paths {

QString Root() {
    QString root = qEnvironmentVariable("QUELMAR_ROOT");
    // Trailing slashes are stripped but a single character is kept: "/tmp/r//" becomes "/tmp/r",
    // and "///" stops at "/".
    while (root.size() > 1 && root.endsWith(QLatin1Char('/')))
        root.chop(1);
    // A prefix of "/" alone counts as no prefix, so SystemPath("/etc/resolv.conf") stays
    // "/etc/resolv.conf".
    return root == QLatin1String("/") ? QString() : root;
}

QString SystemPath(const QString& absolutePath) {
    // The joining always adds a slash, and cleanPath collapses the doubled one: with no prefix, ""
    // + "/" + "/var/lib" is cleaned to "/var/lib"; with "/tmp/r", the result is "/tmp/r/var/lib".
    return QDir::cleanPath(Root() + QLatin1Char('/') + absolutePath);
}

QString ProgramData() {
    return SystemPath(QStringLiteral("/var/lib"));
}

QString DataFolder() {
    return SystemPath(QStringLiteral("/var/lib/Quelmar"));
}

QString RegistryFolder() {
    return SystemPath(QStringLiteral("/var/lib/Quelmar/registry"));
}

QString MachineKeyFile() {
    return SystemPath(QStringLiteral("/var/lib/Quelmar/machine.key"));
}

QString ResolvConf() {
    return SystemPath(QStringLiteral("/etc/resolv.conf"));
}

QString NetworkStateFile() {
    return SystemPath(QStringLiteral("/var/lib/Quelmar/network-state.json"));
}

QString ManagementFolder() {
    return SystemPath(QStringLiteral("/run/quelmar/mgmt"));
}

QString PipeSocket() {
    return SystemPath(QStringLiteral("/run/quelmar/QuelmarServerMessages"));
}

QString ServiceLockFile() {
    return SystemPath(QStringLiteral("/run/quelmar/QuelmarSvc.lock"));
}

QString ProviderCaFile() {
    return SystemPath(QStringLiteral("/etc/quelmar/provider-ca.pem"));
}

} // namespace Quelmar::Paths
