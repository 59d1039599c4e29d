#pragma once
// System locations. Everything hangs under the prefix QUELMAR_ROOT (empty in production), so tests and the
// demo never touch the host.

#include <QString>

namespace Quelmar::Paths {

// The prefix, without a trailing "/" ("" when QUELMAR_ROOT is unset).
QString Root();
// An absolute system path under the prefix: SystemPath("/var/lib") is "$QUELMAR_ROOT/var/lib".
QString SystemPath(const QString& absolutePath);
// ProgramData: "$QUELMAR_ROOT/var/lib".
QString ProgramData();
// The system's data folder: "$QUELMAR_ROOT/var/lib/Quelmar".
QString DataFolder();
// The folder of the file-backed registry store (the root HKEY_LOCAL_MACHINE).
QString RegistryFolder();
// The machine key of the credential protection: "$QUELMAR_ROOT/var/lib/Quelmar/machine.key".
QString MachineKeyFile();
// The network-state ledger: what the service changed on the machine, so that it can be undone, also after a
// crash: "$QUELMAR_ROOT/var/lib/Quelmar/network-state.json".
QString NetworkStateFile();
// The root-only folder of OpenVPN's management sockets: "$QUELMAR_ROOT/run/quelmar/mgmt".
QString ManagementFolder();
// The service's broadcast pipe: "$QUELMAR_ROOT/run/quelmar/QuelmarServerMessages", a socket of mode 0660
// with the group quelmar (root's group where it does not exist), in the root-owned folder.
QString PipeSocket();
// The lock that lets one service run per root: "$QUELMAR_ROOT/run/quelmar/QuelmarSvc.lock".
QString ServiceLockFile();
// The provider's CA for downloads, trusted alone in place of the system store when present:
// "$QUELMAR_ROOT/etc/quelmar/provider-ca.pem".
QString ProviderCaFile();
// The resolver configuration programs read: "$QUELMAR_ROOT/etc/resolv.conf".
QString ResolvConf();

} // namespace Quelmar::Paths
