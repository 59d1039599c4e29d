#include "Quelmar.ServiceBusGate.h"

#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <utility>

#include "QuelmarSvcLib_TLB.h"

namespace Quelmar {

namespace {
// The service answers every call within the client's own bound; this one only keeps a lost answer from
// holding the caller for ever.
constexpr int ForwardTimeoutMs = 120000;
} // namespace

TServiceBusGate::TServiceBusGate(QDBusConnection bus, QString path)
    : FBus(std::move(bus)), FPath(std::move(path)) {}

TServiceBusGate::~TServiceBusGate() {
    if (FOpen) FBus.unregisterObject(FPath);
}

bool TServiceBusGate::Open() {
    FOpen = FBus.registerVirtualObject(FPath, this);
    return FOpen;
}

void TServiceBusGate::Close(QDBusConnection bus) {
    if (FOpen) FBus.unregisterObject(FPath);
    FOpen = false;
    FForward = std::move(bus);
}

QString TServiceBusGate::introspect(const QString&) const {
    // Introspection calls come to handleMessage too and are answered by the service's object.
    return QString();
}

bool TServiceBusGate::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    if (FOpen || !FForward.isConnected()) {
        // Served before the service's object took the path: nothing should serve the owner thread so early.
        if (!message.isReplyRequired()) return true;
        connection.send(
            message.createErrorReply(QDBusError::Failed, QStringLiteral("The service is not running")));
        return true;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QuelmarSvcLib::ServiceName, message.path(),
                                                       message.interface(), message.member());
    call.setArguments(message.arguments());
    if (!message.isReplyRequired()) {
        FForward.send(call);
        return true;
    }
    auto* watcher = new QDBusPendingCallWatcher(FForward.asyncCall(call, ForwardTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [watcher, message, connection](QDBusPendingCallWatcher*) {
                const QDBusMessage answer = watcher->reply();
                connection.send(answer.type() == QDBusMessage::ErrorMessage
                                    ? message.createErrorReply(answer.errorName(), answer.errorMessage())
                                    : message.createReply(answer.arguments()));
                watcher->deleteLater();
            });
    return true;
}

} // namespace Quelmar
