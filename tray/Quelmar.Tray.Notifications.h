#pragma once
// Balloons as desktop notifications (org.freedesktop.Notifications on the session bus), one at a time and in
// order, each replacing the program's previous one. Where no notification server answers, the balloon
// goes to the fallback instead.

#include <QImage>
#include <QObject>
#include <QString>
#include <deque>
#include <functional>

namespace Quelmar {

struct TBalloon {
    QString Summary;
    // Plain text; escaped for servers that read markup in the body.
    QString Body;
    // A named icon ("dialog-warning"), or else the picture.
    QString IconName;
    QImage Image;
};

class TDesktopNotifications : public QObject {
    Q_OBJECT
public:
    using TFallback = std::function<void(const TBalloon&)>;

    TDesktopNotifications(const QString& appName, TFallback fallback, QObject* parent = nullptr);

    void Show(const TBalloon& balloon);

private:
    void Next();
    void Notify(const TBalloon& balloon, bool bodyMarkup);
    void Done();
    void Fallback(const TBalloon& balloon);

    QString FAppName;
    TFallback FFallback;
    std::deque<TBalloon> FQueue;
    bool FBusy = false;
    uint FLastId = 0;
};

} // namespace Quelmar
