/*
 * Holds the process-wide digest settings and tag blacklist as function-local statics, with setters
 * that validate and store them. ApplyDigestSettings drives start-up: it calls the setters in a
 * fixed order and maps each option's choice word to flag bits through kChoices. It also compiles
 * the column, table and where patterns, and returns the combined base flags or the first error as
 * a message. Only the blacklist has its own mutex; the other settings are written without locking.
 * DigestLevel keeps a table of flag sets and a current index under a shared mutex.
 */
#include "digest/options.h"

#include <fmt/format.h>

#include <algorithm>

#include "digest/settings_internal.h"

namespace ks {

namespace digest_internal {

// Created on first call. Later calls return the same object, so every setter and reader works on
// one shared instance.
Settings& settings() {
    static Settings s;
    return s;
}

// std::less<> lets IsBlacklistedTag look up a string_view without building a std::string.
Blacklist& blacklist() {
    // Starts as the option's default, like every other setting.
    static Blacklist b{
        {}, std::make_unique<std::set<std::string, std::less<>>>(std::set<std::string, std::less<>>{"uuid"})};
    return b;
}

}  // namespace digest_internal

using digest_internal::blacklist;
using digest_internal::settings;

namespace {

// One allowed word of one option and the flag bits it turns on; 0 means the option adds no flags.
struct Choice {
    std::string_view option;
    std::string_view word;
    uint32_t value;
};

// Scanned linearly by DigestOptionValue. The trigger-flags values come from the flag constants:
// 0x2A0 is StripSelectColumns | StripUpdateColumns | StripInsertColumns, 0x8000 is
// CollapseSelectTables, and 0x82A0 is both sets together.
constexpr Choice kChoices[] = {
    {"truncate-multi-statements", "false", 0},
    {"truncate-multi-statements", "always", SqlDigestFlags::TruncateMultiStatements},
    {"strip-select-columns", "false", 0},
    {"strip-select-columns", "always", SqlDigestFlags::StripSelectColumns},
    {"strip-select-columns", "on-truncate", SqlDigestFlags::StripSelectColumnsOnTruncate},
    {"strip-update-columns", "false", 0},
    {"strip-update-columns", "always", SqlDigestFlags::StripUpdateColumns},
    {"strip-update-columns", "on-truncate", SqlDigestFlags::StripUpdateColumnsOnTruncate},
    {"strip-insert-columns", "false", 0},
    {"strip-insert-columns", "always", SqlDigestFlags::StripInsertColumns},
    {"digest-tags", "no", 0},
    {"digest-tags", "name", SqlDigestFlags::DigestTagNames},
    {"digest-tags", "value", SqlDigestFlags::DigestTagValues},
    {"digest-tags", "both", SqlDigestFlags::DigestTagNames | SqlDigestFlags::DigestTagValues},
    {"collapse-select-tables", "false", 0},
    {"collapse-select-tables", "always", SqlDigestFlags::CollapseSelectTables},
    {"collapse-select-tables", "on-truncate", SqlDigestFlags::CollapseSelectTablesOnTruncate},
    {"collapse-where-conditions", "false", 0},
    {"collapse-where-conditions", "always", SqlDigestFlags::CollapseWhere},
    {"collapse-where-conditions", "on-truncate", SqlDigestFlags::CollapseWhereOnTruncate},
    {"trigger-flags", "collapse-columns", 0x2A0},
    {"trigger-flags", "collapse-tables", 0x8000},
    {"trigger-flags", "both", 0x82A0},
};

// Go's %q for the texts of the fatal messages: double quotes, escapes for quotes,
// backslashes and control bytes.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Other control bytes become a two-digit hex escape, so byte 0x01 gives \x01.
                // Bytes 0x80 and above are copied unchanged.
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

Result<std::unique_ptr<RE2>> compile(std::string_view pattern) {
    RE2::Options opts;
    // RE2 does not log the failure itself; the message reaches the caller only as the Error text.
    opts.set_log_errors(false);
    auto re = std::make_unique<RE2>(pattern, opts);
    if (!re->ok()) {
        return Error(re->error());
    }
    return re;
}

}  // namespace

// The output follows the table's order, not bit order. Bits with no entry, such as the tag,
// comment, length and where bits, are left out, and a value with none of the listed bits yields
// "".
std::string SqlDigestFlags::String() const {
    static constexpr std::pair<uint32_t, std::string_view> kNames[] = {
        {Mysql, "mysql"},
        {Pgsql, "pgsql"},
        {Cstar, "cstar"},
        {AnsiQuotes, "ansi_quotes"},
        {StripSelectColumns, "strip_select_columns"},
        {StripSelectColumnsOnTruncate, "strip_select_columns_ontruncate"},
        {StripInsertColumns, "strip_insert_columns"},
        {StripUpdateColumns, "strip_update_columns"},
        {StripUpdateColumnsOnTruncate, "strip_update_columns_ontruncate"},
        {CollapseSelectTables, "strip_select_tables_always"},
        {CollapseSelectTablesOnTruncate, "strip_select_tables_ontruncate"},
        {TruncateMultiStatements, "truncate_multi_stmt"},
    };
    std::string out;
    for (const auto& [bit, name] : kNames) {
        if (Has(bit)) {
            if (!out.empty()) out += " | ";
            out += name;
        }
    }
    return out;
}

// The first entry matching both option and word wins. For example, ("digest-tags", "both") gives
// 0x400 | 0x800 = 0xC00.
Result<uint32_t> DigestOptionValue(std::string_view option, std::string_view word) {
    for (const auto& c : kChoices) {
        if (c.option == option && c.word == word) return c.value;
    }
    return Error("value not allowed");
}

void SetMaxDigestLength(int64_t length) {
    // A negative length turns into a huge unsigned value and so lands on the cap: -1 gives
    // 0x7FFFFFBF, the largest value ever stored.
    uint64_t v = static_cast<uint64_t>(length);
    settings().maxLength = static_cast<uint32_t>(std::min<uint64_t>(v, 0x7FFFFFBF));
}

uint32_t MaxDigestLength() { return settings().maxLength; }

void SetCollapsibleIdPrefix(const std::vector<std::string>& prefixes) {
    settings().prefixes = prefixes;
    // prefixStart is derived from the list, so it is recomputed here each time the prefixes
    // change.
    settings().prefixStart = digest_internal::prefixStarts(prefixes);
}

void SetStopwords(const std::vector<std::string>& words) { settings().stopwords = words; }

void SetBlacklistedTags(const std::vector<std::string>& names) {
    auto& b = blacklist();
    std::lock_guard lock(b.mu);
    // An empty list, or one holding only empty names, leaves names null, which IsBlacklistedTag
    // treats as nothing blacklisted.
    b.names.reset();
    for (const auto& n : names) {
        if (n.empty()) continue;
        if (!b.names) b.names = std::make_unique<std::set<std::string, std::less<>>>();
        b.names->insert(n);
    }
}

void AddBlacklistedTag(std::string_view name) {
    if (name.empty()) return;
    auto& b = blacklist();
    std::lock_guard lock(b.mu);
    if (!b.names) b.names = std::make_unique<std::set<std::string, std::less<>>>();
    // Inserting into a set ignores a name that is already present.
    b.names->emplace(name);
}

bool IsBlacklistedTag(std::string_view name) {
    auto& b = blacklist();
    std::lock_guard lock(b.mu);
    // Tests for null first because the set is created lazily.
    return b.names && b.names->find(name) != b.names->end();
}

void SetDigestFlagTriggers(SqlDigestFlags flags, const std::vector<std::string>& words) {
    auto& s = settings();
    s.triggerWords.clear();
    for (const auto& w : words) {
        // An empty word would be found in every statement.
        if (!w.empty()) s.triggerWords.push_back(w);
    }
    // With no usable word the trigger flags are zeroed, so flags passed with an empty or all-empty
    // list have no effect.
    s.triggerFlags = s.triggerWords.empty() ? 0 : flags.Bits;
}

Error SetColumnStripRegexp(std::string_view pattern, const std::vector<std::string>& verbs) {
    auto& s = settings();
    for (const auto& verb : verbs) {
        std::unique_ptr<RE2>* slot = nullptr;
        if (verb == "insert") {
            slot = &s.insertPattern;
        } else if (verb == "select") {
            slot = &s.selectPattern;
        } else if (verb == "update") {
            slot = &s.updatePattern;
        } else {
            return Error("unsupported verb: " + verb);
        }
        // Each verb's slot is cleared before compiling, so a failed compile leaves that verb with
        // no pattern. Verbs handled earlier in the loop keep their new pattern, and an unknown
        // verb likewise returns after earlier verbs have changed.
        slot->reset();
        if (pattern.empty()) continue;
        auto re = compile(pattern);
        if (!re.ok()) return re.error();
        *slot = std::move(re.value());
    }
    return Error();
}

Error SetTablesStripRegexp(std::string_view pattern) {
    auto& s = settings();
    // The old pattern is dropped first, so an empty or non-compiling pattern leaves none.
    s.tablesPattern.reset();
    if (pattern.empty()) return Error();
    auto re = compile(pattern);
    if (!re.ok()) return re.error();
    s.tablesPattern = std::move(re.value());
    return Error();
}

Error SetWhereClauseStripRegexp(std::string_view pattern) {
    auto& s = settings();
    s.wherePattern.reset();
    if (pattern.empty()) return Error();
    auto re = compile(pattern);
    if (!re.ok()) return re.error();
    s.wherePattern = std::move(re.value());
    return Error();
}

Error SetTagDelimiters(std::string_view text) {
    if (text.size() > 2) return Error("too many delimiters provided");
    std::string padded(text);
    // Short input is padded with blanks: "=" is stored as '=' and ' ', and an empty text as two
    // blanks.
    padded.resize(2, ' ');
    settings().tagDelimiters[0] = padded[0];
    settings().tagDelimiters[1] = padded[1];
    return Error();
}

std::string TagDelimiters() { return std::string(settings().tagDelimiters, 2); }

// Mirrors the defaults of DigestSettings and the blacklist's initial contents.
void ResetDigestSettings() {
    auto& s = settings();
    s.maxLength = 2048;
    SetCollapsibleIdPrefix({"temp_", "tmp_", "i_tmp_"});
    s.stopwords.clear();
    s.triggerWords.clear();
    s.triggerFlags = 0;
    s.insertPattern.reset();
    s.selectPattern.reset();
    s.updatePattern.reset();
    s.tablesPattern.reset();
    s.wherePattern.reset();
    s.tagDelimiters[0] = '=';
    s.tagDelimiters[1] = ' ';
    SetBlacklistedTags({"uuid"});
}

Result<SqlDigestFlags> ApplyDigestSettings(const DigestSettings& in) {
    // Steps run in order and the first failure returns at once, so settings applied before it stay
    // in place.
    SetMaxDigestLength(in.MaxDigestLength);
    SetCollapsibleIdPrefix(in.CollapsiblePrefixes);
    SetStopwords(in.Stopwords);
    SetBlacklistedTags(in.TagBlacklist);
    if (Error e = SetTagDelimiters(in.TagDelimiters)) return e;
    // The pattern is compiled only to check it and is then discarded. "*" skips the check but,
    // like any non-empty value, still turns on CollectComments at the end.
    if (!in.QueryCommentPattern.empty() && in.QueryCommentPattern != "*") {
        auto re = compile(in.QueryCommentPattern);
        if (!re.ok()) {
            return Error(fmt::format("Invalid query-comment-pattern regexp {} : {}", quote(in.QueryCommentPattern),
                                     re.error().text()));
        }
    }

    const std::pair<std::string_view, const std::string*> words[] = {
        {"strip-select-columns", &in.StripSelectColumns},
        {"strip-update-columns", &in.StripUpdateColumns},
        {"strip-insert-columns", &in.StripInsertColumns},
        {"digest-tags", &in.DigestTags},
        {"collapse-select-tables", &in.CollapseSelectTables},
        {"collapse-where-conditions", &in.CollapseWhereConditions},
        {"truncate-multi-statements", &in.TruncateMultiStatements},
    };
    SqlDigestFlags flags;
    // Each option's word is looked up in turn. An unknown word stops here with a message such as:
    // invalid value "sometimes" for option digest-tags: value not allowed.
    for (const auto& [option, word] : words) {
        auto v = DigestOptionValue(option, *word);
        if (!v.ok())
            return Error(fmt::format("invalid value {} for option {}: {}", quote(*word), option, v.error().text()));
        flags |= *v;
    }

    // The shared pattern goes to all three verbs first, and an empty one clears them. A non-empty
    // per-verb pattern then replaces it for that verb only.
    if (Error e = SetColumnStripRegexp(in.StripColumnsRegexp)) {
        return Error(
            fmt::format("Invalid strip-columns-regexp regexp {} : {}", quote(in.StripColumnsRegexp), e.text()));
    }
    const std::pair<std::string_view, const std::string*> perVerb[] = {
        {"insert", &in.StripColumnsRegexpInsert},
        {"select", &in.StripColumnsRegexpSelect},
        {"update", &in.StripColumnsRegexpUpdate},
    };
    for (const auto& [verb, pattern] : perVerb) {
        if (pattern->empty()) continue;
        if (Error e = SetColumnStripRegexp(*pattern, {std::string(verb)})) {
            return Error(
                fmt::format("Invalid strip-columns-regexp-{} regexp {} : {}", verb, quote(*pattern), e.text()));
        }
    }
    // Only a non-empty value is applied, so an empty one keeps any table pattern set earlier; the
    // where pattern below behaves the same way.
    if (!in.CollapseTablesRegexpSelect.empty()) {
        if (Error e = SetTablesStripRegexp(in.CollapseTablesRegexpSelect)) {
            return Error(fmt::format("Invalid collapse-tables-regexp-select regexp {} : {}",
                                     quote(in.CollapseTablesRegexpSelect), e.text()));
        }
    }
    if (!in.CollapseWhereCondRegexp.empty()) {
        if (Error e = SetWhereClauseStripRegexp(in.CollapseWhereCondRegexp)) {
            return Error(fmt::format("Invalid collapse-where-condition-regexp regexp {} : {}",
                                     quote(in.CollapseWhereCondRegexp), e.text()));
        }
    }
    // Trigger words are stored only together with a known trigger-flags word. With no trigger
    // words, the triggers are cleared.
    if (!in.DigestFlagTriggers.empty()) {
        auto v = DigestOptionValue("trigger-flags", in.TriggerFlags);
        if (!v.ok()) {
            return Error(
                fmt::format("invalid value {} for option trigger-flags: {}", quote(in.TriggerFlags), v.error().text()));
        }
        SetDigestFlagTriggers(*v, in.DigestFlagTriggers);
    } else {
        SetDigestFlagTriggers(0, {});
    }
    if (!in.QueryCommentPattern.empty()) flags |= SqlDigestFlags::CollectComments;
    return flags;
}

bool DigestLevel::Increase() {
    std::unique_lock lock(mu_);
    // With a table of n entries the level stops at n - 1, and an empty table never increases.
    if (level_ + 1 >= static_cast<int>(table_.size())) return false;
    ++level_;
    flags_ = table_[level_];
    return true;
}

void DigestLevel::Reset() {
    std::unique_lock lock(mu_);
    level_ = 0;
    // An empty table gives the zero flags.
    flags_ = table_.empty() ? SqlDigestFlags() : table_[0];
}

SqlDigestFlags DigestLevel::GetFlags() const {
    // Readers share the lock; Increase and Reset take it exclusively.
    std::shared_lock lock(mu_);
    return flags_;
}

int DigestLevel::Level() const {
    std::shared_lock lock(mu_);
    return level_;
}

DigestLevel& MysqlDigestLevel() {
    // Level 0 adds nothing; level 1 adds 0x2A0, the three column-strip flags.
    static DigestLevel level({SqlDigestFlags(0), SqlDigestFlags(0x2A0)});
    return level;
}

}  // namespace ks
