#include "zelWindowsFirewall.h"

#include <QStringList>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <linux/netfilter.h>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "FileHelpers.h"

namespace Quelmar {

using json = nlohmann::ordered_json;

namespace {

const char* const kFamily = "inet";
const char* const kTable = "quelmar";
const char* const kHooks[] = {"input", "output", "forward"};
// How often the watcher tries again a restore that failed (a table of our name owned by another process),
// besides at every notification about the table.
constexpr int RestoreRetryMs = 2000;
// The tunnel rule ends here: from 255.255.255.0 up stays open.
constexpr std::uint32_t kTunnelTop = 0xFFFFFEFFu;

json Match(json Left, json Right, const char* Op = "==") {
    return {{"match", {{"op", Op}, {"left", std::move(Left)}, {"right", std::move(Right)}}}};
}

json Meta(const char* Key) {
    return {{"meta", {{"key", Key}}}};
}

json Verdict(const char* Name) {
    return {{Name, nullptr}};
}

json Command(const char* Verb, const char* Kind, json Object) {
    return {{Verb, {{Kind, std::move(Object)}}}};
}

json ChainRef(const std::string& Chain) {
    return {{"family", kFamily}, {"table", kTable}, {"name", Chain}};
}

// What a base chain lets through before any group sees a packet: loopback.
std::vector<json> Exemptions(const std::string& Hook) {
    if (Hook == "input") return {Match(Meta("iifname"), "lo")};
    if (Hook == "output") return {Match(Meta("oifname"), "lo")};
    return {};
}

// The conditions of a jump that passes what enters or leaves through a tun link, which is inside the VPN:
// the tunnel rule's only. The port rules filter tunnels too, since everything goes through one while
// connected.
std::vector<json> OffTunnel(const std::string& Hook) {
    const json tun = "tun";
    if (Hook == "input") return {Match(Meta("iifkind"), tun, "!=")};
    if (Hook == "output") return {Match(Meta("oifkind"), tun, "!=")};
    return {Match(Meta("iifkind"), tun, "!="), Match(Meta("oifkind"), tun, "!=")};
}

std::string GroupChain(const char* Hook, const QString& Group) {
    return std::string(Hook) + ':' + Group.toStdString();
}

// The group of a chain named "<hook>:<group>"; nothing for base chains and chains of others.
std::optional<std::string> GroupOf(const std::string& Chain) {
    const auto colon = Chain.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string hook = Chain.substr(0, colon);
    if (std::none_of(std::begin(kHooks), std::end(kHooks), [&](const char* h) { return hook == h; }))
        return std::nullopt;
    return Chain.substr(colon + 1);
}

json PortElements(const QString& APorts) {
    const auto refuse = [&] {
        return EFirewallError(QStringLiteral("Invalid port list \"%1\"").arg(APorts));
    };
    const auto port = [&](const QString& text) {
        const QString digits = text.trimmed();
        bool ok = !digits.isEmpty() &&
                  std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
        const int value = ok ? digits.toInt(&ok) : 0;
        if (!ok || value < 1 || value > 65535) throw refuse();
        return value;
    };
    json elements = json::array();
    for (const QString& item : APorts.split(u',')) {
        const qsizetype dash = item.indexOf(u'-');
        if (dash < 0) {
            elements.push_back(port(item));
            continue;
        }
        const int low = port(item.left(dash));
        const int high = port(item.mid(dash + 1));
        if (low > high) throw refuse();
        elements.push_back(json{{"range", {low, high}}});
    }
    return elements;
}

json Dotted(std::uint32_t Address) {
    return IPv4(Address).ToString().toStdString();
}

// A range of addresses; a single address as itself, as nft lists it.
json AddressRange(std::uint32_t First, std::uint32_t Last) {
    return First == Last ? Dotted(First) : json{{"range", {Dotted(First), Dotted(Last)}}};
}

} // namespace

// Our table: whether it exists, its chains, and its rules with their handles.
struct TzelWindowsFirewall::TTableState {
    struct TRule {
        std::string Chain;
        std::int64_t Handle;
        std::string Comment;
        std::string Target; // of a jump or goto
        json Expr;
    };

