#pragma once
// The service's object path while the service is starting. The program owns its bus name before it
// touches the machine, and calls may come at once (the call that activated it does); QtDBus would answer
// a call to a path with no object at once with UnknownObject. The gate holds the path meanwhile: the calls
// it takes wait on the owner thread, which serves them once the service runs, by passing each one on to the
// service's own object (registered at the path by then) over a connection of its own, and the answer back
// to the caller.

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QString>

namespace Quelmar {

class TServiceBusGate : public QDBusVirtualObject {
    Q_OBJECT
public:
    // Lives on the calling thread, which must be the owner thread.
    TServiceBusGate(QDBusConnection bus, QString path);
    ~TServiceBusGate() override;

    // Takes the path on the connection; False when it is taken.
    bool Open();
    // Frees the path for the service's object. Calls taken so far are passed on when the owner thread
    // serves them; bus is where they go (a connection other than the one that owns the name).
    void Close(QDBusConnection bus);

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    QDBusConnection FBus;
    QString FPath;
    bool FOpen = false;
    QDBusConnection FForward{QString()};
};

} // namespace Quelmar
