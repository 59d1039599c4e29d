/*
 * Opens private connections to the system bus, at DBUS_SYSTEM_BUS_ADDRESS or else the standard
 * socket. Get holds the object's mutex while it works. It returns the held connection while that
 * connection is still connected. Otherwise it closes the old one and connects again under a new
 * name, drawn from a counter shared by the whole process, so no two names clash.
 */
#include "SystemBus.h"

#include <atomic>

namespace Quelmar {

QString SystemBusAddress() {
    const QString set = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
    return set.isEmpty() ? QStringLiteral("unix:path=/run/dbus/system_bus_socket") : set;
}

TSystemBusConnection::~TSystemBusConnection() {
    std::lock_guard lock(FLock);
    CloseLocked();
}

QDBusConnection TSystemBusConnection::Get() {
    // Connection names are process-wide.
    static std::atomic<int> counter{0};
    std::lock_guard lock(FLock);
    if (FBus && FBus->isConnected()) return *FBus;
    CloseLocked();
    FBus = QDBusConnection::connectToBus(SystemBusAddress(),
                                         QStringLiteral("quelmar-system-bus-%1").arg(counter.fetch_add(1)));
    return *FBus;
}

void TSystemBusConnection::CloseLocked() {
    if (FBus) QDBusConnection::disconnectFromBus(FBus->name());
    FBus.reset();
}

} // namespace Quelmar
