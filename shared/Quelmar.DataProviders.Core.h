#pragma once
// The interfaces of the data providers that the manager and the service share.

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "IPHelpers.h"
#include "Quelmar.GeoLocation.Core.h"

namespace Quelmar {

// Common parent of the providers; declares nothing.
class IQuelmarBaseProvider {
public:
    virtual ~IQuelmarBaseProvider() = default;
};

// Countries, positions and distances. Angles are radians. Implementations are safe to use from several
// threads at once.
class ILocationProvider : public IQuelmarBaseProvider {
public:
    // The address's two-letter country code as the database holds it and its position; an empty code and
    // NaN coordinates when the address is not covered or the database cannot be read.
    virtual void GetGeoPosition(IPv4 address, QString& countryCode, float& latitude, float& longitude) = 0;
    // The row of the code, compared without regard to case on its first two characters ("USA" finds
    // "us"); row 0 ("Unknown") for a shorter or unknown code.
    virtual PCountry GetCountry(const QString& isoCode) = 0;
    // Kilometers when the setting UseMetricUnits is true, else Miles.
    virtual TDistanceMetric GetDistanceMetric() = 0;
    // Writes UseMetricUnits as a pending change of the configuration.
    virtual void SetDistanceMetric(TDistanceMetric metric) = 0;
    // The country a server's name points at; row 0 when nothing matches.
    virtual PCountry GuessCountry(const QString& text) = 0;
    // Great-circle distance in the metric's unit; NaN when an input is NaN or either point is exactly
    // (0, 0), which stands for an unknown position.
    virtual float GetDistance(float fromLatitude, float fromLongitude, float toLatitude, float toLongitude,
                              TDistanceMetric metric) = 0;
};
using ILocationProviderPtr = std::shared_ptr<ILocationProvider>;

// One VPN server: a profile of the profile folder.
class IVPNServer {
public:
    virtual ~IVPNServer() = default;
    // The profile's file name without extension.
    virtual QString GetName() = 0;
    // The address of the profile's "remote" line; 0 when it names no address.
    virtual IPv4 GetIP() = 0;
    virtual QString GetProtocol() = 0;
    virtual std::uint32_t GetPort() = 0;
};
using IVPNServerPtr = std::shared_ptr<IVPNServer>;
using TVPNServerList = std::vector<IVPNServerPtr>;
// A read-only list: a catalogue replaces its list rather than changing it, so a holder keeps what it got.
using IVPNServerListPtr = std::shared_ptr<const TVPNServerList>;

// The server catalogue.
class IVPNServersProvider : public IQuelmarBaseProvider {
public:
    // The listed servers, loading them first when there are none; never null.
    virtual IVPNServerListPtr GetServers() = 0;
};
using IVPNServersProviderPtr = std::shared_ptr<IVPNServersProvider>;

// Country flag images of the manager.
class IFlagsProvider : public IQuelmarBaseProvider {
public:
    // The index of the two-letter country code's image; -1 when there is none.
    virtual std::int32_t GetCountryFlagIndex(const QString& countryCode) = 0;
};
using IFlagsProviderPtr = std::shared_ptr<IFlagsProvider>;

// The flags provider of a program without images (the service).
class TEmptyFlagsProvider : public IFlagsProvider {
public:
    std::int32_t GetCountryFlagIndex(const QString&) override { return -1; }
};

} // namespace Quelmar
