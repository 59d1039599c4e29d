#include "Quelmar.FMX.TaskBar.Desktop.h"

#include <QBuffer>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QGuiApplication>
#include <QImageWriter>
#include <QPainter>
#include <QVariantMap>
#include <QWidget>
#include <QtEndian>
#include <algorithm>
#include <cerrno>

#include "LogSafeText.h"
#include "ShellUtils.h"

namespace Quelmar {

namespace {

// Object path and interface of the launcher entry protocol; the Update signal is emitted from this
// path.
const QString LauncherPath = QStringLiteral("/com/canonical/unity/launcherentry/Quelmar");
const QString LauncherInterface = QStringLiteral("com.canonical.Unity.LauncherEntry");
// The sizes taskbars ask for; the application's icon is scaled to each.
const QList<int> IconSizes = {16, 32, 48};

QString ActionsValue(const QStringList& ids) {
    // For example, ids {"disconnect", "recent1"} become "disconnect;recent1;". An empty list gives
    // an empty string.
    return ids.isEmpty() ? QString() : ids.join(QLatin1Char(';')) + QLatin1Char(';');
}

} // namespace

// ---- Taskbar button ------------------------------------------------------------------------------------

void TTaskbarButton::SetProgress(bool visible) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QVariantMap properties{{QStringLiteral("progress-visible"), visible}};
    // A visible bar is always full (1.0); hiding it sends only progress-visible false.
    if (visible) properties.insert(QStringLiteral("progress"), 1.0);
    QDBusMessage signal =
        QDBusMessage::createSignal(LauncherPath, LauncherInterface, QStringLiteral("Update"));
    // The signal's arguments are the application URI built from ApplicationID and the property
    // map.
    signal << QStringLiteral("application://") + ApplicationID + QStringLiteral(".desktop") << properties;
    // A signal has no receiver to wait for: with no dock on the bus it simply goes unheard.
    bus.send(signal);
}

