#include "zelWindowsFirewall.h"

#include <QStringList>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace Quelmar {

using json = nlohmann::ordered_json;

namespace {

const char* const kFamily = "inet";
const char* const kTable = "quelmar";
const char* const kHooks[] = {"input", "output", "forward"};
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
    };

    bool Exists = false;
    std::set<std::string> Chains;
    std::vector<TRule> Rules;

    // From the objects of a listing; nothing is a missing table.
    static TTableState Listed(const std::optional<json>& Listing) {
        TTableState state;
        state.Exists = Listing.has_value();
        if (!Listing) return state;
        for (const json& item : *Listing)
            if (item.contains("chain"))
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
                if (verb == "add")
                    Exists = true;
                else if (verb == "delete")
                    *this = {};
                else
                    return false;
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
        TRule found{
            Rule.value("chain", ""), Rule.value("handle", std::int64_t{0}), Rule.value("comment", ""), {}};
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
    explicit TRuleBatch(const TTableState& Table)
        : FTableExists(Table.Exists), FChains(Table.Chains), FRules(Table.Rules) {}

    // The chain of the group on a hook, made (with the table, the base chain and the jump) when missing.
    // A chain made with PassTunnels is jumped to only for traffic off the tun links.
    std::string GroupChainFor(const char* Hook, const QString& Group, bool PassTunnels = false) {
        if (!FTableExists) {
            FCommands.push_back(Command("add", "table", {{"family", kFamily}, {"name", kTable}}));
            FTableExists = true;
        }
        if (!FChains.count(Hook)) {
            json base = ChainRef(Hook);
            base.update({{"type", "filter"}, {"hook", Hook}, {"prio", 0}, {"policy", "accept"}});
            FCommands.push_back(Command("add", "chain", std::move(base)));
            for (json& match : Exemptions(Hook))
                AddRule(Hook, {}, {std::move(match), Verdict("accept")});
            FChains.insert(Hook);
        }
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

    bool HasGroup(const QString& Group) const {
        const std::string group = Group.toStdString();
        return std::any_of(FChains.begin(), FChains.end(), [&](const std::string& chain) {
            const auto owner = GroupOf(chain);
            return owner && *owner == group;
        });
    }

    const json& Commands() const { return FCommands; }

private:
    using TRule = TTableState::TRule;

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

void TzelWindowsFirewall::Transact(const std::function<void(TRuleBatch&)>& ABuild) {
    const std::lock_guard lock(FLock);
    // One context while the calling threads stay in its namespace; what we knew was of that one.
    if (!FNft || !FNft->InCurrentNamespace()) {
        FNft = TNftables::Open();
        FKnown = nullptr;
    }
    if (!FNft) return;
    const std::optional<std::uint32_t> before = FNft->Generation();
    std::shared_ptr<const TKnownTable> known = std::exchange(FKnown, nullptr);
    if (!before || !known || known->Generation != *before)
        known = std::make_shared<const TKnownTable>(
            TKnownTable{TTableState::Listed(FNft->ListTable(kFamily, kTable)), before.value_or(0)});
    TRuleBatch batch(known->Table);
    ABuild(batch);
    if (batch.Commands().empty()) {
        if (before) FKnown = std::move(known);
        return;
    }
    const json document = {{"nftables", batch.Commands()}};
    if (FTranscript) FTranscript(document);
    const json echo = FNft->Run(document, true);
    // Ours was the only transaction since: nft's echo of it tells what the table holds now.
    const std::optional<std::uint32_t> after = FNft->Generation();
    if (!before || !after || *after != *before + 1 || !echo.is_object()) return;
    TTableState table = known->Table;
    if (table.Apply(echo.value("nftables", json::array())))
        FKnown = std::make_shared<const TKnownTable>(TKnownTable{std::move(table), *after});
}

void TzelWindowsFirewall::IPTunnelCreate(const QString& ATunnelName, IPv4 AIP) {
    // In 32-bit arithmetic: 0.0.0.0 gives a first range over every address, which holds the second.
    const auto server = static_cast<std::uint32_t>(AIP.Raw());
    json ranges = json::array({AddressRange(0, server - 1)});
    if (server != 0 && server < kTunnelTop) ranges.push_back(AddressRange(server + 1, kTunnelTop));
    Transact([&](TRuleBatch& policy) { AddBlockRule(policy, ATunnelName, ranges); });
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
    Transact([&](TRuleBatch& policy) {
        for (const TProtocol protocol : {TProtocol::Tcp, TProtocol::Udp})
            for (const TPortSide side : {TPortSide::Local, TPortSide::Remote})
                for (const TDirection direction : {TDirection::Input, TDirection::Output})
                    AddPortRule(policy, protocol, AGroupName, direction, side, ports);
    });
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
    Transact([&](TRuleBatch& policy) { policy.RemoveGroup(AGroup); });
}

bool TzelWindowsFirewall::HasRuleGroup(const QString& AGroup) {
    bool has = false;
    Transact([&](TRuleBatch& policy) { has = policy.HasGroup(AGroup); });
    return has;
}

} // namespace Quelmar
