#pragma once
// The manager's client of the service: IVpnComService on the service's bus interface.

#include <QDBusPendingReply>
#include <memory>

#include "Exceptions.h"
#include "Quelmar.COMServiceAdapter.Base.h"
#include "Quelmar.IPC.Core.h"
#include "QuelmarSvcProxy.h"
#include "SystemBus.h"

namespace Quelmar {

// A call that the bus or the service answered with an error, with the error's name and message.
class EDBusCallError : public Exception {
public:
    EDBusCallError(const QString& name, const QString& message);
    const char* ClassName() const noexcept override { return "EDBusCallError"; }
    const QString& ErrorName() const noexcept { return FErrorName; }

private:
    QString FErrorName;
};

class TComServiceAdapter : public TComServiceAdapterBase<TQuelmarSvcProxy>, public IVpnComService {
public:
    // The longest a call waits for its answer: longer than any download the service answers after, short of
    // holding a pool thread for ever on a stuck service.
    static constexpr int CallTimeoutMs = 120000;

    TComServiceAdapter();

    // Waits for the answer; raises EDBusCallError when the call failed. On the main thread the wait keeps
    // the event loop running, user input excluded, so a slow service freezes no window; AbandonWaits ends
    // it with the error "org.freedesktop.DBus.Error.NoReply".
    static TIPCResult Result(QDBusPendingReply<TCOMResult> reply);

    TSystemState GetSystemState() override;
    bool IsUpdateAvailable() override;
    void SaveConfigurationAsync(const std::shared_ptr<IWritableConfiguration>& config) override;
    void ConnectAsync(const QString& serverName, const QString& credentials) override;
    void DisconnectAsync() override;
    void ReloadServersAsync() override;
    void UpdateServersLoadAsync() override;
    void UpdateServersPingAsync(const QString& serverList) override;
    void SetKillSwitchAsync(bool enabled) override;
    void CheckAliveAsync() override;
    void CheckConnectionAsync() override;
    bool WaitForCalls(int timeoutMs) override { return WaitForAsyncCalls(timeoutMs); }
    void AbandonWaits() override;

protected:
    // A proxy of the service's name: it starts nothing; its first call starts the service when it does not
    // run.
    std::unique_ptr<TQuelmarSvcProxy> CoCreateInstance() override;

private:
    TSystemBusConnection FBus;
};

} // namespace Quelmar
