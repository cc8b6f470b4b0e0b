/*
 * Exercises the process-wide digest settings. It covers how flag bits render as names and how
 * option words map to bits, and how ApplyDigestSettings builds base flags and checks regexps. It
 * also covers the per-verb column patterns, tag delimiters, the length limit and the DigestLevel
 * ladder. Each test resets the shared settings before and after it runs, so patterns, limits and
 * blacklist entries written by one test cannot reach the next. The final test checks that digests
 * stay consistent while another thread raises and resets a level and grows the tag blacklist.
 */
#include "digest/options.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "digest/digester.h"
#include "digest/settings_internal.h"

namespace ks {
namespace {

using F = SqlDigestFlags;

class DigestOptionsTest : public ::testing::Test {
protected:
    // The settings are global, so a test that fails midway would otherwise leave its changes in
    // place; resetting on both sides keeps each test independent.
    void SetUp() override { ResetDigestSettings(); }
    void TearDown() override { ResetDigestSettings(); }
};

std::string pattern(const std::unique_ptr<RE2>& re) { return re ? re->pattern() : std::string("<none>"); }

TEST_F(DigestOptionsTest, FlagNames) {
    // Bits without a name, such as 0xC00 or the comment, length and where flags, render as an
    // empty string. Names come out in a fixed order, not the order the flags were OR'd, as the
    // last case shows.
    const std::vector<std::pair<uint32_t, std::string>> cases = {
        {0x8032, "mysql | ansi_quotes | strip_select_columns | strip_select_tables_always"},
        {0xC00, ""},
        {0, ""},
        {F::CollectComments | F::NoLengthLimit | F::CollapseWhere | F::CollapseWhereOnTruncate, ""},
        {F::Pgsql | F::Cstar, "pgsql | cstar"},
        {F::TruncateMultiStatements | F::StripInsertColumns | F::StripUpdateColumns |
             F::CollapseSelectTablesOnTruncate | F::StripSelectColumnsOnTruncate | F::StripUpdateColumnsOnTruncate,
         "strip_select_columns_ontruncate | strip_insert_columns | strip_update_columns | "
         "strip_update_columns_ontruncate | strip_select_tables_ontruncate | truncate_multi_stmt"},
    };
    // The bits are streamed in hex so that a failure identifies its case.
    for (const auto& [bits, text] : cases) EXPECT_EQ(SqlDigestFlags(bits).String(), text) << std::hex << bits;
}

TEST_F(DigestOptionsTest, OptionWords) {
    struct WordCase {
        std::string option, word;
        uint32_t value;
    };
    // Each option and word gives one fixed value, and "no" gives 0. "both" is the union of its two
    // single words: 0x400 | 0x800 = 0xC00, and 0x2A0 | 0x8000 = 0x82A0.
    const std::vector<WordCase> cases = {
        {"truncate-multi-statements", "always", 0x4000},
        {"strip-select-columns", "on-truncate", 0x40},
        {"strip-update-columns", "always", 0x80},
        {"strip-update-columns", "on-truncate", 0x100},
        {"strip-insert-columns", "always", 0x200},
        {"digest-tags", "name", 0x400},
        {"digest-tags", "value", 0x800},
        {"digest-tags", "both", 0xC00},
        {"digest-tags", "no", 0},
        {"collapse-select-tables", "on-truncate", 0x10000},
        {"collapse-where-conditions", "always", 0x20000},
        {"trigger-flags", "collapse-columns", 0x2A0},
        {"trigger-flags", "collapse-tables", 0x8000},
        {"trigger-flags", "both", 0x82A0},
    };
    for (const auto& c : cases) {
        auto v = DigestOptionValue(c.option, c.word);
        ASSERT_TRUE(v.ok()) << c.option << "=" << c.word;
        EXPECT_EQ(*v, c.value) << c.option << "=" << c.word;
    }
    // Words are checked per option, so on-truncate is accepted for strip-select-columns but
    // rejected here.
    auto bad = DigestOptionValue("strip-insert-columns", "on-truncate");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "value not allowed");
}

TEST_F(DigestOptionsTest, BaseFlagsFromSettings) {
    DigestSettings s;
    s.StripSelectColumns = "on-truncate";
    s.CollapseWhereConditions = "always";
    // Each word adds its bit from the OptionWords table: 0x40 for on-truncate select columns plus
    // 0x20000 for always collapsing where gives 0x20040.
    auto flags = ApplyDigestSettings(s);
    ASSERT_TRUE(flags.ok()) << flags.error().text();
    EXPECT_EQ(flags->Bits, 0x20040u);

    DigestSettings tags;
    tags.DigestTags = "both";
    tags.QueryCommentPattern = "app=";
    auto t = ApplyDigestSettings(tags);
    ASSERT_TRUE(t.ok());
    // A query-comment pattern adds CollectComments on top of the digest-tags bits.
    EXPECT_EQ(t->Bits, 0xC00u | F::CollectComments);

    DigestSettings all;
    // A negative length is not kept as given; MaxDigestLength then reports the fixed large value
    // asserted below.
    all.MaxDigestLength = -1;
    all.TagDelimiters = ":";
    all.CollapsiblePrefixes = {"x_"};
    all.TagBlacklist = {"secret", ""};
    all.DigestFlagTriggers = {"ORDER"};
    all.TriggerFlags = "both";
    ASSERT_TRUE(ApplyDigestSettings(all).ok());
    EXPECT_EQ(MaxDigestLength(), 2147483583u);
    // A single delimiter is padded with a space to two characters.
    EXPECT_EQ(TagDelimiters(), ": ");
    EXPECT_TRUE(IsBlacklistedTag("secret"));
    EXPECT_FALSE(IsBlacklistedTag("uuid"));
    // An empty entry in TagBlacklist does not make the empty name match.
    EXPECT_FALSE(IsBlacklistedTag(""));
    // The trigger word "both" is stored as the same 0x82A0 that DigestOptionValue returns.
    EXPECT_EQ(digest_internal::settings().triggerFlags, 0x82A0u);
    EXPECT_EQ(digest_internal::settings().prefixes, std::vector<std::string>{"x_"});
}

TEST_F(DigestOptionsTest, FatalMessagesForBadPatterns) {
    struct BadCase {
        // A pointer-to-member lets a single loop set each of the seven regexp fields to the same
        // unbalanced pattern.
        std::string DigestSettings::*field;
        std::string prefix;
    };
    const std::vector<BadCase> cases = {
        {&DigestSettings::StripColumnsRegexp, "Invalid strip-columns-regexp regexp \"a(\\\"\" : "},
        {&DigestSettings::StripColumnsRegexpInsert, "Invalid strip-columns-regexp-insert regexp \"a(\\\"\" : "},
        {&DigestSettings::StripColumnsRegexpSelect, "Invalid strip-columns-regexp-select regexp \"a(\\\"\" : "},
        {&DigestSettings::StripColumnsRegexpUpdate, "Invalid strip-columns-regexp-update regexp \"a(\\\"\" : "},
        {&DigestSettings::CollapseTablesRegexpSelect, "Invalid collapse-tables-regexp-select regexp \"a(\\\"\" : "},
        {&DigestSettings::CollapseWhereCondRegexp, "Invalid collapse-where-condition-regexp regexp \"a(\\\"\" : "},
        {&DigestSettings::QueryCommentPattern, "Invalid query-comment-pattern regexp \"a(\\\"\" : "},
    };
    for (const auto& c : cases) {
        DigestSettings s;
        s.*(c.field) = "a(\"";
        auto r = ApplyDigestSettings(s);
        ASSERT_FALSE(r.ok()) << c.prefix;
        const std::string& text = r.error().text();
        // Only the prefix (option name and quoted pattern) is pinned, because the rest is RE2's
        // message; the length check below makes sure that message is not empty.
        EXPECT_EQ(text.substr(0, c.prefix.size()), c.prefix);
        EXPECT_GT(text.size(), c.prefix.size()) << "the compile error is missing: " << text;
    }
    // Three delimiters are rejected, and the whole apply fails.
    DigestSettings delims;
    delims.TagDelimiters = "=;,";
    auto d = ApplyDigestSettings(delims);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().text(), "too many delimiters provided");

