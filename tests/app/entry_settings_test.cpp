// What the entry point's validation hands the driver, checked in process.
#include <gtest/gtest.h>

#include "app/entry.h"
#include "config/config.h"
#include "digest/config.h"
#include "digest/switches.h"
#include "mysql/config.h"

namespace {

TEST(EntrySettings, DecoderConfigurationFromTheOptions) {
    ks::config::Config cfg;
    ks::app::DeclareAll(cfg);
    ks::app::AgentOptions o;
    o.hostId = 7;
    o.apiToken = "token";
    o.fetchConfig = false;
    o.dumpFile = std::string(KS_TEST_DATA) + "/pcap/cli_basic.pcap";
    o.logType = "stderr";
    o.binding = "127.0.0.1:3306";
    o.maxPrepStmts = 7;
    o.ansiQuotes = "true";
    o.digestBlacklistPattern = "^select";
    o.debugQueries = "42";
    o.tagBlacklist = {"route"};
    o.disableSampling = true;
    const ks::app::DriverSettings ds = ks::app::ValidateAndApply(o, cfg);
    ASSERT_TRUE(ds.decoder);
    const ks::mysql::DecoderConfig& d = *ds.decoder;
    EXPECT_EQ(d.settings().maxPrepStmts, 7u);
    EXPECT_FALSE(d.settings().retainQueryText);
    EXPECT_EQ(d.ansiQuotes(), ks::AnsiQuotesPolicy::On);
    EXPECT_TRUE(d.isBlacklistedDigest("select ?"));
    EXPECT_TRUE(d.isDebugQuery(42));
    // The digest configuration and the switches of the run come from the digest options.
    EXPECT_EQ(d.digest().BaseFlags(), d.settings().baseDigestFlags);
    EXPECT_TRUE(d.switches().tagBlacklist.Contains("route"));
    EXPECT_FALSE(d.switches().tagBlacklist.Contains("uuid"));
}

}  // namespace
