#pragma once
// TQuelmarWinSvc: the service controller. One type whose operations are split over a source file per
// concern (QuelmarNTService.Protection.cpp, ...); the work itself is done by the units it holds. Its fields
// are set by the registration before use; every operation runs on the owner thread, except those of
// IQuelmarService and IEventLogSource, which any thread may call.

#include <QString>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Container.h"
#include "Logging.h"
#include "Quelmar.Configuration.Core.h"
#include "Quelmar.EventLog.h"
#include "Quelmar.FirewallRules.h"
#include "Quelmar.HttpFetcher.h"
#include "Quelmar.IPC.Core.h"
#include "Quelmar.NetworkControl.h"
#include "Quelmar.NetworkState.h"
#include "Quelmar.OpenVPN.h"
#include "Quelmar.PipeServer.h"
#include "Quelmar.ProviderDownloads.h"
#include "Quelmar.ServerCollection.h"
#include "Quelmar.ServerMetrics.h"
#include "ThreadingEx.h"

namespace Quelmar {

class TQuelmarWinSvc : public IQuelmarService, public IEventLogSource, public IInitializable {
public:
    static inline const QString ServiceName = QStringLiteral("QuelmarSvc");
    static inline const QString DisplayName = QStringLiteral("Quelmar Service");
    static inline const QString Description =
        QStringLiteral("Provides network security and connectivity to Quelmar servers.");
    static constexpr int BackgroundIntervalMs = 600000;
    static constexpr int CheckConnectionIntervalMs = 180000;
    // The stop's pause before the children are killed.
    static constexpr int StopWaitMs = 1000;
    // How long the stop waits for the downloads it cancelled.
    static constexpr int DownloadCancelMs = 5000;

    // Components. The timers are made by ComServiceCreate and tick only while the service runs.
    std::shared_ptr<TPipeServer> pipeServer;
    std::unique_ptr<QTimer> tmrBackground;
    std::unique_ptr<QTimer> tmrCheckConnection;

    // Injected.
    std::shared_ptr<ILogger> FLog;
    IWritableConfigurationPtr FCfg;
    IObservableDynamicConfigurationPtr FLocalCfg;
    IConfigurationWriterPtr FCfgWriter;
    TOpenVPNServersProviderPtr FPrvServers;
    std::shared_ptr<TOpenVPNManager> FOpenVPN;
    std::shared_ptr<IFirewallRules> FWinFirewall;
    std::shared_ptr<INetworkControl> FNetConnCtrl;
    std::shared_ptr<TServerMetrics> FServerMetrics;
    // The ledger: the connection sets its "connected" mark there from its start until it ends.
    std::shared_ptr<TNetworkStateLedger> FNetState;
    // The module's own: the credentials of the connection asked for last.
    QString FUsername;
    QString FPassword;

    // The units IQuelmarService forwards to, injected too.
    std::shared_ptr<THttpFetcher> FHttpFetcher;
    std::shared_ptr<TProviderDownloads> FProviderDownloads;
    // The ledger section of the "connected" mark: the server's name while connecting or connected.
    static inline const QString ConnectedSection = QStringLiteral("connected");

    // The profile-directory lock, made by ComServiceCreate and handed to the refresh and the metrics.
    std::shared_ptr<std::mutex> FServerListFileOp;
    // Ends the service application (set by its host): the last-chance handler's final step.
    std::function<void()> OnTerminate;

    // Life cycle (QuelmarNTService.Lifecycle.cpp), on the owner thread. ComServiceCreate runs after the
    // injection: it makes the lock, the event-log writer (unless one was given) and the timers, and starts
    // the pipe server.
    void ComServiceCreate();
    // After the injection: the change event of the in-memory store, then InitializeConnection.
    void Initialize() override;
    void ComServiceStart();
    void ComServiceStop();
    void ComServicePause();
    void ComServiceDestroy();
    // The last-chance handler: what escaped an owner-thread handler of the class; ends the application.
    void AppEventsException(const QString& senderClass, const std::exception& e);
    void tmrBackgroundTimer();
    void tmrCheckConnectionTimer();
    // Does nothing: the tray's start at logon is the manager's.
    void SetAutoStartMode(bool AutoStart, bool Minimized);

    // IQuelmarService
    void NotifyClient(std::int32_t code, const QString& msg) override;
    bool HttpGetText(const QStringList& urls, QString& response) override;
    void GetStunnelConfig(const QString& serverName) override;

    // IEventLogSource
    std::shared_ptr<IEventLogWriter> EventLogWriter() const override;
    void SetEventLogWriter(std::shared_ptr<IEventLogWriter> writer);

    // Leak protection: the kill switch, the tunnel rule and the WebRTC block.
    virtual void SetKillSwitch(bool Value);
    void KillSwitchActivate();
    void KillSwitchDeactivate();
    // True when the rule to AIP is in place afterwards. An error of the firewall is passed on.
    bool TunnelCreate(IPv4 AIP);
    void TunnelRemove();
    void BlockWebRTC();
    // Starts BlockWebRTC's firewall transaction on a thread of its own and gives the rest of the step: its
    // lines, the wait for the transaction and the record of its outcome. Until then nothing else may use
    // the firewall.
    std::function<void()> BlockWebRTCAside();
    void UnblockWebRTC();

