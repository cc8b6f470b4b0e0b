/*
 * Lists the host's network interfaces with their IPv4 and IPv6 addresses from getifaddrs, and
 * decides which capture devices are watched when none is configured; name resolution needs no
 * start-up on this platform.
 */
#include "capture/host_interfaces.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

#include "capture/bindings.h"

namespace ks {

HostInterfaceList HostInterfaces(Error& err) {
    HostInterfaceList out;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) {
        err = Error("getifaddrs failed");
        return out;
    }
    for (ifaddrs* a = all; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        auto it = std::find_if(out.begin(), out.end(), [&](auto& p) { return p.first == a->ifa_name; });
        // getifaddrs gives one entry per address, so a name repeats; addresses are grouped under
        // the name's first entry, and a name with no address still gets an entry with an empty
        // list.
        if (it == out.end()) {
            out.emplace_back(a->ifa_name, std::vector<IPBytes>{});
            it = out.end() - 1;
        }
        if (!a->ifa_addr) continue;
        if (a->ifa_addr->sa_family == AF_INET) {
            const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr);
            it->second.emplace_back(b, b + 4);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr);
            it->second.emplace_back(b, b + 16);
        }
    }
    freeifaddrs(all);
    return out;
}

void StartResolver() {}

bool IsMonitoredDevice(const Interface& ifc) {
    if (!ifc.IsUp() || ifc.Addresses.empty()) return false;
    if (ifc.Name == "any") return false;
    // Matched as name prefixes, so "can" also leaves out "can0" and "can1" and "usbmon" leaves out
    // "usbmon1".
    static const char* const kPseudo[] = {"bluetooth", "usbmon", "nflog", "nfqueue", "dbus", "netlink", "can", "vcan"};
    for (const char* p : kPseudo)
        if (ifc.Name.rfind(p, 0) == 0) return false;
    // Besides the loopback device, only devices libpcap knows as wired or wireless
    // network interfaces (or whose kind it cannot tell, like bridges and tunnels).
    if (ifc.IsLoopback()) return ifc.Name == "lo";
    return true;
}

}  // namespace ks
