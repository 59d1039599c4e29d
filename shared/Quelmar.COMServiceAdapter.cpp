/*
 * Carries the service calls over D-Bus: each call asks a proxy from CoCreateInstance for a pending
 * reply and turns it into a TIPCResult through Result, the synchronous ones inside Invoke and the
 * others inside InvokeAsync on pool tasks. On the main thread Result waits in a local event loop
 * listed in LocalWaits. AbandonWaits quits every loop still listed and makes later waits return at
 * once, so each abandoned call raises a NoReply EDBusCallError.
 */
#include "Quelmar.COMServiceAdapter.h"

#include <QCoreApplication>
#include <QDBusPendingCallWatcher>
#include <QEventLoop>
#include <atomic>

#include "Quelmar.Configuration.Core.h"
#include "QuelmarSvcLib_TLB.h"

namespace Quelmar {

namespace {

// Main thread only: the local loops of the synchronous calls now waiting, innermost last.
std::vector<QEventLoop*> LocalWaits;
// Set by AbandonWaits and never cleared here, so every later main-thread wait returns at once.
std::atomic<bool> WaitsAbandoned{false};

// The answer's wait on the main thread, serving the event loop meanwhile.
void WaitServingEvents(QDBusPendingCall& call) {
    // The unfinished reply makes Result raise the abandonment error.
    if (WaitsAbandoned) return;
    QDBusPendingCallWatcher watcher(call);
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    LocalWaits.push_back(&loop);
    // An answer that is already in skips the loop; user input stays queued while the loop runs.
    if (!call.isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
    // Removal by value lets nested waits unwind in any order.
    std::erase(LocalWaits, &loop);
}

void Trace(ILogger& log, const char* operation) {
    log.Trace(QStringLiteral("TComServiceAdapter.") + QLatin1String(operation));
}

} // namespace

// A reply with an empty message falls back to the error name as the exception text.
EDBusCallError::EDBusCallError(const QString& name, const QString& message)
    : Exception(message.isEmpty() ? name : message), FErrorName(name) {}

TComServiceAdapter::TComServiceAdapter() {
    QuelmarSvcLib::RegisterTypes();
}

std::unique_ptr<TQuelmarSvcProxy> TComServiceAdapter::CoCreateInstance() {
    auto proxy =
        std::make_unique<TQuelmarSvcProxy>(QuelmarSvcLib::ServiceName, QuelmarSvcLib::ObjectPath, FBus.Get());
    // Bounds how long a proxy's call waits, and with it a pool task's block.
    proxy->setTimeout(CallTimeoutMs);
    return proxy;
}

TIPCResult TComServiceAdapter::Result(QDBusPendingReply<TCOMResult> reply) {
    // The local loop needs both the main thread and an application object; anywhere else the wait
    // below blocks.
    if (IsMainThread() && QCoreApplication::instance()) {
        WaitServingEvents(reply);
        // Still unfinished after the loop means AbandonWaits ended the wait or had already been
        // called.
        if (!reply.isFinished())
            throw EDBusCallError(QStringLiteral("org.freedesktop.DBus.Error.NoReply"),
                                 QStringLiteral("The call was abandoned: the program ends"));
    }
    // Returns at once after a completed local wait; on a pool thread it blocks for up to
    // CallTimeoutMs.
    reply.waitForFinished();
    // A timed-out call also arrives here as an error reply.
    if (reply.isError()) throw EDBusCallError(reply.error().name(), reply.error().message());
    return reply.value();
}

TSystemState TComServiceAdapter::GetSystemState() {
    Trace(*FLog, "GetSystemState");
    // Invoke has already turned any raised error into a code-254 result.
    const TIPCResult result = Invoke([](TQuelmarSvcProxy& svc) { return Result(svc.GetSystemState()); });
    // Outside the guard: a state that is not a JSON object raises to the caller.
    return TSystemState::FromValue(result.Value);
}

void TComServiceAdapter::AbandonWaits() {
    WaitsAbandoned = true;
    for (QEventLoop* loop : LocalWaits)
        loop->quit();
}

bool TComServiceAdapter::IsUpdateAvailable() {
    Trace(*FLog, "IsUpdateAvailable");
    // Any other code, a failed call included, reads as no update available.
    return Invoke([](TQuelmarSvcProxy& svc) { return Result(svc.CheckUpdates()); }).Code ==
           rcEventNewVersionAvailable;
}

void TComServiceAdapter::SaveConfigurationAsync(const std::shared_ptr<IWritableConfiguration>& config) {
    Trace(*FLog, "SaveConfigurationAsync");
    const QString changes = config->SerializeChanges();
    // "[]" or nothing: no pending change.
    if (changes.size() < 3) return;
    // The changes are captured by value because the task outlives this method.
    InvokeAsync([changes](TQuelmarSvcProxy& svc) { return Result(svc.SaveConfiguration(changes)); });
    // Whether or not the service stores them, the changes are on their way.
    config->FlushChanges();
}

void TComServiceAdapter::ConnectAsync(const QString& serverName, const QString& credentials) {
    Trace(*FLog, "ConnectAsync");
    // The returned task is not kept here; its result is only logged when the call fails.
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
