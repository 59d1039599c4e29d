#pragma once
// The service's single access to the machine's network adapters: the links of its network namespace,
// listed and switched through rtnetlink, and the adapter kill switch that takes them down and brings them
// back. A container singleton (Initialize and Dispose are its hooks); its work runs on the main thread,
// calls from another thread are handed there and wait.
//
// What the kill switch takes down is recorded in the network-state ledger before the link goes down,
// with the routes and IPv6 addresses the kernel drops with it, so that EnableAdapters (of this run or, after
// a crash, of the next) brings the link back as it was.
//
// DNS forcing goes the same way: the DNS settings replaced (resolved's per link, or the resolver file) are
// recorded first and put back by DisableCustomDNS or, after a crash, by RestoreEarlierRun.

#include <QList>
#include <QString>
#include <QUuid>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Container.h"
#include "IPHelpers.h"
#include "Logging.h"
#include "Quelmar.Configuration.Core.h"
#include "Quelmar.IPC.Core.h"
#include "Quelmar.NetworkControl.h"
#include "Quelmar.NetworkState.h"

namespace Quelmar {

class TNetlinkRoute;
class TSystemBusConnection;
class IDNSBackEnd;
struct TDNSLink;

// The link an adapter entry stands for; it is checked again before each switch, since an index can be
// reused by another link.
struct TAdapterLink {
    int Index = 0;
    QString Name;
    friend bool operator==(const TAdapterLink&, const TAdapterLink&) = default;
};

// The system-wide IPv6 switch: 0 enabled, $FF disabled.
using TIPv6ControlMode = std::uint8_t;
inline constexpr TIPv6ControlMode IPv6Enabled = 0;
inline constexpr TIPv6ControlMode IPv6Disabled = 0xFF;

struct TNetworkAdapterInfo {
    std::int32_t Index = 0;  // ifindex
    QUuid GUID;              // TNetworkConnectionControl::AdapterGUID of the name
    QString Name;            // the interface name
    QString Description;     // its alias, else its name
    QString NetConnectionID; // the interface name
    bool Connected = false;  // administratively up when listed
    bool IsTAP = false;      // a tun device (OpenVPN's, in tun or tap mode)
    TAdapterLink Adapter;
};

class TNetworkConnectionControl : public INetworkControl, public IInitializable, public IDisposable {
public:
    std::shared_ptr<ILogger> FLog;
    IConfigurationPtr FCfg;
    IDynamicConfigurationPtr FLocalCfg;
    std::shared_ptr<IQuelmarService> FSvc;
    std::shared_ptr<TNetworkStateLedger> FLedger;
    // True once the fallback servers had to be used; cleared by DisableCustomDNS.
    bool FtempCustomDNS = false;

    // The namespace of the adapters' GUIDs: {662009F1-33E4-4EAF-8DB9-A0531E288FDF}.
    static const QUuid GUIDNamespace;
    // A version-5 UUID of GUIDNamespace and the interface name (UTF-8): the same across reboots.
    static QUuid AdapterGUID(const QString& name);
    // The ledger's section of this class.
    static const QString LedgerSection;
    // The ledger's section of the IPv6 switches.
    static const QString IPv6LedgerSection;
    // The ledger's section of the DNS settings replaced.
    static const QString DNSLedgerSection;
    // Where the IPv6 sysctls of the namespace the service runs in are.
    static const QString IPv6SysctlFolder;

    TNetworkConnectionControl();
    ~TNetworkConnectionControl() override;

    // Opens the rtnetlink socket (a failure is raised) and loads the ledger. Adapters the ledger records
    // that are still down with the same index and name are held by the kill switch (SwitchMode reads
    // ncswDisconnect); the others are dropped from the record, untouched.
    void Initialize() override;
    // Empties the adapter list and closes the socket.
    void Dispose() override;

    void EnumerateAdapters() override;
    // Lists the adapters again, then switches when not ncswDisconnect already. Returns how many adapters
    // the kill switch holds down afterwards.
    int DisableAdapters() override;
    // Switches when not ncswConnect already: brings up the adapters that were up when last listed (outside
    // the ignore list, not tun devices) and every adapter the ledger records, with its routes and addresses.
    void EnableAdapters() override;
    // Lists first when the list is empty; a copy.
    std::vector<TNetworkAdapterInfo> Adapters();
    TSwitchMode SwitchMode() override;
    // Switches when the value differs.
    void SetSwitchMode(TSwitchMode value);

