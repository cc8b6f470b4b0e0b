#pragma once
// What the agent's driver needs of the MySQL decoder: its settings, the handler
// factory the sniffers call for every new connection, and the task that drains the
// messages of the sibling metrics agent.
//
// Start-up order: ApplyDecoderSettings (fatal on error), then MakeHandlerFactory for
// the sniffers, and RunMetricAgentDataTask on its own thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/channel.h"
#include "core/error.h"
#include "core/metric_agent_data.h"
#include "digest/flags.h"
#include "query/query_event.h"
#include "tcp/handler.h"

namespace ks {
class DigestConfig;
struct DigestSwitches;
}  // namespace ks

namespace ks::mysql {

// The decoder's options, filled by the driver from the agent options.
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
    std::string queryCommentPattern;  // query-comment-pattern
    std::string debugQueries;         // debug-queries
    // Base digest flags from the digest options (DigestConfig::BaseFlags); AnsiQuotes
    // is added per connection by the ANSI policy.
    SqlDigestFlags baseDigestFlags{};
    // The digest configuration and the run-time digest switches (level, tag
    // blacklist) of this run, made by the caller. Left null, ApplyDecoderSettings
    // puts in the option defaults and switches of the decoder's own.
    std::shared_ptr<const DigestConfig> digestConfig;
    std::shared_ptr<DigestSwitches> digestSwitches;
};

// Applies the settings process-wide. Errors carry the agent's fatal messages:
// "Invalid blacklist regex. Regex failed to compile", "Invalid query-comment-pattern
// regexp %q : %v", or an unknown ansi-quotes word.
Error ApplyDecoderSettings(const DecoderSettings& settings);
const DecoderSettings& CurrentDecoderSettings();

// A factory making one decoder per connection, reporting to the sink the sniffer
// hands it. The decoders of one factory share one registry of watermarked decoders.
TcpConnectionHandlerFactory MakeHandlerFactory();
// The same with a given registry (tests observe the watermarks through it).
class WatermarkRegistry;
TcpConnectionHandlerFactory MakeHandlerFactory(std::shared_ptr<WatermarkRegistry> watermarks);


// Drains the metrics-agent message queue until it is closed: server variables adjust
// the ANSI-quotes policy, connection hints go to `hint` (the sniffers' hint operation).
using ConnectionHintTarget = std::function<void(const MetricAgentData& hint)>;
void RunMetricAgentDataTask(Channel<MetricAgentData>& queue, const ConnectionHintTarget& hint);

// The ANSI-quotes policy.
enum AnsiQuotesPolicy : uint32_t {
    AnsiQuotesOff = 0,
    AnsiQuotesAutoOff = 1,
    AnsiQuotesAutoOn = 2,
    AnsiQuotesOn = 3,
};
AnsiQuotesPolicy GetAnsiQuotesPolicy();
void SetAnsiQuotesPolicy(AnsiQuotesPolicy p);

}  // namespace ks::mysql
