#pragma once
// TQuelmarWinSvc: the service controller. One type whose operations are split over a source file per
// concern (QuelmarNTService.Protection.cpp, ...); the work itself is done by the units it holds. Its fields
// are set by the registration before use; every operation runs on the owner thread, except those of
// IQuelmarService and IEventLogSource, which any thread may call.

#include <QString>
#include <memory>
#include <mutex>

#include "Logging.h"
#include "Quelmar.Configuration.Core.h"
#include "Quelmar.EventLog.h"
#include "Quelmar.FirewallRules.h"
#include "Quelmar.HttpFetcher.h"
#include "Quelmar.IPC.Core.h"
#include "Quelmar.NetworkControl.h"
#include "Quelmar.OpenVPN.h"
#include "Quelmar.PipeServer.h"
#include "Quelmar.ProviderDownloads.h"
#include "Quelmar.ServerCollection.h"

namespace Quelmar {

class TQuelmarWinSvc : public IQuelmarService, public IEventLogSource {
public:
    // Components.
    std::shared_ptr<TPipeServer> pipeServer;

    // Injected.
    std::shared_ptr<ILogger> FLog;
    IWritableConfigurationPtr FCfg;
    IObservableDynamicConfigurationPtr FLocalCfg;
    IConfigurationWriterPtr FCfgWriter;
    TOpenVPNServersProviderPtr FPrvServers;
    std::shared_ptr<TOpenVPNManager> FOpenVPN;
    std::shared_ptr<IFirewallRules> FWinFirewall;
    std::shared_ptr<INetworkControl> FNetConnCtrl;
    // The module's own: the credentials of the connection asked for last.
    QString FUsername;
    QString FPassword;

    // The units IQuelmarService forwards to, injected too.
    std::shared_ptr<THttpFetcher> FHttpFetcher;
    std::shared_ptr<TProviderDownloads> FProviderDownloads;

    // IQuelmarService
    void NotifyClient(std::int32_t code, const QString& msg) override;
    bool HttpGetText(const QStringList& urls, QString& response) override;
    void GetStunnelConfig(const QString& serverName) override;

    // IEventLogSource
    std::shared_ptr<IEventLogWriter> EventLogWriter() const override;
    void SetEventLogWriter(std::shared_ptr<IEventLogWriter> writer);

    // Leak protection: the kill switch, the tunnel rule and the WebRTC block.
    void SetKillSwitch(bool Value);
    void KillSwitchActivate();
    void KillSwitchDeactivate();
    // True when the rule to AIP is in place afterwards. An error of the firewall is passed on.
    bool TunnelCreate(IPv4 AIP);
    void TunnelRemove();
    void BlockWebRTC();
    void UnblockWebRTC();

    // Profile refresh, done by FProviderDownloads (QuelmarNTService.Downloads.cpp).
    void FirstRunUnpackConfigFiles();
    TRefreshTaskPtr ReloadServersAsync();
    // Whether a profile refresh runs (its FDownloadTask is set).
    bool DownloadRunning() const;

private:
    // Sends through NotifyTraced, as every sender of the controller does.
    void Notify(std::int32_t code, const QString& msg = {});

    // Set once when the service starts, read by the event-log appender on any thread.
    mutable std::mutex FEventLogLock;
    std::shared_ptr<IEventLogWriter> FEventLogWriter;
};

} // namespace Quelmar
