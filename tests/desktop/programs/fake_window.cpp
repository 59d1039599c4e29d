// A window of a given class on the window channel, answering as the test scripts it, for the tests of a
// program that talks to the other one: the tray's tests use it as the manager, the manager's as a previous
// instance. Prints "listening", then one line per request: "request <message> <wParam> <lParam> <text>".
//   fake_window <class> [<message>=<script>]...
// Started without arguments (as a program starts the other one), it takes them from FAKE_WINDOW_ARGS,
// separated by blanks.
// A script is a reply ("1"), a reply after a delay ("delay:<ms>:<reply>") or "never" (the connection stays
// open without an answer). Messages without a script are answered 0.

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QVariant>
#include <QtEndian>
#include <cstdio>
#include <map>
#include <sys/socket.h>
#include <unistd.h>

#include "WindowChannel.h"

using namespace Quelmar;

namespace {

constexpr int HeaderBytes = 20;

struct TScript {
    bool Never = false;
    int DelayMs = 0;
    std::int32_t Reply = 0;
};

void Print(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

bool PeerIsUs(const QLocalSocket* socket) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
                        &size) == 0 &&
           peer.uid == ::geteuid();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    if (args.size() == 1)
        args += qEnvironmentVariable("FAKE_WINDOW_ARGS").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (args.size() < 2) return 2;
    std::map<std::uint32_t, TScript> scripts;
    for (const QString& arg : args.mid(2)) {
        const std::uint32_t message = arg.section(QLatin1Char('='), 0, 0).toUInt();
        const QString text = arg.section(QLatin1Char('='), 1);
        TScript script;
        if (text == QLatin1String("never"))
            script.Never = true;
        else if (text.startsWith(QLatin1String("delay:"))) {
            script.DelayMs = text.section(QLatin1Char(':'), 1, 1).toInt();
            script.Reply = text.section(QLatin1Char(':'), 2, 2).toInt();
        } else
            script.Reply = text.toInt();
        scripts[message] = script;
    }

    const QString path = WindowChannel::SocketPath(args[1]);
    if (path.isEmpty()) {
        Print(QStringLiteral("failed: no window folder"));
        return 1;
    }
    QLocalServer::removeServer(path);
    QLocalServer server;
    server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server.listen(path)) {
        Print(QStringLiteral("failed: ") + server.errorString());
        return 1;
    }
    QObject::connect(&server, &QLocalServer::newConnection, [&] {
        while (QLocalSocket* socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            if (!PeerIsUs(socket)) {
                socket->abort();
                continue;
            }
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, &scripts] {
                if (socket->property("answered").toBool() || socket->bytesAvailable() < HeaderBytes) return;
                const QByteArray header = socket->peek(HeaderBytes);
                const quint32 size = qFromLittleEndian<quint32>(header.constData() + 16);
                if (!header.startsWith("QWC1") || size > WindowChannel::MaxData) {
                    socket->abort();
                    return;
                }
                if (socket->bytesAvailable() < HeaderBytes + size) return;
                socket->read(HeaderBytes);
                TWindowRequest request;
                request.Message = qFromLittleEndian<quint32>(header.constData() + 4);
                request.WParam = qFromLittleEndian<quint32>(header.constData() + 8);
                request.LParam = qFromLittleEndian<quint32>(header.constData() + 12);
                request.Data = socket->read(size);
                socket->setProperty("answered", true);
                Print(QStringLiteral("request %1 %2 %3 %4")
                          .arg(request.Message)
                          .arg(request.WParam)
                          .arg(request.LParam)
                          .arg(request.Text()));
                const auto it = scripts.find(request.Message);
                const TScript script = it != scripts.end() ? it->second : TScript();
                if (script.Never) return;
                QTimer::singleShot(script.DelayMs, socket, [socket, reply = script.Reply] {
                    char bytes[4];
                    qToLittleEndian<qint32>(reply, bytes);
                    socket->write(bytes, 4);
                    socket->flush();
                });
            });
        }
    });
    Print(QStringLiteral("listening"));
    return app.exec();
}
