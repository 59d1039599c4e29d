#include "TrayProgram.h"

#include <QApplication>
#include <cstdio>
#include <exception>

#include "Quelmar.ServiceLocator.h"
#include "ShellUtils.h"
#include "TaskDialogs.h"
#include "TrayForm.h"

#ifdef QUELMAR_TEST_PROBE
#include "QuelmarProbe.h"
#endif

// Resources of a static library are registered by hand, outside any namespace.
static void InitTrayResources() {
    Q_INIT_RESOURCE(tray);
}

namespace Quelmar {

namespace {

// Nothing in this program shows an error of its own: what escapes a handler (a record the decoder refuses)
// is dropped with one line on standard error.
class TTrayApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "QuelmarTray: dropped: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "QuelmarTray: dropped: unknown exception\n");
        }
        return false;
    }
};

} // namespace

void RegisterTrayComponents(TContainer& container) {
    // The logger comes with the configuration. Nothing here logs, so no log configuration is loaded.
    InitConfiguration(container);
    container.RegisterType<TfmTray>()
        .Implements<TfmTray>(QStringLiteral("TfmTray"))
        .Implements<TfmTray>()
        .AsSingleton()
        .DelegateTo(
            [](TContainer& c) { return std::make_shared<TfmTray>([&c] { return c.Resolve<TMsgBox>(); }); })
        .InjectField(&TfmTray::FCfg)
        .InjectField(&TfmTray::FLocalCfg);
    container.RegisterType<TMsgBox>().Implements<TMsgBox>().AsSingleton().DelegateTo(
        [](TContainer& c) { return std::make_shared<TMsgBox>(c.Resolve<TfmTray>().get()); });
    container.Build();
}

int RunTray(int argc, char** argv) {
    if (!TShell::TrySetMutex(TrayInstanceMutex)) {
        // The running tray stays unless it is ending. (Taking the ending lock here proves nobody ends; this
        // process lets go of it as it ends.)
        if (TShell::TrySetMutex(TrayEndingMutex)) return 0;
        if (!TShell::TrySetMutex(TrayInstanceMutex, TrayHandOverWaitMs)) return 0;
    }
    TTrayApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Quelmar"));
    QApplication::setQuitOnLastWindowClosed(false);
    InitTrayResources();

    int code = 0;
    {
        TContainer container;
        RegisterTrayComponents(container);
        try {
            const std::shared_ptr<TfmTray> form = container.Resolve<TfmTray>();
#ifdef QUELMAR_TEST_PROBE
            const IDynamicConfigurationPtr store = form->FLocalCfg;
            TQuelmarProbe::StartFromEnvironment(
                [store](const QString& key) { return store->GetValue(key).ToString(); });
#endif
            code = app.exec();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "QuelmarTray: %s\n", e.what());
            code = 1;
        }
        UnregisterServices();
    }
    return code;
}

} // namespace Quelmar
