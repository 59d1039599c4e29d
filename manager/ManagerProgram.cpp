/*
 * Starts the manager program and returns its exit code. RunManager makes the application object,
 * installs fonts and style, and returns 0 at once if TfmMain::SwitchToPreviousInstance reports
 * true. Otherwise it fills a container in a fixed order: configuration, services, a per-run log
 * file, the taskbar manager, then the main window and its pages. It then resolves the main window
 * and runs the event loop. Startup and run failures derived from std::exception are printed to
 * stderr as exit code 1, and the previous unhandled-exception handler is restored on the way out.
 */
#include "ManagerProgram.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QThread>
#include <cstdio>
#include <exception>

#include "FormMain.h"
#include "FrameAddServer.h"
#include "FrameLog.h"
#include "FrameLogin.h"
#include "FrameServers.h"
#include "FrameSettings.h"
#include "Quelmar.Configuration.Core.h"
#include "Quelmar.Dialogs.h"
#include "Quelmar.FMX.Application.h"
#include "Quelmar.FMX.FontInstaller.h"
#include "Quelmar.FMX.TaskBar.h"
#include "Quelmar.ServerCollection.h"
#include "Quelmar.ServiceLocator.h"
#include "ThreadingEx.h"
#include "dmFlags.h"

#ifdef QUELMAR_TEST_PROBE
#include "QuelmarProbe.h"
#endif

namespace Quelmar {

namespace {

// Debug logging takes every level from Trace up; normal logging keeps only Info and above.
const TLogLevels DebugLevels = {TLogLevel::Trace, TLogLevel::Debug, TLogLevel::Text, TLogLevel::Info,
                                TLogLevel::Warn,  TLogLevel::Error, TLogLevel::Fatal};
// Only debug logging also records Entering and Leaving events; normal logging keeps Text and
// Value.
const TLogEventTypes DebugEventTypes = {TLogEventType::Text, TLogEventType::Value, TLogEventType::Entering,
                                        TLogEventType::Leaving};
const TLogLevels NormalLevels = {TLogLevel::Info, TLogLevel::Warn, TLogLevel::Error, TLogLevel::Fatal};
const TLogEventTypes NormalEventTypes = {TLogEventType::Text, TLogEventType::Value};

// No exception may leave an event handler: what escapes one goes to the application's handler.
class TManagerApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (...) {
            Application::HandleException(receiver, std::current_exception());
        }
        // Reached only after an exception was handled: the event counts as not processed.
        return false;
    }
};

// The main window, the application's main form from its creation on.
std::shared_ptr<TfmMain> CreateMainWindow() {
    // SetMainForm gets only the raw pointer; the shared_ptr handed back to the container is what
    // owns the form.
    auto form = std::make_shared<TfmMain>();
    Application::SetMainForm(form.get());
    return form;
}

// A content page: one per container, its owner the main window (the service named "TfmMain"); it has no
// parent and stays hidden until the window makes it its current page. A page's own services are added to the
// registration returned.
template <class T> TRegistration<T> RegisterFrame(TContainer& container) {
    return container.RegisterType<T>()
        .AsSingleton()
        .DelegateTo([](TContainer& c) {
            // The owner is the window registered under the name "TfmMain", so every page hangs off
            // that one singleton.
            auto frame = std::make_shared<T>(c.Resolve<TfmMain>(QStringLiteral("TfmMain")).get());
            frame->hide();
            return frame;
        })
        .InjectField(&T::FLog)
        .InjectField(&T::FCfg)
        .InjectField(&T::FAppEvents)
        .InjectField(&T::FLocalCfg)
        .InjectField(&T::FVPNService);
}

} // namespace

// The logger "default", the controller "default" and the appender "fileAppender" are linked by
// name, and each of the three filters with the same levels and event types.
TLoggingConfiguration BuildLoggingConfiguration(const QString& fileName, TLogLevels levels,
                                                TLogEventTypes eventTypes) {
    return {
        .Controllers = {{.Name = QStringLiteral("default"),
                         .Levels = levels,
                         .EventTypes = eventTypes,
                         .Appenders = {QStringLiteral("fileAppender")}}},
        .Loggers = {{.Name = QStringLiteral("default"),
                     .Controller = QStringLiteral("default"),
                     .Levels = levels,
                     .EventTypes = eventTypes}},
        .Appenders = {{.Name = QStringLiteral("fileAppender"),
                       .ClassName = QStringLiteral("TQuelmarFileAppender"),
                       .Levels = levels,
                       .EventTypes = eventTypes,
                       .Properties = {{QStringLiteral("FileName"), fileName}}}},
    };
}

