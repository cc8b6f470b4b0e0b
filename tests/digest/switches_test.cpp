/*
 * Tests DigestSwitches, the mutable state handed explicitly to CustomDigest: a tag blacklist, a
 * level ladder and an ANSI-quotes policy. The switches are built either from defaults or from a
 * DigestConfig made with DigestConfig::Make. The concurrency test checks that readers get
 * consistent digests while one thread changes all three switches.
 */
#include "digest/switches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "digest/config.h"
#include "digest/digester.h"

namespace ks {
namespace {

TEST(DigestSwitchesTest, StartFromTheConfiguration) {
    DigestSwitches defaults;
    // By default the blacklist holds only uuid, the level is 0 with no flags, and ANSI quotes are
    // AutoOff.
    EXPECT_EQ(defaults.tagBlacklist.Names(), std::vector<std::string>{"uuid"});
    EXPECT_EQ(defaults.level.Level(), 0);
    EXPECT_EQ(defaults.level.GetFlags().Bits, 0u);
    EXPECT_EQ(defaults.ansiQuotes.load(), AnsiQuotesPolicy::AutoOff);

    DigestSettings s;
    s.TagBlacklist = {"secret", "", "app"};
    auto config = DigestConfig::Make(s);
    ASSERT_TRUE(config.ok());
    DigestSwitches configured(**config);
    // The configured list replaces the default uuid, drops the empty entry, and Names returns the
    // names sorted.
    EXPECT_EQ(configured.tagBlacklist.Names(), (std::vector<std::string>{"app", "secret"}));
}

TEST(DigestSwitchesTest, BlacklistGrows) {
    BlacklistedTags tags({"uuid"});
    EXPECT_TRUE(tags.Contains("uuid"));
    EXPECT_FALSE(tags.Contains("app"));
    // Duplicates are stored once and an empty name is ignored; Contains is an exact match, so the
    // prefix "ap" does not match.
    tags.Add("app");
    tags.Add("app");
    tags.Add("");
    EXPECT_TRUE(tags.Contains("app"));
    EXPECT_FALSE(tags.Contains(""));
    EXPECT_FALSE(tags.Contains("ap"));
    EXPECT_EQ(tags.Names(), (std::vector<std::string>{"app", "uuid"}));
    EXPECT_TRUE(BlacklistedTags().Names().empty());
}

TEST(DigestSwitchesTest, DigestLevel) {
    DigestLevel level({SqlDigestFlags(0), SqlDigestFlags(0x2A0)});
    EXPECT_EQ(level.GetFlags().Bits, 0u);
    EXPECT_TRUE(level.Increase());
    EXPECT_EQ(level.GetFlags().Bits, 0x2A0u);
    EXPECT_EQ(level.Level(), 1);
    EXPECT_FALSE(level.Increase());
    EXPECT_EQ(level.GetFlags().Bits, 0x2A0u);
    level.Reset();
    EXPECT_EQ(level.Level(), 0);
    EXPECT_EQ(level.GetFlags().Bits, 0u);

    // With no sets there is nothing to step to, and the flags read as 0.
    DigestLevel empty({});
    EXPECT_FALSE(empty.Increase());
    EXPECT_EQ(empty.GetFlags().Bits, 0u);

    // The MySQL table: level 1 strips SELECT, UPDATE and INSERT columns.
    DigestSwitches switches;
    EXPECT_TRUE(switches.level.Increase());
    EXPECT_EQ(switches.level.GetFlags().Bits,
              uint32_t{SqlDigestFlags::StripSelectColumns | SqlDigestFlags::StripUpdateColumns |
                       SqlDigestFlags::StripInsertColumns});
    // The MySQL table has only this one step above level 0.
    EXPECT_FALSE(switches.level.Increase());
}

TEST(DigestSwitchesTest, ConcurrentUse) {
    // Digests run on several threads while another raises and resets the level,
    // blacklists tags and flips the ANSI-quotes policy.
    auto config = DefaultDigestConfig();
    DigestSwitches switches(*config);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int> digests{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                std::string sql = "SELECT a, b, c, d, e FROM t /* app=web k7=v route=x */";
                // A torn read would show as a policy other than the two values stored.
                const AnsiQuotesPolicy policy = switches.ansiQuotes.load();
                if (policy != AnsiQuotesPolicy::AutoOff && policy != AnsiQuotesPolicy::AutoOn) ++bad;
                DigestResult d = CustomDigest(sql, switches.level.GetFlags(), *config, switches.tagBlacklist);
                if (d.Digest != "select a, b, c, d, e from t" && d.Digest != "select <columns> from t") ++bad;
                for (const auto& tag : d.Tags) {
                    if (tag.Name != "app" && tag.Name != "k7" && tag.Name != "route") ++bad;
                }
                ++digests;
            }
        });
    }
    // The changes overlap the digests: they go on until the readers have done many.
    for (int i = 0; i < 200 || digests.load() < 600; ++i) {
        switches.level.Increase();
        switches.tagBlacklist.Add("k" + std::to_string(i % 10));
        switches.ansiQuotes.store(i % 2 ? AnsiQuotesPolicy::AutoOn : AnsiQuotesPolicy::AutoOff);
        switches.level.Reset();
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    std::string sql = "SELECT 1 /* app=web k7=v */";
    // k7 was blacklisted as i cycled through the names, so only the app tag survives.
    EXPECT_EQ(CustomDigest(sql, 0, *config, switches.tagBlacklist).Tags, (std::vector<Tag>{{"app", "web"}}));
}

}  // namespace
}  // namespace ks
