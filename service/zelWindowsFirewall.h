#pragma once
// The service's firewall rules: the tunnel rule of the kill switch, which drops everything the machine
// sends or forwards except to one IPv4 address, and the WebRTC port rules. They live in one nftables table
// of our own, "inet quelmar"; nothing else of the machine's ruleset is read or changed. Each grouping of
// rules is a chain per hook ("output:<group>"), jumped to from the table's base chains, so a group goes
// whole, rules added to it by hand included. Loopback is never filtered; tun links pass the tunnel rule
// only (the port rules filter them too). Every operation is one transaction; the table is deleted with its
// last group. An operation builds its transaction on the table as our last one left it when nothing has
// changed the ruleset since (its generation tells), and lists the table first otherwise.

#include <QString>
#include <functional>
#include <memory>
#include <mutex>

#include "IPHelpers.h"
#include "Quelmar.Firewall.Nftables.h"
#include "Quelmar.FirewallRules.h"

namespace Quelmar {

class TzelWindowsFirewall : public IFirewallRules {
public:
    // Decides IsActive once: whether the kernel accepts nf_tables commands from this process.
    TzelWindowsFirewall();

    // The operations do not test it; callers do.
    bool IsActive() const override { return FIsActive; }

    // Replaces the rule named ATunnelName by one that drops, on output and forward, IPv4 to every address
    // but AIP below 255.255.255.0, and all IPv6.
    void IPTunnelCreate(const QString& ATunnelName, IPv4 AIP) override;
    void IPTunnelRemove(const QString& ATunnelName) override;
    // Adds the eight port rules of the group (TCP and UDP, local and remote port, input and output) for
    // APorts, a comma list of ports and ranges "a-b". Twice adds them twice.
    void PortsLock(const QString& AGroupName, const QString& APorts) override;
    void PortsUnlock(const QString& AGroupName) override;
    // Whether rules of the group are in place (they outlive the service, not a reboot).
    bool HasRuleGroup(const QString& AGroup) override;

    // Sees the document of every transaction as it is committed.
    void SetTranscript(std::function<void(const nlohmann::ordered_json&)> ATranscript) {
        FTranscript = std::move(ATranscript);
    }

private:
    struct TTableState;
    class TRuleBatch;
    // Our table as this object's last transaction left it, and the generation of the ruleset it left.
    struct TKnownTable;
    enum class TProtocol { Tcp, Udp };
    enum class TDirection { Input, Output };
    enum class TPortSide { Local, Remote };

    static bool AddBlockRule(TRuleBatch& APolicy, const QString& AName,
                             const nlohmann::ordered_json& ARanges);
    static void AddPortRule(TRuleBatch& APolicy, TProtocol AProtocol, const QString& AGroupName,
                            TDirection ADirection, TPortSide ASide, const nlohmann::ordered_json& APorts);
    void RemoveRuleGroup(const QString& AGroup);
    // Builds a transaction on our table as it is, commits it and remembers what it left.
    void Transact(const std::function<void(TRuleBatch&)>& ABuild);

    bool FIsActive = false;
    std::function<void(const nlohmann::ordered_json&)> FTranscript;
    std::mutex FLock;
    std::unique_ptr<TNftables> FNft;
    std::shared_ptr<const TKnownTable> FKnown;
};

} // namespace Quelmar
