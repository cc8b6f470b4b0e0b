/*
 * Checks how DigestSettings become a DigestConfig. DigestConfig::Make validates option words, tag
 * delimiters, length limits and regular expressions, and returns either a shared read-only
 * configuration or an error whose text the command-line tool also prints. Tests read the result
 * back through the config's accessors and compare a default-built config with
 * DefaultDigestConfig(). One case passes a config to DigestSwitches and CustomDigest to show how a
 * setting changes a digest. Flag values are compared both as raw bits and as the names
 * SqlDigestFlags::String gives them.
 */
#include "digest/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "digest/digester.h"
#include "digest/switches.h"

namespace ks {
namespace {

using F = SqlDigestFlags;

std::string pattern(const RE2* re) { return re ? re->pattern() : std::string("<none>"); }

// On failure it records a test failure but still returns nullptr. Callers therefore ASSERT_TRUE on
// the result before dereferencing it.
std::shared_ptr<const DigestConfig> make(const DigestSettings& s) {
    auto c = DigestConfig::Make(s);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? *c : nullptr;
}

// String names the set bits in a fixed order that differs from the order in which the constants
// are combined here. Some bits, such as the tag and comment switches, produce no name, so
// combinations made only of them print empty.
TEST(DigestConfigTest, FlagNames) {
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
    for (const auto& [bits, text] : cases) EXPECT_EQ(SqlDigestFlags(bits).String(), text) << std::hex << bits;
}

// DigestOptionValue maps one option word to its flag bits. "no" maps to 0, and "both" is the union
// of the single choices, e.g. name 0x400 and value 0x800 give 0xC00.
TEST(DigestConfigTest, OptionWords) {
    struct WordCase {
        std::string option, word;
        uint32_t value;
    };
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
    // strip-insert-columns accepts no on-truncate form, and the error carries the same message the
    // command line reports.
    auto bad = DigestOptionValue("strip-insert-columns", "on-truncate");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "value not allowed");
}

// Word-valued settings add their bits to BaseFlags. A QueryCommentPattern also adds
// CollectComments, as the second case shows.
TEST(DigestConfigTest, BaseFlagsFromSettings) {
    DigestSettings s;
    s.StripSelectColumns = "on-truncate";
    s.CollapseWhereConditions = "always";
    auto c = make(s);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->BaseFlags().Bits, 0x20040u);

    DigestSettings tags;
    tags.DigestTags = "both";
    tags.QueryCommentPattern = "app=";
    auto t = make(tags);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->BaseFlags().Bits, 0xC00u | F::CollectComments);

    DigestSettings all;
    all.MaxDigestLength = -1;
    all.TagDelimiters = ":";
    all.CollapsiblePrefixes = {"x_"};
    all.Stopwords = {"where"};
    // Empty entries in the blacklist and trigger lists are dropped, as the accessor checks below
    // confirm.
    all.TagBlacklist = {"secret", ""};
    all.DigestFlagTriggers = {"ORDER", ""};
    all.TriggerFlags = "both";
    auto a = make(all);
    ASSERT_TRUE(a);
    // -1 means unlimited and is stored as the largest allowed length, not as a negative number.
    EXPECT_EQ(a->MaxLength(), 2147483583u);
    // A one-character delimiter setting is padded with a blank to form the name-delimiter and
    // separator pair.
    EXPECT_EQ(a->TagDelimiters(), ": ");
    EXPECT_EQ(a->InitialTagBlacklist(), std::vector<std::string>{"secret"});
    EXPECT_EQ(a->TriggerWords(), std::vector<std::string>{"ORDER"});
    EXPECT_EQ(a->TriggerFlags().Bits, 0x82A0u);
    EXPECT_EQ(a->CollapsiblePrefixes(), std::vector<std::string>{"x_"});
    // MayStartPrefix is a first-character test against the collapsible prefixes.
    EXPECT_TRUE(a->MayStartPrefix('x'));
    EXPECT_FALSE(a->MayStartPrefix('t'));
    EXPECT_EQ(a->Stopwords(), std::vector<std::string>{"where"});
}

// An empty DigestSettings and DefaultDigestConfig must agree on every default, including the
// built-in prefixes and the uuid blacklist entry.
TEST(DigestConfigTest, DefaultsAreTheOptionDefaults) {
    auto made = make(DigestSettings{});
    ASSERT_TRUE(made);
    for (const DigestConfig* c : {made.get(), DefaultDigestConfig().get()}) {
        EXPECT_EQ(c->BaseFlags().Bits, 0u);
        EXPECT_EQ(c->MaxLength(), 2048u);
        EXPECT_EQ(c->CollapsiblePrefixes(), (std::vector<std::string>{"temp_", "tmp_", "i_tmp_"}));
        EXPECT_TRUE(c->MayStartPrefix('t'));
        EXPECT_TRUE(c->MayStartPrefix('i'));
        EXPECT_FALSE(c->MayStartPrefix('s'));
        EXPECT_TRUE(c->Stopwords().empty());
        EXPECT_TRUE(c->TriggerWords().empty());
        EXPECT_EQ(c->TriggerFlags().Bits, 0u);
        EXPECT_EQ(c->TagDelimiters(), "= ");
        EXPECT_EQ(c->InitialTagBlacklist(), std::vector<std::string>{"uuid"});
        for (const RE2* re :
             {c->InsertPattern(), c->SelectPattern(), c->UpdatePattern(), c->TablesPattern(), c->WherePattern()}) {
            EXPECT_EQ(re, nullptr);
        }
    }
}