    DigestSettings word;
    word.StripSelectColumns = "sometimes";
    auto w = ApplyDigestSettings(word);
    ASSERT_FALSE(w.ok());
    // A substring match is used because the text may carry context around the word error.
    EXPECT_NE(w.error().text().find("value not allowed"), std::string::npos);
}

TEST_F(DigestOptionsTest, ColumnPatterns) {
    auto& st = digest_internal::settings();
    DigestSettings s;
    s.StripColumnsRegexp = "^select";
    s.StripColumnsRegexpSelect = "users";
    ASSERT_TRUE(ApplyDigestSettings(s).ok());
    // A verb-specific pattern overrides the general one for that verb only, while insert and
    // update fall back to StripColumnsRegexp.
    EXPECT_EQ(pattern(st.selectPattern), "users");
    EXPECT_EQ(pattern(st.insertPattern), "^select");
    EXPECT_EQ(pattern(st.updatePattern), "^select");

    // An empty pattern with no verb list clears all three verb patterns instead of compiling an
    // empty regexp.
    ASSERT_TRUE(SetColumnStripRegexp("").ok());
    EXPECT_EQ(pattern(st.selectPattern), "<none>");
    EXPECT_EQ(pattern(st.insertPattern), "<none>");
    EXPECT_EQ(pattern(st.updatePattern), "<none>");

    // delete is not an accepted verb, and the error names it.
    Error e = SetColumnStripRegexp("x", {"delete"});
    EXPECT_EQ(e.text(), "unsupported verb: delete");

    // A compile error clears that verb's pattern.
    ASSERT_TRUE(SetColumnStripRegexp("ok", {"select"}).ok());
    EXPECT_FALSE(SetColumnStripRegexp("(", {"select"}).ok());
    EXPECT_EQ(pattern(st.selectPattern), "<none>");

    // The table and where setters report compile failures in the same way.
    ASSERT_TRUE(SetTablesStripRegexp("t").ok());
    EXPECT_FALSE(SetTablesStripRegexp("[").ok());
    ASSERT_TRUE(SetWhereClauseStripRegexp("w").ok());
    EXPECT_EQ(pattern(st.wherePattern), "w");
}

