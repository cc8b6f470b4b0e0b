/*
 * Builds the immutable digest configuration from the agent's parsed settings. DigestConfig::Make
 * validates each option in a fixed order and returns the first failure as a fatal message. Choice
 * words are looked up in the kChoices table through DigestOptionValue and OR-ed into the base
 * flags, while the regular expressions are compiled with RE2 into the configuration's pattern
 * slots. Every failure returns before the shared pointer leaves Make, so callers see either an
 * Error or a complete configuration. DefaultDigestConfig hands out one shared object built by the
 * default constructor.
 */
#include "digest/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <utility>

namespace ks {

namespace {

// One allowed word of one option and the flag bits it selects; a value of 0 selects none.
struct Choice {
    std::string_view option;
    std::string_view word;
    uint32_t value;
};

// Rows are matched exactly and case-sensitively on both texts. The "false" and "no" rows map to 0
// so that those words pass validation without setting flags.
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
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Other control bytes and DEL become \x followed by two lower-case hex digits.
                // Bytes from 0x80 up are copied as they are.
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
    // With logging off, a bad pattern is reported only through the returned Error, which carries
    // RE2's own error text.
    opts.set_log_errors(false);
    auto re = std::make_unique<RE2>(pattern, opts);
    if (!re->ok()) {
        return Error(re->error());
    }
    return re;
}

// Lower-cased first bytes of the prefixes.
std::array<bool, 256> prefixStarts(const std::vector<std::string>& prefixes) {
    // Empty prefixes are skipped. For example the prefixes {"Tmp_", "x"} mark 't' and 'x'.
    std::array<bool, 256> starts{};
    for (const auto& p : prefixes) {
        if (p.empty()) continue;
        const auto c = static_cast<unsigned char>(p[0]);
        starts[c >= 'A' && c <= 'Z' ? c + 32u : c] = true;
    }
    return starts;
}

}  // namespace

// prefixStart_ is computed from prefixes_ in the member initialiser. That only works because
// prefixes_ is declared before prefixStart_ in the class.
DigestConfig::DigestConfig()
    : prefixes_{"temp_", "tmp_", "i_tmp_"}, prefixStart_(prefixStarts(prefixes_)), tagBlacklist_{"uuid"} {}

Result<uint32_t> DigestOptionValue(std::string_view option, std::string_view word) {
    // The first row matching both texts wins.
    for (const auto& c : kChoices) {
        if (c.option == option && c.word == word) return c.value;
    }
    return Error("value not allowed");
}