    // Switches IPv6 off on every up, non-tun adapter of the list, then system-wide; "IPv6Blocked" := True.
    // Each value replaced is recorded first, with the static IPv6 addresses and routes a link loses. One
    // adapter's failure is logged and the others go on; a failing system-wide write is raised.
    void DisableIPv6() override;
    // DisableIPv6 in two halves: records in the ledger's memory what it will switch (read now), and returns
    // the switching, which writes the ledger first unless a write since has carried the records.
    std::function<void()> StageDisableIPv6() override;
    // Puts back what DisableIPv6 recorded (system-wide first), where it is still as we left it; nothing
    // else is touched. "IPv6Blocked" := False.
    void EnableIPv6() override;
    // The default for new links: IPv6Disabled when net.ipv6.conf.default.disable_ipv6 is 1, else (also
    // without IPv6 in the kernel) IPv6Enabled.
    TIPv6ControlMode IPv6Mode();
    // Nonzero writes 1, zero writes 0; nothing without IPv6 in the kernel. A failing write raises EOSError.
    void SetIPv6Mode(TIPv6ControlMode value);
    // Puts back the DNS settings and the IPv6 switches a killed run left, where they are still as it left
    // them; entries whose link was renamed or recreated are dropped, untouched.
    void RestoreEarlierRun() override;

    // The URL list (AdBlockDNSProviders or DNSProviders) EnableCustomDNS would download now; empty when
    // the user's own servers apply or no DNS option is on.
    QStringList DNSListURLs() override;
    // The DNS server text that applies now, trimmed (TrimFull: each line followed by CR LF): the user's own
    // servers, else the text of a successful download, else empty.
    QString ListCustomDNS(const TDNSListDownload& download) override;
    // Puts the valid addresses of the list that applies (the fallback servers when the download failed) on
    // every up link, the tun device included, through the back end chosen now or the one recorded.
    void EnableCustomDNS(const TDNSListDownload& download) override;
    // EnableCustomDNS in two halves: the list is chosen, recorded in LastUsedCustomDNS, logged and reported
    // now; the servers are put on the links by what is returned.
    std::function<void()> StageCustomDNS(const TDNSListDownload& download) override;
    // Puts back what EnableCustomDNS replaced.
    void DisableCustomDNS() override;
    void StageIntent() override;
    void DiscardIntent() override;
    std::optional<QStringList> GetDNS() override;

private:
    // The adapters of the list that pass: not on the ignore list (GUID or interface name, letter case
    // ignored) unless skipIgnoreList, up when listed unless includeDisabled, no tun device unless includeTAP.
    std::vector<TNetworkAdapterInfo> BuildAdapterFilter(bool skipIgnoreList, bool includeTAP,
                                                        bool includeDisabled);
    std::vector<TNetworkAdapterInfo> FilterAdapters(const std::vector<TNetworkAdapterInfo>& adapters,
                                                    bool skipIgnoreList, bool includeTAP,
                                                    bool includeDisabled);
    // The links as they are now, loopback left out; on the main thread, nothing logged.
    std::vector<TNetworkAdapterInfo> ReadAdapters();
    // The links DNS is set on and read from, read now (the tunnel's device is new with each connection),
    // without replacing the list the kill switch works from.
    std::vector<TDNSLink> DNSLinks();
    void Switch(TSwitchMode mode);
    void Disable(const TNetworkAdapterInfo& adapter);
    void Enable(const TAdapterLink& link, const QString& description);
    TNetlinkRoute& Netlink();
    Json Held() const;
    int HeldIndex(const TAdapterLink& link) const;
    void RecordHeld(Json held);
    // The record of the link's IPv6 switch about to be turned off; nothing when it is off already.
    std::optional<Json> IPv6Entry(const TAdapterLink& link);
    void RestoreIPv6Link(const TAdapterLink& link);
    // Adds the IPv6 addresses and routes of State to what the held entry At brings back with its link.
    void HoldIPv6State(std::size_t at, const Json& state);
    void RestoreIPv6Default();
    Json IPv6Ledger() const;
    void RecordIPv6(Json section);
    int IPv6LinkIndex(const Json& section, const TAdapterLink& link) const;
    // True with the user's own server text (trimmed) when CustomDNS is on and that text is not empty.
    bool CustomDNSText(QString& text);
    // The URL list setting of the option that is on (BlockAds first), if any.
    std::optional<TConfigItemID> DNSListSetting();
    bool GetDNSServers(const TDNSListDownload& download, QStringList& servers);
    // No value (or an empty one) puts back what the ledger holds and changes nothing else.
    void SetDNS(const QList<IPv4>& servers);
    void RestoreDNS();
    // Stages what setting the servers (none: not known yet) would replace, read now.
    void StageDNSRecord(const QList<IPv4>& servers);
    // The back end recorded in the ledger, else the one the machine calls for now; named in the log unless
    // quiet.
    std::unique_ptr<IDNSBackEnd> DNSBackEnd(bool quiet = false);

    std::unique_ptr<TNetlinkRoute> FNetlink;
    std::unique_ptr<TSystemBusConnection> FBus;
    std::vector<TNetworkAdapterInfo> FAdapters;
    TSwitchMode FSwitchMode = ncswNone;
    // The DNS and IPv6 sections as they stood before the attempt's intent, while no change has followed it.
    std::optional<Json> FDNSBefore;
    std::optional<Json> FIPv6Before;
};

} // namespace Quelmar
