#pragma once
// Countries and distance units of the geolocation.

#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>

#include "RTLHelpers.h"

namespace Quelmar {

QUELMAR_SCOPED_ENUM(TDistanceMetric, std::uint8_t, Kilometers, Miles)

// Indexed by the metric's ordinal: "km.", "mi.".
inline constexpr const char* MetricAbbreviation[] = {"km.", "mi."};
// 6371.0 for kilometres, 3959.0 for miles.
constexpr double EarthRadius(TDistanceMetric metric) {
    return metric == TDistanceMetric::Miles ? 3959.0 : 6371.0;
}

// Two 8-bit characters; the unknown country is two zero characters.
using TCountryISOCode = std::array<char, 2>;
inline constexpr TCountryISOCode UnknownCountryCode{'\0', '\0'};
// The code as a two-character text (zero characters included).
QString CountryCodeToString(TCountryISOCode code);

struct TCountry {
    TCountryISOCode ISOCode;
    QString DisplayName;
    QStringList AlternateNames;
};
// A row of Countries; callers never own it.
using PCountry = const TCountry*;

inline constexpr int CountryCount = 249;
// Row 0 "Unknown" (code of two zero characters), row 1 "ZPrivate" (code "--", private servers), then the
// two-letter codes in ascending order, lower case.
extern const TCountry Countries[CountryCount];

} // namespace Quelmar
