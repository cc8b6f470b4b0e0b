#pragma once
// The digest configuration: the digest options as the agent parses them, and the
// immutable object built from them once at start-up and handed to every digest run.
#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <memory>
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

// What the digester reads on every run. Nothing in it changes after it is built,
// so any number of threads may digest with one object without locking; the parts
// that do change at run time live in DigestSwitches.
class DigestConfig {
public:
    // The defaults of every option (as DigestSettings{} would give).
    DigestConfig();
    DigestConfig(const DigestConfig&) = delete;
    DigestConfig& operator=(const DigestConfig&) = delete;

    // Validates the settings in the agent's start-up order and builds the
    // configuration, or returns an Error carrying the agent's fatal message (an
    // unknown choice word, a pattern that does not compile, too many tag delimiters).
    static Result<std::shared_ptr<const DigestConfig>> Make(const DigestSettings& settings);

    // The flags every digest starts from, from the choice options and the
    // query-comment-pattern.
    SqlDigestFlags BaseFlags() const { return baseFlags_; }
    // Taken as unsigned and capped at 0x7FFFFFBF.
    uint32_t MaxLength() const { return maxLength_; }

    const std::vector<std::string>& CollapsiblePrefixes() const { return prefixes_; }
    // Whether a collapsible prefix may start with this lower-cased byte: most words
    // start with none, and skip the prefix loop.
    bool MayStartPrefix(unsigned char lowered) const { return prefixStart_[lowered]; }
    const std::vector<std::string>& Stopwords() const { return stopwords_; }

    // Statements containing one of the trigger words get the trigger flags.
    const std::vector<std::string>& TriggerWords() const { return triggerWords_; }
    SqlDigestFlags TriggerFlags() const { return triggerFlags_; }

    // The compiled column, table and condition patterns; null when not configured.
    const RE2* InsertPattern() const { return insertPattern_.get(); }
    const RE2* SelectPattern() const { return selectPattern_.get(); }
    const RE2* UpdatePattern() const { return updatePattern_.get(); }
    const RE2* TablesPattern() const { return tablesPattern_.get(); }
    const RE2* WherePattern() const { return wherePattern_.get(); }

    // The tag delimiters padded with blanks to two: the one between a tag's name and
    // value, then the one between tags.
    char NameDelimiter() const { return tagDelimiters_[0]; }
    char TagSeparator() const { return tagDelimiters_[1]; }
    std::string TagDelimiters() const { return std::string(tagDelimiters_.data(), 2); }

    // The non-empty names of tag-blacklist: where the run-time blacklist starts.
    const std::vector<std::string>& InitialTagBlacklist() const { return tagBlacklist_; }

private:
    SqlDigestFlags baseFlags_{};
    uint32_t maxLength_ = 2048;
    std::vector<std::string> prefixes_;
    std::array<bool, 256> prefixStart_{};
    std::vector<std::string> stopwords_;
    std::vector<std::string> triggerWords_;
    SqlDigestFlags triggerFlags_{};
    std::unique_ptr<RE2> insertPattern_;
    std::unique_ptr<RE2> selectPattern_;
    std::unique_ptr<RE2> updatePattern_;
    std::unique_ptr<RE2> tablesPattern_;
    std::unique_ptr<RE2> wherePattern_;
    std::array<char, 2> tagDelimiters_{'=', ' '};
    std::vector<std::string> tagBlacklist_;
};

// One shared configuration with the defaults of every option, for callers that
// were given none.
std::shared_ptr<const DigestConfig> DefaultDigestConfig();

// The flag value of one choice word of a digest option ("strip-select-columns",
// "on-truncate" gives 0x40). Unknown option or word: Error "value not allowed".
Result<uint32_t> DigestOptionValue(std::string_view option, std::string_view word);

}  // namespace ks
