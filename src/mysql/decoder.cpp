#include "mysql/decoder.h"

#include <fmt/format.h>

#include <atomic>

#include "core/gofmt.h"
#include "digest/config.h"
#include "digest/switches.h"
#include "log/log.h"
#include "mysql/connection.h"
#include "mysql/query_text.h"
#include "mysql/settings_internal.h"

namespace ks::mysql {

namespace {

// Settings given no digest configuration or switches get the defaults.
DecoderSettings withDigestDefaults(DecoderSettings s) {
    if (!s.digestConfig) s.digestConfig = DefaultDigestConfig();
    if (!s.digestSwitches) s.digestSwitches = std::make_shared<DigestSwitches>(*s.digestConfig);
    return s;
}

// No lock: written at start-up (ApplyDecoderSettings) before any decoder runs, only
// read after.
DecoderSettings gSettings = withDigestDefaults({});
CommentRestriction gComments;
// Changed at run time by the metrics-agent task, read by every decoder: atomic.
std::atomic<uint32_t> gAnsiPolicy{AnsiQuotesAutoOff};

}  // namespace

const DecoderSettings& settings() { return gSettings; }
const DecoderSettings& CurrentDecoderSettings() { return gSettings; }
const CommentRestriction& commentRestriction() { return gComments; }

AnsiQuotesPolicy GetAnsiQuotesPolicy() { return static_cast<AnsiQuotesPolicy>(gAnsiPolicy.load()); }
void SetAnsiQuotesPolicy(AnsiQuotesPolicy p) { gAnsiPolicy.store(p); }

Error ApplyDecoderSettings(const DecoderSettings& s) {
    AnsiQuotesPolicy policy;
    if (s.ansiQuotes == "false") {
        policy = AnsiQuotesOff;
    } else if (s.ansiQuotes == "auto-false") {
        policy = AnsiQuotesAutoOff;
    } else if (s.ansiQuotes == "auto-true") {
        policy = AnsiQuotesAutoOn;
    } else if (s.ansiQuotes == "true") {
        policy = AnsiQuotesOn;
    } else {
        return Error(fmt::format("invalid value {} for ansi-quotes", gofmt::Quote(s.ansiQuotes)));
    }
    CommentRestriction cr;
    if (s.queryCommentPattern == "*") {
        cr.mode = CommentRestriction::Any;
    } else if (!s.queryCommentPattern.empty()) {
        auto re = std::make_shared<RE2>(s.queryCommentPattern, RE2::Quiet);
        if (!re->ok()) {
            return Error(fmt::format("Invalid query-comment-pattern regexp {} : {}",
                                     gofmt::Quote(s.queryCommentPattern), re->error()));
        }
        cr.mode = CommentRestriction::Pattern;
        cr.pattern = std::move(re);
    }
    if (Error e = SetQueryBlacklistRegexp(s.digestBlacklistPattern)) {
        return Error("Invalid blacklist regex. Regex failed to compile");
    }
    ClearDebugQueries();
    SetDebugQueries(ParseDebugQueries(s.debugQueries));
    gSettings = withDigestDefaults(s);
    gComments = std::move(cr);
    SetAnsiQuotesPolicy(policy);
    return Error();
}

TcpConnectionHandlerFactory MakeHandlerFactory() {
    // One registry of watermarked decoders for all the decoders the factory makes.
    return MakeHandlerFactory(std::make_shared<WatermarkRegistry>());
}

TcpConnectionHandlerFactory MakeHandlerFactory(std::shared_ptr<WatermarkRegistry> watermarks) {
    return [watermarks](DecoderSink& sink) -> std::unique_ptr<TcpConnectionHandler> {
        auto d = std::make_unique<MySQLConnectionState>(sink, watermarks);
        d->OnClear();
        return d;
    };
}

void RunMetricAgentDataTask(Channel<MetricAgentData>& queue, const ConnectionHintTarget& hint) {
    bool warnedInvalid = false;
    while (auto m = queue.receive()) {
        switch (m->Type) {
            case static_cast<uint8_t>(MetricAgentDataType::ServerVariable): {
                const AnsiQuotesPolicy pol = GetAnsiQuotesPolicy();
                if (m->Name != "sql_mode") {
                    log::Debugf("MetricAgentVariable [{}]=[{}]", m->Name, m->Value);
                    break;
                }
                if (pol != AnsiQuotesAutoOff && pol != AnsiQuotesAutoOn) break;
                auto mode = SqlModeAnsiQuotes("set sql_mode='" + m->Value + "'");
                if (!mode) {
                    if (!warnedInvalid) log::Warnf("invalid sql_mode from metrics: {}", m->Value);
                    warnedInvalid = true;
                    break;
                }
                warnedInvalid = false;
                if (*mode && pol == AnsiQuotesAutoOff) {
                    SetAnsiQuotesPolicy(AnsiQuotesAutoOn);
                    log::Printf("changed default ANSI_QUOTES to TRUE");
                } else if (!*mode && pol == AnsiQuotesAutoOn) {
                    SetAnsiQuotesPolicy(AnsiQuotesAutoOff);
                    log::Printf("changed default ANSI_QUOTES to FALSE");
                }
                break;
            }
            case static_cast<uint8_t>(MetricAgentDataType::ConnInfo):
                if (hint) hint(*m);
                break;
            default: log::Debugf("MetricAgentData Type={} [{}]=[{}]", m->Type, m->Name, m->Value); break;
        }
    }
}

}  // namespace ks::mysql
