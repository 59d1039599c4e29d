#pragma once
// What the service controller asks of the firewall: the named tunnel rule that lets one IPv4 address
// through, and the port rules of a group. They stand until the service removes them, whatever other
// programs do to the firewall. TzelWindowsFirewall is the one on nftables.

#include <QString>

#include "IPHelpers.h"

namespace Quelmar {

class IFirewallRules {
public:
    virtual ~IFirewallRules() = default;
    // Whether rules can be changed at all; the operations do not test it, callers do.
    virtual bool IsActive() const = 0;
    // Replaces the rule named ATunnelName by one that blocks everything the machine sends except to AIP.
    virtual void IPTunnelCreate(const QString& ATunnelName, IPv4 AIP) = 0;
    virtual void IPTunnelRemove(const QString& ATunnelName) = 0;
    // Blocks the ports of APorts (a comma list of ports and ranges "a-b") under the group AGroupName.
    virtual void PortsLock(const QString& AGroupName, const QString& APorts) = 0;
    virtual void PortsUnlock(const QString& AGroupName) = 0;
    virtual bool HasRuleGroup(const QString& AGroup) = 0;
    // Promises the group's rules as they stand now (left by an earlier run), so they stand until the group is
    // removed or replaced like rules made by this run; false, promising nothing, when the group is not there.
    virtual bool KeepRuleGroup(const QString& AGroup) = 0;
};

} // namespace Quelmar