    bool Exists = false;
    std::int64_t Handle = 0;
    // Flags of someone else's: ours has none, and a dormant table filters nothing.
    bool Flagged = false;
    std::set<std::string> Chains;
    std::vector<TRule> Rules;

    // From the objects of a listing; nothing is a missing table.
    static TTableState Listed(const std::optional<json>& Listing) {
        TTableState state;
        state.Exists = Listing.has_value();
        if (!Listing) return state;
        for (const json& item : *Listing)
            if (item.contains("table")) {
                state.Handle = item["table"].value("handle", std::int64_t{0});
                state.Flagged = item["table"].contains("flags");
            } else if (item.contains("chain"))
                state.Chains.insert(item["chain"].value("name", ""));
            else if (item.contains("rule"))
                state.Rules.push_back(RuleOf(item["rule"]));
        return state;
    }

    // The commands of a committed transaction as nft gave them back, handles of added rules included,
    // applied in their order; false on one this cannot follow.
    bool Apply(const json& Commands) {
        for (const json& command : Commands) {
            if (!command.is_object() || command.size() != 1) return false;
            const std::string& verb = command.begin().key();
            const json& object = command.begin().value();
            if (object.contains("table")) {
                if (verb == "add") {
                    Exists = true;
                    Handle = object["table"].value("handle", Handle);
                } else if (verb == "delete") {
                    *this = {};
                } else {
                    return false;
                }
            } else if (object.contains("chain")) {
                const std::string name = object["chain"].value("name", "");
                if (verb == "add") {
                    Chains.insert(name);
                } else if (verb == "flush" || verb == "delete") {
                    std::erase_if(Rules, [&](const TRule& r) { return r.Chain == name; });
                    if (verb == "delete") Chains.erase(name);
                } else {
                    return false;
                }
            } else if (object.contains("rule")) {
                const json& rule = object["rule"];
                if (!rule.contains("handle")) return false;
                if (verb == "add")
                    Rules.push_back(RuleOf(rule));
                else if (verb == "delete")
                    std::erase_if(Rules, [&](const TRule& r) {
                        return r.Handle == rule["handle"].get<std::int64_t>() &&
                               r.Chain == rule.value("chain", "");
                    });
                else
                    return false;
            } else {
                return false;
            }
        }
        return true;
    }

private:
    static TRule RuleOf(const json& Rule) {
        TRule found{Rule.value("chain", ""),
                    Rule.value("handle", std::int64_t{0}),
                    Rule.value("comment", ""),
                    {},
                    Rule.value("expr", json::array())};
        for (const json& statement : Rule.value("expr", json::array()))
            for (const char* verdict : {"jump", "goto"})
                if (statement.contains(verdict)) found.Target = statement[verdict].value("target", "");
        return found;
    }
};

struct TzelWindowsFirewall::TKnownTable {
    TTableState Table;
    std::uint32_t Generation;
};

// The firewall's "policy object" here: our table as it is just before, and the commands of one transaction
// built against it.
class TzelWindowsFirewall::TRuleBatch {
public:
    using TRule = TTableState::TRule;
    // A group as it stands: its chains, and their rules and the jumps to them from the base chains in the
    // order listed.
    struct TGroupRules {
        std::set<std::string> Chains;
        std::vector<TRule> Rules;
    };

    explicit TRuleBatch(const TTableState& Table)
        : FTableExists(Table.Exists), FChains(Table.Chains), FRules(Table.Rules) {}

    // The chain of the group on a hook, made (with the table, the base chain and the jump) when missing.
    // A chain made with PassTunnels is jumped to only for traffic off the tun links.
    std::string GroupChainFor(const char* Hook, const QString& Group, bool PassTunnels = false) {
        BaseChainFor(Hook);
        const std::string chain = GroupChain(Hook, Group);
        if (!FChains.count(chain)) {
            FCommands.push_back(Command("add", "chain", ChainRef(chain)));
            json jump = json::array();
            if (PassTunnels)
                for (json& match : OffTunnel(Hook))
                    jump.push_back(std::move(match));
            jump.push_back({{"jump", {{"target", chain}}}});
            AddRule(Hook, {}, std::move(jump));
            FChains.insert(chain);
        }
        return chain;
    }

