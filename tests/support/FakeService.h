#pragma once
// The test's side of fake_quelmar_service: makes it activatable on a private bus and gives it its orders.

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <vector>

#include "FakeServiceNames.h"
#include "PrivateBus.h"
#include "Quelmar.IPC.Core.h"

namespace Quelmar::Testing {

class TFakeService {
public:
    struct TCall {
        QString Method;
        // As sent; a Boolean as "true" or "false".
        QStringList Args;
        // The calling program's name as the kernel keeps it ("Quelmar", "QuelmarTray"); not compared.
        QString Caller = {};
        friend bool operator==(const TCall& a, const TCall& b) { return a.Method == b.Method && a.Args == b.Args; }
    };

    // Registers the fake for activation: the first call to the service's name starts it. Without the pipe at
    // start, the test opens it with OpenPipe.
    explicit TFakeService(TPrivateBus& bus, bool pipeAtStart = true);

    // Every order below starts the fake when it does not run; each applies from the next call on.
    void SetReply(const QString& method, const TCOMResult& reply);
    // The method fails with the service's exception error and this message.
    void SetError(const QString& method, const QString& message);
    void SetDelay(const QString& method, int ms);
    // The method's answers wait until Release, which sends those held, in order, and ends the holding: a
    // test sees a call still running for as long as it likes, however slow the machine.
    void Hold(const QString& method);
    void Release(const QString& method);
    // The next call of the method kills the fake inside the call.
    void AbortAtNextCall(const QString& method);
    // Connect plays 12, 10, 35, 30 with the server name; Disconnect plays 13, 11, 31.
    void SetScripts(bool enabled);

    void Broadcast(std::int32_t code, const QString& text);
    void BroadcastRaw(const QByteArray& bytes);
    void BroadcastOversized(std::int32_t code);
    // The pipe clients the fake has accepted; a record broadcast before a client is accepted misses it.
    int PipeClients();
    bool OpenPipe();
    void ClosePipe();

    std::vector<TCall> Calls();
    QStringList Log();
    // The fake's QUELMAR_ROOT and process.
    QString Root();
    qint64 Pid();

    // Starts the fake now; False when it does not come up.
    bool Start();

private:
    QDBusMessage Control(const QString& method, const QVariantList& args = {});

    QDBusConnection FBus;
};

} // namespace Quelmar::Testing
