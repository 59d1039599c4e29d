#pragma once
// The service's firewall rules: the tunnel rule of the kill switch, which drops everything the machine
// sends or forwards except to one IPv4 address, and the WebRTC port rules. They live in one nftables table
// of our own, "inet quelmar"; nothing else of the machine's ruleset is read or changed. Each grouping of
// rules is a chain per hook ("output:<group>"), jumped to from the table's base chains, so a group goes
// whole, rules added to it by hand included. Loopback is never filtered; tun links pass the tunnel rule
// only (the port rules filter them too). Every operation is one transaction; the table is deleted with its
// last group. An operation builds its transaction on the table as our last one left it when nothing has
// changed the ruleset since (its generation tells), and lists the table first otherwise.
//
// The rules it is asked for (the tunnel rule, each locked group) are promised until it is asked to remove
// them, and kept standing: another root program may flush the ruleset, delete our table or a rule, replace a
// rule or make the table dormant. While anything is promised, a watcher thread listens to nf_tables' change
// notifications, passing over those of our own transactions (by generation). When a transaction of someone
// else's deleted or replaced one of our rules, or a look at the table after it finds the table gone,
// flagged or short of one of our rules, the whole promised set goes back in one transaction and one Warn
// says so; every operation that finds the generation moved looks the same way. A restore that fails
// (another process owns a table of our name) logs one Error for each promised set and is tried again at
// each notice and every RestoreRetryMs. Rules that others add to the table are left alone.
// A group found in the table, as an earlier run left it, can be promised as it stands; removing the group or
// making it anew ends that promise as any other.
//
// Threads: the operations run on the owner thread and on the controller's task beside it; the watcher runs
// on its own thread, started with the first promise and joined when this object goes, and holds a
// notification socket only while anything is promised. FLock guards the state below and is held for each
// whole transaction: a second thread waits for it. Log lines are written after it is released.

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "IPHelpers.h"
#include "Logging.h"
#include "Quelmar.Firewall.Nftables.h"
#include "Quelmar.FirewallRules.h"

namespace Quelmar {

class TzelWindowsFirewall : public IFirewallRules {
public:
    // Decides IsActive once: whether the kernel accepts nf_tables commands from this process.
    TzelWindowsFirewall();
    // Stops the watcher; the rules stay.
    ~TzelWindowsFirewall() override;
    TzelWindowsFirewall(const TzelWindowsFirewall&) = delete;
    TzelWindowsFirewall& operator=(const TzelWindowsFirewall&) = delete;

    std::shared_ptr<ILogger> FLog;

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
    // Promises the group's chains and rules, and the jumps to them from the base chains, as listed now.
    bool KeepRuleGroup(const QString& AGroup) override;

    // Sees the document of every transaction as it is committed.
    void SetTranscript(std::function<void(const nlohmann::ordered_json&)> ATranscript) {
        FTranscript = std::move(ATranscript);
    }
    // Whether a socket for the ruleset's change notifications is held (only while anything is promised).
    bool IsWatching();

private:
    struct TTableState;
    class TRuleBatch;
    // Our table as this object's last transaction left it, and the generation of the ruleset it left.
    struct TKnownTable;
    class TWatcher;
    using TBuild = std::function<void(TRuleBatch&)>;
    // What is promised: each group, in the order it was first promised, with what builds its rules.
    using TPromises = std::vector<std::pair<QString, std::vector<TBuild>>>;
    // Our promised rules by identity, as the last look at the table found them: the table's handle, and
    // each rule's chain and handle.
    struct TStanding {
        std::int64_t Table = 0;
        std::set<std::pair<std::string, std::int64_t>> Rules;
    };
    // How a transaction ended, for the log lines written after the lock.
    struct TOutcome {
        bool Restored = false;
        std::optional<QString> RestoreFailure;
    };
    enum class TProtocol { Tcp, Udp };
    enum class TDirection { Input, Output };
    enum class TPortSide { Local, Remote };

    static bool AddBlockRule(TRuleBatch& APolicy, const QString& AName,
                             const nlohmann::ordered_json& ARanges);
    static void AddPortRule(TRuleBatch& APolicy, TProtocol AProtocol, const QString& AGroupName,
                            TDirection ADirection, TPortSide ASide, const nlohmann::ordered_json& APorts);
    void RemoveRuleGroup(const QString& AGroup);
    // Changes the promised set by AChange and makes the change on the table by ABuild, in one transaction on
    // the table as it is; when part of the promised set is gone, the transaction puts the whole changed set
    // back instead (ABuild then runs on it only when it changes nothing, as a query does). Commits it and
    // remembers what it left.
    void Transact(const std::function<void(TPromises&)>& AChange, const TBuild& ABuild);
    // Why a transaction looks at the table: an operation; the watcher, for notices or to try again a restore
    // that failed. The watcher's commits only a restore.
    enum class TLook { Operation, Notices, Retry };
    // The watcher's work: puts back the promised set when part of it is gone.
    void KeepStanding(TLook ALook);
    // What the watcher waits on: the notification socket (-1 for none), and whether a restore is failing.
    std::pair<int, bool> WatchState();
    // The transaction itself, under FLock.
    void TransactLocked(const TPromises& APromises, const TBuild& ABuild, bool AChanges, TLook ALook,
                        TOutcome& AOutcome);
    // Whether the listed table still holds every promised rule as we made it.
    bool Intact(const TTableState& ATable) const;
    static TStanding StandingOf(const TTableState& ATable, const TPromises& APromises);
    // The builds promised for the group, a new group last.
    static std::vector<TBuild>& BuildsOf(TPromises& APromises, const QString& AGroup);
    void Report(const TOutcome& AOutcome);

    bool FIsActive = false;
    std::function<void(const nlohmann::ordered_json&)> FTranscript;
    std::mutex FLock;
    std::unique_ptr<TNftables> FNft;
    std::shared_ptr<const TKnownTable> FKnown;
    TPromises FPromised;
    std::optional<TStanding> FStanding;
    // Notices of transactions up to this generation are about what the last look at the table already saw.
    std::uint32_t FSeenGeneration = 0;
    // A notice showed a promised rule deleted or replaced: the next look restores whatever it finds.
    bool FRestorePending = false;
    // The last restore failed; its Error is logged once for each promised set.
    bool FRestoreFailing = false;
    bool FRestoreFailureLogged = false;
    // Open while anything is promised.
    std::unique_ptr<TNftablesMonitor> FMonitor;
    // Started with the first promise under FLock; destroyed outside it, as it joins a thread that takes it.
    std::unique_ptr<TWatcher> FWatcher;
};

} // namespace Quelmar
