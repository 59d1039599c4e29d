/*
 * Sets up the service program's dependency container and its logging. ConfigureLogging registers
 * the configuration writer and creates the log folder. It names the log file for this start,
 * registers the event-log and pipe appenders and loads a configuration that routes two loggers to
 * three appenders. The pipe appender finds the service module through the container at each event,
 * so events logged before RegisterComponents has registered the module are not sent to the pipe.
 * RegisterComponents and RegisterServiceClasses register the module, its units and the process and
 * network classes with the fields each needs injected, and each ends by building the container.
 */
#include "Quelmar.ServiceLocator.Service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "Exceptions.h"
#include "Quelmar.Configuration.h"
#include "Quelmar.DataProviders.Core.h"
#include "Quelmar.HttpFetcher.h"
#include "Quelmar.IPC.Messages.h"
#include "Quelmar.NetworkConnectionControl.h"
#include "Quelmar.NetworkState.h"
#include "Quelmar.OpenVPN.h"
#include "Quelmar.ProviderDownloads.h"
#include "Quelmar.ServerCollection.h"
#include "Quelmar.ServerMetrics.h"
#include "Quelmar.Stunnel.h"
#include "QuelmarNTService.EventLog.h"
#include "QuelmarNTService.h"
#include "QuelmarSvcImpl.h"
#include "ShellUtils.h"
#include "zelWindowsFirewall.h"

namespace Quelmar {

namespace {

// These names link controllers and loggers to appenders in BuildLoggingConfiguration, so each
// appender name listed under Controllers must match an entry under Appenders.
const QString DefaultName = QStringLiteral("default");
const QString RemoteName = QStringLiteral("loggerRemote");
const QString FileAppender = QStringLiteral("fileAppender");
const QString EventLogAppender = QStringLiteral("eventLogAppender");
const QString PipeAppender = QStringLiteral("pipeLogAppender");

// Trace and Debug are left out, so the pipe never carries them, even when Debug is set.
constexpr TLogLevels RemoteLevels{TLogLevel::Text, TLogLevel::Info, TLogLevel::Warn, TLogLevel::Error,
                                  TLogLevel::Fatal};
constexpr TLogEventTypes RemoteEventTypes{TLogEventType::Text, TLogEventType::Value};

// Set while this thread sends to the pipe.
thread_local bool tSendingToPipe = false;

// The log folder holds what the service did: root's alone, and never reached through a link.
void MakeLogFolder(const QString& folder) {
    // cleanPath turns "" into "" and "/var/log/q/" into "/var/log/q".
    const QString clean = QDir::cleanPath(folder);
    const QByteArray path = QFile::encodeName(clean);
    // fail always throws. With an empty what, the message is strerror of the error passed in.
    const auto fail = [&clean](const QString& what, int error) {
        throw EOSError(QStringLiteral("Unable to create directory %1: %2")
                           .arg(clean, what.isEmpty() ? QString::fromLocal8Bit(std::strerror(error)) : what),
                       error);
    };
    if (clean.isEmpty()) fail(QStringLiteral("no folder set"), ENOENT);
    // Only the folders above the log folder are made this way, with Qt's default mode, which the
    // umask reduces. mkpath also succeeds when they already exist.
    if (!QDir().mkpath(QFileInfo(clean).path()))
        fail(QStringLiteral("cannot create the folders above it"), EIO);
    // An existing entry is accepted here and judged by the lstat below.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) fail({}, errno);
    struct stat st {};
    // lstat reports a link as a link, so a link to a folder fails the S_ISDIR test.
    if (::lstat(path.constData(), &st) != 0) fail({}, errno);
    // The folder must be owned by the effective user; a link, a file, or another owner's folder
    // gives EPERM.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        fail(QStringLiteral("not a folder of the service"), EPERM);
    // The comparison includes the setuid, setgid and sticky bits, so a folder at 0755 or 01700 is
    // chmodded to 0700; one already at 0700 is left alone.
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.constData(), 0700) != 0) fail({}, errno);
}

} // namespace

// ---- TPipeLogAppender ---------------------------------------------------------------------------------

void TPipeLogAppender::SetServiceLocator(TServiceLocator locator) {
    FLocate = std::move(locator);
}

void TPipeLogAppender::DoSend(const TLogEvent& event) {
    // The flag is per thread, so other threads still send while one is inside this call.
    if (tSendingToPipe || !FLocate) return;
    tSendingToPipe = true;
    try {
        // Before the module is registered, the locator returns null and the event is dropped.
        if (const std::shared_ptr<IQuelmarService> winSvc = FLocate())
            winSvc->NotifyClient(rcEventLogConsole, FormatMessage(event));
    } catch (...) {
        // A log line must never fail the code that logs it, nor a container being torn down.
    }
    // The catch swallows everything, so this reset is always reached.
    tSendingToPipe = false;
}

// ---- Logging ------------------------------------------------------------------------------------------