TEST_F(DigestOptionsTest, TagDelimitersAndLimits) {
    ASSERT_TRUE(SetTagDelimiters(":").ok());
    EXPECT_EQ(TagDelimiters(), ": ");
    ASSERT_TRUE(SetTagDelimiters("").ok());
    // An empty delimiter string gives two spaces.
    EXPECT_EQ(TagDelimiters(), "  ");
    EXPECT_EQ(SetTagDelimiters("=;,").text(), "too many delimiters provided");
    // A rejected call leaves the previous delimiters unchanged.
    EXPECT_EQ(TagDelimiters(), "  ");

    // -1 gives the same large limit as a negative MaxDigestLength in the settings, while 0 and
    // positive values are kept as given.
    SetMaxDigestLength(-1);
    EXPECT_EQ(MaxDigestLength(), 2147483583u);
    SetMaxDigestLength(0);
    EXPECT_EQ(MaxDigestLength(), 0u);
    SetMaxDigestLength(100);
    EXPECT_EQ(MaxDigestLength(), 100u);

    // A zero limit gives an empty digest for any statement, marked truncated.
    SetMaxDigestLength(0);
    std::string sql = "SELECT 1";
    // Flag value 0 means only the length limit shapes the result.
    DigestResult d = CustomDigest(sql, 0);
    EXPECT_EQ(d.Digest, "");
    EXPECT_TRUE(d.Truncated);
}

TEST_F(DigestOptionsTest, DigestLevel) {
    // A level steps through an ordered list of flag sets starting at index 0. Increase moves one
    // step and returns false at the end, keeping the last set; Reset goes back to index 0.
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

    // The MySQL ladder also starts with no flags.
    EXPECT_EQ(MysqlDigestLevel().GetFlags().Bits, 0u);
}

// Three readers digest one statement while the main thread raises and resets the level and
// blacklists k0 to k9. Any digest other than the two level outputs, or a tag name not in the
// statement, counts as bad.
TEST_F(DigestOptionsTest, LevelAndBlacklistUnderConcurrentUse) {
    DigestLevel level({SqlDigestFlags(0), SqlDigestFlags(0x2A0)});
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                std::string sql = "SELECT a, b, c, d, e FROM t /* app=web k7=v route=x */";
                DigestResult d = CustomDigest(sql, level.GetFlags());
                // At level 0 the columns stay; at level 1 (0x2A0) the five columns become
                // <columns>.
                if (d.Digest != "select a, b, c, d, e from t" && d.Digest != "select <columns> from t") ++bad;
                for (const auto& tag : d.Tags) {
                    if (tag.Name != "app" && tag.Name != "k7" && tag.Name != "route") ++bad;
                }
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        level.Increase();
        AddBlacklistedTag("k" + std::to_string(i % 10));
        level.Reset();
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    std::string sql = "SELECT 1 /* app=web k7=v */";
    // i % 10 reaches 7, so k7 is blacklisted by the end and only app remains.
    EXPECT_EQ(CustomDigest(sql, 0).Tags, (std::vector<Tag>{{"app", "web"}}));
}

}  // namespace
}  // namespace ks
