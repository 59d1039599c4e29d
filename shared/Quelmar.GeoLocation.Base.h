#pragma once
// The geolocation that needs no database: country rows, the guess of a country from a server's name,
// distances and the distance unit.

#include <QHash>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Quelmar.Configuration.Core.h"
#include "Quelmar.DataProviders.Core.h"

namespace Quelmar {

class ILogger;

// Guesses a server's country from its name. Stateless; safe from any thread.
class TCountryHelper {
public:
    // The name is normalized (punctuation, digits and the words P2P, Double, NFLX, VPN, Stunnel and BBC
    // dropped, CamelCase split, one-letter words dropped, upper case), then each row's first pattern that
    // occurs in it (its display name, its alternate names, its code, each between blanks) gives the row's
    // position. The row found earliest wins; for a name holding "DOUBLEVPN" the row found last (the exit
    // country of a double hop). Ties go to the lower row; no match gives row 0.
    static PCountry GuessCountry(const QString& text);
    // The normalized form of a name, as the patterns are looked up in it.
    static QString Normalize(const QString& text);
};

// The location provider without a database; GetGeoPosition is left to the derived class.
class TBaseLocationProvider : public ILocationProvider {
public:
    // Set by the container's field injection; FCfg is required by the metric operations and the database.
    std::shared_ptr<ILogger> FLog;
    std::shared_ptr<IConfiguration> FCfg;

    PCountry GetCountry(const QString& isoCode) override;
    TDistanceMetric GetDistanceMetric() override;
    void SetDistanceMetric(TDistanceMetric metric) override;
    PCountry GuessCountry(const QString& text) override { return TCountryHelper::GuessCountry(text); }
    float GetDistance(float fromLatitude, float fromLongitude, float toLatitude, float toLongitude,
                      TDistanceMetric metric) override;

    // The lower-cased first two characters as one 16-bit key; 0 for a text shorter than two characters.
    static std::uint16_t GetCodeFromStr(const QString& text);

protected:
    void InitCoutryIndex();

private:
    std::once_flag FIndexOnce;
    QHash<std::uint16_t, int> FCountryIndex;
};

} // namespace Quelmar
