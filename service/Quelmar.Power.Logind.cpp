/*
 * Follows the machine's sleep through logind on the system bus. Start subscribes to
 * PrepareForSleep and keeps a delay inhibitor held while the service is on the bus. Before sleep
 * OnSuspend runs and the inhibitor is released; after resume OnResumeSuspend runs and a new one is
 * taken. A service watcher takes the inhibitor when the service registers and drops it when the
 * service leaves.
 */
#include "Quelmar.Power.Logind.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>

namespace Quelmar {

TLogindPowerEvents::TLogindPowerEvents(std::shared_ptr<ILogger> log) : FLog(std::move(log)) {}

TLogindPowerEvents::~TLogindPowerEvents() {
    ReleaseLock();
}

// With no system bus, neither the signal nor the inhibitor is set up. A failed subscription is
// only logged, and the watcher still starts.
void TLogindPowerEvents::Start() {
    QDBusConnection bus = FBus.Get();
    if (!bus.isConnected()) {
        FLog->Warn(QStringLiteral("Power events not available: no system bus"));
        return;
    }
    // With the service name given, the bus delivers the signal only from the name's current owner.
    if (!bus.connect(Service, ManagerPath, ManagerInterface, QStringLiteral("PrepareForSleep"), this,
                     SLOT(PrepareForSleep(bool))))
        FLog->Warn(QStringLiteral("Power events not available: ") + bus.lastError().message());
    FWatcher = new QDBusServiceWatcher(
        Service, bus, QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration,
        this);
    connect(FWatcher, &QDBusServiceWatcher::serviceRegistered, this, [this] { TakeLock(); });
    connect(FWatcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] { ReleaseLock(); });
    // The watcher reports only changes, so a service already on the bus is handled here.
    if (bus.interface() && bus.interface()->isServiceRegistered(Service).value()) TakeLock();
}

void TLogindPowerEvents::PrepareForSleep(bool start) {
    if (start) {
        // The lock goes in any case: a failed suspend handling must not hold the machine awake.
        struct TRelease {
            TLogindPowerEvents* Self;
            ~TRelease() { Self->ReleaseLock(); }
        } release{this};
        if (OnSuspend) OnSuspend();
    } else {
        if (OnResumeSuspend) OnResumeSuspend();
        // Taken again after resume so the next sleep is delayed too.
        TakeLock();
    }
}

void TLogindPowerEvents::TakeLock() {
    // At most one inhibitor: a TakeLock while one is held does nothing.
    if (FLock.isValid()) return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(Service, ManagerPath, ManagerInterface, QStringLiteral("Inhibit"));
    // Inhibit takes what, who, why and mode; the delay mode holds sleep back only until the
    // descriptor is closed.
    call << QStringLiteral("sleep") << QStringLiteral("Quelmar")
         << QStringLiteral("Closing the VPN connection before sleep") << QStringLiteral("delay");
    // Blocks the calling thread for up to CallTimeoutMs.
    const QDBusMessage reply = FBus.Get().call(call, QDBus::Block, CallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        FLog->Warn(QStringLiteral("Sleep inhibitor not taken: ") + reply.errorMessage());
        return;
    }
    FLock = reply.arguments().constFirst().value<QDBusUnixFileDescriptor>();
    if (!FLock.isValid()) FLog->Warn(QStringLiteral("Sleep inhibitor not taken: no descriptor"));
}

void TLogindPowerEvents::ReleaseLock() {
    // The descriptor closes with its last copy; logind then lets the machine sleep.
    FLock = QDBusUnixFileDescriptor();
}

} // namespace Quelmar
