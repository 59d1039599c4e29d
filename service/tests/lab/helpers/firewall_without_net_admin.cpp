// Drops CAP_NET_ADMIN, then prints IsActive and how each firewall operation ends, one line each.

#include <cstdio>
#include <functional>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "zelWindowsFirewall.h"

using namespace Quelmar;

int main() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return 2;
    const unsigned bit = 1u << (CAP_NET_ADMIN % 32);
    __user_cap_data_struct& set = data[CAP_NET_ADMIN / 32];
    set.effective &= ~bit;
    set.permitted &= ~bit;
    set.inheritable &= ~bit;
    if (::syscall(SYS_capset, &header, data) != 0) return 3;

    TzelWindowsFirewall firewall;
    std::printf("IsActive %s\n", firewall.IsActive() ? "true" : "false");
    const std::pair<const char*, std::function<void()>> operations[] = {
        {"IPTunnelCreate", [&] { firewall.IPTunnelCreate("VPN Server Tunnel", IPv4("198.18.0.1")); }},
        {"PortsLock", [&] { firewall.PortsLock("WebRTC Block", "3478,19302"); }},
        {"PortsUnlock", [&] { firewall.PortsUnlock("WebRTC Block"); }},
        {"IPTunnelRemove", [&] { firewall.IPTunnelRemove("VPN Server Tunnel"); }},
        {"HasRuleGroup", [&] { firewall.HasRuleGroup("WebRTC Block"); }},
        {"KeepRuleGroup", [&] { firewall.KeepRuleGroup("VPN Server Tunnel"); }},
    };
    for (const auto& [name, operation] : operations) {
        try {
            operation();
            std::printf("%s done\n", name);
        } catch (const Exception& e) {
            std::printf("%s %s\n  %s\n", name, e.ClassName(), e.what());
        }
    }
    return 0;
}
