// The D-Bus round trip's yardstick: a service that owns the fake service's name on the system bus and
// answers CheckAlive on its object "/Trivial" with the service's result type (1, "", "") at once. It
// prints "ready" when it serves; the benchmark kills it.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <cstdio>

#include "FakeServiceNames.h"
#include "QuelmarSvcLib_TLB.h"

using namespace Quelmar;

namespace {

class TTrivialObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.tamsbury.IQuelmarSvc")
public slots:
    TCOMResult CheckAlive() { return TCOMResult{COMResultCode(1), QString(), {}}; }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QuelmarSvcLib::RegisterTypes();
    QDBusConnection bus = QDBusConnection::systemBus();
    TTrivialObject object;
    if (!bus.isConnected() ||
        !bus.registerObject(QStringLiteral("/Trivial"), &object, QDBusConnection::ExportAllSlots) ||
        !bus.registerService(Testing::FakeServiceNames::ControlName)) {
        std::fprintf(stderr, "trivial_bus_service: cannot serve on the bus\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

#include "trivial_bus_service.moc"
