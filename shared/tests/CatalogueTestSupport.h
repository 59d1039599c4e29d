#pragma once
// The shared registrations of a program under a private root, a generated location database and a folder
// of fixture profiles, for the tests of servers and the catalogue.

#include <QDir>
#include <QFile>
#include <QStringList>
#include <cmath>
#include <numbers>

#include "GeoTestSupport.h"
#include "LogTestSupport.h"
#include "Quelmar.ServerCollection.h"
#include "Quelmar.ServiceLocator.h"
#include "ShellTestSupport.h"
#include "TestSupport.h"

namespace Quelmar::Testing {

inline float Rad(float degrees) {
    return degrees * std::numbers::pi_v<float> / 180.0f;
}

// The database: 0.0.0.0 and the gaps have no position; each 10.x.0.0/16 block below is one city.
inline const std::vector<TRange>& FixtureRanges() {
    static const std::vector<TRange> ranges = {
        {Addr("0.0.0.0"), "-", 0, 0},
        {Addr("10.0.0.0"), "de", 50.11f, 8.68f},
        {Addr("10.1.0.0"), "nl", 52.37f, 4.89f},
        {Addr("10.2.0.0"), "us", 40.71f, -74.01f},
        {Addr("10.3.0.0"), "gb", 51.51f, -0.13f},
        {Addr("10.4.0.0"), "-", 0, 0},
        {Addr("10.16.0.0"), "fr", 48.86f, 2.35f},
        {Addr("10.17.0.0"), "-", 0, 0},
    };
    return ranges;
}

// The profiles of the catalogue tests, by server name.
inline const std::vector<std::pair<QString, QStringList>>& FixtureProfiles() {
    static const std::vector<std::pair<QString, QStringList>> profiles = {
        {"Germany-Frankfurt",
         {"client", "dev tun", "proto udp", "remote 10.0.0.10 1194", "ca ca.crt", "script-security 2",
          "up /etc/quelmar-evil.sh", "auth-user-pass /etc/shadow", "verb 3"}},
        {"Netherlands-Amsterdam",
         {"proto udp", "remote 10.1.0.5 1194", "route 10.1.9.9 255.255.255.255 net_gateway", "#load 7"}},
        {"US-NewYork", {"proto tcp", "remote vpn.example 443"}},
        {"UK-BBC-iPlayer", {"proto udp", "remote 10.3.0.7 1194"}},
        {"US-Stunnel-1", {"proto tcp", "remote 10.2.0.3 443"}},
        {"Sweden-Stockholm", {"proto udp", "remote 10.4.0.9 1194", "#stunnel"}},
        {"Japan-Tokyo", {"proto udp", "remote 10.0.0.99 1194", "route net_gateway", "#special"}},
        {"Zprivate-Home", {"proto udp", "remote 10.16.0.40 1194"}},
        {"Zprivate", {"client", "proto udp", "remote 10.255.255.1 1194 udp   # placeholder"}},
    };
    return profiles;
}

// InitConfiguration and RegisterServices on a container of a private root, the location database in
// place. The catalogue is the container's singleton, logging to Log.
class TCatalogueFixture {
public:
    TCatalogueFixture() {
        TVPNServerPresentation::StoreSortOrder(TVPNServerSortOrder::Unsorted);
        InitConfiguration(FContainer);
        RegisterServices(FContainer);
        Config = FContainer.Resolve<IWritableConfiguration>();
        const QString database = FRoot.Path() + "/IP2LOCATION-LITE-DB5.BIN";
        WriteFile(database, BuildDatabase(FixtureRanges(), false));
        Config->SetValue(TConfigItemID::IP2LocFilePath, database);
        QDir().mkpath(ProfileFolder());
    }
    ~TCatalogueFixture() { UnregisterServices(); }
    TCatalogueFixture(const TCatalogueFixture&) = delete;
    TCatalogueFixture& operator=(const TCatalogueFixture&) = delete;

    TContainer& Container() { return FContainer; }
    std::shared_ptr<TOpenVPNServersProvider> Catalogue() {
        auto catalogue = FContainer.Resolve<TOpenVPNServersProvider>();
        catalogue->FLog = Log;
        return catalogue;
    }
    IDynamicConfigurationPtr LocalConfig() { return FContainer.Resolve<IDynamicConfiguration>(); }

    QString Setting(TConfigItemID item) { return Config->GetValue(item).ToString(); }
    QString ProfileFolder() { return QDir::cleanPath(Setting(TConfigItemID::OpenVPNConfigPath)); }
    QString TempFolder() { return QDir::cleanPath(Setting(TConfigItemID::AppTempPath)); }
    QString ProfilePath(const QString& name) { return ProfileFolder() + "/" + name + ".ovpn"; }
    void WriteProfile(const QString& name, const QStringList& lines) {
        WriteFile(ProfilePath(name), (lines.join("\r\n") + "\r\n").toUtf8());
    }
    // The certificate that Germany-Frankfurt names as "ca ca.crt".
    static QByteArray FixtureCa() {
        return "-----BEGIN CERTIFICATE-----\nMIIBfixture\n-----END CERTIFICATE-----\n";
    }
    void WriteFixtureProfiles() {
        for (const auto& [name, lines] : FixtureProfiles())
            WriteProfile(name, lines);
        WriteFile(ProfileFolder() + "/ca.crt", FixtureCa());
    }
    // The listed server of that name.
    TBoundVPNServerPtr Listed(const QString& name) {
        for (const TBoundVPNServerPtr& s : Catalogue()->GetServerObjects())
            if (s->GetName() == name) return s;
        return nullptr;
    }
    static QStringList Names(const IVPNServerListPtr& list) {
        QStringList names;
        for (const IVPNServerPtr& s : *list)
            names << s->GetName();
        return names;
    }

    std::shared_ptr<RecordingLogger> Log = std::make_shared<RecordingLogger>();
    IWritableConfigurationPtr Config;

private:
    ScopedRoot FRoot;
    TContainer FContainer;
};

} // namespace Quelmar::Testing
