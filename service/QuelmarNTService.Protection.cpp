// The controller's leak protection: when traffic is locked down and released. The mechanisms are the
// firewall's (tunnel rule, port rules) and the network control's (adapters).

#include "QuelmarNTService.h"

namespace Quelmar {

namespace {

const QString kNICActiveKey = QStringLiteral("KillSwitchNICActive");
const QString kFWActiveKey = QStringLiteral("KillSwitchFWActive");
const QString kWebRTCBlockedKey = QStringLiteral("WebRTCBlocked");

} // namespace

void TQuelmarWinSvc::SetKillSwitch(bool Value) {
    if (Value)
        KillSwitchActivate();
    else
        KillSwitchDeactivate();
}

void TQuelmarWinSvc::KillSwitchActivate() {
    FLog->Info(QStringLiteral("Activating KillSwitch"));
    if (FCfg->GetBool(TConfigItemID::KillSwitchNIC)) {
        // Reporting a kill switch that holds nothing down would be a leak the user cannot see.
        if (FNetConnCtrl->DisableAdapters() == 0) {
            FLog->Error(QStringLiteral("KillSwitch failed: no adapter disabled"));
            return;
        }
        FLocalCfg->SetBool(kNICActiveKey, true);
        Notify(rcEventKillSwitchActivated, QStringLiteral("NIC"));
    } else if (FCfg->GetBool(TConfigItemID::KillSwitchFirewall)) {
        // Everything but loopback; loopback and tun links are never filtered, so stunnel stays reachable.
        if (!TunnelCreate(IPv4::LocalHost())) return;
        FLocalCfg->SetBool(kFWActiveKey, true);
        Notify(rcEventKillSwitchActivated, QStringLiteral("Firewall"));
    } else {
        FLog->Error(QStringLiteral("KillSwitch is not configured"));
    }
}

void TQuelmarWinSvc::KillSwitchDeactivate() {
    FLog->Info(QStringLiteral("Deactivating KillSwitch"));
    FNetConnCtrl->EnableAdapters();
    TunnelRemove();
    FLocalCfg->SetBool(kNICActiveKey, false);
    FLocalCfg->SetBool(kFWActiveKey, false);
    Notify(rcEventKillSwitchActivated);
}

bool TQuelmarWinSvc::TunnelCreate(IPv4 AIP) {
    FLog->Info(QStringLiteral("Creating IP tunnel to ") + AIP.ToString());
    // A rule excepting 0.0.0.0 would block the server too: the connection could never be made.
    if (AIP == IPv4::Zero()) {
        FLog->Warn(QStringLiteral("Cannot create IP tunnel: server address unknown"));
        return false;
    }
    if (!FWinFirewall->IsActive()) {
        FLog->Warn(QStringLiteral("Cannot create IP tunnel: firewall is not active"));
        return false;
    }
    FWinFirewall->IPTunnelCreate(FCfg->GetValue(TConfigItemID::IPTunnelName).ToString(), AIP);
    return true;
}

void TQuelmarWinSvc::TunnelRemove() {
    FLog->Info(QStringLiteral("Removing IP tunnel"));
    try {
        if (FWinFirewall->IsActive())
            FWinFirewall->IPTunnelRemove(FCfg->GetValue(TConfigItemID::IPTunnelName).ToString());
        else
            FLog->Warn(QStringLiteral("Cannot remove IP tunnel: firewall is not active"));
    } catch (const std::exception& e) {
        FLog->Error(QStringLiteral("TunnelRemove"), e);
    }
}

void TQuelmarWinSvc::BlockWebRTC() {
    BlockWebRTCAside()();
}

std::function<void()> TQuelmarWinSvc::BlockWebRTCAside() {
    // The step's lines are logged when its outcome is taken, so they stand in the step's place whatever
    // ran beside the transaction.
    std::function<void()> locked;
    if (FWinFirewall->IsActive())
        locked = RunAside([firewall = FWinFirewall,
                           group = FCfg->GetValue(TConfigItemID::WebRTCGroupName).ToString(),
                           ports = FCfg->GetValue(TConfigItemID::WebRTCBlockPorts).ToString()] {
            firewall->PortsLock(group, ports);
        });
    return [this, locked] {
        FLog->Info(QStringLiteral("Blocking WebRTC"));
        if (!locked) {
            FLog->Warn(QStringLiteral("Cannot block WebRTC: firewall is not active"));
            FLocalCfg->SetBool(kWebRTCBlockedKey, false);
            return;
        }
        try {
            locked();
            FLocalCfg->SetBool(kWebRTCBlockedKey, true);
        } catch (const std::exception& e) {
            FLog->Error(QStringLiteral("WebRTC block failed"), e);
        }
    };
}

void TQuelmarWinSvc::UnblockWebRTC() {
    FLog->Info(QStringLiteral("Unblocking WebRTC"));
    if (!FWinFirewall->IsActive()) {
        FLog->Warn(QStringLiteral("Cannot unblock WebRTC: firewall is not active"));
        FLocalCfg->SetBool(kWebRTCBlockedKey, false);
        return;
    }
    try {
        FWinFirewall->PortsUnlock(FCfg->GetValue(TConfigItemID::WebRTCGroupName).ToString());
        FLocalCfg->SetBool(kWebRTCBlockedKey, false);
    } catch (const std::exception& e) {
        FLog->Error(QStringLiteral("WebRTC unblock failed"), e);
    }
}

} // namespace Quelmar
