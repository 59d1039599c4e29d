/*
 * Lets a test drive a fake service that a private D-Bus bus starts on demand. The constructor
 * registers the fake program's command line with the bus under the service's name. Every order
 * goes through Control: it asks the bus to start the fake, sends a method call to the fake's
 * control object, and hands back the reply. Getters read the reply's first argument, and Calls
 * decodes JSON records of the calls the fake received.
 */
#include "FakeService.h"

#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <nlohmann/json.hpp>

#include "QuelmarSvcLib_TLB.h"
#include "VariantJson.h"

namespace Quelmar::Testing {

// The bus connection is opened once here and used for every later call.
TFakeService::TFakeService(TPrivateBus& bus, bool pipeAtStart) : FBus(bus.Connect()) {
    QString command = TestBinFolder() + QLatin1Char('/') + FakeServiceNames::Program;
    // The flag is appended to the command string the bus runs, so the fake starts without its
    // pipe.
    if (!pipeAtStart) command += QStringLiteral(" --no-pipe");
    bus.AddService(QuelmarSvcLib::ServiceName, command);
}

bool TFakeService::Start() {
    // The reply is valid whenever the bus reports no error, which D-Bus also does when the name
    // already has an owner.
    const QDBusReply<void> started = FBus.interface()->startService(QuelmarSvcLib::ServiceName);
    return started.isValid();
}

QDBusMessage TFakeService::Control(const QString& method, const QVariantList& args) {
    // The result is ignored: if the fake cannot start, the call below comes back as an error
    // message instead.
    Start();
    QDBusMessage call =
        QDBusMessage::createMethodCall(FakeServiceNames::ControlName, FakeServiceNames::ControlPath,
                                       FakeServiceNames::ControlInterface, method);
    call.setArguments(args);
    // Blocks until the reply or a bus error; errors are returned, not thrown.
    return FBus.call(call);
}

void TFakeService::SetReply(const QString& method, const TCOMResult& reply) {
    // An empty or null value is sent as an empty string, and the code as an int.
    Control(QStringLiteral("SetReply"), {method, static_cast<int>(reply.Code), reply.Msg,
                                         reply.Value.IsEmptyOrNull() ? QString() : reply.Value.ToString()});
}

void TFakeService::SetError(const QString& method, const QString& message) {
    Control(QStringLiteral("SetError"), {method, message});
}

void TFakeService::SetDelay(const QString& method, int ms) {
    Control(QStringLiteral("SetDelay"), {method, ms});
}

void TFakeService::Hold(const QString& method) {
    Control(QStringLiteral("Hold"), {method});
}

void TFakeService::Release(const QString& method) {
    Control(QStringLiteral("Release"), {method});
}

void TFakeService::AbortAtNextCall(const QString& method) {
    Control(QStringLiteral("AbortAtNextCall"), {method});
}

void TFakeService::SetScripts(bool enabled) {
    Control(QStringLiteral("SetScripts"), {enabled});
}

void TFakeService::Broadcast(std::int32_t code, const QString& text) {
    Control(QStringLiteral("Broadcast"), {code, text});
}

void TFakeService::BroadcastRaw(const QByteArray& bytes) {
    Control(QStringLiteral("BroadcastRaw"), {bytes});
}

void TFakeService::BroadcastOversized(std::int32_t code) {
    Control(QStringLiteral("BroadcastOversized"), {code});
}

int TFakeService::PipeClients() {
    // When the call fails, the reply has no arguments and value(0) gives 0; the getters below give
    // false, empty or 0 the same way.
    return Control(QStringLiteral("PipeClients")).arguments().value(0).toInt();
}

bool TFakeService::OpenPipe() {
    return Control(QStringLiteral("OpenPipe")).arguments().value(0).toBool();
}

void TFakeService::ClosePipe() {
    Control(QStringLiteral("ClosePipe"));
}

std::vector<TFakeService::TCall> TFakeService::Calls() {
    std::vector<TCall> calls;
    for (const QString& entry : Control(QStringLiteral("Calls")).arguments().value(0).toStringList()) {
        // Each entry is a JSON object whose "call" array holds the method followed by its
        // arguments, next to a "caller" string. parse and at throw on malformed text or a missing
        // key.
        const auto record = nlohmann::ordered_json::parse(entry.toStdString());
        const nlohmann::ordered_json& json = record.at("call");
        TCall call;
        call.Method = FromJsonString(json.at(0).get<std::string>());
        for (size_t i = 1; i < json.size(); ++i)
            call.Args << FromJsonString(json.at(i).get<std::string>());
        call.Caller = FromJsonString(record.at("caller").get<std::string>());
        calls.push_back(call);
    }
    return calls;
}

QStringList TFakeService::Log() {
    return Control(QStringLiteral("Log")).arguments().value(0).toStringList();
}

QString TFakeService::Root() {
    return Control(QStringLiteral("Root")).arguments().value(0).toString();
}

qint64 TFakeService::Pid() {
    return Control(QStringLiteral("Pid")).arguments().value(0).toLongLong();
}

} // namespace Quelmar::Testing