    // The group's rules as they stand; no chains when it is not there.
    TGroupRules GroupRules(const QString& Group) const {
        const std::string group = Group.toStdString();
        TGroupRules found;
        for (const std::string& chain : FChains)
            if (GroupOf(chain) == group) found.Chains.insert(chain);
        for (const TRule& rule : FRules)
            if (found.Chains.count(rule.Chain) ||
                (found.Chains.count(rule.Target) && IsBaseChain(rule.Chain)))
                found.Rules.push_back(rule);
        return found;
    }

    // Makes the group's chains and adds the rules again, each as it was.
    void AddGroupRules(const TGroupRules& Group) {
        for (const std::string& chain : Group.Chains) {
            BaseChainFor(chain.substr(0, chain.find(':')));
            if (FChains.insert(chain).second) FCommands.push_back(Command("add", "chain", ChainRef(chain)));
        }
        for (const TRule& rule : Group.Rules) {
            if (IsBaseChain(rule.Chain)) BaseChainFor(rule.Chain);
            AddRule(rule.Chain, QString::fromStdString(rule.Comment), rule.Expr);
        }
    }

    void AddRule(const std::string& Chain, const QString& Comment, json Expressions) {
        json rule = {{"family", kFamily}, {"table", kTable}, {"chain", Chain}};
        if (!Comment.isEmpty()) rule["comment"] = Comment.toStdString();
        rule["expr"] = std::move(Expressions);
        FCommands.push_back(Command("add", "rule", std::move(rule)));
    }

    // Deletes every rule named Name in the chains of the groups; true when there was one.
    bool DeleteRulesNamed(const QString& Name) {
        const std::string comment = Name.toStdString();
        bool deleted = false;
        for (const TRule& rule : FRules)
            if (rule.Comment == comment && GroupOf(rule.Chain)) {
                DeleteRule(rule);
                deleted = true;
            }
        return deleted;
    }

    // Deletes the group's chains with everything in them and every jump to them; the table goes instead
    // when no other group is left.
    void RemoveGroup(const QString& Group) {
        const std::string group = Group.toStdString();
        std::set<std::string> doomed;
        bool othersLeft = false;
        for (const std::string& chain : FChains) {
            const auto owner = GroupOf(chain);
            if (!owner) continue;
            if (*owner == group)
                doomed.insert(chain);
            else
                othersLeft = true;
        }
        if (doomed.empty()) return;
        if (!othersLeft) {
            FCommands.push_back(Command("delete", "table", {{"family", kFamily}, {"name", kTable}}));
            return;
        }
        for (const TRule& rule : FRules)
            if (doomed.count(rule.Target) && !doomed.count(rule.Chain)) DeleteRule(rule);
        for (const std::string& chain : doomed) {
            FCommands.push_back(Command("flush", "chain", ChainRef(chain)));
            FCommands.push_back(Command("delete", "chain", ChainRef(chain)));
        }
    }

    // Our table made anew with the promised groups alone, in this transaction: what stands goes first.
    void Rebuild(const TPromises& Promises) {
        if (FTableExists)
            FCommands.push_back(Command("delete", "table", {{"family", kFamily}, {"name", kTable}}));
        FTableExists = false;
        FChains.clear();
        FRules.clear();
        for (const auto& [group, builds] : Promises)
            for (const TBuild& build : builds)
                build(*this);
    }

    bool HasGroup(const QString& Group) const {
        const std::string group = Group.toStdString();
        return std::any_of(FChains.begin(), FChains.end(), [&](const std::string& chain) {
            const auto owner = GroupOf(chain);
            return owner && *owner == group;
        });
    }

    const json& Commands() const { return FCommands; }

private:
    static bool IsBaseChain(const std::string& Chain) {
        return std::any_of(std::begin(kHooks), std::end(kHooks),
                           [&](const char* hook) { return Chain == hook; });
    }

    // The table and the base chain of a hook with its exemptions, made when missing.
    void BaseChainFor(const std::string& Hook) {
        if (!FTableExists) {
            FCommands.push_back(Command("add", "table", {{"family", kFamily}, {"name", kTable}}));
            FTableExists = true;
        }
        if (FChains.count(Hook)) return;
        json base = ChainRef(Hook);
        base.update({{"type", "filter"}, {"hook", Hook}, {"prio", 0}, {"policy", "accept"}});
        FCommands.push_back(Command("add", "chain", std::move(base)));
        for (json& match : Exemptions(Hook))
            AddRule(Hook, {}, {std::move(match), Verdict("accept")});
        FChains.insert(Hook);
    }

