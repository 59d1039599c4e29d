/*
 * Guesses a country from a server name, looks rows of Countries up by two-letter code, and
 * measures great-circle distances. GuessCountry turns the name into blank-separated upper-case
 * words and searches it for each row's blank-padded patterns, which are built once. GetCountry
 * uses a code-to-row hash that is filled on first use. Both lookups give row 0 when nothing
 * matches.
 */
#include "Quelmar.GeoLocation.Base.h"

#include <QRegularExpression>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "AnsiCodePage.h"

namespace Quelmar {

namespace {

// Only a to z change, so a letter such as é stays as it is in names and patterns alike.
QString UpperAscii(QString text) {
    for (QChar& c : text)
        if (c >= QLatin1Char('a') && c <= QLatin1Char('z')) c = QChar(c.unicode() - 'a' + 'A');
    return text;
}

// Compiled once, only read afterwards, from any thread. Letters outside ASCII count as word characters,
// so a name such as Réunion is kept whole.
QRegularExpression Compile(const char* pattern) {
    QRegularExpression e(QString::fromLatin1(pattern), QRegularExpression::UseUnicodePropertiesOption);
    e.optimize();
    return e;
}

struct TNormalizer {
    QRegularExpression NonWord = Compile(R"([^\w])");
    // Case-sensitive and run before CapitalWord, so "DoubleVPN" vanishes whole.
    QRegularExpression Noise = Compile(R"(P2P|Double|NFLX|VPN|Stunnel|BBC|\d)");
    // Puts a blank before each capital followed by two or more lower-case letters: "NewYork"
    // becomes " New York".
    QRegularExpression CapitalWord = Compile(R"(([A-Z][a-z]{2,}))");
    // The lookahead leaves the next blank unconsumed, so a run such as " a b c " loses every
    // letter.
    QRegularExpression OneLetterWord = Compile(R"( \w(?= ))");
    QRegularExpression Blanks = Compile(R"( +)");
};

const TNormalizer& Normalizer() {
    static const TNormalizer normalizer;
    return normalizer;
}

// One list of patterns per row of Countries, in the order they are tried.
const std::array<QStringList, CountryCount>& Patterns() {
    static const std::array<QStringList, CountryCount> patterns = [] {
        std::array<QStringList, CountryCount> result;
        const QChar blank = QLatin1Char(' ');
        for (int row = 0; row < CountryCount; ++row) {
            const TCountry& country = Countries[row];
            QStringList& list = result[row];
            list << blank + UpperAscii(country.DisplayName) + blank;
            for (const QString& name : country.AlternateNames)
                list << blank + UpperAscii(name) + blank;
            list << blank + UpperAscii(CountryCodeToString(country.ISOCode)) + blank;
        }
        return result;
    }();
    return patterns;
}

} // namespace

// Example: "NL-Amsterdam2" becomes " NL AMSTERDAM ".
QString TCountryHelper::Normalize(const QString& text) {
    const TNormalizer& n = Normalizer();
    // Outer blanks let the first and last words match the blank-padded patterns, so only whole
    // words match.
    QString s = QLatin1Char(' ') + text + QLatin1Char(' ');
    s.replace(n.NonWord, QStringLiteral(" "));
    s.replace(n.Noise, QString());
    s.replace(n.CapitalWord, QStringLiteral(" \\1"));
    s.replace(n.OneLetterWord, QStringLiteral(" "));
    s.replace(n.Blanks, QStringLiteral(" "));
    return UpperAscii(s);
}

PCountry TCountryHelper::GuessCountry(const QString& text) {
    const QString normalized = Normalize(text);
    const auto& patterns = Patterns();
    int earliest = 0, earliestPos = 0, latest = 0, latestPos = 0;
    for (int row = 0; row < CountryCount; ++row) {
        int pos = 0;
        for (const QString& pattern : patterns[row]) {
            // A row's position is where its first found pattern sits, in list order, not the
            // smallest over its patterns; it is 1-based, so 0 means not found.
            pos = int(normalized.indexOf(pattern)) + 1;
            if (pos > 0) break;
        }
        if (pos <= 0) continue;
        // Strict comparisons keep the lower row on a tie; with no match both stay 0, giving row 0.
        if (earliestPos == 0 || pos < earliestPos) {
            earliest = row;
            earliestPos = pos;
        }
        if (pos > latestPos) {
            latest = row;
            latestPos = pos;
        }
    }
    // Read from the raw text because Normalize removes "Double" and "VPN". Example: rows found at
    // positions 1 and 4 give the first normally, the second for a DoubleVPN name.
    const bool doubleHop = text.toUpper().contains(QLatin1String("DOUBLEVPN"));
    return &Countries[doubleHop ? latest : earliest];
}

std::uint16_t TBaseLocationProvider::GetCodeFromStr(const QString& text) {
    if (text.size() < 2) return 0;
    // Lower-cased, first byte high: "US" and "usa" both give 'u' << 8 | 's'.
    const QByteArray code = ToAnsi(QStringView(text).first(2)).toLower();
    return std::uint16_t(std::uint8_t(code.at(0)) << 8 | std::uint8_t(code.at(1)));
}

void TBaseLocationProvider::InitCoutryIndex() {
    // Once, even when the first lookups come from several threads at once.
    std::call_once(FIndexOnce, [this] {
        FCountryIndex.reserve(400);
        // Rows sharing a code overwrite each other, so the last such row wins.
        for (int row = 0; row < CountryCount; ++row)
            FCountryIndex.insert(GetCodeFromStr(CountryCodeToString(Countries[row].ISOCode)), row);
    });
}

PCountry TBaseLocationProvider::GetCountry(const QString& isoCode) {
    if (isoCode.size() < 2) return &Countries[0];
    InitCoutryIndex();
    return &Countries[FCountryIndex.value(GetCodeFromStr(isoCode), 0)];
}

TDistanceMetric TBaseLocationProvider::GetDistanceMetric() {
    return FCfg->GetBool(TConfigItemID::UseMetricUnits) ? TDistanceMetric::Kilometers
                                                        : TDistanceMetric::Miles;
}

void TBaseLocationProvider::SetDistanceMetric(TDistanceMetric metric) {
    FCfg->SetBool(TConfigItemID::UseMetricUnits, metric == TDistanceMetric::Kilometers);
}

float TBaseLocationProvider::GetDistance(float fromLatitude, float fromLongitude, float toLatitude,
                                         float toLongitude, TDistanceMetric metric) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    if (std::isnan(fromLatitude) || std::isnan(fromLongitude) || std::isnan(toLatitude) ||
        std::isnan(toLongitude))
        return nan;
    // Only both coordinates exactly zero mean unknown; a point with one zero coordinate is still
    // measured.
    if ((fromLatitude == 0 && fromLongitude == 0) || (toLatitude == 0 && toLongitude == 0)) return nan;
    // Spherical law of cosines on radians. Example: latitude 0 at longitudes 1 and 2 gives cosine
    // cos 1, so the result is 1 × EarthRadius(metric).
    const long double fromLat = fromLatitude, toLat = toLatitude;
    long double cosine =
        std::sin(fromLat) * std::sin(toLat) +
        std::cos(fromLat) * std::cos(toLat) * std::cos(static_cast<long double>(toLongitude) - fromLongitude);
    // Rounding can push the cosine of (nearly) equal points past 1.
    cosine = std::clamp(cosine, -1.0L, 1.0L);
    return float(std::acos(cosine) * EarthRadius(metric));
}

} // namespace Quelmar
