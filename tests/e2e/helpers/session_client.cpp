// A client of the running service for tests that run it under another user (setpriv). It connects to the
// pipe first, then takes steps from standard input, one a line, fields separated by tabs:
//   call <method> [arguments...]  prints "call <method> ok <code> <msg>" or "call <method> error <name>"
//   wait <code> <text>            serves the pipe until that record has come (60 s at most): "wait ok" or
//                                 "wait timeout"
// First line: "pipe ok", or "pipe error" and the end. Every record but the log lines is printed as it
// arrives: "record <code> <text>". Texts are printed with backslash, CR, LF and tab escaped.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QThread>
#include <cstdio>
#include <iostream>
#include <string>

#include "PipeClient.h"
#include "Quelmar.IPC.Core.h"
#include "QuelmarSvcLib_TLB.h"

using namespace Quelmar;

namespace {

QString Escaped(QString text) {
    return text.replace(u'\\', QLatin1String("\\\\"))
        .replace(u'\r', QLatin1String("\\r"))
        .replace(u'\n', QLatin1String("\\n"))
        .replace(u'\t', QLatin1String("\\t"));
}

void Print(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QuelmarSvcLib::RegisterTypes();
    QStringList seen;
    TPipeClient pipe;
    QObject::connect(&pipe, &TPipeClient::MessageReceived, [&](const TServiceMessage& message) {
        if (message.Code == rcEventLogConsole) return;
        const QString record = QStringLiteral("%1 %2").arg(message.Code).arg(Escaped(message.Value));
        seen << record;
        Print(QStringLiteral("record ") + record);
    });
    bool connected = false;
    for (int i = 0; i < 500 && !(connected = pipe.Connect()); ++i)
        QThread::msleep(20);
    Print(connected ? QStringLiteral("pipe ok") : QStringLiteral("pipe error"));
    if (!connected) return 1;

    QDBusConnection bus = QDBusConnection::systemBus();
    // A bus that refuses the connection shows in the calls' errors; its reason goes to standard error.
    if (!bus.isConnected()) std::fprintf(stderr, "bus: %s\n", qPrintable(bus.lastError().message()));
    std::string input;
    while (std::getline(std::cin, input)) {
        const QStringList step = QString::fromUtf8(input).split(u'\t');
        if (step.value(0) == QLatin1String("call")) {
            QDBusMessage call =
                QDBusMessage::createMethodCall(QuelmarSvcLib::ServiceName, QuelmarSvcLib::ObjectPath,
                                               QuelmarSvcLib::InterfaceName, step.value(1));
            QVariantList args;
            for (const QString& arg : step.mid(2))
                args << arg;
            call.setArguments(args);
            const QDBusMessage reply = bus.call(call, QDBus::Block, 60000);
            QString line = QStringLiteral("call ") + step.value(1);
            if (reply.type() == QDBusMessage::ReplyMessage) {
                const TCOMResult r = qdbus_cast<TCOMResult>(reply.arguments().value(0));
                line += QStringLiteral(" ok %1 %2").arg(r.Code).arg(Escaped(r.Msg));
            } else {
                line += QStringLiteral(" error ") + reply.errorName();
            }
            Print(line);
        } else if (step.value(0) == QLatin1String("wait")) {
            const QString wanted = step.value(1) + u' ' + Escaped(step.value(2));
            QElapsedTimer timer;
            timer.start();
            while (!seen.contains(wanted) && timer.elapsed() < 60000) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                QThread::msleep(10);
            }
            Print(seen.contains(wanted) ? QStringLiteral("wait ok") : QStringLiteral("wait timeout"));
        }
    }
    // What is still on its way.
    QCoreApplication::processEvents();
    return 0;
}