    // Profile refresh, done by FProviderDownloads (QuelmarNTService.Downloads.cpp).
    void FirstRunUnpackConfigFiles();
    TRefreshTaskPtr ReloadServersAsync();
    // Whether a profile refresh runs (its FDownloadTask is set).
    bool DownloadRunning() const;

    // Server metrics asked for by clients, done by FServerMetrics (QuelmarNTService.Metrics.cpp). A
    // completion comes once the download behind it has ended.
    void UpdateServersLoad(std::function<void()> done = {});
    // True when a ping run starts; no list pings every server.
    virtual bool UpdateServersPing(const std::optional<QStringList>& serverList);
    void CheckForUpdates(TServerMetrics::TUpdateCompletion done = {});

    // Connections. InitializeConnection attaches the OpenVPN manager's events and makes the reconnect
    // timer; the rest needs it done. Every outcome of Connect and Disconnect is a pipe message.
    void InitializeConnection();
    // False when the request is refused (an alert tells why).
    bool Connect(const QString& Credentials);
    // A server is connected, being connected or disconnected, or waits for its reconnect.
    bool HoldsServer() const;
    void Disconnect();
    void GetConnectionState(std::int32_t& State, QString& ServerName);
    // The completion gets the state once the public address is known (at once when it is).
    void GetSystemState(std::function<void(const TSystemState&)> done);
    // While not connected: resets adapter DNS servers left by an earlier connection. A call while the
    // DNS list for an earlier one is fetched joins that one. The completion comes in every case.
    virtual void CheckConnection(bool AvoidHttp, std::function<void()> done = {});
    bool Connected() const;
    // At service start with ConnectToLatest.
    void ConnectToLatest();
    // Ends leftover OpenVPN and stunnel processes of ours.
    void KillHungProcesses();
    // Raised at every change of the connection: a download's continuation compares it with the value
    // it started under.
    std::uint64_t ConnectionGeneration() const { return FConnectionGeneration; }
    // Power events.
    void ehPowerSuspend();
    void ehPowerResume();
    QTimer* AutoReconnectTimer() const { return tmrAutoReconnect.get(); }

private:
    void DoConnect();
    void DoDisconnect();
    // FOpenVPN.Connect to "SelectedServer" with the kept credentials; a stunnel server without its
    // configuration gets its archive fetched first.
    void StartConnection();
    void ConnectOpenVPN(const QString& ServerName);
    void ReconnectAttempt();
    void tmrAutoReconnectTimer();
    QString GetCurrentServerName() const;
    std::int32_t StateCode() const;
    bool KillSwitchMode() const;
    void VPNStarting(TOpenVPNStateEx States);
    // The attempt ended: the "connected" mark goes, with the intent's records that no change followed.
    void DropConnectionRecords();
    void VPNConnect(TOpenVPNStateEx States);
    // The steps of VPNConnect from the DNS step on, once the DNS list is known; nothing when no DNS
    // option is on.
    void VPNConnected(const std::optional<TDNSListDownload>& download);
    void VPNStopping(TOpenVPNStateEx States);
    void VPNDisconnect(TOpenVPNStateEx States);
    void CheckDNS(bool AvoidHttp, const TDNSListDownload& download, const QStringList& adapterDNS);
    void FinishCheck();
    void SavePendingChanges();
    // Starts saving the pending changes of the settings on a thread of its own and gives what waits for the
    // save, marks the changes saved and passes its failure on. Until then nothing may change the settings,
    // or the change would be marked saved without being saved.
    std::function<void()> SavePendingChangesAside();
    // Runs the work on a thread made here, so in this thread's network namespace (the firewall's rules belong
    // to it); what it gives waits for the work and passes its failure on.
    static std::function<void()> RunAside(std::function<void()> work);
    // Runs the body on a task and the continuation on the owner thread, unless this object is gone or the
    // service stopped. The body gets what tells it that the stop cancelled it.
    template <class T>
    void RunThen(std::function<T(const std::function<bool()>& cancelled)> body, std::function<void(T)> then);
    // The earlier run's leftovers at the start: the kill switch it left kept (or made, when it died while
    // connecting or connected), its WebRTC rules removed, its DNS and IPv6 changes undone, the mark cleared.
    void TakeOverEarlierRun();
    // Cancels the downloads that run and waits for them; their continuations are dropped.
    void CancelDownloads();
    // Runs one step: a failure is logged under the name and the next step runs.
    void Step(const QString& where, const std::function<void()>& body);

    std::unique_ptr<QTimer> tmrAutoReconnect;
    std::uint64_t FConnectionGeneration = 0;
    bool FCheckRunning = false;
    std::vector<std::function<void()>> FCheckJoined;
    // Continuations hold it weakly: gone means the controller is gone.
    std::shared_ptr<int> FAlive = std::make_shared<int>(0);
    // Set by the stop: the downloads end and what they bring is dropped.
    std::shared_ptr<std::atomic<bool>> FDownloadsCancelled = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::shared_ptr<ITask>> FDownloadTasks;
    INotifyEvent::Token FLocalCfgSubscription = 0;
    bool FLocalCfgSubscribed = false;

    // Sends through NotifyTraced, as every sender of the controller does.
    void Notify(std::int32_t code, const QString& msg = {});

    // Set once when the service starts, read by the event-log appender on any thread.
    mutable std::mutex FEventLogLock;
    std::shared_ptr<IEventLogWriter> FEventLogWriter;
};

} // namespace Quelmar
