// The service as the desktop programs see it, for their tests: serves the real interface through the
// generated adaptor, answers what the test scripted, records every call, and broadcasts on the service's
// pipe. Started by bus activation; ends when its bus goes away.
//
// Argument: "--no-pipe" starts without the pipe (the test opens it later).

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusReply>
#include <QFile>
#include <QTimer>
#include <QtEndian>
#include <atomic>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>
#include <vector>

#include "FakeServiceNames.h"
#include "Paths.h"
#include "Quelmar.IPC.Messages.h"
#include "Quelmar.PipeServer.h"
#include "QuelmarSvcAdaptor.h"
#include "QuelmarSvcLib_TLB.h"

using namespace Quelmar;

namespace {

// One script per method. A method nobody scripted answers at once with rcOK. In Answer, Abort is
// checked first, and an error then takes precedence over Hold, which takes precedence over
// DelayMs.
struct TScript {
    bool HasReply = false;
    TCOMResult Reply;
    bool HasError = false;
    QString Error;
    int DelayMs = 0;
    // Answers kept until the test releases them.
    bool Hold = false;
    bool Abort = false;
};

// QDBusContext exposes the incoming message and its connection, but only while a slot runs for a
// bus call.
class TFakeQuelmarSvc : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    explicit TFakeQuelmarSvc(TPipeServer& pipe) : FPipe(pipe) {}

    // operator[] creates an empty script on first use, both for a call and for an order from the
    // control object.
    std::map<QString, TScript> Scripts;
    // Calls holds one JSON object per call, with "caller" and a "call" array of the method and its
    // arguments; Log holds the readable line printed to standard error.
    QStringList Calls;
    QStringList Log;
    bool PlayScripts = false;

