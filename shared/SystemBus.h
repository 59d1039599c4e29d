#pragma once
// The system bus as our programs reach it: at DBUS_SYSTEM_BUS_ADDRESS when that is set (a private bus in
// tests), else at the standard socket.

#include <QDBusConnection>
#include <QString>
#include <mutex>
#include <optional>

namespace Quelmar {

QString SystemBusAddress();

// A connection of our own to the system bus at the address of the moment it connects: Qt's shared system
// bus connection keeps the bus of its first use for the life of the process. Safe from any thread; closed
// when the object goes.
class TSystemBusConnection {
public:
    TSystemBusConnection() = default;
    ~TSystemBusConnection();
    TSystemBusConnection(const TSystemBusConnection&) = delete;
    TSystemBusConnection& operator=(const TSystemBusConnection&) = delete;

    // The connection; made on first use, and made again when the last one is no longer connected (the bus
    // was not there, or went away).
    QDBusConnection Get();

private:
    void CloseLocked();

    std::mutex FLock;
    std::optional<QDBusConnection> FBus;
};

} // namespace Quelmar
