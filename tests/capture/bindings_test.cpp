/*
 * Tests for binding specs. ParseBindings reads a comma-separated list of host:port binds,
 * optionally wrapped as ns@(list) to name a namespace. With its second argument false it rejects
 * host names. DenormalizeBindingsWithAddrs turns the binds into a Netdevice's concrete binds: it
 * expands wildcards over the device's addresses, drops IPv6 when unsupported, removes duplicates
 * and sorts by text. AugmentLoopbackDevices then copies the other devices' binds onto loopback
 * devices, and parseIfaceBinding picks binds from interface-name patterns.
 */
#include "capture/bindings.h"

#include <gtest/gtest.h>

namespace ks {
namespace {

// Renders each bind through String, so whole devices compare as lists of text.
std::vector<std::string> texts(const Netdevice& d) {
    std::vector<std::string> v;
    for (const auto& b : d.Binds) v.push_back(b.String());
    return v;
}

TEST(Bindings, Parse) {
    struct Case {
        const char* in;
        bool ok;
        const char* ns;
        const char* binds;
    } cases[] = {
        {"127.0.0.1:3306", true, "", "127.0.0.1:3306"},
        {"127.0.0.1:3306,[::1]:3306", true, "", "127.0.0.1:3306,[::1]:3306"},
        {"0:3306", true, "", "[::]:3306"},
        {"netns1@(10.0.0.5:3306,10.0.0.6:3306)", true, "netns1", "10.0.0.5:3306,10.0.0.6:3306"},
        {"netns1@10.0.0.5:3306", false, "", ""},
        {"@(10.0.0.5:3306)", false, "", ""},
        {"netns1@()", false, "", ""},
        {"netns1@(10.0.0.5:3306", false, "", ""},
        {"127.0.0.1:3306,", false, "", ""},
        {"", false, "", ""},
        {"127.0.0.1:99999", false, "", ""},
    };
    for (const auto& c : cases) {
        auto b = ParseBindings(c.in, false);
        ASSERT_EQ(b.has_value(), c.ok) << c.in;
        // A failed parse has no fields to compare, so the case ends at the has_value check.
        if (!b) continue;
        EXPECT_EQ(b->ns, c.ns);
        // GetBinds joins the normalized binds with commas and no spaces, so "0:3306" comes back as
        // "[::]:3306".
        EXPECT_EQ(b->GetBinds(), c.binds);
    }
    auto b = ParseBindings("n@(127.0.0.1:1)", false);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->String(), "n@(127.0.0.1:1)");
    EXPECT_FALSE(ParseBindings("127.0.0.1:3306", false)->RequiresIPv6());
    // A single IPv6 bind in the list is enough for RequiresIPv6 to report true.
    EXPECT_TRUE(ParseBindings("127.0.0.1:3306,[::1]:3306", false)->RequiresIPv6());
    // Without resolution host names do not parse; with it they do, sorted.
    EXPECT_FALSE(ParseBindings("localhost:3306", false));
    auto r = ParseBindings("localhost:3306,127.0.0.2:3306", true);
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::is_sorted(r->bind.begin(), r->bind.end()));
}

