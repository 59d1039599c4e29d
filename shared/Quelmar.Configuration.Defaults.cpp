/*
 * Fills the read-only default layer with a value for each setting. Initialize builds the
 * application folder, a data folder under the platform's program-data folder and three provider
 * base addresses, then passes item after item to Add, which stores each under FLock keyed by the
 * item's name.
 */
#include "Quelmar.Configuration.Defaults.h"

#include <QDir>

#include "Paths.h"
#include "ShellUtils.h"

namespace Quelmar {

namespace {

// "a" and "a/" both give "a/"; an empty folder becomes "/".
QString WithSlash(const QString& folder) {
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

// The manager's log folder is per user: it runs unprivileged.
QString UserLogFolder() {
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // An empty or relative XDG_STATE_HOME is ignored for "~/.local/state": with home "/home/u",
    // the result is "/home/u/.local/state/Quelmar/Logs/".
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return WithSlash(state) + QStringLiteral("Quelmar/Logs/");
}

QString Lines(const QStringList& lines) {
    // Provider lists are one entry per line, joined by CRLF.
    return lines.join(QStringLiteral("\r\n"));
}

} // namespace

void TDefaultConfig::Add(TConfigItemID item, const Variant& value) {
    // The item's name becomes the attribute's FID, the same name the change JSON uses.
    TConfAttr attr(ConfigItemName(item), value, false);
    std::lock_guard lock(FLock);
    // The lock guards the collection against concurrent Add calls.
    FValueCollection.insert(GetKey(attr.FID), attr);
}

void TDefaultConfig::Initialize() {
    // The base layer is initialized before any default is added.
    TReadOnlyConfig::Initialize();
    using I = TConfigItemID;

    const QString app = WithSlash(TShell::GetAppPath());
    const QString programData = TShell::GetKnownPath(FOLDERID_ProgramData);
    // Without a known program-data folder the data folder is the relative "Quelmar/", and every
    // folder below inherits that.
    const QString data =
        (programData.isEmpty() ? QString() : WithSlash(programData)) + QStringLiteral("Quelmar/");
    // The primary and fixed-address bases use https; the secondary one uses plain http.
    const QString a = QStringLiteral("https://%1/").arg(QLatin1String(ProviderHosts::Primary));
    const QString b = QStringLiteral("http://%1/").arg(QLatin1String(ProviderHosts::Secondary));
    const QString c = QStringLiteral("https://%1/").arg(QLatin1String(ProviderHosts::FixedAddress));
    // One name serves both as ConfigZipFileName and as the file every VPNConfigProviders URL ends
    // in.
    const QString zip = QStringLiteral("OpenVPN-Configs.zip");

    Add(I::AppPath, app);
    Add(I::AppDataPath, data);
    Add(I::AppTempPath, data + QStringLiteral("Temp/"));
    // The manager's logs go to the per-user folder; the service's logs stay under the data folder.
    Add(I::AppLogPath, UserLogFolder());
    Add(I::ServiceLogPath, data + QStringLiteral("Logs/"));
    Add(I::AppIconsPath, data + QStringLiteral("Icons/"));
    Add(I::OpenVPNConfigPath, data + QStringLiteral("Configs/"));
    Add(I::OpenVPNCustomBakPath, data + QStringLiteral("Configs/Custom.Servers/"));
    Add(I::AppBinaryDir, app + QStringLiteral("Bin/"));
    Add(I::OpenVPNApp, QStringLiteral("/usr/sbin/openvpn"));
    Add(I::StunnelApp, QStringLiteral("/usr/bin/stunnel4"));
    Add(I::BindApp, app + QStringLiteral("Bin/nvspbind"));
    Add(I::IP2LocFilePath, app + QStringLiteral("IP2LOCATION-LITE-DB5.BIN"));
    Add(I::ConnectSoundFile, data + QStringLiteral("Connected.mp3"));
    Add(I::DisconnectSoundFile, data + QStringLiteral("Disconnected.mp3"));
    Add(I::ConfigZipFileName, zip);
    Add(I::ConfigCacheFileName, QStringLiteral("ServerProperties.cache"));
    Add(I::StunnelConfigFileName, QStringLiteral("stunnel.conf"));
    // The registry root is stored as a 64-bit integer.
    Add(I::AppRegistryRoot, Variant(static_cast<long long>(HKEY_LOCAL_MACHINE)));
    Add(I::AppRegistryKey, QStringLiteral("Software\\Quelmar"));
    Add(I::AppUI_UserModelID, QStringLiteral("Tamsbury.Quelmar"));
    Add(I::AppUI_GUID, QStringLiteral("{1A0378F4-DF7D-4E57-A7EB-0F535B507908}"));
    Add(I::ConnectedSoundEvent, QStringLiteral("Quelmar.Connected"));
    Add(I::DisconnectedSoundEvent, QStringLiteral("Quelmar.Disconnected"));
    Add(I::TAPServiceName, QStringLiteral("tap0901"));
    Add(I::TAPAdapterName, QStringLiteral("TAP-Windows Adapter V9"));
    Add(I::IPTunnelName, QStringLiteral("VPN Server Tunnel"));
    Add(I::WebRTCGroupName, QStringLiteral("WebRTC Block"));
    Add(I::WebRTCBlockPorts, QStringLiteral("3478,19302"));
    Add(I::OpenVPNManagementPort, 11152);
    Add(I::QuelmarServerDomain, ProviderHosts::Primary);
    Add(I::QuelmarServerIP, ProviderHosts::Secondary);
    Add(I::QuelmarDownloadPage, a + QStringLiteral("front/home/windows-vpn"));
    Add(I::QuelmarDownloadURL, a + QStringLiteral("QuelmarGantrel.exe"));
    Add(I::ClientVersionProviders, a + QStringLiteral("version.txt"));
    // Six URLs: the primary host over https and http, the secondary host over https and http, then
    // the mirror over https and http.
    Add(I::VPNConfigProviders,
        Lines({a + zip, QStringLiteral("http://%1/").arg(QLatin1String(ProviderHosts::Primary)) + zip,
               QStringLiteral("https://%1/").arg(QLatin1String(ProviderHosts::Secondary)) + zip, b + zip,
               QStringLiteral("https://%1/").arg(QLatin1String(ProviderHosts::Mirror)) + zip,
               QStringLiteral("http://%1/").arg(QLatin1String(ProviderHosts::Mirror)) + zip}));
    Add(I::ServerLoadProviders, a + QStringLiteral("connections.php"));
    Add(I::PublicIPProviders,
        Lines({a + QStringLiteral("ipdist/ipshow.php"), b + QStringLiteral("ipdist/ipshow.php")}));
    // The plain and ad-blocking DNS lists name the same three bases, each with its own file.
    Add(I::DNSProviders,
        Lines({a + QStringLiteral("dns.txt"), b + QStringLiteral("dns.txt"), c + QStringLiteral("dns.txt")}));
    Add(I::AdBlockDNSProviders, Lines({a + QStringLiteral("dns2.txt"), b + QStringLiteral("dns2.txt"),
                                       c + QStringLiteral("dns2.txt")}));
    // The "{0}" placeholder is stored as written; nothing here fills it in.
    Add(I::StunnelConfigURLs, Lines({a + QStringLiteral("downloads/stunnel-win/{0}.zip"),
                                     b + QStringLiteral("downloads/stunnel-win/{0}.zip")}));
    // Decided once, when the defaults are initialized.
    Add(I::Debug, TShell::GetIsUnderIDE() || TShell::GetIsUnderDebugger());
    Add(I::StunnelEnabled, false);
    Add(I::UpdateServersOnServiceStart, true);
    Add(I::UpdateServersOnAppStart, true);
    Add(I::OpenVPNVerbosity, 3);
    Add(I::PingThreads, 100);
    Add(I::PingRetries, 3);
    Add(I::MaxReconnectAttempts, 3);
    Add(I::MaxFavoriteItems, 10);
    Add(I::MaxRecommendedItems, 10);
    Add(I::DefaultUserLoad, 4);
    Add(I::EnableTaskbarExtensions, true);
    // Credentials, DNS servers and the other free-text settings default to empty strings, not to
    // unassigned.
    Add(I::Credentials, QString());
    Add(I::SaveCredentials, false);
    Add(I::RunOnStartup, true);
    Add(I::BlockAds, false);
    Add(I::BlockIPv6Traffic, true);
    Add(I::AntiDNSLeakEnabled, true);
    Add(I::CustomDNS, false);
    Add(I::PrimaryDNS, QString());
    Add(I::SecondaryDNS, QString());
    Add(I::KillSwitchNIC, false);
    Add(I::KillSwitchFirewall, false);
    Add(I::KillSwitchIgnoredConnectionIDs, QString());
    Add(I::AutoChangeIP, false);
    Add(I::AutoChangeIPInterval, 60);
    Add(I::UseDefaultConnectionSettings, true);
    Add(I::ConnectionProtocol, QStringLiteral("udp"));
    Add(I::TCPPort, 0);
    Add(I::UDPPort, 0);
    Add(I::CustomConfigLinesAllowed, false);
    Add(I::CustomConfigLines, QString());
    Add(I::StealthMode, false);
    Add(I::HideFromTaskbar, true);
    Add(I::AlwaysMinimized, false);
    Add(I::ConnectToLatest, false);
    Add(I::AutoReconnect, true);
    Add(I::HidePrivateServers, true);
    Add(I::VersionCheckScheduled, true);
    Add(I::VersionCheckPeriod, 1);
    Add(I::SoundNotifications, false);
    Add(I::UseMetricUnits, true);
    Add(I::LastConnectedServer, QString());
    // Both timestamps start at 0.
    Add(I::LastConnectedTime, 0);
    Add(I::FavoriteServers, QString());
    Add(I::UpdateCheckTimestamp, 0);
    Add(I::TempCustomDNSMsgDoNotShow, false);
    // LastUsedCustomDNS has no default: unanswered reads give unassigned.
}

} // namespace Quelmar
