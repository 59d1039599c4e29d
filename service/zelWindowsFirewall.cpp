#include "zelWindowsFirewall.h"

#include <QStringList>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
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

// The firewall's "policy object" here: our table as read just before, and the commands of one transaction
// built against it.
class TzelWindowsFirewall::TRuleBatch {
public:
    explicit TRuleBatch(TNftables& Nft) : FNft(Nft) {
        const std::optional<json> listing = Nft.ListTable(kFamily, kTable);
        FTableExists = listing.has_value();
        if (!FTableExists) return;
        for (const json& item : *listing) {
            if (item.contains("chain")) {
                FChains.insert(item["chain"].value("name", ""));
            } else if (item.contains("rule")) {
                const json& rule = item["rule"];
                TRule found{rule.value("chain", ""),
                            rule.value("handle", std::int64_t{0}),
                            rule.value("comment", ""),
                            {}};
                for (const json& statement : rule.value("expr", json::array()))
                    for (const char* verdict : {"jump", "goto"})
                        if (statement.contains(verdict))
                            found.Target = statement[verdict].value("target", "");
                FRules.push_back(std::move(found));
            }
        }
    }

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

    void Commit() {
        if (FCommands.empty()) return;
        FNft.Run({{"nftables", std::move(FCommands)}});
        FCommands = json::array();
    }

private:
    struct TRule {
        std::string Chain;
        std::int64_t Handle;
        std::string Comment;
        std::string Target; // of a jump or goto
    };

    void DeleteRule(const TRule& Rule) {
        FCommands.push_back(Command(
            "delete", "rule",
            {{"family", kFamily}, {"table", kTable}, {"chain", Rule.Chain}, {"handle", Rule.Handle}}));
    }

    TNftables& FNft;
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

void TzelWindowsFirewall::IPTunnelCreate(const QString& ATunnelName, IPv4 AIP) {
    const auto nft = TNftables::Open();
    if (!nft) return;
    // In 32-bit arithmetic: 0.0.0.0 gives a first range over every address, which holds the second.
    const auto server = static_cast<std::uint32_t>(AIP.Raw());
    json ranges = json::array({AddressRange(0, server - 1)});
    if (server != 0 && server < kTunnelTop) ranges.push_back(AddressRange(server + 1, kTunnelTop));

    TRuleBatch policy(*nft);
    AddBlockRule(policy, ATunnelName, ranges);
    policy.Commit();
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
    const auto nft = TNftables::Open();
    if (!nft) return;
    TRuleBatch policy(*nft);
    for (const TProtocol protocol : {TProtocol::Tcp, TProtocol::Udp})
        for (const TPortSide side : {TPortSide::Local, TPortSide::Remote})
            for (const TDirection direction : {TDirection::Input, TDirection::Output})
                AddPortRule(policy, protocol, AGroupName, direction, side, ports);
    policy.Commit();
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
    const auto nft = TNftables::Open();
    if (!nft) return;
    TRuleBatch policy(*nft);
    policy.RemoveGroup(AGroup);
    policy.Commit();
}

bool TzelWindowsFirewall::HasRuleGroup(const QString& AGroup) {
    const auto nft = TNftables::Open();
    return nft && TRuleBatch(*nft).HasGroup(AGroup);
}

} // namespace Quelmar