void ConfigureLogging(TContainer& container, IConfiguration& configuration) {
    const QString folder = configuration.GetValue(TConfigItemID::AppLogPath).ToString();
    // An empty log path or one that cannot be created aborts startup; RunManager catches this and
    // exits with 1.
    if (folder.isEmpty() || !QDir().mkpath(folder))
        throw EFCreateError(QStringLiteral("Unable to create directory %1").arg(folder));
    // The stamp has 13 characters at one-second resolution, so two starts in the same second share
    // a file name.
    const QString started = QDateTime::currentDateTime().toString(QStringLiteral("yyMMdd_hhmmss"));
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    // QDir::path() drops a trailing separator, so both "logs" and "logs/" give
    // "logs/<program>.<stamp>.log".
    const QString fileName =
        QStringLiteral("%1%2.%3.log").arg(QDir(folder).path() + QLatin1Char('/'), program, started);
    const bool debug = configuration.GetBool(TConfigItemID::Debug);
    LoadLoggingConfiguration(container,
                             BuildLoggingConfiguration(fileName, debug ? DebugLevels : NormalLevels,
                                                       debug ? DebugEventTypes : NormalEventTypes));
    TAppDialogs::RegisterDialogs(container);
    // Startup pauses here for one second on the GUI thread, before any window exists.
    QThread::msleep(1000);
}

void RegisterFMXComponents(TContainer& container) {
    // The named lookup, the plain type, QObject and IApplicationEvents all resolve to the one form
    // made by CreateMainWindow.
    container.RegisterType<TfmMain>()
        .Implements<TfmMain>(QStringLiteral("TfmMain"))
        .Implements<TfmMain>()
        .Implements<QObject>()
        .Implements<IApplicationEvents>()
        .AsSingleton()
        .DelegateTo([](TContainer&) { return CreateMainWindow(); })
        .InjectField(&TfmMain::FLog)
        .InjectField(&TfmMain::FCfg)
        .InjectField(&TfmMain::FLocalCfg)
        .InjectField(&TfmMain::FVPNService)
        .InjectField(&TfmMain::FPrvServers)
        .InjectField(&TfmMain::FTaskBarManager);
    // One TDMFlags instance serves both its own type and IFlagsProvider.
    container.RegisterType<TDMFlags>().Implements<TDMFlags>().Implements<IFlagsProvider>().AsSingleton();
    RegisterFrame<TfLogin>(container);
    RegisterFrame<TfServers>(container)
        .InjectField(&TfServers::FPrvServers)
        .InjectField(&TfServers::FFlags)
        // The favourites come with the taskbar manager; without it no server is a favourite.
        .OnInitialize([](TfServers& frame, TContainer& c) {
            if (c.HasService<IFavoritesProvider>()) frame.FFavorites = c.Resolve<IFavoritesProvider>();
        });
    RegisterFrame<TfSettings>(container);
    RegisterFrame<TfLog>(container);
    RegisterFrame<TfAddServer>(container);
    // Called after every registration, including those from RegisterTaskBarManager, which
    // RunManager runs just before this function.
    container.Build();
}

int RunManager(int argc, char** argv) {
    // Created before the container's scope opens, so the container and its forms are destroyed
    // while the application still exists.
    TManagerApplication app(argc, argv);
    // Before the first window, so that every window finds the typefaces and the style.
    FontInstaller::InstallFonts();
    InstallApplicationStyle();
    // The second copy returns before any container, handler or window is set up.
    if (TfmMain::SwitchToPreviousInstance()) return 0;

    QApplication::setApplicationDisplayName(QStringLiteral("Quelmar"));
    // Every window shows it; the taskbar manager draws the connected country's flag over it.
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/Quelmar.png")));
    // Closing the window only hides it; the program ends by its own decision.
    QApplication::setQuitOnLastWindowClosed(false);
    // The handler is kept so that it can be put back once the container is gone.
    const TUnhandledExceptionHandler previous =
        SetUnhandledExceptionHandler([](std::exception_ptr e) { Application::HandleException(nullptr, e); });

    int code = 0;
    {
        // Inside the application's life: the container deletes the forms before the application goes.
        TContainer container;
        try {
            // Configuration comes first: the desktop file name, the log folder and the debug flag
            // below are all read from it.
            InitConfiguration(container);
            RegisterServices(container);
            const IConfigurationPtr configuration = container.Resolve<IConfiguration>();
            // Set before the main window is resolved, so the window already carries this name.
            QGuiApplication::setDesktopFileName(
                configuration->GetValue(TConfigItemID::AppUI_UserModelID).ToString());
            ConfigureLogging(container, *configuration);
            RegisterTaskBarManager(container);
            RegisterFMXComponents(container);
#ifdef QUELMAR_TEST_PROBE
            // Only in probe builds; the lambda keeps its own copy of store for the probe's
            // lookups.
            const IDynamicConfigurationPtr store = container.Resolve<IDynamicConfiguration>();
            TQuelmarProbe::StartFromEnvironment(
                [store](const QString& key) { return store->GetValue(key).ToString(); });
#endif
            // Creates the main window; the result is not kept because the container holds the
            // singleton.
            container.Resolve<TfmMain>();
            code = Application::Run(app);
        } catch (const std::exception& e) {
            // Failures reach stderr because the log may not exist yet when they happen.
            std::fprintf(stderr, "Quelmar: %s\n", qPrintable(ExceptionMessage(e)));
            code = 1;
        }
        // Runs after success and after failure alike, before the container's destructor.
        UnregisterServices();
    }
    SetUnhandledExceptionHandler(previous);
    return code;
}

} // namespace Quelmar