QIcon TTaskbarButton::WithOverlay(const QIcon& base, const QImage& overlay) {
    QIcon icon;
    for (const int side : IconSizes) {
        const QSize size(side, side);
        QImage image = base.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
        // pixmap() may return a smaller image when the icon has no larger size, so the result is
        // forced to the exact square.
        if (image.size() != size) image = image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        // Half the side, so the overlay fills the lower right quarter of the area. For a 48-pixel
        // icon it is 24 × 24 at (24, 24).
        const int quarter = side / 2;
        QPainter painter(&image);
        // Copied as it is: the flag covers its quarter whole.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(QPoint(side - quarter, side - quarter),
                          overlay.scaled(quarter, quarter, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                              .convertToFormat(QImage::Format_ARGB32));
        // Painting must end before the image is turned into a pixmap.
        painter.end();
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

void TTaskbarButton::SetOverlayIcon(QWidget* window, const QImage& overlay, const QString& description) {
    if (!window) return;
    const QIcon plain = QGuiApplication::windowIcon();
    if (overlay.isNull()) {
        window->setWindowIcon(plain);
    } else {
        // Drawn once for each flag and application icon.
        if (overlay.cacheKey() != FComposedOverlay || plain.cacheKey() != FComposedBase) {
            FComposed = WithOverlay(plain, overlay);
            FComposedOverlay = overlay.cacheKey();
            FComposedBase = plain.cacheKey();
        }
        window->setWindowIcon(FComposed);
    }
    // Set on every call, including with a null overlay, so the caller's text always replaces the
    // previous one.
    window->setAccessibleDescription(description);
}

// ---- Icon files ------------------------------------------------------------------------------------------

QByteArray IcoFileData(const QList<QImage>& images) {
    // An ICO file: a 6-byte header (0, type 1, count), a 16-byte directory entry per image whose last four
    // bytes are the image data's offset from the file's start, then the data.
    constexpr int HeaderBytes = 6;
    // In each directory entry, bytes 8 to 11 hold the image data's size and bytes 12 to 15 hold
    // its offset.
    constexpr int EntryBytes = 16;
    QByteArray directory;
    QByteArray data;
    for (const QImage& image : images) {
        QByteArray single;
        QBuffer buffer(&single);
        buffer.open(QIODevice::WriteOnly);
        // A failed encode, or output with no image data after the header and entry, makes the
        // whole file empty.
        if (!QImageWriter(&buffer, "ico").write(image) || single.size() <= HeaderBytes + EntryBytes)
            return {};
        QByteArray entry = single.mid(HeaderBytes, EntryBytes);
        data += single.mid(HeaderBytes + EntryBytes);
        directory += entry;
    }
    // The data begins after the header and all entries. For two images that is 6 + 2 × 16 = 38.
    const qsizetype start = HeaderBytes + EntryBytes * images.size();
    QByteArray file;
    // Reserved word 0, then type 1 (icon), both little-endian.
    file.append('\0').append('\0').append('\1').append('\0');
    // Image count as a 16-bit little-endian value.
    file.append(static_cast<char>(images.size() & 0xff))
        .append(static_cast<char>((images.size() >> 8) & 0xff));
    qsizetype offset = start;
    for (qsizetype i = 0; i < images.size(); ++i) {
        QByteArray entry = directory.mid(i * EntryBytes, EntryBytes);
        const quint32 size = qFromLittleEndian<quint32>(entry.constData() + 8);
        // The offset each single-image file held is rewritten for the combined file. With sizes
        // 1000 and 500, offsets become 38 and 1038.
        qToLittleEndian<quint32>(static_cast<quint32>(offset), entry.data() + 12);
        file += entry;
        offset += size;
    }
    return file + data;
}

// ---- Jump list -------------------------------------------------------------------------------------------

QList<TDesktopEntryGroup> TJumpList::Entry(const QString& applicationID, const QString& program,
                                           const QList<TJumpListItem>& tasks,
                                           const QList<TJumpListItem>& recent) {
    QList<TDesktopEntryGroup> actions;
    QStringList ids;
    auto add = [&](const QString& id, const TJumpListItem& item) {
        TDesktopEntryGroup group{
            QStringLiteral("Desktop Action ") + id,
            {{QStringLiteral("Name"), item.Title},
             {QStringLiteral("Exec"), TDesktopEntry::ExecValue(QStringList{program} + item.Arguments)}}};
        if (!item.IconFile.isEmpty()) group.Values.append({QStringLiteral("Icon"), item.IconFile});
        actions << group;
        ids << id;
    };
    for (const TJumpListItem& task : tasks)
        add(task.Title.toLower().replace(QLatin1Char(' '), QLatin1Char('-')), task);
    int n = 0;
    // n grows only for accepted items, so recent ids stay consecutive even when some are skipped.
    for (const TJumpListItem& item : recent)
        if (!HasControlCharacters(item.Title) &&
            !std::any_of(item.Arguments.cbegin(), item.Arguments.cend(), HasControlCharacters))
            add(QStringLiteral("recent%1").arg(++n), item);
    TDesktopEntryGroup main{QStringLiteral("Desktop Entry"),
                            {{QStringLiteral("Type"), QStringLiteral("Application")},
                             {QStringLiteral("Name"), QStringLiteral("Quelmar")},
                             {QStringLiteral("Comment"), QStringLiteral("VPN client")},
                             {QStringLiteral("Exec"), TDesktopEntry::ExecValue({program})},
                             {QStringLiteral("Icon"), applicationID},
                             {QStringLiteral("Terminal"), QStringLiteral("false")},
                             {QStringLiteral("Categories"), QStringLiteral("Network;")},
                             {QStringLiteral("StartupWMClass"), QStringLiteral("Quelmar")}}};
    if (!ids.isEmpty()) main.Values.append({QStringLiteral("Actions"), ActionsValue(ids)});
    // The main "Desktop Entry" group comes first, then the tasks' actions, then the recent items',
    // in the order the ids were listed.
    return QList<TDesktopEntryGroup>{main} + actions;
}

QString TJumpList::UserEntryPath() const {
    // Empty when TShell knows no such folder; Refresh then raises.
    const QString data = TShell::GetKnownPath(FOLDERID_LocalAppData);
    return data.isEmpty() ? QString()
                          : QDir(data).filePath(QStringLiteral("applications/") + ApplicationID +
                                                QStringLiteral(".desktop"));
}

void TJumpList::Refresh() {
    // When disabled, nothing is written and nothing is raised.
    if (!Enabled) return;
    const QString path = UserEntryPath();
    if (path.isEmpty())
        throw EDesktopEntryError(ENOENT, QStringLiteral("No data folder for the desktop entry"));
    TDesktopEntry::Write(path,
                         Entry(ApplicationID, Program, Tasks, ShowRecent ? Recent : QList<TJumpListItem>()));
}

} // namespace Quelmar
