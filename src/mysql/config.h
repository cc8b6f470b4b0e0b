#pragma once
// The decoder's configuration: the option values as the caller gives them, and the
// one immutable object made from them once, before any decoder runs. Every decoder of
// a run holds the same object; nothing in it changes afterwards except through the
// run-time digest switches it refers to (digest level, tag blacklist, ANSI quotes).
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"
#include "digest/flags.h"
#include "digest/switches.h"
#include "mysql/event.h"

namespace re2 {
class RE2;
}

namespace ks {
class DigestConfig;
}

namespace ks::mysql {

// The decoder's options, filled by the caller from the agent options.
struct DecoderSettings {
    bool compressionSupport = true;                              // compression-support
    uint64_t maxPrepStmts = 500;                                 // max-prep-stmts
    uint64_t maxExecutePayload = 4096;                           // max-execute-payload
    std::string digestBlacklistPattern;                          // digest-blacklist-pattern
    std::chrono::nanoseconds rtimeWarn = std::chrono::hours(1);  // rtime-warn
    std::string ansiQuotes = "auto-false";                       // ansi-quotes
    uint64_t tagWithConnIdLevel = 0;                             // tag-with-conn-id-level
    // Query text is retained when sampling is enabled (disable-sampling off) or a
    // query log is configured (query-log).
    bool retainQueryText = true;
    // The most bytes of a statement's text an event keeps (0: all of it).
    size_t maxTextBytes = 0;
    // The most bytes of long texts all unreleased events hold together (0: no limit).
    int64_t queuedTextBytes = 64 << 20;
    std::string queryCommentPattern;  // query-comment-pattern
    std::string debugQueries;         // debug-queries
    // Base digest flags from the digest options (DigestConfig::BaseFlags); AnsiQuotes
    // is added per connection by the ANSI policy.
    SqlDigestFlags baseDigestFlags{};
};

// The query-comment-pattern: off, any comment ("*"), or a pattern.
struct CommentRestriction {
    enum Mode { Off, Any, Pattern };
    Mode mode = Off;
    std::shared_ptr<const re2::RE2> pattern;
};

class DecoderConfig;
using DecoderConfigPtr = std::shared_ptr<const DecoderConfig>;

// Validates and compiles the settings. The digest configuration and the run-time
// switches are the caller's (the same ones the rest of the run uses); left null, the
// digest option defaults and switches of the configuration's own are used. On success
// the switches' ANSI-quotes policy starts from the ansi-quotes option. Errors, checked
// in this order, carry the agent's fatal messages: an unknown ansi-quotes word,
// "Invalid query-comment-pattern regexp %q : %v", "Invalid blacklist regex. Regex
// failed to compile". Bad debug-queries pieces are only warned about.
Result<DecoderConfigPtr> MakeDecoderConfig(DecoderSettings settings,
                                           std::shared_ptr<const DigestConfig> digestConfig = nullptr,
                                           std::shared_ptr<DigestSwitches> switches = nullptr);

class DecoderConfig {
public:
    DecoderConfig(const DecoderConfig&) = delete;
    DecoderConfig& operator=(const DecoderConfig&) = delete;
    ~DecoderConfig();

    const DecoderSettings& settings() const { return settings_; }
    const CommentRestriction& comments() const { return comments_; }
    const DigestConfig& digest() const { return *digest_; }
    const std::shared_ptr<const DigestConfig>& sharedDigest() const { return digest_; }
    // The run-time switches: shared with whoever changes them while decoders run.
    DigestSwitches& switches() const { return *switches_; }
    const std::shared_ptr<DigestSwitches>& sharedSwitches() const { return switches_; }
    AnsiQuotesPolicy ansiQuotes() const { return switches_->ansiQuotes.load(); }

    // Whether the digest blacklist pattern is set and matches the digest.
    bool isBlacklistedDigest(std::string_view digest) const;
    bool isDebugQuery(uint64_t id) const { return !debugQueries_.empty() && debugQueries_.count(id) != 0; }
    // Shared by every event of the decoders made with this configuration.
    const std::shared_ptr<TextBudget>& textBudget() const { return textBudget_; }

private:
    friend Result<DecoderConfigPtr> MakeDecoderConfig(DecoderSettings, std::shared_ptr<const DigestConfig>,
                                                      std::shared_ptr<DigestSwitches>);
    DecoderConfig() = default;

    DecoderSettings settings_;
    CommentRestriction comments_;
    std::unique_ptr<const re2::RE2> digestBlacklist_;  // null: no blacklist
    std::set<uint64_t> debugQueries_;
    std::shared_ptr<TextBudget> textBudget_;
    std::shared_ptr<const DigestConfig> digest_;
    std::shared_ptr<DigestSwitches> switches_;
};

}  // namespace ks::mysql
