// The aggregator clients on Windows: UDP over Winsock to a real UDP socket, and the
// socket-path address that Windows does not offer.
#include <gtest/gtest.h>
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <chrono>
#include <string>
#include <vector>

#include "delivery/client.h"
#include "delivery/sender.h"

namespace ks {
namespace {

using namespace std::chrono_literals;
using aggregator::NewClient;

std::span<const uint8_t> bytes(std::string_view s) {
    return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// A UDP socket on a free loopback port.
class UdpReceiver {
public:
    UdpReceiver() {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 2), &data);
        sock_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sock_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        int len = sizeof sa;
        getsockname(sock_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        DWORD timeoutMs = 5000;
        setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
    }
    ~UdpReceiver() {
        closesocket(sock_);
        WSACleanup();
    }
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The next `n` datagrams (fewer when 5 s pass without one).
    std::vector<std::string> WaitFor(size_t n) {
        std::vector<std::string> out;
        char buf[2048];
        while (out.size() < n) {
            const int got = recv(sock_, buf, sizeof buf, 0);
            if (got < 0) break;
            out.emplace_back(buf, static_cast<size_t>(got));
        }
        return out;
    }

private:
    SOCKET sock_ = INVALID_SOCKET;
    unsigned short port_ = 0;
};

TEST(NewClient, NetworkChoiceOnWindows) {
    UdpReceiver udp;
    for (const char* net : {"auto", "udp", "udp4"}) {
        auto r = NewClient(net, udp.Address());
        ASSERT_TRUE(r.ok()) << net << ": " << r.error().text();
        EXPECT_TRUE((*r)->IsPacketOriented());
    }
    // A socket path, chosen by "auto" or asked for: not offered here.
    for (const char* net : {"auto", "unix"}) {
        auto r = NewClient(net, "/var/run/kestrune/ks-aggregator/ks-aggregator.sock");
        ASSERT_FALSE(r.ok()) << net;
        EXPECT_EQ(r.error().text(), "socket type not supported by OS");
    }
    EXPECT_TRUE(NewClient("unix", std::string(aggregator::kTestDummyAddress)).ok());
    EXPECT_THROW(NewClient("tcp", "127.0.0.1:1"), ProgrammingFault);
    EXPECT_FALSE(NewClient("udp", "127.0.0.1").ok());        // no port
    EXPECT_FALSE(NewClient("udp6", "127.0.0.1:8034").ok());  // wrong family
    EXPECT_EQ(NewClient("udp", "127.0.0.1:65536").error().text(), "address 127.0.0.1:65536: invalid port");
}

TEST(UdpClient, EachWriteIsOneDatagram) {
    UdpReceiver rx;
    auto c = NewClient("auto", rx.Address());
    ASSERT_TRUE(c.ok()) << c.error().text();
    for (std::string_view s : {"one", "two", ""}) {
        auto w = (*c)->Write(bytes(s));
        EXPECT_FALSE(w.err) << w.err.text();
        EXPECT_EQ(w.written, s.size());
    }
    EXPECT_EQ(rx.WaitFor(3), (std::vector<std::string>{"one", "two", ""}));
    (*c)->Close();
    EXPECT_TRUE((*c)->Write(bytes("x")).err);
}

// The default socket path is given up at once, without spending the shared budget.
TEST(ChooseAggregator, SocketPathIsSkippedAtOnce) {
    UdpReceiver rx;
    AggregatorSettings s;
    s.uris = {"/var/run/kestrune/ks-aggregator/ks-aggregator.sock", rx.Address()};
    s.budget = 2s;
    s.retryDelay = 50ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = ChooseAggregator(s);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, rx.Address());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(rx.WaitFor(1), std::vector<std::string>{""});  // the probe
}

}  // namespace
}  // namespace ks
