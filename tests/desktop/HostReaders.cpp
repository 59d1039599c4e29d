/*
 * Reads what a desktop host would see of a status-notifier item over D-Bus and turns it into plain
 * values for test checks: properties, icon pictures, the tool tip and menu entry ids. ItemProperty
 * is the entry point, and ReadPixmaps, LargestPicture and ClosestTrayArtwork decode and compare an
 * item's icon data in that order. MenuId searches a menu layout already converted to JSON by the
 * fake hosts, and CallsOf filters the calls those hosts recorded.
 */
#include "HostReaders.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QImage>
#include <cstdlib>

#include "DesktopSession.h"

namespace Quelmar::Testing {

// The item string is "busname" or "busname/object/path". For "org.x/a/b" the call goes to service
// "org.x" at "/a/b". Without a slash it goes to the default "/StatusNotifierItem". The call blocks
// for at most Guard milliseconds.
QVariant ItemProperty(QDBusConnection& bus, const QString& item, const QString& name) {
    const QString service = item.section(QLatin1Char('/'), 0, 0);
    const QString path = item.contains(QLatin1Char('/'))
                             ? QLatin1Char('/') + item.section(QLatin1Char('/'), 1)
                             : QStringLiteral("/StatusNotifierItem");
    QDBusMessage get =
        QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "Get");
    get.setArguments({"org.kde.StatusNotifierItem", name});
    const QDBusMessage reply = bus.call(get, QDBus::Block, Guard);
    // A reply with no arguments gives an invalid QVariant; otherwise the Get reply's single
    // variant is unwrapped.
    return reply.arguments().isEmpty() ? QVariant()
                                       : reply.arguments().first().value<QDBusVariant>().variant();
}

// Reads the a(iiay) array in place, so the caller's argument is left positioned after the array.
std::vector<TPixmap> ReadPixmaps(const QDBusArgument& a) {
    std::vector<TPixmap> pixmaps;
    a.beginArray();
    while (!a.atEnd()) {
        TPixmap p;
        a.beginStructure();
        a >> p.Width >> p.Height >> p.Argb;
        a.endStructure();
        pixmaps.push_back(p);
    }
    a.endArray();
    return pixmaps;
}

QImage LargestPicture(const std::vector<TPixmap>& pixmaps) {
    const TPixmap* largest = nullptr;
    for (const TPixmap& p : pixmaps)
        if (!largest || p.Width > largest->Width) largest = &p;
    // The widest picture wins, and on a tie the first one is kept. 4LL keeps width*height*4 in 64
    // bits. The size check refuses a picture whose bytes are fewer than 4 per pixel, e.g. a 2x2
    // picture needs at least 16 bytes.
    if (!largest || largest->Argb.size() < 4LL * largest->Width * largest->Height) return {};
    QImage image(largest->Width, largest->Height, QImage::Format_ARGB32);
    const auto* argb = reinterpret_cast<const uchar*>(largest->Argb.constData());
    for (int y = 0; y < largest->Height; ++y)
        for (int x = 0; x < largest->Width; ++x) {
            // Each pixel is 4 bytes in network order A,R,G,B, so b[0] is alpha and b[1..3] are
            // red, green and blue for qRgba.
            const uchar* b = argb + 4 * (y * largest->Width + x);
            image.setPixel(x, y, qRgba(b[1], b[2], b[3], b[0]));
        }
    return image;
}

int ClosestTrayArtwork(const std::vector<TPixmap>& pixmaps, const QString& folder) {
    const QImage p = LargestPicture(pixmaps);
    if (p.isNull()) return -2;
    int best = -2;
    qint64 bestDistance = -1;
    // Tries five artworks: index -1 ("Quelmar.png") and 0 to 3 ("state0.png" to "state3.png").
    // Each one is scaled to the picture's size so pixels line up.
    for (int index = TrayAppIcon; index <= 3; ++index) {
        const QString name =
            index == TrayAppIcon ? QStringLiteral("Quelmar") : QStringLiteral("state%1").arg(index);
        const QImage art = QImage(folder + QLatin1Char('/') + name + QStringLiteral(".png"))
                               .convertToFormat(QImage::Format_ARGB32)
                               .scaled(p.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        qint64 distance = 0;
        for (int y = 0; y < p.height(); ++y)
            for (int x = 0; x < p.width(); ++x) {
                const QRgb a = art.pixel(x, y);
                const QRgb b = p.pixel(x, y);
                // The distance is the sum of absolute channel differences over all pixels. One
                // pixel whose red is off by 10 adds 10. The smallest total wins, and on a tie the
                // lower index is kept.
                distance += std::abs(qAlpha(a) - qAlpha(b)) + std::abs(qRed(a) - qRed(b)) +
                            std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
            }
        if (bestDistance < 0 || distance < bestDistance) {
            bestDistance = distance;
            best = index;
        }
    }
    return best;
}

TToolTip ReadToolTip(QDBusConnection& bus, const QString& item) {
    const QDBusArgument tip = ItemProperty(bus, item, "ToolTip").value<QDBusArgument>();
    TToolTip result;
    QString iconName;
    tip.beginStructure();
    tip >> iconName;
    // The tool tip's pictures are read only to move past them to the title and text.
    ReadPixmaps(tip);
    tip >> result.Title >> result.Text;
    tip.endStructure();
    return result;
}

int MenuId(const nlohmann::ordered_json& node, const std::string& label) {
    // Depth-first search, checking a node before its children. A missing "children" field counts
    // as none.
    if (node.contains("properties") && node["properties"].value("label", "") == label) return node["id"];
    for (const auto& child : node.value("children", nlohmann::ordered_json::array()))
        if (const int id = MenuId(child, label); id >= 0) return id;
    return -1;
}

nlohmann::ordered_json CallsOf(TDesktopSession& session, const std::string& member) {
    nlohmann::ordered_json found = nlohmann::ordered_json::array();
    // Matches on the member name alone, whatever the interface.
    for (const auto& call : session.HostCalls())
        if (call["member"] == member) found.push_back(call);
    return found;
}

} // namespace Quelmar::Testing
