#include "Quelmar.COMServiceAdapter.h"

#include "Quelmar.Configuration.Core.h"
#include "QuelmarSvcLib_TLB.h"

namespace Quelmar {

namespace {

void Trace(ILogger& log, const char* operation) {
    log.Trace(QStringLiteral("TComServiceAdapter.") + QLatin1String(operation));
}

} // namespace

EDBusCallError::EDBusCallError(const QString& name, const QString& message)
    : Exception(message.isEmpty() ? name : message), FErrorName(name) {}

TComServiceAdapter::TComServiceAdapter() {
    QuelmarSvcLib::RegisterTypes();
}

std::unique_ptr<TQuelmarSvcProxy> TComServiceAdapter::CoCreateInstance() {
    auto proxy =
        std::make_unique<TQuelmarSvcProxy>(QuelmarSvcLib::ServiceName, QuelmarSvcLib::ObjectPath, FBus.Get());
    proxy->setTimeout(CallTimeoutMs);
    return proxy;
}

TIPCResult TComServiceAdapter::Result(QDBusPendingReply<TCOMResult> reply) {
    reply.waitForFinished();
    if (reply.isError()) throw EDBusCallError(reply.error().name(), reply.error().message());
    return reply.value();
}

TSystemState TComServiceAdapter::GetSystemState() {
    Trace(*FLog, "GetSystemState");
    const TIPCResult result = Invoke([](TQuelmarSvcProxy& svc) { return Result(svc.GetSystemState()); });
    // Outside the guard: a state that is not a JSON object raises to the caller.
    const QString json = result.Value.IsEmptyOrNull() ? QString() : result.Value.ToString();
    return TSystemState::FromJson(json.isEmpty() ? QStringLiteral("{}") : json);
}

bool TComServiceAdapter::IsUpdateAvailable() {
    Trace(*FLog, "IsUpdateAvailable");
    return Invoke([](TQuelmarSvcProxy& svc) { return Result(svc.CheckUpdates()); }).Code ==
           rcEventNewVersionAvailable;
}

void TComServiceAdapter::SaveConfigurationAsync(const std::shared_ptr<IWritableConfiguration>& config) {
    Trace(*FLog, "SaveConfigurationAsync");
    const QString changes = config->SerializeChanges();
    // "[]" or nothing: no pending change.
    if (changes.size() < 3) return;
    InvokeAsync([changes](TQuelmarSvcProxy& svc) { return Result(svc.SaveConfiguration(changes)); });
    // Whether or not the service stores them, the changes are on their way.
    config->FlushChanges();
}

void TComServiceAdapter::ConnectAsync(const QString& serverName, const QString& credentials) {
    Trace(*FLog, "ConnectAsync");
    InvokeAsync([serverName, credentials](TQuelmarSvcProxy& svc) {
        return Result(svc.Connect(serverName, credentials));
    });
}

void TComServiceAdapter::DisconnectAsync() {
    Trace(*FLog, "DisonnectAsync");
    InvokeAsync([](TQuelmarSvcProxy& svc) { return Result(svc.Disconnect()); });
}

void TComServiceAdapter::ReloadServersAsync() {
    Trace(*FLog, "ReloadServersAsync");
    InvokeAsync([](TQuelmarSvcProxy& svc) { return Result(svc.ReloadServers()); });
}

void TComServiceAdapter::UpdateServersLoadAsync() {
    Trace(*FLog, "UpdateServersLoadAsync");
    InvokeAsync([](TQuelmarSvcProxy& svc) { return Result(svc.UpdateServersLoad()); });
}

void TComServiceAdapter::UpdateServersPingAsync(const QString& serverList) {
    Trace(*FLog, "UpdateServersPingAsync");
    InvokeAsync([serverList](TQuelmarSvcProxy& svc) { return Result(svc.UpdateServersPing(serverList)); });
}

void TComServiceAdapter::SetKillSwitchAsync(bool enabled) {
    Trace(*FLog, "SetKillSwitchAsync");
    InvokeAsync([enabled](TQuelmarSvcProxy& svc) { return Result(svc.KillSwitch(enabled)); });
}

void TComServiceAdapter::CheckAliveAsync() {
    Trace(*FLog, "CheckAliveAsync");
    InvokeAsync([](TQuelmarSvcProxy& svc) { return Result(svc.CheckAlive()); });
}

void TComServiceAdapter::CheckConnectionAsync() {
    Trace(*FLog, "CheckConnectionAsync");
    InvokeAsync([](TQuelmarSvcProxy& svc) { return Result(svc.CheckConnection()); });
}

} // namespace Quelmar
