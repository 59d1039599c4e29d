/*
 * Installs and removes the service's system files as root. Install writes the systemd unit and the
 * bus activation file, each made from a template with the program folder put in. It then writes
 * the bus policy, installs the journal catalogue and creates the machine key. Only on a host
 * booted with systemd and with no test root set does it run systemctl to reload and enable the
 * unit. Uninstall reverses this but keeps the key. The two public entry points run the work inside
 * ExitStatus, which turns any thrown error into one stderr line and exit status 1.
 */
#include "Quelmar.ServiceInstall.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTextStream>
#include <cerrno>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "Exceptions.h"
#include "FileHelpers.h"
#include "Paths.h"
#include "Quelmar.EventLog.Journald.h"
#include "Quelmar.Security.h"
#include "ServiceTemplates.h"
#include "ShellUtils.h"

namespace Quelmar {

namespace {

const QString UnitName = QStringLiteral("QuelmarSvc.service");
const QByteArray ProgramFolderMark = QByteArrayLiteral("@ProgramFolder@");

// errno is read before any string is built, because building the message could change it. what
// should end with ": " so the strerror text follows it.
[[noreturn]] void RaiseLastError(const QString& what) {
    const int error = errno;
    throw EOSError(what + QString::fromLocal8Bit(std::strerror(error)), error);
}

// Only what neither a unit's command line nor an activation file's Exec would read as quoting, escaping or
// a specifier.
bool IsPlainPath(const QString& path) {
    // A relative folder would be resolved against the working directory of whatever starts the
    // service, so only absolute paths pass.
    if (!QDir::isAbsolutePath(path)) return false;
    for (const QChar c : path) {
        const char16_t u = c.unicode();
        // Only ASCII letters, digits and / . _ - + pass, so "/opt/app" is accepted while "/opt/my
        // app" (a blank) or a non-ASCII letter is refused.
        const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                           u == '/' || u == '.' || u == '_' || u == '-' || u == '+';
        if (!plain) return false;
    }
    return true;
}

// Missing folders are made 0755 whatever the umask: systemd and the bus daemon read them.
void MakeFolders(const QString& folder) {
    QString path;
    // Each prefix of the cleaned path is made in turn: "/usr/share/x" tries "/usr", then
    // "/usr/share", then "/usr/share/x".
    for (const QString& part : QDir::cleanPath(folder).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path += QLatin1Char('/') + part;
        const QByteArray local = QFile::encodeName(path);
        // mkdir's mode is reduced by the umask, so a folder just made is chmodded to 0755 again. A
        // folder that already existed keeps its mode.
        if (::mkdir(local.constData(), 0755) == 0) {
            if (::chmod(local.constData(), 0755) != 0)
                RaiseLastError(QStringLiteral("Cannot set the mode of \"%1\": ").arg(path));
        } else if (errno != EEXIST) {
            RaiseLastError(QStringLiteral("Cannot create \"%1\": ").arg(path));
        }
    }
}

// The parent folders come first, then the file is written with mode 0644.
void WriteSystemFile(const QString& path, const QByteArray& text) {
    MakeFolders(QFileInfo(path).absolutePath());
    FileHelpers::ReplaceFile(path, text, 0644);
}

void RemoveSystemFile(const QString& path) {
    // A file that is already gone counts as removed, so uninstalling twice succeeds.
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        RaiseLastError(QStringLiteral("Cannot delete \"%1\": ").arg(path));
}

// The host's systemd is asked only on the real system, never under a test's or the demo's root.
bool ManagesSystemd() {
    // sd_booted is positive only when the system was booted with systemd; zero or an error skips
    // systemctl.
    return Paths::Root().isEmpty() && ::sd_booted() > 0;
}

void Systemctl(const QStringList& args) {
    pid_t pid = 0;
    TSpawnOptions options = TSpawnOptions::FromPath();
    options.StdInNull = true;
    // A failed spawn reports errno; systemctl's stdin reads nothing.
    if (!TShell::Spawn(QStringList{QStringLiteral("systemctl")} + args, pid, options))
        RaiseLastError(QStringLiteral("Cannot run systemctl: "));
    int status = 0;
    // waitpid is retried when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A non-zero exit or a death by signal throws with the arguments, e.g. "systemctl enable
    // QuelmarSvc.service failed".
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw EOSError(QStringLiteral("systemctl %1 failed").arg(args.join(QLatin1Char(' '))));
}

void RequireRoot() {
    if (::geteuid() != 0) throw EOSError(QStringLiteral("Only root may do this"));
}

void Install(const QString& programFolder) {
    RequireRoot();
    // cleanPath drops a trailing slash and "." parts, so "/opt/app/" becomes "/opt/app" before it
    // is checked and written into the files.
    const QString folder = QDir::cleanPath(programFolder.isEmpty() ? TShell::GetAppPath() : programFolder);
    if (!IsPlainPath(folder))
        throw EArgumentException(
            QStringLiteral("The program folder \"%1\" cannot be named in a unit file").arg(folder));

    // A failure partway through leaves the files already written in place; running install again
    // replaces them.
    WriteSystemFile(ServiceUnitFile(), ServiceUnitText(folder));
    WriteSystemFile(ServiceActivationFile(), ServiceActivationText(folder));
    WriteSystemFile(ServicePolicyFile(), ServicePolicyText());
    // The catalogue's folder is made with mode 0755 before the catalogue is installed.
    MakeFolders(QFileInfo(JournalCatalogueFile()).absolutePath());
    InstallJournalCatalogue();
    QString error;
    if (!Security::CreateMachineKey(&error))
        throw EOSError(QStringLiteral("Cannot create the machine key: ") + error);
    if (ManagesSystemd()) {
        // The reload comes before enable so that systemd has read the unit file just written.
        Systemctl({QStringLiteral("daemon-reload")});
        Systemctl({QStringLiteral("enable"), UnitName});
    }
}

void Uninstall() {
    RequireRoot();
    const bool systemd = ManagesSystemd();
    // systemctl refuses to disable a unit whose file is gone, which an earlier run may have removed.
    if (systemd && QFileInfo::exists(ServiceUnitFile())) Systemctl({QStringLiteral("disable"), UnitName});
    UninstallJournalCatalogue();
    RemoveSystemFile(ServiceUnitFile());
    RemoveSystemFile(ServiceActivationFile());
    RemoveSystemFile(ServicePolicyFile());
    if (systemd) Systemctl({QStringLiteral("daemon-reload")});
}

// Exceptions of neither type are not caught and pass out of the call.
int ExitStatus(const QString& what, const std::function<void()>& body) {
    try {
        body();
        return 0;
    } catch (const Exception& e) {
        QTextStream(stderr) << "QuelmarSvc: " << what << ": " << e.Message() << Qt::endl;
    } catch (const std::exception& e) {
        QTextStream(stderr) << "QuelmarSvc: " << what << ": " << e.what() << Qt::endl;
    }
    return 1;
}

} // namespace

int InstallService(const QString& programFolder) {
    // Capturing by reference is fine because the lambda runs before InstallService returns.
    return ExitStatus(QStringLiteral("Cannot install the service"), [&] { Install(programFolder); });
}

int UninstallService() {
    return ExitStatus(QStringLiteral("Cannot uninstall the service"), [] { Uninstall(); });
}

QString ServiceUnitFile() {
    return Paths::SystemPath(QStringLiteral("/etc/systemd/system/QuelmarSvc.service"));
}

QString ServiceActivationFile() {
    return Paths::SystemPath(
        QStringLiteral("/usr/share/dbus-1/system-services/com.tamsbury.QuelmarSvc.service"));
}

QString ServicePolicyFile() {
    return Paths::SystemPath(QStringLiteral("/usr/share/dbus-1/system.d/com.tamsbury.QuelmarSvc.conf"));
}

QByteArray ServiceUnitText(const QString& programFolder) {
    // Every occurrence of the mark is replaced. IsPlainPath allows only ASCII, so the encoded
    // bytes are the folder's characters as written.
    return QByteArray(ServiceTemplates::Unit).replace(ProgramFolderMark, QFile::encodeName(programFolder));
}

QByteArray ServiceActivationText(const QString& programFolder) {
    return QByteArray(ServiceTemplates::Activation)
        .replace(ProgramFolderMark, QFile::encodeName(programFolder));
}

QByteArray ServicePolicyText() {
    return QByteArray(ServiceTemplates::Policy);
}

} // namespace Quelmar
