// The capture layer's Windows side under wine: the packet driver's device names and
// device rule, the system's adapter list and resolver.
#include <gtest/gtest.h>

#include <string>

#include "capture/bindings.h"
#include "capture/host_interfaces.h"
#include "capture/pcap.h"
#include "capture/pcap_lib.h"

namespace ks {
namespace {

TEST(WindowsDevices, MonitoredDevices) {
    // Every test device gets an address, so only the name and the flags decide the outcome.
    auto dev = [](const char* name, uint32_t flags) {
        Interface i;
        i.Name = name;
        i.Flags = flags;
        i.Addresses.push_back({10, 0, 0, 5});
        return i;
    };
    const char* adapter = "\\Device\\NPF_{4A1B3C2D-0000-1111-2222-333344445555}";
    // A name in the packet driver's device namespace is monitored when up.
    EXPECT_TRUE(IsMonitoredDevice(dev(adapter, Interface::kFlagUp)));
    EXPECT_FALSE(IsMonitoredDevice(dev(adapter, 0)));  // down
    // The driver's loopback device is refused even when it is up.
    EXPECT_FALSE(IsMonitoredDevice(dev("\\Device\\NPF_Loopback", Interface::kFlagUp | Interface::kFlagLoopback)));
    // A name outside the driver's namespace is refused.
    EXPECT_FALSE(IsMonitoredDevice(dev("eth0", Interface::kFlagUp)));
}

TEST(WindowsDevices, DriverNamespaceAndFlags) {
    // A bare braced adapter name gets the driver's device prefix; a name that already has it is
    // returned unchanged.
    EXPECT_EQ(pcaplib::LibraryDeviceName("{4A1B3C2D-0000-1111-2222-333344445555}"),
              "\\Device\\NPF_{4A1B3C2D-0000-1111-2222-333344445555}");
    EXPECT_EQ(pcaplib::LibraryDeviceName("\\Device\\NPF_Loopback"), "\\Device\\NPF_Loopback");
    EXPECT_TRUE(pcaplib::DeviceUp(0)) << "the driver does not report the state: every device is up";
}

TEST(WindowsDevices, HostAdapters) {
    Error err;
    const HostInterfaceList ifs = HostInterfaces(err);
    ASSERT_FALSE(err) << err.text();
    size_t addrs = 0;
    // Each entry pairs an adapter name with its addresses as raw bytes: 4 for IPv4, 16 for IPv6.
    for (const auto& [name, ips] : ifs) {
        EXPECT_FALSE(name.empty());
        for (const auto& ip : ips) EXPECT_TRUE(ip.size() == 4 || ip.size() == 16) << name;
        addrs += ips.size();
    }
    EXPECT_GT(addrs, 0u) << "no adapter has an address";
}

TEST(WindowsDevices, ResolvesNames) {
    // Winsock is started by the resolver itself.
    const auto binds = GetOrResolveBindStr("localhost:3306");
    ASSERT_FALSE(binds.empty());
    // localhost may resolve to either loopback form, or both.
    for (const auto& b : binds) EXPECT_TRUE(b == "127.0.0.1:3306" || b == "[::1]:3306") << b;
}

}  // namespace
}  // namespace ks
