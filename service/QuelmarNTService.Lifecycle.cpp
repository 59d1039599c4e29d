// The controller's life cycle: what it does when it is made, started, stopped, paused and destroyed, its
// two timers and its last-chance handler. The host (Quelmar.ServiceApplication.cpp) calls these on the
// owner thread.

#include <QDir>
#include <chrono>
#include <thread>

#include "Exceptions.h"
#include "Quelmar.EventLog.Journald.h"
#include "QuelmarNTService.Notifications.h"
#include "QuelmarNTService.h"
#include "ShellUtils.h"

namespace Quelmar {

namespace {

const QString kClassName = QStringLiteral("TQuelmarWinSvc");
const QString kNICActiveKey = QStringLiteral("KillSwitchNICActive");
const QString kFWActiveKey = QStringLiteral("KillSwitchFWActive");

// One day on the service's millisecond clock.
constexpr std::int64_t kUpdateCheckPeriodMs = 86400000;

} // namespace

void TQuelmarWinSvc::ComServiceCreate() {
    FServerListFileOp = std::make_shared<std::mutex>();
    if (FProviderDownloads) {
        FProviderDownloads->FServerListFileOp = FServerListFileOp;
        FProviderDownloads->OnUpdateServersPing = [metrics = std::weak_ptr(FServerMetrics)] {
            if (const auto m = metrics.lock()) m->DoUpdateServersPing();
        };
    }
    if (FServerMetrics) {
        FServerMetrics->FServerListFileOp = FServerListFileOp;
        FServerMetrics->DownloadRunning = [this] { return DownloadRunning(); };
        FServerMetrics->VPNState = [this] { return FOpenVPN->State(); };
    }
    // Every entry of the service is written under the display name.
    if (!EventLogWriter()) SetEventLogWriter(std::make_shared<TJournaldEventLogWriter>(DisplayName));

    tmrBackground = std::make_unique<QTimer>();
    tmrBackground->setInterval(BackgroundIntervalMs);
    QObject::connect(tmrBackground.get(), &QTimer::timeout, [this] { tmrBackgroundTimer(); });
    tmrCheckConnection = std::make_unique<QTimer>();
    tmrCheckConnection->setInterval(CheckConnectionIntervalMs);
    QObject::connect(tmrCheckConnection.get(), &QTimer::timeout, [this] { tmrCheckConnectionTimer(); });

    // The pipe listens from now on, also before the service is started.
    if (!pipeServer) pipeServer = std::make_shared<TPipeServer>();
    LogPipeServerEvents(*pipeServer, FLog);
    pipeServer->Start();
}

void TQuelmarWinSvc::Initialize() {
    if (FLocalCfg && FServerMetrics) {
        FLocalCfgSubscription = FLocalCfg->GetOnValueChanged().Add(
            [metrics = std::weak_ptr(FServerMetrics)](IDynamicConfiguration* sender, const QString& key) {
                if (const auto m = metrics.lock()) m->LocalConfigValueChanged(sender, key);
            });
        FLocalCfgSubscribed = true;
    }
    InitializeConnection();
}

void TQuelmarWinSvc::ComServiceStart() {
    // Its first tick comes a full period after the start.
    tmrBackground->start();
    FLog->Info(QStringLiteral("Windows Service started"));
    SetAutoStartMode(FCfg->GetBool(TConfigItemID::RunOnStartup),
                     FCfg->GetBool(TConfigItemID::AlwaysMinimized));
    // The adapters are listed and the earlier run's kill switch stands before its OpenVPN is killed: the
    // machine must not leak in between.
    FNetConnCtrl->EnumerateAdapters();
    TakeOverEarlierRun();
    KillHungProcesses();
    FirstRunUnpackConfigFiles();
    FServerMetrics->UpdatePublicIP();
    if (FCfg->GetBool(TConfigItemID::ConnectToLatest)) ConnectToLatest();
    if (FCfg->GetBool(TConfigItemID::UpdateServersOnServiceStart)) ReloadServersAsync();
    CheckConnection(true);
    tmrCheckConnection->start();
}

void TQuelmarWinSvc::TakeOverEarlierRun() {
    const QString where = QStringLiteral("TQuelmarWinSvc.ComServiceStart");
    bool connected = false;
    Step(where, [&] {
        if (!FNetState) return;
        FNetState->Load();
        connected = !FNetState->Section(ConnectedSection).is_null();
    });
    const auto hasGroup = [this](TConfigItemID item) {
        return FWinFirewall->IsActive() && FWinFirewall->HasRuleGroup(FCfg->GetValue(item).ToString());
    };
    if (connected && KillSwitchMode()) {
        FLog->Warn(QStringLiteral("The earlier run ended while connecting or connected"));
        Step(where, [this] { KillSwitchActivate(); });
    } else {
        Step(where, [&] {
            // Promised again, so that it stands in this run as it did in the earlier one.
            if (!FWinFirewall->IsActive() ||
                !FWinFirewall->KeepRuleGroup(FCfg->GetValue(TConfigItemID::IPTunnelName).ToString()))
                return;
            FLog->Info(QStringLiteral("KillSwitch of the earlier run kept: Firewall"));
            FLocalCfg->SetBool(kFWActiveKey, true);
            Notify(rcEventKillSwitchActivated, QStringLiteral("Firewall"));
        });
        Step(where, [this] {
            if (FNetConnCtrl->SwitchMode() != ncswDisconnect) return;
            FLog->Info(QStringLiteral("KillSwitch of the earlier run kept: NIC"));
            FLocalCfg->SetBool(kNICActiveKey, true);
            Notify(rcEventKillSwitchActivated, QStringLiteral("NIC"));
        });
    }
    Step(where, [&] {
        if (hasGroup(TConfigItemID::WebRTCGroupName)) UnblockWebRTC();
    });
    Step(where, [this] { FNetConnCtrl->RestoreEarlierRun(); });
    Step(where, [this] {
        if (FNetState && !FNetState->Section(ConnectedSection).is_null())
            FNetState->RemoveSection(ConnectedSection);
    });
}

void TQuelmarWinSvc::ComServiceStop() {
    tmrBackground->stop();
    tmrCheckConnection->stop();
    FLog->Info(QStringLiteral("STOP signal"));
    FServerMetrics->CancelPing();
    // Nothing a download brings may land in the temporary folder once it is emptied.
    CancelDownloads();
    Disconnect();
    // A drop's reconnect must not start a connection that nothing would end.
    tmrAutoReconnect->stop();
    const QString temp = FCfg->GetValue(TConfigItemID::AppTempPath).ToString();
    if (!temp.isEmpty()) TShell::DeleteFiles(QDir(temp).filePath(QStringLiteral("*.*")));
    FPrvServers->SaveProperties();
    SavePendingChanges();
    std::this_thread::sleep_for(std::chrono::milliseconds(StopWaitMs));
    TShell::KillChildProcesses();
    FLog->Info(QStringLiteral("Windows Service stopped"));
}

void TQuelmarWinSvc::CancelDownloads() {
    FDownloadsCancelled->store(true);
    if (FProviderDownloads && !FProviderDownloads->CancelRefresh(DownloadCancelMs))
        FLog->Warn(QStringLiteral("Profile refresh did not end in time"));
    if (FServerMetrics && !FServerMetrics->CancelDownloads(DownloadCancelMs))
        FLog->Warn(QStringLiteral("Server metrics downloads did not end in time"));
    if (!TTask::WaitForAll(FDownloadTasks, DownloadCancelMs))
        FLog->Warn(QStringLiteral("Connection downloads did not end in time"));
    // A task keeps its body, which holds the downloads object, which holds this service: a task still
    // listed would keep them all alive past the end. One that still runs is held by the pool until it ends.
    FDownloadTasks.clear();
}

void TQuelmarWinSvc::ComServicePause() {
    FPrvServers->SaveProperties();
}

void TQuelmarWinSvc::ComServiceDestroy() {
    if (tmrBackground) tmrBackground->stop();
    if (tmrCheckConnection) tmrCheckConnection->stop();
    if (pipeServer) pipeServer->Stop();
    if (FLocalCfgSubscribed) {
        FLocalCfg->GetOnValueChanged().Remove(FLocalCfgSubscription);
        FLocalCfgSubscribed = false;
    }
    FServerListFileOp.reset();
}

void TQuelmarWinSvc::AppEventsException(const QString& senderClass, const std::exception& e) {
    const QString className = ExceptionClassName(e);
    const QString message = ExceptionMessage(e);
    FLog->Fatal(
        QStringLiteral("Unhandled exception %1 in class %2: %3").arg(className, senderClass, message));
    try {
        Disconnect();
        Notify(rcStateNotConnected, QString());
    } catch (const std::exception& error) {
        FLog->Error(QStringLiteral("Cannot correctly close OpenVPN connection: ") + ExceptionMessage(error));
    }
    Notify(rcErrorException, QStringLiteral("Internal error\r\n%1: %2").arg(className, message));
    if (OnTerminate) OnTerminate();
}

void TQuelmarWinSvc::tmrBackgroundTimer() {
    if (!FCfg->GetBool(TConfigItemID::VersionCheckScheduled)) return;
    const std::int64_t last = FCfg->GetValue(TConfigItemID::UpdateCheckTimestamp).ToInt64();
    if (DateTimeToMilliseconds(QDateTime::currentDateTime()) - last > kUpdateCheckPeriodMs)
        FServerMetrics->CheckForUpdates();
}

void TQuelmarWinSvc::tmrCheckConnectionTimer() {
    CheckConnection(true);
}

void TQuelmarWinSvc::SetAutoStartMode(bool, bool) {}

} // namespace Quelmar