    void DeleteRule(const TRule& Rule) {
        FCommands.push_back(Command(
            "delete", "rule",
            {{"family", kFamily}, {"table", kTable}, {"chain", Rule.Chain}, {"handle", Rule.Handle}}));
    }

    bool FTableExists = false;
    std::set<std::string> FChains;
    std::vector<TRule> FRules;
    json FCommands = json::array();
};

// The watcher thread: it waits for notifications on the socket the owner holds while anything is promised,
// and for a time to try again a restore that failed. Its destruction wakes it and joins it.
class TzelWindowsFirewall::TWatcher {
public:
    // Nothing when the thread could not be woken.
    static std::unique_ptr<TWatcher> Start(TzelWindowsFirewall& Owner) {
        const int wake = ::eventfd(0, EFD_CLOEXEC);
        return wake < 0 ? nullptr : std::unique_ptr<TWatcher>(new TWatcher(Owner, wake));
    }
    ~TWatcher() {
        FStopping = true;
        Wake();
        FThread.join();
    }
    TWatcher(const TWatcher&) = delete;
    TWatcher& operator=(const TWatcher&) = delete;

    // Makes the thread take up the owner's socket and state anew, or stop.
    void Wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(FWake.Get(), &one, sizeof one);
    }

private:
    TWatcher(TzelWindowsFirewall& Owner, int Wake) : FWake(Wake), FThread([this, &Owner] { Run(Owner); }) {}

    void Run(TzelWindowsFirewall& Owner) const {
        for (;;) {
            // A socket closed meanwhile shows as invalid or wakes once for nothing: it is read only under the
            // owner's lock, and the owner wakes this thread after closing it.
            const auto [socket, failing] = Owner.WatchState();
            pollfd fds[2] = {{FWake.Get(), POLLIN, 0}, {socket, POLLIN, 0}};
            const int ready = ::poll(fds, 2, failing ? RestoreRetryMs : -1);
            if (ready < 0) continue; // EINTR only
            if (fds[0].revents != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t got = ::read(FWake.Get(), &count, sizeof count);
                if (FStopping) return;
            } else if (ready == 0 || (fds[1].revents & (POLLIN | POLLERR)) != 0) {
                Owner.KeepStanding(ready == 0 ? TLook::Retry : TLook::Notices);
            }
        }
    }

    const FileHelpers::TFd FWake;
    std::atomic<bool> FStopping{false};
    std::thread FThread;
};

namespace {

// Whether generation A comes after B, across the wrap of the counter.
bool Later(std::uint32_t A, std::uint32_t B) {
    return std::int32_t(A - B) > 0;
}

} // namespace

TzelWindowsFirewall::TzelWindowsFirewall() {
    const auto nft = TNftables::Open();
    if (!nft) return;
    try {
        nft->Run({{"nftables", json::array({Command("list", "tables", {{"family", kFamily}})})}});
        FIsActive = true;
    } catch (const EFirewallError&) {
        FIsActive = false;
    }
}

TzelWindowsFirewall::~TzelWindowsFirewall() {
    // Before anything it uses goes.
    FWatcher.reset();
}

bool TzelWindowsFirewall::IsWatching() {
    const std::lock_guard lock(FLock);
    return FMonitor != nullptr;
}

std::pair<int, bool> TzelWindowsFirewall::WatchState() {
    const std::lock_guard lock(FLock);
    return {FMonitor ? FMonitor->Fd() : -1, FRestoreFailing};
}

