#pragma once
// The typefaces the manager carries (Source Sans Pro regular, light and semibold), made available to the
// program from its resources before its first window. Nothing is written to disk.

#include <QByteArray>
#include <QFont>
#include <QList>
#include <QStringList>

namespace Quelmar::FontInstaller {

// The resources of the embedded font files.
QStringList EmbeddedFonts();
// Adds the fonts from the resources once per process; the families added. A font that does not load is
// skipped: text in it falls back to another family.
QStringList InstallFonts();
// Adds one font from its bytes; the families it brings, none when the bytes are no font.
QStringList InstallFontData(const QByteArray& data);
// A fixed-pitch font by the family name the windows use ("Consolas"); where no such family is installed,
// the monospace hint lets fontconfig choose one of the system's. The size is in device-independent pixels,
// as every size of the windows.
QFont MonospaceFont(const QString& family, int pixelSize = -1);

} // namespace Quelmar::FontInstaller
