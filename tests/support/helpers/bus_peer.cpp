// A client of the service's bus name, for tests that run it under another user. Prints one line.
//   bus_peer call <method>   "ok <code> <msg> <value>" or "error <error name>"
//   bus_peer own             "owned" or "error <error name>"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <cstdio>

#include "QuelmarSvcLib_TLB.h"

using namespace Quelmar;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QuelmarSvcLib::RegisterTypes();
    const QStringList args = app.arguments();
    QDBusConnection bus = QDBusConnection::systemBus();
    QString line;
    if (args.value(1) == QLatin1String("own")) {
        const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
            bus.interface()->registerService(QuelmarSvcLib::ServiceName,
                                             QDBusConnectionInterface::DontQueueService);
        line = reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered
                   ? QStringLiteral("owned")
                   : QStringLiteral("error ") + reply.error().name();
    } else if (args.value(1) == QLatin1String("call")) {
        const QDBusMessage reply =
            bus.call(QDBusMessage::createMethodCall(QuelmarSvcLib::ServiceName, QuelmarSvcLib::ObjectPath,
                                                    QuelmarSvcLib::InterfaceName, args.value(2)));
        if (reply.type() == QDBusMessage::ReplyMessage) {
            const TCOMResult r = qdbus_cast<TCOMResult>(reply.arguments().value(0));
            line = QStringLiteral("ok %1 %2 %3").arg(r.Code).arg(r.Msg, r.Value.ToString());
        } else {
            line = QStringLiteral("error ") + reply.errorName();
        }
    } else {
        return 2;
    }
    std::printf("%s\n", line.toUtf8().constData());
    return 0;
}
