// systemd-logind as the service sees it on the system bus: owns org.freedesktop.login1 and answers the
// manager's Inhibit with the reading end's partner of a pipe, the way logind hands out inhibitor locks, and
// signals PrepareForSleep when the test asks for it.
//
//   fake_logind
// Prints "ready" once it owns the name, then one line per event:
//   inhibit <what> <mode> <number>   a lock was handed out
//   released <number>                every copy of that lock's descriptor was closed
// The test asks for the signal with the method Emit(b) of the interface com.tamsbury.Test.FakeLogind at
// /org/freedesktop/login1.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QSocketNotifier>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kTest = QStringLiteral("com.tamsbury.Test.FakeLogind");

void Print(const QString& line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

class TFakeLogind : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.path() != kPath) return false;
        if (message.interface() == kTest && message.member() == QLatin1String("Emit")) {
            QDBusMessage signal =
                QDBusMessage::createSignal(kPath, kManager, QStringLiteral("PrepareForSleep"));
            signal << message.arguments().value(0).toBool();
            connection.send(signal);
            return connection.send(message.createReply());
        }
        if (message.interface() == kManager && message.member() == QLatin1String("Inhibit"))
            return connection.send(Inhibit(message));
        return connection.send(message.createErrorReply(
            QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), message.member()));
    }

private:
    QDBusMessage Inhibit(const QDBusMessage& message) {
        const QVariantList args = message.arguments();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"), "pipe");
        const int number = ++FCount;
        Print(QStringLiteral("inhibit %1 %2 %3")
                  .arg(args.value(0).toString(), args.value(3).toString())
                  .arg(number));
        // The reading end sees the end of the file once the client has closed every copy of the other.
        auto* watch = new QSocketNotifier(fds[0], QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(watch, &QSocketNotifier::activated, [watch, number, fd = fds[0]] {
            char byte;
            if (::read(fd, &byte, 1) > 0) return;
            watch->setEnabled(false);
            Print(QStringLiteral("released %1").arg(number));
            ::close(fd);
            watch->deleteLater();
        });
        const QDBusMessage reply = message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fds[1])));
        ::close(fds[1]); // the message holds its own copy until it is sent
        return reply;
    }

    int FCount = 0;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    TFakeLogind fake;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.registerVirtualObject(kPath, &fake) || !bus.registerService(kService)) {
        std::fprintf(stderr, "cannot serve %s\n", qPrintable(kService));
        return 3;
    }
    Print(QStringLiteral("ready"));
    return app.exec();
}
