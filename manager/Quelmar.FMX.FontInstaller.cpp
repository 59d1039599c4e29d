/*
 * Loads the embedded Source Sans Pro faces from Qt resources into the application font database
 * and builds monospace fonts. InstallFonts reads each resource listed by EmbeddedFonts and passes
 * its bytes to InstallFontData. It caches the resulting family list for the life of the process.
 */
#include "Quelmar.FMX.FontInstaller.h"

#include <QFile>
#include <QFontDatabase>

namespace Quelmar::FontInstaller {

QStringList EmbeddedFonts() {
    return {QStringLiteral(":/fonts/SourceSansPro-Regular.otf"),
            QStringLiteral(":/fonts/SourceSansPro-Light.otf"),
            QStringLiteral(":/fonts/SourceSansPro-Semibold.otf")};
}

QStringList InstallFontData(const QByteArray& data) {
    const int id = QFontDatabase::addApplicationFontFromData(data);
    // A negative id means Qt rejected the bytes, so no families are reported.
    return id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
}

QFont MonospaceFont(const QString& family, int pixelSize) {
    QFont font(family);
    // A size of zero or less keeps the font's default size.
    if (pixelSize > 0) font.setPixelSize(pixelSize);
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    return font;
}

QStringList InstallFonts() {
    // The static local is initialised once, so later calls return the cached list without reading
    // the resources again.
    static const QStringList families = [] {
        QStringList added;
        for (const QString& resource : EmbeddedFonts()) {
            QFile file(resource);
            if (file.open(QIODevice::ReadOnly)) added += InstallFontData(file.readAll());
        }
        added.removeDuplicates();
        return added;
    }();
    return families;
}

} // namespace Quelmar::FontInstaller
