#pragma once
// Process-wide digest settings (written at start-up, read without locking by every
// digest run, except the blacklisted tag names, which can grow at run time and have
// their own lock) and the digest level.
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "digest/flags.h"

namespace ks {

// The digest-related options as the agent parses them. Defaults are the options'.
struct DigestSettings {
    int64_t MaxDigestLength = 2048;
    std::vector<std::string> CollapsiblePrefixes{"temp_", "tmp_", "i_tmp_"};
    std::vector<std::string> Stopwords;
    std::vector<std::string> TagBlacklist{"uuid"};
    std::string TagDelimiters = "= ";
    std::string TruncateMultiStatements = "false";
    std::string StripSelectColumns = "false";
    std::string StripUpdateColumns = "false";
    std::string StripInsertColumns = "false";
    std::string DigestTags = "no";
    std::string CollapseSelectTables = "false";
    std::string CollapseWhereConditions = "false";
    std::string StripColumnsRegexp;
    std::string StripColumnsRegexpInsert;
    std::string StripColumnsRegexpSelect;
    std::string StripColumnsRegexpUpdate;
    std::string CollapseTablesRegexpSelect;
    std::string CollapseWhereCondRegexp;
    std::vector<std::string> DigestFlagTriggers;
    std::string TriggerFlags = "collapse-columns";
    std::string QueryCommentPattern;
};

// Applies the settings in start-up order and returns the base digest flags, or an
// Error carrying the fatal message (an unknown choice word, a pattern that does not
// compile, too many tag delimiters).
Result<SqlDigestFlags> ApplyDigestSettings(const DigestSettings& settings);

// The flag value of one choice word of a digest option ("strip-select-columns",
// "on-truncate" gives 0x40). Unknown option or word: Error "value not allowed".
Result<uint32_t> DigestOptionValue(std::string_view option, std::string_view word);

// Puts every setting back to its default (used by tools and tests).
void ResetDigestSettings();

// The maximum digest length: taken as unsigned and capped at 0x7FFFFFBF.
void SetMaxDigestLength(int64_t length);
uint32_t MaxDigestLength();

void SetCollapsibleIdPrefix(const std::vector<std::string>& prefixes);
void SetStopwords(const std::vector<std::string>& words);
void SetBlacklistedTags(const std::vector<std::string>& names);
void AddBlacklistedTag(std::string_view name);
bool IsBlacklistedTag(std::string_view name);
void SetDigestFlagTriggers(SqlDigestFlags flags, const std::vector<std::string>& words);

// Compiles pattern as the column pattern of each verb ("insert", "select", "update");
// an empty pattern clears them. Errors: "unsupported verb: <verb>", or the compile error.
Error SetColumnStripRegexp(std::string_view pattern,
                           const std::vector<std::string>& verbs = {"insert", "select", "update"});
Error SetTablesStripRegexp(std::string_view pattern);
Error SetWhereClauseStripRegexp(std::string_view pattern);

// More than two characters: "too many delimiters provided"; otherwise stored padded
// with blanks to two characters.
Error SetTagDelimiters(std::string_view text);
std::string TagDelimiters();

// A run-time source of extra flags that makes digests coarser when too many
// distinct digests appear.
class DigestLevel {
public:
    explicit DigestLevel(std::vector<SqlDigestFlags> table) : table_(std::move(table)) {}

    // One level up: false when already at the top.
    bool Increase();
    // Back to level 0.
    void Reset();
    SqlDigestFlags GetFlags() const;
    int Level() const;

private:
    mutable std::shared_mutex mu_;
    std::vector<SqlDigestFlags> table_;
    int level_ = 0;
    SqlDigestFlags flags_{};
};

// The MySQL digest level: level 1 strips SELECT, UPDATE and INSERT columns.
DigestLevel& MysqlDigestLevel();

}  // namespace ks
