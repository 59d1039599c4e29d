#pragma once
// The persistent settings of the system and the interfaces of the configuration chain.

#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "Event.h"
#include "RTLHelpers.h"
#include "Variant.h"

namespace Quelmar {

// Every persistent setting; the member's name is its registry value name and its "FID" in the change JSON.
QUELMAR_SCOPED_ENUM(
    TConfigItemID, std::uint8_t, AppPath, AppDataPath, AppTempPath, AppLogPath, ServiceLogPath, AppIconsPath,
    OpenVPNConfigPath, OpenVPNCustomBakPath, AppBinaryDir, OpenVPNApp, StunnelApp, BindApp, IP2LocFilePath,
    ConnectSoundFile, DisconnectSoundFile, ConfigZipFileName, ConfigCacheFileName, StunnelConfigFileName,
    AppRegistryRoot, AppRegistryKey, AppUI_UserModelID, AppUI_GUID, ConnectedSoundEvent,
    DisconnectedSoundEvent, TAPServiceName, TAPAdapterName, IPTunnelName, WebRTCGroupName, WebRTCBlockPorts,
    OpenVPNManagementPort, QuelmarServerDomain, QuelmarServerIP, QuelmarDownloadPage, QuelmarDownloadURL,
    ClientVersionProviders, VPNConfigProviders, ServerLoadProviders, PublicIPProviders, DNSProviders,
    AdBlockDNSProviders, StunnelConfigURLs, Debug, StunnelEnabled, UpdateServersOnServiceStart,
    UpdateServersOnAppStart, OpenVPNVerbosity, PingThreads, PingRetries, MaxReconnectAttempts,
    MaxFavoriteItems, MaxRecommendedItems, DefaultUserLoad, EnableTaskbarExtensions, Credentials,
    SaveCredentials, RunOnStartup, BlockAds, BlockIPv6Traffic, AntiDNSLeakEnabled, CustomDNS, PrimaryDNS,
    SecondaryDNS, KillSwitchNIC, KillSwitchFirewall, KillSwitchIgnoredConnectionIDs, AutoChangeIP,
    AutoChangeIPInterval, UseDefaultConnectionSettings, ConnectionProtocol, TCPPort, UDPPort,
    CustomConfigLinesAllowed, CustomConfigLines, StealthMode, HideFromTaskbar, AlwaysMinimized,
    ConnectToLatest, AutoReconnect, HidePrivateServers, VersionCheckScheduled, VersionCheckPeriod,
    SoundNotifications, UseMetricUnits, LastConnectedServer, LastConnectedTime, FavoriteServers,
    UpdateCheckTimestamp, TempCustomDNSMsgDoNotShow, LastUsedCustomDNS)

inline constexpr int ConfigItemCount = 89;

// The item's name ("AppPath", ...).
QString ConfigItemName(TConfigItemID item);

// Settings a client (the manager) may change through the service: the items the manager or the library
// write, and the free window keys "Coord." + form name. Everything else is the service's own.
bool IsClientWritableKey(const QString& key);

class IConfiguration {
public:
    virtual ~IConfiguration() = default;
    virtual Variant GetValue(TConfigItemID item) = 0;
    virtual void SetValue(TConfigItemID item, const Variant& value) = 0;
    // Raises "Unable to get value: " + key when no layer answers.
    virtual Variant GetCustom(const QString& key) = 0;
    // Raises "Unable to set value:" + key when the head layer refuses.
    virtual void SetCustom(const QString& key, const Variant& value) = 0;
    virtual bool GetBool(TConfigItemID item) = 0;
    virtual void SetBool(TConfigItemID item, bool value) = 0;
};
using IConfigurationPtr = std::shared_ptr<IConfiguration>;

class IWritableConfiguration : public virtual IConfiguration {
public:
    // The pending changes as the change JSON ("[]" when there are none).
    virtual QString SerializeChanges() = 0;
    virtual void Reset() = 0;
    virtual void FlushChanges() = 0;
};
using IWritableConfigurationPtr = std::shared_ptr<IWritableConfiguration>;

class TConfAttr;

class IConfigurationWriter {
public:
    virtual ~IConfigurationWriter() = default;
    // Writes every change of the change JSON (the service's own changes), from its last element to its first,
    // with one replace of the values file. When one fails, the changes applied before it are written and its
    // error is raised. Window keys past their bounds (Quelmar.Configuration.h) are logged and skipped.
    virtual void SaveChanges(const QString& changes) = 0;
    // Writes the changes whose key passes the filter; the others are logged and skipped (a client's changes).
    virtual void SaveChanges(const QString& changes, const std::function<bool(const QString&)>& mayWrite) = 0;
    // The same for a change list parsed already (ParseChanges), so that a long one is parsed only once.
    virtual void SaveChanges(const std::vector<TConfAttr>& changes,
                             const std::function<bool(const QString&)>& mayWrite) = 0;
};
using IConfigurationWriterPtr = std::shared_ptr<IConfigurationWriter>;

// Run-time state of one program: string keys to variants, with a change event.
class IDynamicConfiguration {
public:
    virtual ~IDynamicConfiguration() = default;
    virtual QString GetData() = 0;
    virtual void SetData(const QString& json) = 0;
    virtual Variant GetValue(const QString& key) = 0;
    virtual void SetValue(const QString& key, const Variant& value) = 0;
    virtual bool GetEmpty(const QString& key) = 0;
    virtual void SetEmpty(const QString& key, bool empty) = 0;
    virtual bool GetBool(const QString& key) = 0;
    virtual void SetBool(const QString& key, bool value) = 0;
};
using IDynamicConfigurationPtr = std::shared_ptr<IDynamicConfiguration>;

// Handlers receive the sender (the store) and the key as the writer spelled it.
using INotifyEvent = TEvent<IDynamicConfiguration*, const QString&>;

class IObservableDynamicConfiguration : public virtual IDynamicConfiguration {
public:
    // The same event object on every call.
    virtual INotifyEvent& GetOnValueChanged() = 0;
};
using IObservableDynamicConfigurationPtr = std::shared_ptr<IObservableDynamicConfiguration>;

} // namespace Quelmar
