#include "capture/host_interfaces.h"

// clang-format off: winsock2.h must come before the IP helper's headers.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <string>
#include <vector>

#include "capture/bindings.h"

namespace ks {
namespace {

std::string utf8(const wchar_t* w) {
    if (!w || !*w) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string s(static_cast<size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

}  // namespace

HostInterfaceList HostInterfaces(Error& err) {
    HostInterfaceList out;
    // The list's size is known only by asking; it may grow between the calls.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buf.resize(size);
        rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc == ERROR_NO_DATA) return out;
    if (rc != NO_ERROR) {
        err = Error("GetAdaptersAddresses failed (Windows error " + std::to_string(rc) + ")");
        return out;
    }
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        // The name users see (the adapter's identifier when it has none).
        std::string name = utf8(a->FriendlyName);
        if (name.empty()) name = a->AdapterName ? a->AdapterName : "";
        std::vector<IPBytes> ips;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (!sa) continue;
            if (sa->sa_family == AF_INET) {
                const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
                ips.emplace_back(b, b + 4);
            } else if (sa->sa_family == AF_INET6) {
                const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
                ips.emplace_back(b, b + 16);
            }
        }
        out.emplace_back(std::move(name), std::move(ips));
    }
    return out;
}

void StartResolver() {
    // Never cleaned up: the process may resolve names until it ends.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

// The packet driver names each adapter's device after the adapter's identifier, in
// braces; its other devices (the loopback adapter, dial-up and similar) are left out
// unless configured.
bool IsMonitoredDevice(const Interface& ifc) { return ifc.IsUp() && ifc.Name.find('{') != std::string::npos; }

}  // namespace ks