void TzelWindowsFirewall::Transact(const std::function<void(TPromises&)>& AChange, const TBuild& ABuild) {
    TOutcome outcome;
    std::exception_ptr failure;
    {
        const std::lock_guard lock(FLock);
        // One context while the calling threads stay in its namespace; what we knew was of that one.
        if (!FNft || !FNft->InCurrentNamespace()) {
            FNft = TNftables::Open();
            FKnown = nullptr;
            FPromised.clear();
            FMonitor = nullptr;
        }
        if (!FNft) return;
        TPromises promises = FPromised;
        if (AChange) AChange(promises);
        // Listening starts before the commit, so that nothing done to the rules after it goes unseen.
        const std::pair watched(FMonitor.get(), FRestoreFailing);
        if (!promises.empty() && !FMonitor) {
            FMonitor = TNftablesMonitor::Open(NFPROTO_INET, kTable);
            if (!FWatcher) FWatcher = TWatcher::Start(*this);
        }
        try {
            TransactLocked(promises, ABuild, bool(AChange), TLook::Operation, outcome);
            if (AChange) {
                FPromised = std::move(promises);
                FRestoreFailureLogged = false;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (FPromised.empty()) {
            FMonitor = nullptr;
            FStanding = std::nullopt;
            FRestorePending = false;
            FRestoreFailing = false;
        }
        if (FWatcher && watched != std::pair(FMonitor.get(), FRestoreFailing)) FWatcher->Wake();
    }
    Report(outcome);
    if (failure) std::rethrow_exception(failure);
}

void TzelWindowsFirewall::KeepStanding(TLook ALook) {
    TOutcome outcome;
    {
        const std::lock_guard lock(FLock);
        if (!FMonitor || !FNft) return;
        try {
            TransactLocked(FPromised, nullptr, false, ALook, outcome);
        } catch (const std::exception&) {
            // Noted for the log when it was a restore; a look that failed is taken again at the next notice.
        }
    }
    Report(outcome);
}

void TzelWindowsFirewall::TransactLocked(const TPromises& APromises, const TBuild& ABuild, bool AChanges,
                                         TLook ALook, TOutcome& AOutcome) {
    // Dropped notices, or a failed restore tried again: only a listing tells what stands.
    bool foreign = ALook == TLook::Retry;
    std::vector<TTableNotice> notices;
    if (FMonitor && !FMonitor->Read(notices)) foreign = true;
    if (foreign) FKnown = nullptr;
    // A transaction of someone else's that deleted our table or one of our rules (also by replacing it, which
    // keeps its handle) is undone, whatever the table shows now.
    for (const TTableNotice& notice : notices) {
        if (!Later(notice.Generation, FSeenGeneration)) continue;
        foreign = true;
        if (!FStanding) continue;
        const auto& tables = notice.DeletedTables;
        const bool ourTable = std::find(tables.begin(), tables.end(), FStanding->Table) != tables.end();
        // The rules deleted with someone else's table of our name were not ours.
        const bool othersTable = std::any_of(tables.begin(), tables.end(),
                                             [&](std::int64_t table) { return table != FStanding->Table; });
        const bool ourRule =
            !othersTable && std::any_of(notice.DeletedRules.begin(), notice.DeletedRules.end(),
                                        [&](const auto& rule) { return FStanding->Rules.count(rule); });
        if (ourTable || ourRule) FRestorePending = true;
    }
    if (ALook != TLook::Operation && !foreign) return;

    const std::optional<std::uint32_t> before = FNft->Generation();
    std::shared_ptr<const TKnownTable> known = std::exchange(FKnown, nullptr);
    const bool listed = !before || !known || known->Generation != *before;
    bool restoring = false;
    try {
        if (listed)
            known = std::make_shared<const TKnownTable>(
                TKnownTable{TTableState::Listed(FNft->ListTable(kFamily, kTable)), before.value_or(0)});
        if (before) FSeenGeneration = *before;
        // What was promised before must stand; the changed set is what goes back.
        restoring = !FPromised.empty() && !APromises.empty() &&
                    (FRestorePending || (listed && !Intact(known->Table)));
        TRuleBatch batch(known->Table);
        if (restoring) {
            batch.Rebuild(APromises);
            if (!AChanges && ABuild) ABuild(batch);
        } else if (ABuild) {
            ABuild(batch);
        }
        if (batch.Commands().empty()) {
            if (before) FKnown = known;
            // A group promised as it stands is ours from now on.
            if (!APromises.empty() && (AChanges || !FStanding))
                FStanding = StandingOf(known->Table, APromises);
            FRestoreFailing = false;
            return;
        }
        const json document = {{"nftables", batch.Commands()}};
        if (FTranscript) FTranscript(document);
        const json echo = FNft->Run(document, true);
        // Ours was the only transaction since: nft's echo of it tells what the table holds now.
        const std::optional<std::uint32_t> after = FNft->Generation();
        const bool alone = before && after && *after == *before + 1;
        if (alone) FSeenGeneration = *after;
        TTableState table = known->Table;
        const bool applied = echo.is_object() && table.Apply(echo.value("nftables", json::array()));
        FStanding = applied ? std::optional(StandingOf(table, APromises)) : std::nullopt;
        if (alone && applied)
            FKnown = std::make_shared<const TKnownTable>(TKnownTable{std::move(table), *after});
        FRestorePending = false;
        FRestoreFailing = false;
        AOutcome.Restored = restoring;
    } catch (const std::exception& e) {
        // The promised set is not standing: said once until it changes, whichever thread found it.
        if (restoring || FRestorePending || ALook != TLook::Operation) {
            FRestoreFailing = true;
            if (!FRestoreFailureLogged) AOutcome.RestoreFailure = ExceptionMessage(e);
            FRestoreFailureLogged = true;
        }
        throw;
    }
}

bool TzelWindowsFirewall::Intact(const TTableState& ATable) const {
    if (!ATable.Exists || ATable.Flagged) return false;
    // Nothing to compare with: what stands is taken as ours.
    if (!FStanding) return true;
    if (ATable.Handle != FStanding->Table) return false;
    std::set<std::pair<std::string, std::int64_t>> present;
    for (const TTableState::TRule& rule : ATable.Rules)
        present.emplace(rule.Chain, rule.Handle);
    return std::includes(present.begin(), present.end(), FStanding->Rules.begin(), FStanding->Rules.end());
}

TzelWindowsFirewall::TStanding TzelWindowsFirewall::StandingOf(const TTableState& ATable,
                                                               const TPromises& APromises) {
    const auto promised = [&](const std::optional<std::string>& group) {
        return group && std::any_of(APromises.begin(), APromises.end(), [&](const auto& promise) {
                   return promise.first.toStdString() == *group;
               });
    };
    TStanding standing{ATable.Handle, {}};
    for (const TTableState::TRule& rule : ATable.Rules) {
        const std::optional<std::string> group = GroupOf(rule.Chain);
        // In a base chain: the loopback exemptions, and the jumps to promised groups.
        const bool ours = group ? promised(group) : rule.Target.empty() || promised(GroupOf(rule.Target));
        if (ours) standing.Rules.emplace(rule.Chain, rule.Handle);
    }
    return standing;
}

void TzelWindowsFirewall::Report(const TOutcome& AOutcome) {
    if (!FLog) return;
    if (AOutcome.Restored)
        FLog->Warn(QStringLiteral("Firewall rules were changed outside the service; restored"));
    if (AOutcome.RestoreFailure)
        FLog->Error(
            QStringLiteral("Firewall rules were changed outside the service; restoring them failed: ") +
            *AOutcome.RestoreFailure);
}

void TzelWindowsFirewall::IPTunnelCreate(const QString& ATunnelName, IPv4 AIP) {
    // In 32-bit arithmetic: 0.0.0.0 gives a first range over every address, which holds the second.
    const auto server = static_cast<std::uint32_t>(AIP.Raw());
    json ranges = json::array({AddressRange(0, server - 1)});
    if (server != 0 && server < kTunnelTop) ranges.push_back(AddressRange(server + 1, kTunnelTop));
    const TBuild build = [ATunnelName, ranges](TRuleBatch& policy) {
        AddBlockRule(policy, ATunnelName, ranges);
    };
    Transact([&](TPromises& promises) { BuildsOf(promises, ATunnelName) = {build}; }, build);
}

bool TzelWindowsFirewall::AddBlockRule(TRuleBatch& APolicy, const QString& AName, const json& ARanges) {
    // The old rule goes in the same transaction, so no moment passes without one.
    const bool removed = APolicy.DeleteRulesNamed(AName);
    const json address = {{"payload", {{"protocol", "ip"}, {"field", "daddr"}}}};
    for (const char* hook : {"output", "forward"}) {
        const std::string chain = APolicy.GroupChainFor(hook, AName, true);
        // A rule per range rather than one interval set: a transaction that replaced the set let packets
        // through for a moment, rules are swapped without a gap.
        for (const json& range : ARanges)
            APolicy.AddRule(chain, AName, {Match(address, range), Verdict("drop")});
        APolicy.AddRule(chain, AName, {Match(Meta("nfproto"), "ipv6"), Verdict("drop")});
    }
    return removed;
}

void TzelWindowsFirewall::IPTunnelRemove(const QString& ATunnelName) {
    RemoveRuleGroup(ATunnelName);
}

void TzelWindowsFirewall::PortsLock(const QString& AGroupName, const QString& APorts) {
    const json ports = PortElements(APorts);
    const TBuild build = [AGroupName, ports](TRuleBatch& policy) {
        for (const TProtocol protocol : {TProtocol::Tcp, TProtocol::Udp})
            for (const TPortSide side : {TPortSide::Local, TPortSide::Remote})
                for (const TDirection direction : {TDirection::Input, TDirection::Output})
                    AddPortRule(policy, protocol, AGroupName, direction, side, ports);
    };
    Transact([&](TPromises& promises) { BuildsOf(promises, AGroupName).push_back(build); }, build);
}

void TzelWindowsFirewall::AddPortRule(TRuleBatch& APolicy, TProtocol AProtocol, const QString& AGroupName,
                                      TDirection ADirection, TPortSide ASide, const json& APorts) {
    const bool tcp = AProtocol == TProtocol::Tcp;
    const bool input = ADirection == TDirection::Input;
    const bool local = ASide == TPortSide::Local;
    const QString name = QStringLiteral("%1 %2 %3 %4")
                             .arg(AGroupName, tcp ? QStringLiteral("TCP") : QStringLiteral("UDP"),
                                  local ? QStringLiteral("Local") : QStringLiteral("Remote"),
                                  input ? QStringLiteral("Input") : QStringLiteral("Output"));
    // Our port is the destination of what comes in and the source of what goes out.
    const char* field = local == input ? "dport" : "sport";
    const json port = {{"payload", {{"protocol", tcp ? "tcp" : "udp"}, {"field", field}}}};
    const std::string chain = APolicy.GroupChainFor(input ? "input" : "output", AGroupName);
    APolicy.AddRule(chain, name, {Match(port, {{"set", APorts}}), Verdict("drop")});
}

void TzelWindowsFirewall::PortsUnlock(const QString& AGroupName) {
    RemoveRuleGroup(AGroupName);
}

void TzelWindowsFirewall::RemoveRuleGroup(const QString& AGroup) {
    Transact(
        [&](TPromises& promises) {
            std::erase_if(promises, [&](const auto& promise) { return promise.first == AGroup; });
        },
        [&](TRuleBatch& policy) { policy.RemoveGroup(AGroup); });
}

bool TzelWindowsFirewall::HasRuleGroup(const QString& AGroup) {
    bool has = false;
    Transact(nullptr, [&](TRuleBatch& policy) { has = policy.HasGroup(AGroup); });
    return has;
}

bool TzelWindowsFirewall::KeepRuleGroup(const QString& AGroup) {
    // What a promise builds must be known before the promise is made: the group is read first.
    auto kept = std::make_shared<TRuleBatch::TGroupRules>();
    Transact(nullptr, [&](TRuleBatch& policy) { *kept = policy.GroupRules(AGroup); });
    if (kept->Chains.empty()) return false;
    const TBuild build = [kept = std::shared_ptr<const TRuleBatch::TGroupRules>(std::move(kept))](
                             TRuleBatch& policy) { policy.AddGroupRules(*kept); };
    // A group this run promised keeps its promise; one gone since it was read comes back.
    Transact(
        [&](TPromises& promises) {
            if (std::none_of(promises.begin(), promises.end(),
                             [&](const auto& promise) { return promise.first == AGroup; }))
                BuildsOf(promises, AGroup) = {build};
        },
        [&](TRuleBatch& policy) {
            if (!policy.HasGroup(AGroup)) build(policy);
        });
    return true;
}

std::vector<TzelWindowsFirewall::TBuild>& TzelWindowsFirewall::BuildsOf(TPromises& APromises,
                                                                        const QString& AGroup) {
    const auto found = std::find_if(APromises.begin(), APromises.end(),
                                    [&](const auto& promise) { return promise.first == AGroup; });
    return found != APromises.end() ? found->second
                                    : APromises.emplace_back(AGroup, std::vector<TBuild>{}).second;
}

} // namespace Quelmar
