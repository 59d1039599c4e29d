#pragma once
// Installing the service on the system, for QuelmarSvc --install and --uninstall. Under QUELMAR_ROOT it
// writes the systemd unit, the bus activation file and the bus policy (root-owned, 0644, never through a
// link), the journald catalogue and the machine key. Only on the real system (QUELMAR_ROOT empty) booted
// with systemd does it reload systemd and enable or disable the unit. Neither switch starts or stops the
// service, and neither writes a log file: what goes wrong is one line on stderr.

#include <QByteArray>
#include <QString>

namespace Quelmar {

// --install. programFolder is the folder of the program the unit and the activation file start: the folder
// of the running program when empty. It must be absolute and name nothing that the unit or the activation
// file would have to quote. Runs as root only. Returns the exit status: 0 when done, 1 after a failure.
int InstallService(const QString& programFolder = QString());
// --uninstall: disables the unit, removes the catalogue and the three files (one already gone is fine) and
// reloads systemd. Keeps the machine key and all data. Returns the exit status like InstallService.
int UninstallService();

// Where the files go, under QUELMAR_ROOT.
QString ServiceUnitFile();       // etc/systemd/system/QuelmarSvc.service
QString ServiceActivationFile(); // usr/share/dbus-1/system-services/com.tamsbury.QuelmarSvc.service
QString ServicePolicyFile();     // usr/share/dbus-1/system.d/com.tamsbury.QuelmarSvc.conf

// The texts of the unit and the activation file for the program in programFolder, and of the policy.
QByteArray ServiceUnitText(const QString& programFolder);
QByteArray ServiceActivationText(const QString& programFolder);
QByteArray ServicePolicyText();

} // namespace Quelmar
