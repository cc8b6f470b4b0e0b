// The capture layer on this host's own devices: the loopback device "lo" as libpcap
// lists it, opened live, and the device rule of Linux.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "capture/bindings.h"
#include "capture/pcap.h"

namespace ks {
namespace {

std::vector<std::string> texts(const Netdevice& d) {
    std::vector<std::string> v;
    for (const auto& b : d.Binds) v.push_back(b.String());
    return v;
}

TEST(Pcap, DeviceOpenErrors) {
    auto [c, cerr] = Pcap::Create("lo");
    ASSERT_FALSE(cerr);
    EXPECT_EQ(c->SetBufferSize(-1).text(), "negative buffer size");
    c->Close();

    auto [bad, berr] = OpenLive("no-such-device0", 1 << 20, 65535, false, 0);
    ASSERT_TRUE(berr);
}

TEST(Pcap, LiveLoopbackTimeoutFloorAndBreakFromOtherThread) {
    if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
    auto [p, err] = OpenLive("lo", 1 << 20, 65535, false, 0);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(p->Timeout, 10);
    EXPECT_EQ(p->Datalink(), 1);
    ASSERT_TRUE(p->SetFilter("tcp and port 1"));
    std::thread stopper([&] {
        // Real timing: nothing matches the filter, so there is no callback to signal
        // from; the break must find the loop blocked inside libpcap.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        p->BreakLoop();
    });
    const auto t0 = std::chrono::steady_clock::now();
    p->LoopInPlace(0, [](TcpPacket&) { return false; });
    stopper.join();
    // The loop returned because of BreakLoop (nothing matches port 1).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    auto st = p->Stats();
    EXPECT_TRUE(st) << st.error().text();
}

// A listener on the loopback device, and a connection to it with a few writes each
// way, each side waiting for the other's bytes so that every write is a packet.
class LoopbackExchange {
public:
    LoopbackExchange() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(srv_, reinterpret_cast<sockaddr*>(&a), len), 0);
        EXPECT_EQ(::listen(srv_, 1), 0);
        EXPECT_EQ(::getsockname(srv_, reinterpret_cast<sockaddr*>(&a), &len), 0);
        addr_ = a;
    }
    ~LoopbackExchange() { ::close(srv_); }
    uint16_t Port() const { return ntohs(addr_.sin_port); }
    void Run(int writesEachWay) {
        const int cli = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(cli, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_), 0);
        const int acc = ::accept(srv_, nullptr, nullptr);
        char buf[8];
        for (int i = 0; i < writesEachWay; ++i) {
            EXPECT_EQ(::write(cli, "ping", 4), 4);
            EXPECT_EQ(::read(acc, buf, sizeof buf), 4);
            EXPECT_EQ(::write(acc, "pong", 4), 4);
            EXPECT_EQ(::read(cli, buf, sizeof buf), 4);
        }
        ::close(cli);
        ::close(acc);
    }

private:
    int srv_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr_{};
};

TEST(Pcap, LoopbackCaptureQueuesEachPacketOnceAndKeepsBothDirections) {
    if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
    for (const bool skipEchoes : {false, true}) {
        SCOPED_TRACE(skipEchoes ? "echoes skipped" : "echoes kept");
        LoopbackExchange conn;
        auto [p, err] = OpenLive("lo", 1 << 20, 65535, false, 10);
        ASSERT_FALSE(err) << err.text();
        if (skipEchoes) {
            ASSERT_TRUE(p->SkipLoopbackEchoes());
        }
        ASSERT_TRUE(p->SetFilter(fmt::format("tcp port {}", conn.Port())));
        constexpr int kWrites = 5;
        conn.Run(kWrites);
        int toServer = 0, fromServer = 0, frames = 0;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            p->BreakLoop();
        });
        p->LoopInPlace(0, [&](TcpPacket& pkt) {
            ++frames;
            if (!pkt.Payload.empty()) ++(pkt.Dest == conn.Port() ? toServer : fromServer);
            return false;
        });
        stopper.join();
        EXPECT_EQ(toServer, kWrites);
        EXPECT_EQ(fromServer, kWrites);
        auto st = p->Stats();
        ASSERT_TRUE(st) << st.error().text();
        // libpcap hands each packet once either way; unless told not to, the kernel
        // queues the leaving copy too.
        EXPECT_EQ(st->Received, (skipEchoes ? 1u : 2u) * uint32_t(frames));
        p->Close();
    }
}

TEST(Pcap, FindAllDevsListsLoopback) {
    auto devs = FindAllDevs();
    ASSERT_TRUE(devs) << devs.error().text();
    auto lo = FindOneDev("lo");
    ASSERT_TRUE(lo);
    EXPECT_TRUE(lo->IsLoopback());
    EXPECT_EQ(lo->HardwareAddr, (std::vector<uint8_t>{0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50}));
    EXPECT_FALSE(lo->Addresses.empty());
    for (const auto& d : *devs) EXPECT_FALSE(d.Addresses.empty()) << d.Name;
    EXPECT_TRUE(FindOneDev("no-such-device0").error().is_eof());
}

TEST(Bindings, MonitoredDevices) {
    auto dev = [](const char* name, uint32_t flags, bool addr) {
        Interface i;
        i.Name = name;
        i.Flags = flags;
        if (addr) i.Addresses.push_back({10, 0, 0, 5});
        return i;
    };
    EXPECT_TRUE(IsMonitoredDevice(dev("eth0", Interface::kFlagUp, true)));
    EXPECT_TRUE(IsMonitoredDevice(dev("lo", Interface::kFlagUp | Interface::kFlagLoopback, true)));
    EXPECT_FALSE(IsMonitoredDevice(dev("eth1", 0, true)));  // down
    EXPECT_FALSE(IsMonitoredDevice(dev("eth2", Interface::kFlagUp, false)));
    EXPECT_FALSE(IsMonitoredDevice(dev("any", Interface::kFlagUp, true)));
    EXPECT_FALSE(IsMonitoredDevice(dev("bluetooth0", Interface::kFlagUp, true)));
    EXPECT_FALSE(IsMonitoredDevice(dev("usbmon1", Interface::kFlagUp, true)));
    EXPECT_FALSE(IsMonitoredDevice(dev("nflog", Interface::kFlagUp, true)));
    EXPECT_FALSE(IsMonitoredDevice(dev("dbus-system", Interface::kFlagUp, true)));

    // On this host the loopback device is always there and monitored.
    auto names = NetworkDevices();
    ASSERT_TRUE(names) << names.error().text();
    EXPECT_NE(std::find(names->begin(), names->end(), "lo"), names->end());
    auto lo = DenormalizeBindings("0.0.0.0:3306", false, true, "lo");
    EXPECT_TRUE(lo.IsLoopback);
    EXPECT_EQ(texts(lo), std::vector<std::string>{"127.0.0.1:3306"});
}

}  // namespace
}  // namespace ks
