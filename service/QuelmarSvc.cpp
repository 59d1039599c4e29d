// QuelmarSvc: the service program. "--install" and "--uninstall" set the service up on the system and end,
// "--help" prints the usage; any other start runs the service in the foreground, under systemd, by bus
// activation or by hand, until a stop signal. Exit status: 0 after a stop, 1 after a failure or the
// last-chance handler.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Exceptions.h"
#include "FileHelpers.h"
#include "Logging.h"
#include "Paths.h"
#include "Quelmar.Configuration.Core.h"
#include "Quelmar.Security.h"
#include "Quelmar.ServiceApplication.h"
#include "Quelmar.ServiceBusGate.h"
#include "Quelmar.ServiceInstall.h"
#include "Quelmar.ServiceLocator.Service.h"
#include "Quelmar.ServiceLocator.h"
#include "QuelmarNTService.h"
#include "QuelmarSvcImpl.h"
#include "QuelmarSvcLib_TLB.h"
#include "ShellUtils.h"
#include "SystemBus.h"

using namespace Quelmar;

namespace {

void Fail(const QString& message) {
    std::fprintf(stderr, "QuelmarSvc: %s\n", qPrintable(message));
}

QString SystemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// The lock that lets one service run per root, held until the process ends. -1 with the reason given when
// another instance holds it or it cannot be taken; a link or anything but a regular file of ours at its
// place is never followed or changed.
int TakeServiceLock(QString& reason) {
    const QFileInfo lock(Paths::ServiceLockFile());
    const QByteArray folder = QFile::encodeName(lock.path());
    QDir().mkpath(QFileInfo(lock.path()).path());
    if (::mkdir(folder.constData(), 0755) != 0 && errno != EEXIST) {
        reason = QStringLiteral("Cannot create %1: %2").arg(lock.path(), SystemError(errno));
        return -1;
    }
    const FileHelpers::TFd dir(FileHelpers::OpenFolder(lock.path()));
    struct stat st {};
    if (!dir.Ok() || ::fstat(dir.Get(), &st) != 0 || st.st_uid != ::geteuid()) {
        reason = QStringLiteral("%1 is not a folder of the service").arg(lock.path());
        return -1;
    }
    const int fd = ::openat(dir.Get(), QFile::encodeName(lock.fileName()).constData(),
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        reason = QStringLiteral("Cannot open the lock file %1: %2").arg(lock.filePath(), SystemError(errno));
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        reason = QStringLiteral("The lock file %1 is not a file of the service").arg(lock.filePath());
    else if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        reason = errno == EWOULDBLOCK
                     ? QStringLiteral("Another instance of the service is running (%1)").arg(lock.filePath())
                     : QStringLiteral("Cannot lock %1: %2").arg(lock.filePath(), SystemError(errno));
    else
        return fd;
    ::close(fd);
    return -1;
}

// The service's bus connection with its name; released when the program ends.
class TServiceBus {
public:
    TServiceBus()
        : FBus(QDBusConnection::connectToBus(SystemBusAddress(), QStringLiteral("quelmar-service"))) {}
    ~TServiceBus() {
        if (FNamed) FBus.interface()->unregisterService(QuelmarSvcLib::ServiceName);
        QDBusConnection::disconnectFromBus(FBus.name());
    }
    TServiceBus(const TServiceBus&) = delete;
    TServiceBus& operator=(const TServiceBus&) = delete;

    QDBusConnection& Bus() { return FBus; }

    // Connects and requests the name without queueing; False with the reason when either fails.
    bool Own(QString& reason) {
        if (!FBus.isConnected()) {
            reason = QStringLiteral("Cannot connect to the system bus at %1: %2")
                         .arg(SystemBusAddress(), FBus.lastError().message());
            return false;
        }
        const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
            FBus.interface()->registerService(QuelmarSvcLib::ServiceName,
                                              QDBusConnectionInterface::DontQueueService,
                                              QDBusConnectionInterface::DontAllowReplacement);
        FNamed = reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered;
        if (!FNamed)
            reason = reply.isValid() ? QStringLiteral("The bus name %1 is owned by another program")
                                           .arg(QuelmarSvcLib::ServiceName)
                                     : QStringLiteral("Cannot own the bus name %1: %2")
                                           .arg(QuelmarSvcLib::ServiceName, reply.error().message());
        return FNamed;
    }
    void Release() {
        if (FNamed) FBus.interface()->unregisterService(QuelmarSvcLib::ServiceName);
        FNamed = false;
    }

private:
    QDBusConnection FBus;
    bool FNamed = false;
};

// The units hold the module as their service and the module holds them: it lets go of them first, so
// that all of them go with the container.
void ReleaseUnits(TQuelmarWinSvc& module) {
    module.FOpenVPN.reset();
    module.FNetConnCtrl.reset();
    module.FServerMetrics.reset();
    module.FProviderDownloads.reset();
}

int RunService() {
    // 1. One service per root: a second instance stops here and touches nothing.
    QString reason;
    const int lock = TakeServiceLock(reason);
    if (lock < 0) {
        Fail(reason);
        return 1;
    }

    // 1b. The bus name, with the path held by the gate until the service's object takes it: the call
    // that activated the program may come at once.
    TServiceBus bus;
    TServiceBusGate gate(bus.Bus(), QuelmarSvcLib::ObjectPath);
    if (bus.Bus().isConnected() && !gate.Open()) {
        Fail(QStringLiteral("Cannot serve %1 on the system bus").arg(QuelmarSvcLib::ObjectPath));
        return 1;
    }
    if (!bus.Own(reason)) {
        Fail(reason);
        return 1;
    }

    // 2. The machine key; the service is its maker.
    QString keyError;
    const bool keyReady = Security::CreateMachineKey(&keyError);
    if (!keyReady) Fail(QStringLiteral("Cannot create the machine key: %1").arg(keyError));

    int status = 1;
    std::shared_ptr<TQuelmarSvc> busObject;
    std::shared_ptr<TQuelmarWinSvc> module;
    {
        // 4.1
        TContainer container;
        std::shared_ptr<ILogger> log;
        try {
            // 4.2, 4.3, 4.4
            InitConfiguration(container);
            RegisterServices(container);
            const IConfigurationPtr configuration = container.Resolve<IConfiguration>();
            ConfigureLogging(container, *configuration);
            log = container.Resolve<ILogger>();
            Security::SetReportHook(LogReportHook(log, TLogLevel::Error));
            if (!keyReady) log->Error(QStringLiteral("Cannot create the machine key: %1").arg(keyError));
            // 4.5, 4.6, 4.7
            module = RegisterComponents(container, busObject);
            RegisterServiceClasses(container);
            container.Resolve<TQuelmarWinSvc>();

            // 4.8: the bus object takes the path from the gate, whose calls are passed on to it once the
            // loop runs; then the service runs until it stops.
            busObject = std::make_shared<TQuelmarSvc>(
                log, container.Resolve<IObservableDynamicConfiguration>(),
                container.Resolve<IWritableConfiguration>(), container.Resolve<IConfigurationWriter>(),
                container.Resolve<TOpenVPNServersProvider>(), module);
            {
                TServiceApplication host(module);
                gate.Close(QDBusConnection::connectToBus(SystemBusAddress(), QStringLiteral("quelmar-gate")));
                if (!busObject->Register(bus.Bus()))
                    throw EOSError(
                        QStringLiteral("Cannot serve %1 on the system bus").arg(QuelmarSvcLib::ObjectPath));
                host.Start();
                status = host.Run();
                busObject->Unregister();
            }
            bus.Release();
        } catch (const std::exception& e) {
            Fail(ExceptionMessage(e));
            if (log) log->Error(QStringLiteral("The service ended after an error: ") + ExceptionMessage(e));
            status = 1;
        }
        // 4.9, also after a failure.
        Security::SetReportHook(nullptr);
        busObject.reset();
        if (module) ReleaseUnits(*module);
        module.reset();
        UnregisterServices();
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("quelmar-gate"));
    ::close(lock);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so that every thread inherits the mask and only the host reads them.
    TServiceApplication::BlockSignals();
    TServiceCoreApplication app(argc, argv);

    if (TShell::ParamExists(QStringLiteral("help"))) {
        std::fputs("usage: QuelmarSvc [--install | --uninstall]\n"
                   "Without a switch it runs the service in the foreground until SIGTERM; systemd and the "
                   "system bus start it so.\n",
                   stdout);
        return 0;
    }
    // Setting the service up needs no container, logging or log file.
    const bool install = TShell::ParamExists(QStringLiteral("install"));
    const bool uninstall = TShell::ParamExists(QStringLiteral("uninstall"));
    if (install && uninstall) {
        Fail(QStringLiteral("--install and --uninstall exclude each other"));
        return 1;
    }
    if (install) return InstallService();
    if (uninstall) return UninstallService();
    return RunService();
}