TEST(Bindings, Denormalize) {
    struct Case {
        const char* name;
        const char* binding;
        std::vector<std::string> addrs;
        bool ipv6;
        std::vector<std::string> want;
    } cases[] = {
        {"wildcard skips link-local", "0.0.0.0:3306", {"10.0.0.5"}, false, {"10.0.0.5:3306"}},
        {"v6 wildcard without v6 support",
         "[::]:3306",
         {"10.0.0.5", "10.0.0.6", "2001:db8::1"},
         false,
         {"10.0.0.5:3306", "10.0.0.6:3306"}},
        {"v6 wildcard with v6 support",
         "[::]:3306",
         {"10.0.0.5", "2001:db8::1"},
         true,
         {"10.0.0.5:3306", "[2001:db8::1]:3306"}},
        {"specific v6 without support", "[fe80::5]:3306", {"10.0.0.5", "2001:db8::1"}, false, {}},
        {"specific v6 with support", "[fe80::5]:3306", {"10.0.0.5", "2001:db8::1"}, true, {"[fe80::5]:3306"}},
        {"v4 bind on v6-only device", "10.0.0.5:3306", {"2001:db8::1"}, true, {}},
        {"duplicates", "10.0.0.5:3306,10.0.0.5:3306", {"10.0.0.5"}, false, {"10.0.0.5:3306"}},
        {"specific used as given", "192.168.9.9:3307", {"10.0.0.5"}, false, {"192.168.9.9:3307"}},
        {"sorted by text", "10.0.0.9:3306,10.0.0.10:3306", {"10.0.0.5"}, false, {"10.0.0.10:3306", "10.0.0.9:3306"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Netdevice d = DenormalizeBindingsWithAddrs(c.binding, c.ipv6, true, "eth0", c.addrs, false);
        EXPECT_FALSE(d.Err);
        EXPECT_EQ(texts(d), c.want);
    }
    Netdevice none = DenormalizeBindingsWithAddrs("10.0.0.5:3306", false, true, "eth0", {"bogus"}, false);
    EXPECT_TRUE(none.Err);
    // When no device address parses as IPv4 or IPv6, the device carries this error instead of
    // binds.
    EXPECT_EQ(none.Err.text(), "iface eth0 does not support IPv4 nor IPv6");
}

TEST(Bindings, CaptureFileDevice) {
    EXPECT_EQ(texts(DenormalizeBindings("[::]:3306", false, true, kTestDevice)),
              std::vector<std::string>{"127.0.0.1:3306"});
    EXPECT_EQ(texts(DenormalizeBindings("[::]:3306", true, true, kTestDevice)),
              (std::vector<std::string>{"127.0.0.1:3306", "[::1]:3306"}));
    EXPECT_EQ(texts(DenormalizeBindings("10.9.8.7:3306", false, true, kTestDevice)),
              std::vector<std::string>{"10.9.8.7:3306"});
}

TEST(Bindings, LoopbackAugmentationAndText) {
    std::vector<Netdevice> devs(2);
    devs[0].Name = "eth0";
    ParseTcpEndpoint("10.0.0.5:3306", devs[0].Binds.emplace_back());
    devs[1].Name = "lo";
    devs[1].IsLoopback = true;
    ParseTcpEndpoint("127.0.0.1:3306", devs[1].Binds.emplace_back());
    // The loopback device keeps its own bind first and gains each bind of the non-loopback devices
    // after it.
    AugmentLoopbackDevices(devs);
    EXPECT_EQ(texts(devs[1]), (std::vector<std::string>{"127.0.0.1:3306", "10.0.0.5:3306"}));
    // String prints the name, then the IsLoopback marker and the binds joined by " | " inside
    // parentheses.
    EXPECT_EQ(devs[1].String(), "lo(IsLoopback 127.0.0.1:3306 | 10.0.0.5:3306)");
    EXPECT_EQ(devs[1].Port(), 3306);
    ParseTcpEndpoint("10.0.0.5:3307", devs[0].Binds.emplace_back());
    // Port gives the port the binds share, and -1 once they differ, here 3306 and 3307.
    EXPECT_EQ(devs[0].Port(), -1);
    AugmentLoopbackDevices(devs);  // no duplicates on a second pass
    EXPECT_EQ(devs[1].Binds.size(), 3u);
}

TEST(Bindings, ParseIfaceBinding) {
    // The loopback addresses are not global unicast, so "lo" contributes nothing.
    EXPECT_TRUE(parseIfaceBinding("^lo$:3306", true).empty());
    // None of these entries adds anything: one has no interface name, others have an empty, zero
    // or non-numeric port, and lo contributes nothing at any port.
    EXPECT_TRUE(parseIfaceBinding(":3306,lo:,lo:0,lo:65535,lo:x", false).empty());
    // Every bind the .* pattern yields must be text that GetBindStr accepts.
    for (const auto& b : parseIfaceBinding(".*:3306", true)) EXPECT_FALSE(GetBindStr(b).empty()) << b;
}

}  // namespace
}  // namespace ks
