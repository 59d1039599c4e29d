#pragma once
// What Linux desktops offer in place of a taskbar button and a jump list: the progress of the Unity
// launcher signal on the session bus, the overlay drawn into the window's icon (taskbars show
// _NET_WM_ICON), and the actions of the application's desktop entry, with the recent items as actions of a
// per-user copy of it.

#include <QIcon>
#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

#include "Quelmar.DesktopEntry.h"

class QWidget;

namespace Quelmar {

// The manager window's taskbar button.
class TTaskbarButton {
public:
    // The desktop entry's id, which names the application to the launcher ("application://<id>.desktop").
    QString ApplicationID;

    // Sends the launcher's Update signal: a full bar, or none. Without a session bus nothing is sent.
    void SetProgress(bool visible);
    // The window's icon becomes the application's icon with the overlay in its lower right quarter, and
    // the description its accessible description; a null overlay gives the plain icon back.
    void SetOverlayIcon(QWidget* window, const QImage& overlay, const QString& description);

    // The application's icon at each of its sizes with the overlay scaled into the lower right quarter.
    static QIcon WithOverlay(const QIcon& base, const QImage& overlay);

private:
    QIcon FComposed;
    qint64 FComposedOverlay = 0;
    qint64 FComposedBase = 0;
};

// An ".ico" file holding the images in their order: each encoded by Qt's ICO writer, which writes one image
// per file, and their directories joined into one. Empty when an image cannot be encoded.
QByteArray IcoFileData(const QList<QImage>& images);

struct TJumpListItem {
    QString Title;
    QStringList Arguments;
    // Empty: the application's icon.
    QString IconFile;
};

// The desktop entry of the application with the tasks as its actions; the per-user copy adds the recent
// items, ids "recent1" ... in their order.
class TJumpList {
public:
    QString ApplicationID;
    // The program the actions start.
    QString Program;
    QList<TJumpListItem> Tasks;
    // Newest first.
    QList<TJumpListItem> Recent;
    bool ShowRecent = false;
    bool Enabled = false;

    // The entry's groups; items whose title holds a control character are left out (a line break would add
    // keys). Its icon is the icon theme's under the application id.
    static QList<TDesktopEntryGroup> Entry(const QString& applicationID, const QString& program,
                                           const QList<TJumpListItem>& tasks,
                                           const QList<TJumpListItem>& recent);
    // $XDG_DATA_HOME/applications/<ApplicationID>.desktop.
    QString UserEntryPath() const;
    // Writes the per-user entry when enabled; raises EDesktopEntryError when it cannot.
    void Refresh();
};

} // namespace Quelmar
