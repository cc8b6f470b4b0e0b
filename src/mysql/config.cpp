/*
 * Builds a DecoderConfig from raw settings. It parses the ansi-quotes word, compiles the comment
 * and digest-blacklist regexps and collects the enabled debug query ids. It fills in a default
 * digest config and switches when none are given. Any invalid setting returns an error and no
 * config.
 */
#include "mysql/config.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/gofmt.h"
#include "digest/config.h"
#include "log/log.h"
#include "mysql/query_text.h"

namespace ks::mysql {

namespace {

Result<AnsiQuotesPolicy> parseAnsiQuotes(const std::string& word) {
    if (word == "false") return AnsiQuotesPolicy::Off;
    if (word == "auto-false") return AnsiQuotesPolicy::AutoOff;
    if (word == "auto-true") return AnsiQuotesPolicy::AutoOn;
    if (word == "true") return AnsiQuotesPolicy::On;
    // Any other word, an empty one included, is rejected with the word quoted in the message.
    return Error(fmt::format("invalid value {} for ansi-quotes", gofmt::Quote(word)));
}

}  // namespace

DecoderConfig::~DecoderConfig() = default;

bool DecoderConfig::isBlacklistedDigest(std::string_view digest) const {
    // PartialMatch lets the pattern match anywhere in the digest; with no pattern, nothing is
    // blacklisted.
    return digestBlacklist_ && RE2::PartialMatch(re2::StringPiece(digest.data(), digest.size()), *digestBlacklist_);
}

Result<DecoderConfigPtr> MakeDecoderConfig(DecoderSettings settings, std::shared_ptr<const DigestConfig> digestConfig,
                                           std::shared_ptr<DigestSwitches> switches) {
    auto policy = parseAnsiQuotes(settings.ansiQuotes);
    if (!policy) return policy.error();

    std::shared_ptr<DecoderConfig> c(new DecoderConfig());
    const std::string& comments = settings.queryCommentPattern;
    // A single "*" allows any comment, and an empty pattern leaves comments_ at its default mode.
    if (comments == "*") {
        c->comments_.mode = CommentRestriction::Any;
    } else if (!comments.empty()) {
        // RE2::Quiet stops RE2 from logging the failure; the compile error is returned instead.
        auto re = std::make_shared<const RE2>(comments, RE2::Quiet);
        if (!re->ok()) {
            return Error(
                fmt::format("Invalid query-comment-pattern regexp {} : {}", gofmt::Quote(comments), re->error()));
        }
        c->comments_.mode = CommentRestriction::Pattern;
        c->comments_.pattern = std::move(re);
    }
    if (!settings.digestBlacklistPattern.empty()) {
        auto re = std::make_unique<const RE2>(settings.digestBlacklistPattern, RE2::Quiet);
        if (!re->ok()) return Error("Invalid blacklist regex. Regex failed to compile");
        c->digestBlacklist_ = std::move(re);
    }
    for (const auto& [id, on] : ParseDebugQueries(settings.debugQueries)) {
        if (!on) continue;
        c->debugQueries_.insert(id);
        // Logs the id both in decimal and as 16 hex digits.
        log::Printf("SetDebugQueries {} ({:016x})", id, id);
    }

    c->digest_ = digestConfig ? std::move(digestConfig) : DefaultDigestConfig();
    c->switches_ = switches ? std::move(switches) : std::make_shared<DigestSwitches>(*c->digest_);
    // The parsed policy is stored into the switches even when they were passed in, replacing the
    // value they held.
    c->switches_->ansiQuotes.store(*policy);
    // Moved last, because `comments` above is a reference into settings.
    c->settings_ = std::move(settings);
    // A budget is created only for a positive limit; zero or less leaves textBudget_ null.
    if (c->settings_.queuedTextBytes > 0) c->textBudget_ = std::make_shared<TextBudget>(c->settings_.queuedTextBytes);
    return DecoderConfigPtr(std::move(c));
}

}  // namespace ks::mysql
