/*
 * Tests the delivery client layer. NewClient picks a datagram or stream client from a network name
 * and an address, and it rejects bad input. The UDP and Unix clients are driven through Write,
 * Reset and Close against test receivers. ChooseAggregator walks a list of URIs within a shared
 * time budget, retrying a socket path before it falls back to the next entry.
 */
#include "delivery/client.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "delivery/sender.h"
#include "receivers.h"

namespace ks {
namespace {

using namespace std::chrono_literals;
using aggregator::NewClient;

// Views the characters of s as bytes without copying, so the span is valid only while the string
// data it points into lives.
std::span<const uint8_t> bytes(std::string_view s) {
    return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(NewClient, NetworkChoice) {
    testing::UdpReceiver udp;
    // The process id in the name keeps concurrent runs from sharing a path. NewClient succeeds for
    // this path even though no file exists yet.
    const std::string sock =
        (std::filesystem::temp_directory_path() / ("ks-cl-" + std::to_string(::getpid()) + ".sock")).string();
    struct Case {
        std::string network, address;
        bool packet;
    } cases[] = {
        {"auto", udp.Address(), true}, {"udp", udp.Address(), true},
        {"udp4", udp.Address(), true}, {"auto", sock, false},
        {"unix", sock, false},         {"unix", std::string(aggregator::kTestDummyAddress), true},
    };
    // With auto, the choice follows the address form: host:port gives a packet client and a
    // filesystem path gives a stream client. With unix, the test dummy address is expected to be
    // packet-oriented.
    for (const auto& c : cases) {
        auto r = NewClient(c.network, c.address);
        ASSERT_TRUE(r.ok()) << c.network << " " << c.address << ": " << r.error().text();
        EXPECT_EQ((*r)->IsPacketOriented(), c.packet) << c.network << " " << c.address;
    }
    // An unknown network name throws as a programming fault, unlike a bad address, which comes
    // back as an error result.
    EXPECT_THROW(NewClient("tcp", "127.0.0.1:1"), ProgrammingFault);
    EXPECT_FALSE(NewClient("udp", "127.0.0.1").ok());        // no port
    EXPECT_FALSE(NewClient("udp6", "127.0.0.1:8034").ok());  // wrong family
    EXPECT_FALSE(NewClient("udp", "no-such-host.invalid:8034").ok());
    // Ports outside 16 bits are refused, not taken modulo 65536.
    for (const char* bad : {"127.0.0.1:99999", "127.0.0.1:65536", "[::1]:4294967297", "127.0.0.1:000000080"}) {
        auto r = NewClient("udp", bad);
        ASSERT_FALSE(r.ok()) << bad;
        // The text must match exactly, so the zero-padded form is refused with the same message as
        // the overlong ports.
        EXPECT_EQ(r.error().text(), std::string("address ") + bad + ": invalid port");
    }
    EXPECT_TRUE(NewClient("udp", "127.0.0.1:65535").ok());
}

TEST(UdpClient, EachWriteIsOneDatagram) {
    testing::UdpReceiver rx;
    auto c = NewClient("auto", rx.Address());
    ASSERT_TRUE(c.ok());
    // The empty string is included because a zero-length write still sends one empty datagram.
    for (std::string_view s : {"one", "two", ""}) {
        auto w = (*c)->Write(bytes(s));
        EXPECT_FALSE(w.err) << w.err.text();
        EXPECT_EQ(w.written, s.size());
    }
    auto got = rx.WaitFor(3);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", ""}));
    (*c)->Close();
    // After Close, Write reports an error instead of reopening the socket.
    EXPECT_TRUE((*c)->Write(bytes("x")).err);
}

TEST(UnixClient, ErrorsAndReconnect) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("ks-ux-" + std::to_string(::getpid()) + ".sock")).string();
    ::unlink(path.c_str());
    auto c = NewClient("unix", path);
    ASSERT_TRUE(c.ok());
    // The client connects lazily on Write. A failed connect returns an error but leaves the client
    // usable for later writes.
    auto w = (*c)->Write(bytes("x"));
    EXPECT_EQ(w.err.text(), "UnixClient.Write: cannot connect");
    {
        testing::UnixReceiver rx(path);
        EXPECT_FALSE((*c)->Write(bytes("hello ")).err);
        EXPECT_FALSE((*c)->Write(bytes("world")).err);
        // Both writes travel over one connection and arrive as one byte stream: 6 + 5 = 11 bytes.
        EXPECT_EQ(rx.WaitForBytes(11), "hello world");
        EXPECT_EQ(rx.Connections(), 1);
        (*c)->Reset();  // the next write connects afresh
        EXPECT_FALSE((*c)->Write(bytes("!")).err);
        EXPECT_EQ(rx.WaitForBytes(12), "hello world!");
        EXPECT_EQ(rx.Connections(), 2);
    }
    (*c)->Close();
    // Close is final, and its error text differs from the connect failure.
    EXPECT_EQ((*c)->Write(bytes("x")).err.text(), "UnixClient.Write: closed");
}

TEST(ChooseAggregator, FallsBackAfterTheSharedBudget) {
    testing::UdpReceiver rx;
    AggregatorSettings s;
    // The first URI lies in a directory that does not exist, so every connect attempt to it fails.
    s.uris = {"/nonexistent-dir/agg.sock", rx.Address()};
    s.budget = 400ms;
    s.retryDelay = 50ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = ChooseAggregator(s);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, rx.Address());
    // The socket path is retried until the budget is spent, not given up at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    // The UDP probe is an empty datagram.
    EXPECT_EQ(rx.WaitFor(1), std::vector<std::string>{""});
}

TEST(ChooseAggregator, UnresolvableOnlyGivesNoValidUris) {
    AggregatorSettings s;
    s.uris = {"no-such-host.invalid:8034"};
    s.budget = 300ms;
    s.retryDelay = 50ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = ChooseAggregator(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "No valid aggregator URIs");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(ChooseAggregator, UsableSocketIsPreferred) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("ks-ch-" + std::to_string(::getpid()) + ".sock")).string();
    testing::UnixReceiver rx(path);
    AggregatorSettings s;
    // The socket path comes first and a receiver listens on it, so the UDP entry is never reached.
    s.uris = {path, "127.0.0.1:8034"};
    auto r = ChooseAggregator(s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, path);
    EXPECT_EQ(DefaultAggregatorUris(),
              (std::vector<std::string>{"/var/run/kestrune/ks-aggregator/ks-aggregator.sock", "127.0.0.1:8034"}));
}

}  // namespace
}  // namespace ks
