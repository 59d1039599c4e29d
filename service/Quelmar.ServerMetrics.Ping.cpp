// Ping runs of the server metrics: one TPingSender at a time; its results and its end reach the owner
// thread queued, in that order.

#include "Quelmar.ServerMetrics.h"
#include "QuelmarNTService.Notifications.h"
#include "ThreadingEx.h"

namespace Quelmar {

namespace {

constexpr int PingTimeoutMs = 2000;
const QString PingRunning = QStringLiteral("True");
const QString PingIdle = QStringLiteral("False");

} // namespace

// Returns false without notifying when the network check fails. It sends "False" and returns false
// while the tunnel is connected, starting or stopping, or when building the run throws. The filter
// compares upper-cased names, so a server "de-1" is pinged only when the list holds "DE-1".
bool TServerMetrics::UpdateServersPing(const std::optional<QStringList>& serverList) {
    if (CheckNetwork(*FLocalCfg, *FLog).Code != rcOK) return false;
    try {
        const TOpenVPNStateEx busy{TOpenVPNStateExItem::ovsConnected, TOpenVPNStateExItem::ovsStarting,
                                   TOpenVPNStateExItem::ovsStopping};
        // Multiplying the state by the busy set gives their intersection, which is empty only when
        // none of the three states is set.
        if (VPNState && !(VPNState() * busy).IsEmpty()) {
            NotifyTraced(*FLog, *FSvc, rcStateMetadataUpdating, PingIdle);
            return false;
        }
        NotifyTraced(*FLog, *FSvc, rcStateMetadataUpdating, PingRunning);
        std::vector<IPv4> addresses;
        const IVPNServerListPtr servers = FPrvServers->GetServers();
        for (const IVPNServerPtr& server : *servers) {
            if (serverList && !serverList->contains(server->GetName().toUpper())) continue;
            if (const auto holder = std::dynamic_pointer_cast<IPropertiesHolder>(server))
                addresses.emplace_back(holder->GetProperties().IP);
        }
        StartPing(addresses);
        return true;
    } catch (const std::exception& e) {
        FLog->Error(QStringLiteral("Failed to ping servers: ") + QString::fromUtf8(e.what()));
        NotifyTraced(*FLog, *FSvc, rcStateMetadataUpdating, PingIdle);
    }
    return false;
}

// Unlike UpdateServersPing, this checks neither the network nor the tunnel, sends no "True", and
// takes every server of the catalogue.
void TServerMetrics::DoUpdateServersPing() {
    std::vector<IPv4> addresses;
    const IVPNServerListPtr servers = FPrvServers->GetServers();
    for (const IVPNServerPtr& server : *servers)
        if (const auto holder = std::dynamic_pointer_cast<IPropertiesHolder>(server))
            addresses.emplace_back(holder->GetProperties().IP);
    StartPing(addresses);
}

void TServerMetrics::StartPing(const std::vector<IPv4>& servers) {
    // Its end still comes, under the old run's number, and is ignored.
    FPingSender.reset();
    const std::uint64_t run = ++FPingRun;
    FPingSender = std::make_unique<TPingSender>(servers);
    FPingSender->SetOnPing([this, alive = FAlive](IPv4 ip, std::int32_t rtt) {
        if (alive->load()) PingReceived(ip, rtt);
    });
    // On the worker: queued behind the run's results.
    FPingSender->SetOnPingFinished([this, alive = FAlive, run] {
        // The end is queued behind the run's results, so "False" is never sent ahead of the run's
        // last results.
        Queue([this, alive, run] {
            if (alive->load() && run == FPingRun) PingFinished();
        });
    });
    FPingSender->SetTimeout(PingTimeoutMs);
    // When Execute fails, PingFinished is called at once, so the "True" already sent is followed
    // by "False".
    if (!FPingSender->Execute()) {
        // No ICMP socket: the run ends at once, so clients are not left waiting for its end.
        FLog->Error(QStringLiteral("Failed to ping servers: no ICMP socket could be opened"));
        FPingSender.reset();
        PingFinished();
    }
}

void TServerMetrics::PingReceived(IPv4 ip, std::int32_t rtt) {
    if (!FPrvServers) return;
    QStringList objects;
    // Several servers can share one address. Each of them gets the round trip, and its stored user
    // count is set to -1. An address that matches no server still sends "[]".
    const IVPNServerListPtr servers = FPrvServers->GetByIP(ip);
    for (const IVPNServerPtr& server : *servers) {
        const auto holder = std::dynamic_pointer_cast<IPropertiesHolder>(server);
        if (!holder) continue;
        TServerProperties properties = holder->GetProperties();
        properties.Ping = rtt;
        properties.Usr = -1;
        holder->SetProperties(properties);
        objects << ServerMetricsObject(server->GetName(), rtt, -1);
    }
    NotifyTraced(*FLog, *FSvc, rcEventVPNServersUpdated, u'[' + objects.join(u',') + u']');
}

void TServerMetrics::PingFinished() {
    NotifyTraced(*FLog, *FSvc, rcStateMetadataUpdating, PingIdle);
}

void TServerMetrics::CancelPing() {
    if (FPingSender) FPingSender->Cancel();
}

} // namespace Quelmar
