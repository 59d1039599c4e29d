/*
 * Queues balloons and shows them one at a time through the session-bus notification server. Show
 * appends to the queue and calls Next only when nothing is in flight. Next asks for the server's
 * capabilities, Notify sends the front balloon, and Done pops it and moves on. FBusy stays true
 * from Next until the queue is empty, and the queue's front is always the balloon in flight. A
 * missing bus or any error reply sends that balloon to the fallback instead.
 */
#include "Quelmar.Tray.Notifications.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace Quelmar {

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");

// The "image-data" hint: width, height, row stride, alpha, bits per sample, channels, RGBA bytes.
struct TImageData {
    QImage Image;
};

// Writes the hint as a struct of three ints, a bool, two ints and bytes. Converting to RGBA8888
// makes the bytes match the declared 8 bits and 4 channels, and the stride lets the server skip
// any row padding.
QDBusArgument& operator<<(QDBusArgument& a, const TImageData& d) {
    const QImage image = d.Image.convertToFormat(QImage::Format_RGBA8888);
    a.beginStructure();
    a << image.width() << image.height() << static_cast<int>(image.bytesPerLine()) << true << 8 << 4
      << QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes());
    a.endStructure();
    return a;
}

// Hints are only sent and never read back, but registering the type needs both operators.
const QDBusArgument& operator>>(const QDBusArgument& a, TImageData&) {
    return a;
}

} // namespace

} // namespace Quelmar

Q_DECLARE_METATYPE(Quelmar::TImageData)

namespace Quelmar {

TDesktopNotifications::TDesktopNotifications(const QString& appName, TFallback fallback, QObject* parent)
    : QObject(parent), FAppName(appName), FFallback(std::move(fallback)) {
    // Without this registration, the TImageData inside the hints map could not be marshalled.
    qDBusRegisterMetaType<TImageData>();
}

void TDesktopNotifications::Show(const TBalloon& balloon) {
    FQueue.push_back(balloon);
    if (!FBusy) Next();
}

void TDesktopNotifications::Fallback(const TBalloon& balloon) {
    if (FFallback) FFallback(balloon);
}

// The server's capabilities are asked for each balloon: a server may come, go or change while we run.
void TDesktopNotifications::Next() {
    // Clearing FBusy here lets the next Show call start Next again.
    if (FQueue.empty()) {
        FBusy = false;
        return;
    }
    FBusy = true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        Fallback(FQueue.front());
        return Done();
    }
    const QDBusPendingCall call = bus.asyncCall(
        QDBusMessage::createMethodCall(Service, Path, Service, QStringLiteral("GetCapabilities")));
    auto* watcher = new QDBusPendingCallWatcher(call, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QStringList> reply = *w;
        if (reply.isError()) {
            Fallback(FQueue.front());
            return Done();
        }
        // Notify escapes the body only when the server says it reads markup.
        Notify(FQueue.front(), reply.value().contains(QStringLiteral("body-markup")));
    });
}

void TDesktopNotifications::Notify(const TBalloon& balloon, bool bodyMarkup) {
    QVariantMap hints;
    // The program plays its own sounds; a balloon never sounds.
    hints.insert(QStringLiteral("suppress-sound"), true);
    if (balloon.IconName.isEmpty() && !balloon.Image.isNull())
        hints.insert(QStringLiteral("image-data"), QVariant::fromValue(TImageData{balloon.Image}));
    QDBusMessage notify = QDBusMessage::createMethodCall(Service, Path, Service, QStringLiteral("Notify"));
    // Passing FLastId as replaces_id makes this balloon replace the program's previous one, and -1
    // leaves the timeout to the server.
    notify << FAppName << FLastId << balloon.IconName << balloon.Summary
           << (bodyMarkup ? balloon.Body.toHtmlEscaped() : balloon.Body) << QStringList() << hints << -1;
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(notify), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<uint> reply = *w;
        if (reply.isError())
            Fallback(FQueue.front());
        else
            FLastId = reply.value();
        Done();
    });
}

void TDesktopNotifications::Done() {
    FQueue.pop_front();
    Next();
}

} // namespace Quelmar
