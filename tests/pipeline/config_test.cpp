/*
 * Checks how MakeCaptureConfig turns raw CaptureOptionValues into a CaptureConfig: normalising the
 * binding and deciding on IPv6, the order in which bad options are reported, how each option is
 * copied into the sniffer settings, the range limits on sizes, and how ParseCaptureMode parses
 * mode names regardless of case. Each test fills a fresh CaptureOptionValues, calls
 * MakeCaptureConfig, then reads either the error text or fields of the config and of its nested
 * sniffer options. The last test depends on the host's interfaces and skips itself when none of
 * them has a global IPv6 address.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pipeline/config.h"

#include "capture/bindings.h"

namespace ks {
namespace {

TEST(CaptureConfig, Binding) {
    // Each case pairs a binding text and an IPv6 option with the expected normalised binding.
    // wantError is read only when wantBinding is null, and wantIPv6 only when it is not. For
    // example, "0:3306" with "auto" expects "[::]:3306" with IPv6 on, while "false" keeps IPv6 off
    // even when an IPv6 address is bound.
    struct Case {
        const char* binding;
        const char* ipv6Option;
        const char* wantBinding;  // nullptr: error
        const char* wantError;
        bool wantIPv6;
    } cases[] = {
        {"127.0.0.1:3306", "auto", "127.0.0.1:3306", "", false},
        {"127.0.0.1:3306,[::1]:3306", "auto", "127.0.0.1:3306,[::1]:3306", "", true},
        {"127.0.0.1:3306,[::1]:3306", "false", "127.0.0.1:3306,[::1]:3306", "", false},
        {"127.0.0.1:3306", "true", "127.0.0.1:3306", "", true},
        {"0:3306", "auto", "[::]:3306", "", true},
        {"", "auto", nullptr, "binding flag required.", false},
        {"ns@(127.0.0.1:3306)", "auto", nullptr, "invalid binding namespace ns@(127.0.0.1:3306)", false},
        {"127.0.0.1", "auto", nullptr, "invalid binding 127.0.0.1", false},
    };
    for (const auto& c : cases) {
        // Tags every failure with the case's binding text so the failing table row can be found.
        SCOPED_TRACE(c.binding);
        // A fresh value for each case, so no field from the previous case carries over.
        CaptureOptionValues v;
        v.binding = c.binding;
        v.supportIPv6 = c.ipv6Option;
        auto r = MakeCaptureConfig(v);
        if (!c.wantBinding) {
            // An ASSERT ends the whole test, not just this case, so r.error() is read only once r
            // is known to hold an error.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.wantError);
            continue;
        }
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->binding, c.wantBinding);
        // bindingText keeps the input exactly as written while binding holds the normalised form,
        // as the "0:3306" row shows.
        EXPECT_EQ(r->bindingText, c.binding);
        EXPECT_EQ(r->supportIPv6, c.wantIPv6);
        // The IPv6 decision is checked in both places it is stored: the config's own flag and the
        // copy in the sniffer options.
        EXPECT_EQ(r->sniffer.supportIPv6, c.wantIPv6);
    }
    // Host names resolve; the text as written is kept for the watchdog.
    CaptureOptionValues v;
    v.binding = "localhost:3306";
    auto r = MakeCaptureConfig(v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bindingText, "localhost:3306");
    // Only the port is checked, because the address localhost resolves to depends on the host.
    EXPECT_NE(r->binding.find(":3306"), std::string::npos);
}

// The binding is checked before the capture mode, as the agent reports the first fault.
TEST(CaptureConfig, FirstFaultWins) {
    // Both the binding and the capture mode start out invalid. Once the binding is fixed the mode
    // error shows, which proves the mode is checked as well.
    CaptureOptionValues v;
    v.binding = "127.0.0.1";
    v.captureMode = "fast";
    EXPECT_EQ(MakeCaptureConfig(v).error().text(), "invalid binding 127.0.0.1");
    v.binding = "127.0.0.1:3306";
    EXPECT_EQ(MakeCaptureConfig(v).error().text(), "Unknown capture mode");
}

// Every option value reaches the sniffer settings, converted as the agent converts it.
TEST(CaptureConfig, SnifferSettings) {
    CaptureOptionValues v;
    v.binding = "127.0.0.1:3306";
    // Upper-case "AUTO" still maps to CapSyncMode::Auto.
    v.captureMode = "AUTO";
    v.captureDevice = "lo";
    v.dumpFile = "x.pcap";
    v.bufferSize = 1 << 20;
    v.snaplen = 1500;
    v.timeoutMs = 20;
    v.vlanLevel = 2;
    v.vlanId = 7;
    v.subsampling = 3;
    v.maxConn = 50;
    v.numProcs = 3;
    v.streamLengthLimit = int64_t{1} << 40;  // clamped to what an int holds
    auto c = MakeCaptureConfig(v);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->captureMode, CapSyncMode::Auto);
    EXPECT_EQ(c->captureDevice, "lo");
    EXPECT_EQ(c->dumpFile, "x.pcap");
    EXPECT_EQ(c->maxConn, 50);
    const SnifferOptions& s = c->sniffer;
    EXPECT_EQ(s.bufferSize, 1 << 20);
    EXPECT_EQ(s.snaplen, 1500);
    EXPECT_EQ(s.timeoutMs, 20);
    EXPECT_EQ(s.vlanLevel, 2);
    EXPECT_EQ(s.vlanId, 7);
    EXPECT_EQ(s.subsampling, 3);
    EXPECT_EQ(s.syncMode, CapSyncMode::Auto);
    // numProcs ends up as the sniffer's worker thread count.
    EXPECT_EQ(s.workerThreads, 3);
    // 1 << 40 is above INT32_MAX, so the stored value is INT32_MAX itself.
    EXPECT_EQ(s.reassembly.streamLengthLimit, INT32_MAX);
    // captureResponses is never set in the input; the config turns it on.
    EXPECT_TRUE(s.captureResponses);
    // A negative limit is passed through unchanged rather than clamped.
    v.streamLengthLimit = -5;
    EXPECT_EQ(MakeCaptureConfig(v)->sniffer.reassembly.streamLengthLimit, -5);
}

// Settings that size memory up front or multiply the capture filter are bounded, so a
// typo cannot make the agent allocate gigabytes before it reports anything.
TEST(CaptureConfig, BoundsOnSizes) {
    std::string many;
    for (int i = 1; i <= 65; ++i) many += fmt::format("{}10.0.0.{}:3306", i > 1 ? "," : "", i);
    // Cutting at the last comma drops the 65th binding and leaves exactly 64, which is the largest
    // count accepted.
    std::string enough = many.substr(0, many.rfind(','));
    struct Case {
        std::string binding;
        int64_t maxConn, vlanLevel, vlanId;
        const char* wantError;  // empty: accepted
    } cases[] = {
        {enough, 8000, 0, 0, ""},
        {many, 8000, 0, 0, "too many bindings: 65 (at most 64)"},
        {"127.0.0.1:3306", 1, 4, 4095, ""},
        {"127.0.0.1:3306", 1'000'000, 0, 0, ""},
        {"127.0.0.1:3306", 0, 0, 0, "invalid max-conn 0: must be between 1 and 1000000"},
        {"127.0.0.1:3306", -3, 0, 0, "invalid max-conn -3: must be between 1 and 1000000"},
        {"127.0.0.1:3306", 2147483647, 0, 0, "invalid max-conn 2147483647: must be between 1 and 1000000"},
        {"127.0.0.1:3306", 8000, 5, 0, "invalid vlan-level 5: must be between 0 and 4"},
        {"127.0.0.1:3306", 8000, -1, 0, "invalid vlan-level -1: must be between 0 and 4"},
        {"127.0.0.1:3306", 8000, 1, 4096, "invalid vlan-id 4096: must be between 0 and 4095"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wantError);
        CaptureOptionValues v;
        v.binding = c.binding;
        v.maxConn = c.maxConn;
        v.vlanLevel = c.vlanLevel;
        v.vlanId = c.vlanId;
        auto r = MakeCaptureConfig(v);
        // *c.wantError is true for a non-empty string, so an empty wantError means the case must
        // succeed.
        if (*c.wantError) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.wantError);
        } else {
            ASSERT_TRUE(r) << r.error().text();
            // On success maxConn is stored unchanged, including the upper bound of 1,000,000.
            EXPECT_EQ(r->maxConn, c.maxConn);
        }
    }
}

TEST(CaptureConfig, CaptureMode) {
    // Lower, upper and mixed case all parse.
    EXPECT_EQ(*ParseCaptureMode("sync"), CapSyncMode::Sync);
    EXPECT_EQ(*ParseCaptureMode("ASYNC"), CapSyncMode::Async);
    EXPECT_EQ(*ParseCaptureMode("Auto"), CapSyncMode::Auto);
    auto bad = ParseCaptureMode("fast");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "Unknown capture mode");
}

}  // namespace
}  // namespace ks

namespace ks {
namespace {

// binding-add-interfaces takes the interfaces' IPv6 addresses unless IPv6 is ruled
// out; with "auto" they then make the bindings need IPv6.
TEST(CaptureConfig, AddedInterfacesFollowTheIPv6Option) {
    // If asking for IPv6 addresses adds none, the three options would give the same bindings, so
    // the test cannot tell them apart.
    if (SniffableDeviceIPs(".*", true).size() == SniffableDeviceIPs(".*", false).size())
        GTEST_SKIP() << "no interface with a global IPv6 address";
    struct Case {
        const char* option;
        bool wantV6Binds, wantIPv6;
    } cases[] = {{"auto", true, true}, {"true", true, true}, {"false", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        CaptureOptionValues v;
        v.binding = "127.0.0.1:3306";
        // Adds the address of every interface, on port 3306, to the explicit loopback binding.
        v.bindingAddInterfaces = ".*:3306";
        v.supportIPv6 = c.option;
        auto r = MakeCaptureConfig(v);
        ASSERT_TRUE(r) << r.error().text();
        // IPv6 addresses appear in brackets in the binding, so a '[' shows whether any IPv6 bind
        // was added.
        EXPECT_EQ(r->binding.find('[') != std::string::npos, c.wantV6Binds) << r->binding;
        EXPECT_EQ(r->supportIPv6, c.wantIPv6);
        // What the user sees and the watchdog re-resolves: the text with the
        // interfaces' addresses added, before normalisation.
        EXPECT_EQ(r->bindingText.rfind("127.0.0.1:3306,", 0), 0u) << r->bindingText;
    }
}

}  // namespace
}  // namespace ks
