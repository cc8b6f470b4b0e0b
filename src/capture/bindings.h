#pragma once
// Server bindings and capture devices: the `binding` option parsed and normalised,
// and for each capture device the concrete server endpoints seen on it.
#include <optional>
#include <string>
#include <vector>

#include "capture/addr.h"
#include "capture/pcap.h"
#include "core/error.h"

namespace ks {

struct Bindings {
    std::vector<std::string> bind;  // normalised bind strings
    std::string ns;                 // namespace, empty when none
    std::string GetBinds() const;
    bool RequiresIPv6() const;
    std::string String() const;
};

// None when the text does not parse (see the namespace form "name@(binds)").
std::optional<Bindings> ParseBindings(const std::string& text, bool resolve);

struct Netdevice {
    std::string Name;
    std::vector<TcpEndpoint> Binds;
    bool IsLoopback = false;
    Error Err;
    std::string String() const;
    int Port() const;  // the port shared by all binds, or -1
};

// The capture-file pseudo-device: it stands for 127.0.0.1 and ::1.
inline constexpr const char* kTestDevice = "KStestDEV";

// Names of the devices worth capturing on. On Linux: up, with an address, and a real
// network interface or the loopback device (not "any" nor a bluetooth, USB, netlink,
// D-Bus, nflog or nfqueue pseudo-device). On Windows: up, and named by the packet
// driver after an adapter (the adapter's identifier in braces).
Result<std::vector<std::string>> NetworkDevices();
// The device filter behind NetworkDevices, exposed for tests.
bool IsMonitoredDevice(const Interface& ifc);

Netdevice DenormalizeBindings(const std::string& bindingText, bool supportIPv6, bool quiet, const std::string& device);
// Same, with the device's addresses given (for tests and callers that already
// enumerated them).
Netdevice DenormalizeBindingsWithAddrs(const std::string& bindingText, bool supportIPv6, bool quiet,
                                       const std::string& device, const std::vector<std::string>& addrs,
                                       bool isLoopback);

std::vector<Netdevice> GetCaptureDevices(const std::string& captureDevice, const std::string& bindingText,
                                         bool supportIPv6, bool quiet);
// Loopback augmentation: every loopback device also gets the other devices' binds.
void AugmentLoopbackDevices(std::vector<Netdevice>& devices);

// Global-unicast addresses of host interfaces whose name matches the pattern.
std::vector<IPBytes> SniffableDeviceIPs(const std::string& namePattern, bool includeIPv6);

// "iface-regexp:port,..." into bind strings of the matching devices' addresses.
std::vector<std::string> parseIfaceBinding(const std::string& text, bool includeIPv6);

}  // namespace ks
