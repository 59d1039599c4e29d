#pragma once
// The OpenVPN manager as the service holds it, for tests and benchmarks: the container with the shared
// registrations (configuration, catalogue), a recording logger, a fake service module, the stunnel manager
// and the process managers, and a record of the manager's four events. Profiles live in the default
// profile folder under the root, prepared copies and stunnel folders in the default temporary folder. Used
// on the main thread of a QCoreApplication, under a private QUELMAR_ROOT that the caller sets first.

#include <QDir>
#include <QString>
#include <memory>
#include <ostream>
#include <vector>

#include "FakeQuelmarService.h"
#include "Paths.h"
#include "Quelmar.OpenVPN.h"
#include "Quelmar.ServiceLocator.h"
#include "ServiceTestSupport.h"

namespace Quelmar {
inline void PrintTo(TOpenVPNStateEx state, std::ostream* os) {
    *os << StateExText(state).toStdString();
}
} // namespace Quelmar

namespace Quelmar::Testing {

// One of the manager's events with the state it carried.
struct TStateEvent {
    QString Name; // "Starting", "Connect", "Stopping" or "Disconnect"
    TOpenVPNStateEx State;
    friend bool operator==(const TStateEvent&, const TStateEvent&) = default;
};
inline void PrintTo(const TStateEvent& e, std::ostream* os) {
    *os << e.Name.toStdString() << StateExText(e.State).toStdString();
}

class TOpenVPNStack {
public:
    TOpenVPNStack() {
        InitConfiguration(FContainer);
        RegisterServices(FContainer);
        FContainer.RegisterType<TRecordingLogger>()
            .Implements<ILogger>(QStringLiteral("testLog"))
            .AsSingleton()
            .DelegateTo([log = Log](TContainer&) { return log; });
        FContainer.RegisterType<TFakeQuelmarService>().Implements<IQuelmarService>().AsSingleton().DelegateTo(
            [svc = Svc](TContainer&) { return svc; });
        FContainer.RegisterType<TStunnelProcessManager>()
            .InjectField(&TConsoleProcessManager::FLog, QStringLiteral("testLog"))
            .InjectField(&TConsoleProcessManager::FCfg);
        FContainer.RegisterType<TStunnelManager>()
            .AsSingleton()
            .InjectField(&TStunnelManager::FLog, QStringLiteral("testLog"))
            .InjectField(&TStunnelManager::FCfg)
            .InjectField(&TStunnelManager::FSvc);
        FContainer.RegisterType<TOpenVPNProcessManager>()
            .InjectField(&TConsoleProcessManager::FLog, QStringLiteral("testLog"))
            .InjectField(&TConsoleProcessManager::FCfg);
        FContainer.RegisterType<TOpenVPNManager>()
            .AsSingleton()
            .InjectField(&TOpenVPNManager::FLog, QStringLiteral("testLog"))
            .InjectField(&TOpenVPNManager::FCfg)
            .InjectField(&TOpenVPNManager::FSvc)
            .InjectField(&TOpenVPNManager::FPrvServers)
            .InjectField(&TOpenVPNManager::FStunnel);
        FContainer.Build();
        Cfg = FContainer.Resolve<IConfiguration>();
        Cfg->SetValue(TConfigItemID::OpenVPNConfigPath, Variant(ConfigPath));
        Cfg->SetValue(TConfigItemID::AppTempPath, Variant(TempPath));
        QDir().mkpath(ConfigPath);
        FContainer.Resolve<TOpenVPNServersProvider>()->FLog = Log;
        Stunnel = FContainer.Resolve<TStunnelManager>();
        Manager = FContainer.Resolve<TOpenVPNManager>();
        const auto record = [this](const char* name) {
            return [this, name](TOpenVPNStateEx state) {
                Events.push_back({QString::fromLatin1(name), state});
            };
        };
        Manager->SetOnStarting(record("Starting"));
        Manager->SetOnConnect(record("Connect"));
        Manager->SetOnStopping(record("Stopping"));
        Manager->SetOnDisconnect(record("Disconnect"));
    }
    ~TOpenVPNStack() {
        Manager->Disconnect(true);
        Manager.reset();
        Stunnel->Cleanup();
        Stunnel.reset();
        ProcessEventsFor(50); // late notifications
        UnregisterServices();
    }
    TOpenVPNStack(const TOpenVPNStack&) = delete;
    TOpenVPNStack& operator=(const TOpenVPNStack&) = delete;

    QString ProfilePath(const QString& server) const {
        return QDir(ConfigPath).filePath(server + QStringLiteral(".ovpn"));
    }
    QString StunnelFolder(const QString& server) const { return QDir(TempPath).filePath(server); }

    int Count(const QString& event) const {
        return int(
            std::count_if(Events.begin(), Events.end(), [&](const auto& e) { return e.Name == event; }));
    }
    // Serves the main thread until the event has come count times.
    bool WaitFor(const QString& event, int count = 1, int guardMs = Guard) {
        return ProcessEventsUntil([&] { return Count(event) >= count; }, guardMs);
    }

    const QString ConfigPath = Paths::SystemPath(QStringLiteral("/var/lib/Quelmar/Configs/"));
    const QString TempPath = Paths::SystemPath(QStringLiteral("/var/lib/Quelmar/Temp/"));
    std::shared_ptr<TRecordingLogger> Log = std::make_shared<TRecordingLogger>();
    std::shared_ptr<TFakeQuelmarService> Svc = std::make_shared<TFakeQuelmarService>();
    IConfigurationPtr Cfg;
    std::shared_ptr<TStunnelManager> Stunnel;
    std::shared_ptr<TOpenVPNManager> Manager;
    std::vector<TStateEvent> Events;
    // The registrations, for tests that build more on them.
    TContainer& Container() { return FContainer; }

private:
    TContainer FContainer;
};

} // namespace Quelmar::Testing
