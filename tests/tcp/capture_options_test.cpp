/*
 * Checks how capture options become settings: ResolveBindingOptions is run over a table of binding
 * texts and IPv6 choices and then over a real host name, and ParseCaptureMode is given known and
 * unknown mode words.
 */
#include <gtest/gtest.h>

#include "tcp/capture.h"

namespace ks {
namespace {

TEST(CaptureOptions, ResolveBinding) {
    // On success the resolved binding, the text as written and the IPv6 flag are compared; on
    // failure only the error text. By the table, "auto" turns IPv6 on only when the binding holds
    // an IPv6 address, "true" and "false" set it outright, and "0:3306" becomes "[::]:3306" with
    // IPv6 on.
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
        SCOPED_TRACE(c.binding);
        // The second argument is empty in every case here.
        auto r = ResolveBindingOptions(c.binding, "", c.ipv6Option);
        if (!c.wantBinding) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.wantError);
            continue;
        }
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->binding, c.wantBinding);
        EXPECT_EQ(r->bindingAsWritten, c.binding);
        EXPECT_EQ(r->supportIPv6, c.wantIPv6);
    }
    // Host names resolve; the text as written is kept for the watchdog.
    auto r = ResolveBindingOptions("localhost:3306", "", "auto");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bindingAsWritten, "localhost:3306");
    EXPECT_NE(r->binding.find(":3306"), std::string::npos);
}

TEST(CaptureOptions, CaptureMode) {
    // Mode words match regardless of case: "ASYNC" and "Auto" parse as well as "sync".
    EXPECT_EQ(*ParseCaptureMode("sync"), CapSyncMode::Sync);
    EXPECT_EQ(*ParseCaptureMode("ASYNC"), CapSyncMode::Async);
    EXPECT_EQ(*ParseCaptureMode("Auto"), CapSyncMode::Auto);
    auto bad = ParseCaptureMode("fast");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "Unknown capture mode");
}

}  // namespace
}  // namespace ks
