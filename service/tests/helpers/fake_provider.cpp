// The provider's web endpoints for tests: serves a folder over HTTP and HTTPS on one address, each listener
// on a port of the system's choosing, and misbehaves on request.
//
//   fake_provider --root FOLDER --rules FILE --address ADDR
//                 [--http NAME] [--https NAME CERT KEY] [--tls13 NAME CERT KEY] [--hang NAME] ...
//
// Prints "listening NAME PORT" for every listener, then "ready"; then "request NAME METHOD PATH
// VERSION|H1,H2" with the header names for every request. A path is served from the folder;
// "ipdist/ipshow.php" answers the caller's address unless the folder holds it. The rules file is read at
// every request; each line is "PATH ACTION [ARGUMENT]" (PATH without the leading "/"), the last line of a
// path counting:
//   status CODE    answers CODE with a short body
//   redirect URL   answers 302 with Location URL
//   empty          answers 200 without a body
//   stall          sends the headers, then nothing
//   hold           sends the headers, then the body once the path's rule is no longer "hold"
//   slow BYTES     sends the body at BYTES per second
//   cut            announces the whole body, sends half of it and closes
//   chunked        sends the body in chunks, without a length
//   type TYPE...   sends the body with this Content-Type
// A "--hang" listener accepts and never answers: a TLS client waits for its handshake for ever.

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <cstdio>
#include <memory>

namespace {

QString Root, RulesFile;

void Print(const QString& line) {
    std::printf("%s\n", line.toLocal8Bit().constData());
    std::fflush(stdout);
}

QByteArray Reason(int code) {
    switch (code) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

struct TRule {
    QString Action;
    QString Argument;
};

TRule RuleFor(const QString& path) {
    TRule rule;
    QFile file(RulesFile);
    if (!file.open(QIODevice::ReadOnly)) return rule;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList parts = line.trimmed().split(u' ');
        if (parts.size() >= 2 && parts[0] == path) rule = {parts[1], parts.mid(2).join(u' ')};
    }
    return rule;
}

QByteArray Head(int code, const QByteArray& type, qint64 length, const QByteArray& extra = {}) {
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(code) + ' ' + Reason(code) + "\r\nConnection: close\r\n";
    if (!type.isEmpty()) head += "Content-Type: " + type + "\r\n";
    if (length >= 0) head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    return head + extra + "\r\n";
}

void Finish(QTcpSocket* socket) {
    socket->disconnectFromHost();
}

// Sends the body a few bytes at a time, then closes.
void SendSlowly(QTcpSocket* socket, const QByteArray& body, int bytesPerSecond) {
    auto* timer = new QTimer(socket);
    auto sent = std::make_shared<qsizetype>(0);
    const qsizetype step = std::max(1, bytesPerSecond / 10);
    QObject::connect(timer, &QTimer::timeout, socket, [socket, body, sent, step, timer] {
        socket->write(body.mid(*sent, step));
        *sent += step;
        if (*sent >= body.size()) {
            timer->stop();
            Finish(socket);
        }
    });
    timer->start(100);
}

// Sends the body once the test has taken the hold off the path, then closes.
void SendWhenReleased(QTcpSocket* socket, const QString& path, const QByteArray& body) {
    auto* timer = new QTimer(socket);
    QObject::connect(timer, &QTimer::timeout, socket, [socket, path, body, timer] {
        if (RuleFor(path).Action == QLatin1String("hold")) return;
        timer->stop();
        socket->write(body);
        Finish(socket);
    });
    timer->start(20);
}

void Answer(QTcpSocket* socket, const QString& name, const QByteArray& request) {
    const QList<QByteArray> lines = request.split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    QStringList headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (!line.isEmpty()) headers << QString::fromLatin1(line.left(line.indexOf(':')));
    }
    Print(QStringLiteral("request %1 %2|%3")
              .arg(name, QString::fromLatin1(lines.value(0).trimmed()), headers.join(u',')));

    const QString path = QString::fromLatin1(first.value(1)).mid(1).section(u'?', 0, 0);
    const TRule rule = RuleFor(path);
    const QString file = Root + u'/' + path;
    QByteArray body;
    bool found = false;
    if (!path.split(u'/').contains(QStringLiteral("..")) && QFileInfo(file).isFile()) {
        QFile f(file);
        found = f.open(QIODevice::ReadOnly);
        body = f.readAll();
    } else if (path == QLatin1String("ipdist/ipshow.php")) {
        found = true;
        body = socket->peerAddress().toString().toLatin1();
    }
    const QByteArray type = rule.Action == QLatin1String("type") ? rule.Argument.toLatin1()
                                                                 : QByteArray("application/octet-stream");