TLogLevels ServiceLogLevels(bool debug) {
    // Without Debug, neither Trace, Debug nor Text is logged to the file.
    return debug ? TLogLevels{TLogLevel::Trace, TLogLevel::Debug, TLogLevel::Text, TLogLevel::Info,
                              TLogLevel::Warn,  TLogLevel::Error, TLogLevel::Fatal}
                 : TLogLevels{TLogLevel::Info, TLogLevel::Warn, TLogLevel::Error, TLogLevel::Fatal};
}

TLogEventTypes ServiceLogEventTypes(bool debug) {
    // Debug adds the Entering and Leaving events.
    return debug ? TLogEventTypes{TLogEventType::Text, TLogEventType::Value, TLogEventType::Entering,
                                  TLogEventType::Leaving}
                 : TLogEventTypes{TLogEventType::Text, TLogEventType::Value};
}

TLoggingConfiguration BuildLoggingConfiguration(const QString& fileName, TLogLevels levels,
                                                TLogEventTypes eventTypes) {
    // Each appender filters again with its own levels. For example, with Debug set, a Debug line
    // from "default" goes to the file. It is not sent to the event log, which takes only Error and
    // Fatal, nor to the pipe, whose levels start at Text.
    return {
        .Controllers = {{.Name = DefaultName,
                         .Levels = levels,
                         .EventTypes = eventTypes,
                         .Appenders = {FileAppender, EventLogAppender, PipeAppender}},
                        {.Name = RemoteName,
                         .Levels = RemoteLevels,
                         .EventTypes = RemoteEventTypes,
                         .Appenders = {PipeAppender}}},
        .Loggers =
            {{.Name = DefaultName, .Controller = DefaultName, .Levels = levels, .EventTypes = eventTypes},
             {.Name = RemoteName,
              .Controller = RemoteName,
              .Levels = RemoteLevels,
              .EventTypes = RemoteEventTypes}},
        .Appenders = {{.Name = FileAppender,
                       .ClassName = QStringLiteral("TThreadFileAppender"),
                       .Levels = levels,
                       .EventTypes = eventTypes,
                       .Properties = {{QStringLiteral("FileName"), fileName}}},
                      {.Name = EventLogAppender,
                       .ClassName = QStringLiteral("TEventLogAppender"),
                       .Levels = {TLogLevel::Error, TLogLevel::Fatal},
                       .EventTypes = {TLogEventType::Text}},
                      {.Name = PipeAppender,
                       .ClassName = QStringLiteral("TPipeLogAppender"),
                       .Levels = RemoteLevels,
                       .EventTypes = RemoteEventTypes}},
    };
}

QString ServiceLogFileName(const QString& folder, const QString& program, const QDateTime& started) {
    // QDir(folder).path() drops a trailing slash, so "/var/log/q/" and program "QuelmarSvc" give
    // "/var/log/q/QuelmarSvc." followed by six date digits, "_", six 24-hour time digits and
    // ".log".
    return QStringLiteral("%1%2.%3.log")
        .arg(QDir(folder).path() + QLatin1Char('/'), program,
             started.toString(QStringLiteral("yyMMdd_hhmmss")));
}

void ConfigureLogging(TContainer& container, IConfiguration& configuration) {
    // The writer, with its log field injected, is registered and the container built before the
    // configuration's log settings are read below.
    container.RegisterType<TRegistryConfigWriter>().Implements<IConfigurationWriter>().InjectField(
        &TRegistryConfigWriter::FLog);
    container.Build();

    const QString folder = configuration.GetValue(TConfigItemID::ServiceLogPath).ToString();
    // An empty ServiceLogPath makes this throw, so no configuration is loaded.
    MakeLogFolder(folder);
    // Only the executable's file name is used, not its folder.
    const QString fileName = ServiceLogFileName(
        folder, QFileInfo(QCoreApplication::applicationFilePath()).fileName(), QDateTime::currentDateTime());
    const bool debug = configuration.GetBool(TConfigItemID::Debug);

    RegisterEventLogAppender(container);
    container.RegisterType<TPipeLogAppender>()
        .Implements<TLogAppenderBase>(QStringLiteral("TPipeLogAppender"))
        .OnInitialize([](TPipeLogAppender& appender, TContainer& c) {
            appender.SetServiceLocator([&c]() -> std::shared_ptr<IQuelmarService> {
                return c.HasService<IQuelmarService>() ? c.Resolve<IQuelmarService>() : nullptr;
            });
        });
    // The appender classes must be registered and built before the configuration names them by
    // class name.
    container.Build();
    LoadLoggingConfiguration(
        container, BuildLoggingConfiguration(fileName, ServiceLogLevels(debug), ServiceLogEventTypes(debug)));
    QThread::msleep(1000);
}

// ---- Registrations ------------------------------------------------------------------------------------

