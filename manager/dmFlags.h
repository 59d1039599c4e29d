#pragma once
// The country and region flags of the server list: which picture belongs to a country code, and the
// pictures themselves, read from Debian's iso-flags-png-320x240 when first shown.

#include <QHash>
#include <QPixmap>
#include <QString>
#include <array>
#include <cstdint>

#include "Quelmar.DataProviders.Core.h"


namespace Quelmar {

class TDMFlags : public IFlagsProvider {
public:
    static constexpr int FlagCount = 261;
    // "__", the picture of an unknown country.
    static constexpr std::int32_t UnknownFlagIndex = 248;
    static constexpr int FlagWidth = 40;
    static constexpr int FlagHeight = 30;
    static const std::array<const char*, FlagCount> FlagNames;

    // Fills the index of the names; the pictures are read only when shown.
    TDMFlags();

    // The index of the code's picture, compared exactly (only lower-case codes find one); 248 for any
    // other code. Any thread may ask.
    std::int32_t GetCountryFlagIndex(const QString& countryCode) override;

    // The file that holds the picture of that index; empty outside the list.
    static QString FlagFile(int index);
    // The picture of that index at 40 x 30 times the device pixel ratio, read and scaled on first use and
    // kept from then on; a null pixmap outside the list or when the file cannot be read. GUI thread only.
    QPixmap Flag(int index, qreal devicePixelRatio);

private:
    QHash<QString, std::int32_t> FFlagIndex;
    // By index and device pixel ratio: a window moved to another screen asks for other sizes.
    QHash<QPair<int, qreal>, QPixmap> FShown;
};

} // namespace Quelmar
