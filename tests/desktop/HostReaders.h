#pragma once
// Reading what the desktop hosts see of a program: its status-notifier item's properties and menu, and the
// calls the fake hosts recorded.

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QImage>
#include <QString>
#include <QVariant>
#include <nlohmann/json.hpp>
#include <vector>

namespace Quelmar::Testing {

class TDesktopSession;

// A property of org.kde.StatusNotifierItem; invalid when the item does not answer.
QVariant ItemProperty(QDBusConnection& bus, const QString& item, const QString& name);

struct TPixmap {
    int Width = 0;
    int Height = 0;
    // ARGB32 in network byte order.
    QByteArray Argb;
};

// An icon's pictures, a(iiay).
std::vector<TPixmap> ReadPixmaps(const QDBusArgument& a);

// The largest of an icon's pictures as an image; a null image when there is none.
QImage LargestPicture(const std::vector<TPixmap>& pixmaps);

// Which of the tray's artwork in Folder the largest picture is closest to: TrayAppIcon for the application
// icon ("Quelmar.png"), 0 to 3 for "state0.png" to "state3.png"; -2 without pictures.
constexpr int TrayAppIcon = -1;
int ClosestTrayArtwork(const std::vector<TPixmap>& pixmaps, const QString& folder);

// The item's tool tip (s icon name, a(iiay) pictures, s title, s text) as title and text.
struct TToolTip {
    QString Title;
    QString Text;
};
TToolTip ReadToolTip(QDBusConnection& bus, const QString& item);

// The first menu entry with the label, anywhere in the layout; -1 when none.
int MenuId(const nlohmann::ordered_json& node, const std::string& label);

// The recorded calls of one member, in order.
nlohmann::ordered_json CallsOf(TDesktopSession& session, const std::string& member);

} // namespace Quelmar::Testing