    if (rule.Action == QLatin1String("status")) {
        const int code = rule.Argument.toInt();
        const QByteArray text = "status " + QByteArray::number(code);
        socket->write(Head(code, "text/plain", text.size()) + text);
    } else if (rule.Action == QLatin1String("redirect")) {
        socket->write(Head(302, {}, 0, "Location: " + rule.Argument.toLatin1() + "\r\n"));
    } else if (rule.Action == QLatin1String("empty")) {
        socket->write(Head(200, "text/plain", 0));
    } else if (!found) {
        socket->write(Head(404, "text/plain", 9) + "not found");
    } else if (rule.Action == QLatin1String("stall")) {
        socket->write(Head(200, type, body.size()));
        return;
    } else if (rule.Action == QLatin1String("hold")) {
        socket->write(Head(200, type, body.size()));
        SendWhenReleased(socket, path, body);
        return;
    } else if (rule.Action == QLatin1String("slow")) {
        socket->write(Head(200, type, body.size()));
        SendSlowly(socket, body, rule.Argument.toInt());
        return;
    } else if (rule.Action == QLatin1String("cut")) {
        socket->write(Head(200, type, body.size()) + body.left(body.size() / 2));
    } else if (rule.Action == QLatin1String("chunked")) {
        QByteArray chunks;
        for (qsizetype at = 0; at < body.size(); at += 1000) {
            const QByteArray chunk = body.mid(at, 1000);
            chunks += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
        }
        socket->write(Head(200, type, -1, "Transfer-Encoding: chunked\r\n") + chunks + "0\r\n\r\n");
    } else {
        socket->write(Head(200, type, body.size()) + body);
    }
    Finish(socket);
}

// Reads one request head, then answers it.
void Serve(QTcpSocket* socket, const QString& name) {
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    auto buffer = std::make_shared<QByteArray>();
    auto answered = std::make_shared<bool>(false);
    const auto read = [socket, name, buffer, answered] {
        *buffer += socket->readAll();
        if (*answered) return;
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end >= 0) {
            *answered = true;
            Answer(socket, name, buffer->left(end));
        } else if (buffer->size() > 65536) {
            socket->abort();
        }
    };
    QObject::connect(socket, &QIODevice::readyRead, socket, read);
    read();
}

QSslConfiguration TlsConfig(const QString& certFile, const QString& keyFile, bool tls13Only) {
    QFile cert(certFile), key(keyFile);
    if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
        Print(QStringLiteral("cannot read %1 or %2").arg(certFile, keyFile));
        std::exit(2);
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(QSslCertificate(cert.readAll()));
    config.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec));
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    config.setProtocol(tls13Only ? QSsl::TlsV1_3OrLater : QSsl::TlsV1_2OrLater);
    return config;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QHostAddress address(QHostAddress::LocalHost);
    std::vector<std::pair<QString, QTcpServer*>> servers;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& option = args[i];
        const auto next = [&] { return args.value(++i); };
        if (option == QLatin1String("--root")) {
            Root = next();
        } else if (option == QLatin1String("--rules")) {
            RulesFile = next();
        } else if (option == QLatin1String("--address")) {
            address = QHostAddress(next());
        } else if (option == QLatin1String("--http") || option == QLatin1String("--hang")) {
            const QString name = next();
            const bool hang = option == QLatin1String("--hang");
            auto* server = new QTcpServer(&app);
            QObject::connect(server, &QTcpServer::pendingConnectionAvailable, server, [server, name, hang] {
                while (QTcpSocket* socket = server->nextPendingConnection())
                    if (!hang) Serve(socket, name); // a hanging listener holds the socket and never reads
            });
            servers.emplace_back(name, server);
        } else if (option == QLatin1String("--https") || option == QLatin1String("--tls13")) {
            const QString name = next(), cert = next(), key = next();
            auto* server = new QSslServer(&app);
            server->setSslConfiguration(TlsConfig(cert, key, option == QLatin1String("--tls13")));
            QObject::connect(server, &QTcpServer::pendingConnectionAvailable, server, [server, name] {
                while (QTcpSocket* socket = server->nextPendingConnection())
                    Serve(socket, name);
            });
            servers.emplace_back(name, server);
        } else {
            Print(QStringLiteral("unknown option %1").arg(option));
            return 2;
        }
    }
    for (auto& [name, server] : servers) {
        if (!server->listen(address, 0)) {
            Print(QStringLiteral("cannot listen for %1: %2").arg(name, server->errorString()));
            return 2;
        }
        Print(QStringLiteral("listening %1 %2").arg(name).arg(server->serverPort()));
    }
    Print(QStringLiteral("ready"));
    return app.exec();
}
