/*
 * Table-driven tests of the address helpers. Each case pairs an input text with the expected
 * result, and an empty expected string or empty host means the input is rejected. GetBindStr is
 * expected to bracket IPv6 hosts and print the "0" host as [::]. It should also turn IPv4-mapped
 * IPv6 into plain IPv4 and refuse host names and ports outside 0 to 65535. The remaining tests
 * cover host-name splitting, raw address bytes and name resolution.
 */
#include "capture/addr.h"

#include <gtest/gtest.h>

namespace ks {
namespace {

TEST(Addr, GetBindStr) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"0:3306", "[::]:3306"},
        {"127.0.0.1:3306", "127.0.0.1:3306"},
        {"[::1]:3306", "[::1]:3306"},
        {"::1:3306", "[::1]:3306"},
        {"[fe80::5]:3306", "[fe80::5]:3306"},
        {"[::ffff:10.0.0.5]:3306", "10.0.0.5:3306"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"10.0.0.5:65535", "10.0.0.5:65535"},
        {"10.0.0.5:65536", ""},
        {"10.0.0.5:-1", ""},
        {"10.0.0.5:", ""},
        {"10.0.0.5", ""},
        {"localhost:3306", ""},
        {"db.example:3306", ""},
        {"[::1:3306", ""},
        {"", ""},
        {"0:", ""},
        {":3306", ""},
    };
    // Streaming c.in labels a failure with its input. The unbracketed "::1:3306" is expected to
    // split at its last colon into host ::1 and port 3306.
    for (const auto& c : cases) EXPECT_EQ(GetBindStr(c.in), c.want) << c.in;
}

TEST(Addr, SplitHostAndPort) {
    struct Case {
        const char* in;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"db.example:3306", "db.example", 3306},
        {"[::1]:3306", "::1", 3306},
        {"10.0.0.5:0", "10.0.0.5", 0},
        {"db example:3306", "", 0},
        {"db,example:3306", "", 0},
        {"user@db:3306", "", 0},
        {"db!:3306", "", 0},
        {"db:65536", "", 0},
        {":3306", "", 0},
        {"[]:3306", "", 0},
        {"[[x]]:3306", "", 0},
        {"db", "", 0},
        {"db:port", "", 0},
    };
    for (const auto& c : cases) {
        // A rejected input comes back as an empty host with port 0. Examples are a host holding a
        // space, comma, @ or !, or brackets that enclose nothing.
        auto [h, p] = SplitHostAndPort(c.in);
        EXPECT_EQ(h, c.host) << c.in;
        EXPECT_EQ(p, c.port) << c.in;
    }
}

TEST(Addr, GetIPAndPortAndStr) {
    EXPECT_EQ(GetIPStr("[::1]"), "::1");
    EXPECT_EQ(GetIPStr("::ffff:1.2.3.4"), "1.2.3.4");
    // GetIP returns the raw address bytes: none when the text does not parse, 4 for IPv4 and 16
    // for IPv6.
    EXPECT_EQ(GetIP("1").size(), 0u);
    EXPECT_EQ(GetIP("1.2.3.4").size(), 4u);
    EXPECT_EQ(GetIP("fe80::1").size(), 16u);
    EXPECT_EQ(GetIPStr("nonsense"), "");
    // The origin form GetSrc prints parses back.
    auto [ip, port] = GetIPandPort("[2001:db8::7]:51666");
    EXPECT_EQ(IPToString(ip), "2001:db8::7");
    EXPECT_EQ(port, 51666);
    // "0:port" is only the bind variant's any-address.
    EXPECT_TRUE(GetIPandPort("0:3306").first.empty());
    // Passing true makes the "0" host parse as the 16-byte IPv6 any-address instead of failing.
    EXPECT_EQ(GetIPandPort("0:3306", true).first.size(), 16u);
}

TEST(Addr, GetOrResolveBindStr) {
    EXPECT_EQ(GetOrResolveBindStr("127.0.0.1:3306"), std::vector<std::string>{"127.0.0.1:3306"});
    auto local = GetOrResolveBindStr("localhost:3306");
    ASSERT_FALSE(local.empty());
    // These results come from the system resolver, so localhost may yield the IPv4 loopback, the
    // IPv6 one, or both.
    for (const auto& b : local) EXPECT_TRUE(b == "127.0.0.1:3306" || b == "[::1]:3306") << b;
    EXPECT_TRUE(GetOrResolveBindStr("no-such-host.invalid:3306").empty());
    EXPECT_TRUE(GetOrResolveBindStr("localhost:99999").empty());
}

}  // namespace
}  // namespace ks