    void Broadcast(std::int32_t code, const QString& text) { FPipe.NotifyClient(code, text); }
    // Sends the held answers, in the order of their calls, and answers at once from now on.
    void Release(const QString& method) {
        Scripts[method].Hold = false;
        std::vector<THeldReply> rest;
        for (THeldReply& held : FHeld) {
            if (held.Method == method)
                held.Bus.send(held.Reply);
            else
                rest.push_back(std::move(held));
        }
        FHeld = std::move(rest);
    }

public slots:
    Quelmar::TCOMResult GetSystemState() { return Answer(QStringLiteral("GetSystemState"), {}); }
    Quelmar::TCOMResult GetServers() { return Answer(QStringLiteral("GetServers"), {}); }
    Quelmar::TCOMResult Connect(const QString& ServerName, const QString& Credentials) {
        // The credentials are sealed, and still never shown.
        const TCOMResult result = Answer(QStringLiteral("Connect"), {ServerName, Credentials},
                                         QStringLiteral("ServerName: '%1' Credentials: ***").arg(ServerName));
        // The broadcasts are queued for the next turn of the event loop, so an immediate reply,
        // which goes out when the slot returns, comes before them.
        if (PlayScripts) {
            // Remembered so that Disconnect can announce the same server.
            FServerName = ServerName;
            QTimer::singleShot(0, this, [this, ServerName] {
                Broadcast(rcStateConnecting, ServerName);
                Broadcast(rcStateConnected, ServerName);
                Broadcast(rcEventPublicIPChanged, QStringLiteral("198.18.0.1"));
                Broadcast(rcEventAppConnected, ServerName);
            });
        }
        return result;
    }
    Quelmar::TCOMResult Disconnect() {
        const TCOMResult result = Answer(QStringLiteral("Disconnect"), {});
        if (PlayScripts)
            QTimer::singleShot(0, this, [this, name = FServerName] {
                Broadcast(rcStateDisconnecting, name);
                Broadcast(rcStateNotConnected, name);
                Broadcast(rcEventAppDisconnected, name);
            });
        return result;
    }
    Quelmar::TCOMResult Reconnect(const QString& ServerName) {
        return Answer(QStringLiteral("Reconnect"), {ServerName},
                      QStringLiteral("ServerName: '%1'").arg(ServerName));
    }
    // The two records differ: Calls gets "true" or "false", while Log gets -1 or 0.
    Quelmar::TCOMResult KillSwitch(bool Enabled) {
        return Answer(QStringLiteral("KillSwitch"),
                      {Enabled ? QStringLiteral("true") : QStringLiteral("false")},
                      QStringLiteral("Enabled: %1").arg(Enabled ? -1 : 0));
    }
    Quelmar::TCOMResult SaveConfiguration(const QString& Config) {
        return Answer(QStringLiteral("SaveConfiguration"), {Config},
                      QStringLiteral("Config: '%1'").arg(Config));
    }
    Quelmar::TCOMResult ReloadServers() { return Answer(QStringLiteral("ReloadServers"), {}); }
    Quelmar::TCOMResult UpdateServersLoad() { return Answer(QStringLiteral("UpdateServersLoad"), {}); }
    Quelmar::TCOMResult UpdateServersPing(const QString& ServerList) {
        return Answer(QStringLiteral("UpdateServersPing"), {ServerList},
                      QStringLiteral("ServerList: %1").arg(ServerList));
    }
    Quelmar::TCOMResult CheckUpdates() { return Answer(QStringLiteral("CheckUpdates"), {}); }
    Quelmar::TCOMResult CheckAlive() { return Answer(QStringLiteral("CheckAlive"), {}); }
    Quelmar::TCOMResult CheckConnection() { return Answer(QStringLiteral("CheckConnection"), {}); }

private:
    // The calling program's name as the kernel keeps it: the manager and the tray both ask for the state.
    QString Caller() {
        // The bus daemon maps the caller's unique name to a pid; /proc/<pid>/comm gives the
        // program name with a trailing newline, which trim removes. Either step failing yields an
        // empty caller.
        const QDBusReply<uint> pid = connection().interface()->servicePid(message().service());
        if (!pid.isValid()) return {};
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid.value()));
        if (!comm.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(comm.readAll()).trimmed();
    }

    TCOMResult Answer(const QString& method, const QStringList& args, const QString& argsLine = QString()) {
        nlohmann::ordered_json call = nlohmann::ordered_json::array({method.toStdString()});
        for (const QString& a : args)
            call.push_back(a.toStdString());
        const nlohmann::ordered_json entry = {{"caller", Caller().toStdString()}, {"call", call}};
        Calls << QString::fromStdString(entry.dump());
        const QString line = argsLine.isEmpty() ? method : method + QLatin1Char(' ') + argsLine;
        Log << line;
        std::fprintf(stderr, "fake_quelmar_service: %s\n", line.toUtf8().constData());

        TScript& script = Scripts[method];
        // The process kills itself before any reply goes out, so the caller sees the name vanish
        // in the middle of the call.
        if (script.Abort) ::kill(::getpid(), SIGKILL); // dies inside the call, as a crashed service would

        TCOMResult result;
        result.Code = rcOK;
        if (script.HasReply)
            result = script.Reply;
        else if (method == QLatin1String("GetSystemState")) {
            TSystemState state;
            state.ConnectionSate = rcStateNotConnected;
            result.Value = state.ToJson();
        }
        if (script.HasError) {
            // Once an error reply is sent, QtDBus ignores the slot's return value.
            sendErrorReply(QuelmarSvcLib::ExceptionError, script.Error);
        } else if (script.Hold) {
            // A delayed reply makes QtDBus drop the returned value; the reply built here from the
            // same result is sent later by Release.
            setDelayedReply(true);
            FHeld.push_back({method, connection(), message().createReply(QVariant::fromValue(result))});
        } else if (script.DelayMs > 0) {
            setDelayedReply(true);
            // The reply and connection are captured by value, because the context is valid only
            // during this call.
            QTimer::singleShot(script.DelayMs, this,
                               [reply = message().createReply(QVariant::fromValue(result)),
                                bus = connection()] { bus.send(reply); });
        }
        return result;
    }

    // A reply waiting for Release, with the connection it must go out on.
    struct THeldReply {
        QString Method;
        QDBusConnection Bus;
        QDBusMessage Reply;
    };

    TPipeServer& FPipe;
    QString FServerName;
    std::vector<THeldReply> FHeld;
};

// Exported with all its slots under the control path; each order changes the service's scripts or
// the pipe directly.
class TFakeControl : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.tamsbury.QuelmarSvcFake.Control")
public:
    TFakeControl(TFakeQuelmarSvc& service, TPipeServer& pipe) : FService(service), FPipe(pipe) {}