std::shared_ptr<TQuelmarWinSvc> RegisterComponents(TContainer& container,
                                                   const std::shared_ptr<TQuelmarSvc>& busObject) {
    // The module is made here and returned by the delegate at every resolve, so the caller holds
    // the same object the container hands out.
    auto module = std::make_shared<TQuelmarWinSvc>();
    container.RegisterType<TQuelmarWinSvc>()
        .Implements<TQuelmarWinSvc>()
        .Implements<IQuelmarService>()
        .Implements<IEventLogSource>()
        .AsSingleton()
        .DelegateTo([module](TContainer&) { return module; })
        .InjectField(&TQuelmarWinSvc::FLog)
        .InjectField(&TQuelmarWinSvc::FCfg)
        .InjectField(&TQuelmarWinSvc::FLocalCfg)
        .InjectField(&TQuelmarWinSvc::FCfgWriter)
        .InjectField(&TQuelmarWinSvc::FPrvServers)
        .InjectField(&TQuelmarWinSvc::FOpenVPN)
        .InjectField(&TQuelmarWinSvc::FWinFirewall)
        .InjectField(&TQuelmarWinSvc::FNetConnCtrl)
        .InjectField(&TQuelmarWinSvc::FServerMetrics)
        .InjectField(&TQuelmarWinSvc::FNetState)
        .InjectField(&TQuelmarWinSvc::FHttpFetcher)
        .InjectField(&TQuelmarWinSvc::FProviderDownloads);
    // busObject is held by reference and read at each resolve, so the shared_ptr it names must
    // stay alive as long as the container can resolve TQuelmarSvc.
    container.RegisterType<TQuelmarSvc>().DelegateTo([&busObject](TContainer&) { return busObject; });

    // The logger is resolved when the fetcher is first made, not at registration.
    container.RegisterType<THttpFetcher>().AsSingleton().DelegateTo(
        [](TContainer& c) { return std::make_shared<THttpFetcher>(c.Resolve<ILogger>()); });
    container.RegisterType<TServerMetrics>()
        .AsSingleton()
        .InjectField(&TServerMetrics::FLog)
        .InjectField(&TServerMetrics::FCfg)
        .InjectField(&TServerMetrics::FLocalCfg)
        .InjectField(&TServerMetrics::FPrvServers)
        .InjectField(&TServerMetrics::FSvc)
        .InjectField(&TServerMetrics::FFetcher);
    // FMetrics is filled from the TServerMetrics singleton registered above.
    container.RegisterType<TProviderDownloads>()
        .AsSingleton()
        .InjectField(&TProviderDownloads::FLog)
        .InjectField(&TProviderDownloads::FCfg)
        .InjectField(&TProviderDownloads::FLocalCfg)
        .InjectField(&TProviderDownloads::FPrvServers)
        .InjectField(&TProviderDownloads::FSvc)
        .InjectField(&TProviderDownloads::FMetrics);
    container.Build();
    return module;
}

void RegisterServiceClasses(TContainer& container) {
    // This registration is not a singleton, so each resolve gives a new process manager;
    // TStunnelProcessManager::CreateInstance relies on this for every start. Its fields are those
    // declared on TConsoleProcessManager.
    container.RegisterType<TOpenVPNProcessManager>()
        .Implements<TOpenVPNProcessManager>()
        .Implements<IOpenVPNProcessManager>()
        .InjectField(&TConsoleProcessManager::FLog)
        .InjectField(&TConsoleProcessManager::FCfg);
    container.RegisterType<TOpenVPNManager>()
        .AsSingleton()
        .InjectField(&TOpenVPNManager::FLog)
        .InjectField(&TOpenVPNManager::FCfg)
        .InjectField(&TOpenVPNManager::FSvc)
        .InjectField(&TOpenVPNManager::FPrvServers)
        .InjectField(&TOpenVPNManager::FStunnel);
    container.RegisterType<TStunnelProcessManager>()
        .Implements<TStunnelProcessManager>()
        .Implements<IStunnelProcessManager>()
        .InjectField(&TConsoleProcessManager::FLog)
        .InjectField(&TConsoleProcessManager::FCfg);
    container.RegisterType<TStunnelManager>()
        .AsSingleton()
        .InjectField(&TStunnelManager::FLog)
        .InjectField(&TStunnelManager::FCfg)
        .InjectField(&TStunnelManager::FSvc);
    container.RegisterType<TzelWindowsFirewall>()
        .Implements<TzelWindowsFirewall>()
        .Implements<IFirewallRules>()
        .AsSingleton()
        .InjectField(&TzelWindowsFirewall::FLog);
    // FLedger is filled from the TNetworkStateLedger singleton, so every user of the ledger shares
    // one instance.
    container.RegisterType<TNetworkConnectionControl>()
        .Implements<TNetworkConnectionControl>()
        .Implements<INetworkControl>()
        .AsSingleton()
        .InjectField(&TNetworkConnectionControl::FLog)
        .InjectField(&TNetworkConnectionControl::FCfg)
        .InjectField(&TNetworkConnectionControl::FLocalCfg)
        .InjectField(&TNetworkConnectionControl::FSvc)
        .InjectField(&TNetworkConnectionControl::FLedger);
    // The flags provider is not a singleton: each resolve makes a new empty provider.
    container.RegisterType<TEmptyFlagsProvider>().Implements<IFlagsProvider>();
    container.RegisterType<TNetworkStateLedger>().AsSingleton().InjectField(&TNetworkStateLedger::FLog);
    container.Build();
}

} // namespace Quelmar