// The member pointer lets one loop put the same unbalanced pattern into each regex option. Each
// message must begin with the option name and the quoted pattern, and continue with the regex
// library's compile error.
TEST(DigestConfigTest, FatalMessagesForBadPatterns) {
    struct BadCase {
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
        // The pattern contains a double quote, which the expected message shows escaped with a
        // backslash.
        s.*(c.field) = "a(\"";
        auto r = DigestConfig::Make(s);
        ASSERT_FALSE(r.ok()) << c.prefix;
        const std::string& text = r.error().text();
        EXPECT_EQ(text.substr(0, c.prefix.size()), c.prefix);
        EXPECT_GT(text.size(), c.prefix.size()) << "the compile error is missing: " << text;
    }
    // Three characters is one more than a name delimiter plus a separator allow.
    DigestSettings delims;
    delims.TagDelimiters = "=;,";
    auto d = DigestConfig::Make(delims);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().text(), "too many delimiters provided");

    DigestSettings word;
    word.StripSelectColumns = "sometimes";
    auto w = DigestConfig::Make(word);
    ASSERT_FALSE(w.ok());
    EXPECT_NE(w.error().text().find("value not allowed"), std::string::npos);
}

// StripColumnsRegexp is the fallback for per-statement patterns. Select has its own pattern and
// uses users, while insert and update fall back to ^select.
TEST(DigestConfigTest, ColumnPatterns) {
    DigestSettings s;
    s.StripColumnsRegexp = "^select";
    s.StripColumnsRegexpSelect = "users";
    s.CollapseTablesRegexpSelect = "t";
    s.CollapseWhereCondRegexp = "w";
    auto c = make(s);
    ASSERT_TRUE(c);
    EXPECT_EQ(pattern(c->SelectPattern()), "users");
    EXPECT_EQ(pattern(c->InsertPattern()), "^select");
    EXPECT_EQ(pattern(c->UpdatePattern()), "^select");
    EXPECT_EQ(pattern(c->TablesPattern()), "t");
    EXPECT_EQ(pattern(c->WherePattern()), "w");

    // Without the general pattern, per-statement patterns that are not set stay null.
    DigestSettings one;
    one.StripColumnsRegexpUpdate = "accounts";
    auto u = make(one);
    ASSERT_TRUE(u);
    EXPECT_EQ(pattern(u->SelectPattern()), "<none>");
    EXPECT_EQ(pattern(u->InsertPattern()), "<none>");
    EXPECT_EQ(pattern(u->UpdatePattern()), "accounts");

    // The first failing option in start-up order is the one reported.
    DigestSettings twoBad;
    twoBad.StripColumnsRegexpUpdate = "(";
    twoBad.CollapseWhereCondRegexp = "[";
    auto e = DigestConfig::Make(twoBad);
    ASSERT_FALSE(e.ok());
    // rfind at position 0 checks that the text starts with the update message, so the later where
    // pattern is never reported.
    EXPECT_EQ(e.error().text().rfind("Invalid strip-columns-regexp-update regexp \"(\" : ", 0), 0u) << e.error().text();
}

TEST(DigestConfigTest, TagDelimitersAndLimits) {
    // An empty setting becomes two blanks, one character gains a blank separator, and two
    // characters are kept as given. NameDelimiter and TagSeparator are the first and second stored
    // characters.
    const std::vector<std::pair<std::string, std::string>> delimiters = {
        {":", ": "},
        {"", "  "},
        {";,", ";,"},
    };
    for (const auto& [given, stored] : delimiters) {
        DigestSettings s;
        s.TagDelimiters = given;
        auto c = make(s);
        ASSERT_TRUE(c) << given;
        EXPECT_EQ(c->TagDelimiters(), stored);
        EXPECT_EQ(c->NameDelimiter(), stored[0]);
        EXPECT_EQ(c->TagSeparator(), stored[1]);
    }

    // Negative and oversized limits both clamp to the cap, e.g. 1 << 40 is stored as 2147483583,
    // while 0 stays 0.
    const std::vector<std::pair<int64_t, uint32_t>> limits = {
        {-1, 2147483583u}, {0, 0u}, {100, 100u}, {2147483583, 2147483583u}, {int64_t{1} << 40, 2147483583u}};
    for (const auto& [given, stored] : limits) {
        DigestSettings s;
        s.MaxDigestLength = given;
        auto c = make(s);
        ASSERT_TRUE(c) << given;
        EXPECT_EQ(c->MaxLength(), stored) << given;
    }

    // A zero limit gives an empty digest for any statement, marked truncated.
    DigestSettings zero;
    zero.MaxDigestLength = 0;
    auto c = make(zero);
    ASSERT_TRUE(c);
    // Switches built from this config carry the run-time tag blacklist that CustomDigest reads.
    DigestSwitches switches(*c);
    std::string sql = "SELECT 1";
    DigestResult d = CustomDigest(sql, 0, *c, switches.tagBlacklist);
    EXPECT_EQ(d.Digest, "");
    EXPECT_TRUE(d.Truncated);
}

}  // namespace
}  // namespace ks