public slots:
    void SetReply(const QString& method, int code, const QString& msg, const QString& value) {
        TScript& s = FService.Scripts[method];
        s.HasReply = true;
        // The code is cast without a range check, so a test can script codes outside the known
        // ones.
        s.Reply.Code = static_cast<COMResultCode>(code);
        s.Reply.Msg = msg;
        s.Reply.Value = value;
    }
    void SetError(const QString& method, const QString& message) {
        FService.Scripts[method].HasError = true;
        FService.Scripts[method].Error = message;
    }
    void SetDelay(const QString& method, int ms) { FService.Scripts[method].DelayMs = ms; }
    void Hold(const QString& method) { FService.Scripts[method].Hold = true; }
    void Release(const QString& method) { FService.Release(method); }
    void AbortAtNextCall(const QString& method) { FService.Scripts[method].Abort = true; }
    void SetScripts(bool enabled) { FService.PlayScripts = enabled; }
    void Broadcast(int code, const QString& text) { FService.Broadcast(code, text); }
    void BroadcastRaw(const QByteArray& bytes) { FPipe.Broadcast(bytes); }
    // A record one byte longer than the clients take.
    void BroadcastOversized(int code) {
        // The body size is chosen so that header, body and terminator together are MaxRecordSize +
        // 1 bytes. For example, with a maximum of 100, a header of 8 and a terminator of 1, the
        // body is 92 and the record 101.
        const qint32 size =
            TPipeMessage::MaxRecordSize + 1 - TPipeMessage::HeaderSize - TPipeMessage::TerminatorSize;
        QByteArray record(TPipeMessage::HeaderSize, '\0');
        // The header holds the code at offset 0 and the size at offset 4, both little-endian.
        qToLittleEndian<qint32>(code, record.data());
        qToLittleEndian<qint32>(size, record.data() + 4);
        FPipe.Broadcast(record + QByteArray(size, 'x') + QByteArray(TPipeMessage::TerminatorSize, '\0'));
    }
    bool OpenPipe() { return FPipe.Start(); }
    // A stopped server reports no disconnects: its clients are gone all the same.
    void ClosePipe() {
        FPipe.Stop();
        FPipeClients = 0;
    }
    QStringList Calls() { return FService.Calls; }
    QStringList Log() { return FService.Log; }
    QString Root() { return Paths::Root(); }
    // Lets a test signal or watch the service process itself.
    qint64 Pid() { return ::getpid(); }
    // Records go only to clients the pipe has accepted: a test waits for its client before a broadcast.
    int PipeClients() { return FPipeClients; }

public:
    // Counted on the pipe server's thread.
    std::atomic<int> FPipeClients{0};

private:
    TFakeQuelmarSvc& FService;
    TPipeServer& FPipe;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QuelmarSvcLib::RegisterTypes();

    // The pipe is declared before the objects that refer to it, so it outlives them.
    TPipeServer pipe;
    // With --no-pipe the server stays closed until a test calls OpenPipe.
    if (!app.arguments().contains(QStringLiteral("--no-pipe")) && !pipe.Start()) {
        std::fprintf(stderr, "fake_quelmar_service: cannot open the pipe\n");
        return 1;
    }
    QDBusConnection bus = QDBusConnection::systemBus();
    TFakeQuelmarSvc service(pipe);
    TFakeControl control(service, pipe);
    pipe.OnPipeConnect = [&] { ++control.FPipeClients; };
    pipe.OnPipeDisconnect = [&] { --control.FPipeClients; };
    // The adaptor is a child of service and is destroyed with it; registerObject exports its
    // interface, which forwards each call to the service's slots.
    new TQuelmarSvcAdaptor(&service);
    // The control name first: once the service's name is ours, a test may give orders at once.
    if (!bus.registerObject(Testing::FakeServiceNames::ControlPath, &control,
                            QDBusConnection::ExportAllSlots) ||
        !bus.registerService(Testing::FakeServiceNames::ControlName) ||
        !bus.registerObject(QuelmarSvcLib::ObjectPath, &service) ||
        !bus.registerService(QuelmarSvcLib::ServiceName)) {
        std::fprintf(stderr, "fake_quelmar_service: %s\n", bus.lastError().message().toUtf8().constData());
        return 1;
    }
    QTimer watch;
    // Polled every 200 ms: once the bus connection is lost, the process quits.
    QObject::connect(&watch, &QTimer::timeout, &app, [&] {
        if (!bus.isConnected()) app.quit();
    });
    watch.start(200);
    return app.exec();
}

#include "fake_quelmar_service.moc"
