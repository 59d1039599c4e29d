#pragma once
// The service's power events from logind on the system bus: PrepareForSleep of the current owner of
// org.freedesktop.login1, with a "delay" sleep inhibitor lock held while the service runs, so that the
// suspend handling ends before the machine sleeps. Without logind (or without a bus) nothing fails; the lock
// is taken when logind appears. Lives on the owner thread.

#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "Logging.h"
#include "SystemBus.h"

class QDBusServiceWatcher;

namespace Quelmar {

class TLogindPowerEvents : public QObject {
    Q_OBJECT

public:
    // The machine is about to sleep; the lock is closed once it returns.
    std::function<void()> OnSuspend;
    // The machine woke up; a new lock is taken after it returns.
    std::function<void()> OnResumeSuspend;

    static inline const QString Service = QStringLiteral("org.freedesktop.login1");
    static inline const QString ManagerPath = QStringLiteral("/org/freedesktop/login1");
    static inline const QString ManagerInterface = QStringLiteral("org.freedesktop.login1.Manager");
    // The bound of every call to logind.
    static constexpr int CallTimeoutMs = 5000;

    explicit TLogindPowerEvents(std::shared_ptr<ILogger> log);
    ~TLogindPowerEvents() override;

    // Subscribes to the signal and to logind's coming and going, and takes the lock when logind is there.
    void Start();
    bool HoldsLock() const { return FLock.isValid(); }

private slots:
    void PrepareForSleep(bool start);

private:
    void TakeLock();
    void ReleaseLock();

    std::shared_ptr<ILogger> FLog;
    TSystemBusConnection FBus;
    QDBusServiceWatcher* FWatcher = nullptr;
    QDBusUnixFileDescriptor FLock;
};

} // namespace Quelmar