Result<std::shared_ptr<const DigestConfig>> DigestConfig::Make(const DigestSettings& in) {
    auto c = std::make_shared<DigestConfig>();
    // A negative length becomes a huge unsigned value before the cap, so -1 gives 0x7FFFFFBF,
    // while 2048 stays 2048.
    c->maxLength_ = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(in.MaxDigestLength), 0x7FFFFFBF));
    c->prefixes_ = in.CollapsiblePrefixes;
    c->prefixStart_ = prefixStarts(c->prefixes_);
    c->stopwords_ = in.Stopwords;
    // The constructor's default "uuid" entry is dropped, so only the given names remain, minus the
    // empty ones.
    c->tagBlacklist_.clear();
    for (const auto& name : in.TagBlacklist) {
        if (!name.empty()) c->tagBlacklist_.push_back(name);
    }
    if (in.TagDelimiters.size() > 2) return Error("too many delimiters provided");
    // Blanks pad the delimiters to two: "=" gives {'=', ' '} and an empty string gives two blanks.
    // The size check above keeps the copy to at most two bytes.
    c->tagDelimiters_ = {' ', ' '};
    std::copy(in.TagDelimiters.begin(), in.TagDelimiters.end(), c->tagDelimiters_.begin());
    // "*" is accepted without compiling. Any non-empty value, "*" included, still turns on comment
    // collection at the end.
    if (!in.QueryCommentPattern.empty() && in.QueryCommentPattern != "*") {
        // Checked here only for the message; the decoder compiles its own copy.
        auto re = compile(in.QueryCommentPattern);
        if (!re.ok()) {
            return Error(fmt::format("Invalid query-comment-pattern regexp {} : {}", quote(in.QueryCommentPattern),
                                     re.error().text()));
        }
    }

    // This order decides which option is reported when several are wrong.
    // truncate-multi-statements comes last here even though it is first in kChoices.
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
    for (const auto& [option, word] : words) {
        auto v = DigestOptionValue(option, *word);
        if (!v.ok())
            return Error(fmt::format("invalid value {} for option {}: {}", quote(*word), option, v.error().text()));
        // A 0 value such as "false" adds nothing.
        flags |= *v;
    }

    // strip-columns-regexp sets the pattern of every verb; a verb's own option
    // replaces it for that verb.
    std::unique_ptr<RE2>* const columnSlots[] = {&c->insertPattern_, &c->selectPattern_, &c->updatePattern_};
    if (!in.StripColumnsRegexp.empty()) {
        // Each slot owns its RE2 through a unique_ptr, so the shared pattern is compiled once per
        // slot rather than shared.
        for (std::unique_ptr<RE2>* slot : columnSlots) {
            auto re = compile(in.StripColumnsRegexp);
            if (!re.ok()) {
                return Error(fmt::format("Invalid strip-columns-regexp regexp {} : {}", quote(in.StripColumnsRegexp),
                                         re.error().text()));
            }
            *slot = std::move(*re);
        }
    }
    const std::tuple<std::string_view, const std::string*, std::unique_ptr<RE2>*> perVerb[] = {
        {"insert", &in.StripColumnsRegexpInsert, &c->insertPattern_},
        {"select", &in.StripColumnsRegexpSelect, &c->selectPattern_},
        {"update", &in.StripColumnsRegexpUpdate, &c->updatePattern_},
    };
    // These run after the shared pattern, so a verb's own pattern replaces it in that slot and
    // leaves the other slots alone.
    for (const auto& [verb, pattern, slot] : perVerb) {
        if (pattern->empty()) continue;
        auto re = compile(*pattern);
        if (!re.ok()) {
            return Error(fmt::format("Invalid strip-columns-regexp-{} regexp {} : {}", verb, quote(*pattern),
                                     re.error().text()));
        }
        *slot = std::move(*re);
    }
    if (!in.CollapseTablesRegexpSelect.empty()) {
        auto re = compile(in.CollapseTablesRegexpSelect);
        if (!re.ok()) {
            return Error(fmt::format("Invalid collapse-tables-regexp-select regexp {} : {}",
                                     quote(in.CollapseTablesRegexpSelect), re.error().text()));
        }
        c->tablesPattern_ = std::move(*re);
    }
    if (!in.CollapseWhereCondRegexp.empty()) {
        auto re = compile(in.CollapseWhereCondRegexp);
        if (!re.ok()) {
            return Error(fmt::format("Invalid collapse-where-condition-regexp regexp {} : {}",
                                     quote(in.CollapseWhereCondRegexp), re.error().text()));
        }
        c->wherePattern_ = std::move(*re);
    }
    // The trigger-flags word is validated only when trigger words were given. triggerFlags_ is set
    // only if a non-empty word remains, so a list of empty strings leaves no triggers at all.
    if (!in.DigestFlagTriggers.empty()) {
        auto v = DigestOptionValue("trigger-flags", in.TriggerFlags);
        if (!v.ok()) {
            return Error(
                fmt::format("invalid value {} for option trigger-flags: {}", quote(in.TriggerFlags), v.error().text()));
        }
        for (const auto& w : in.DigestFlagTriggers) {
            // An empty word would be found in every statement.
            if (!w.empty()) c->triggerWords_.push_back(w);
        }
        if (!c->triggerWords_.empty()) c->triggerFlags_ = *v;
    }
    if (!in.QueryCommentPattern.empty()) flags |= SqlDigestFlags::CollectComments;
    // Assigned last, after every check has passed.
    c->baseFlags_ = flags;
    return std::shared_ptr<const DigestConfig>(std::move(c));
}

std::shared_ptr<const DigestConfig> DefaultDigestConfig() {
    // A function-local static is initialised once even when several threads make the first call
    // together, so every caller shares the same object.
    static const std::shared_ptr<const DigestConfig> config = std::make_shared<const DigestConfig>();
    return config;
}

}  // namespace ks
