/*
 * Builds the per-connection decoder factory and runs the metrics-agent task. The factory captures
 * one configuration and one watermark registry, and each call makes a MySQLConnectionState and
 * runs its OnClear. The task reads messages until the channel closes. It moves the automatic
 * ANSI-quotes policy to match the server's sql_mode and forwards connection hints.
 */
#include "mysql/decoder.h"

#include "digest/switches.h"
#include "log/log.h"
#include "mysql/connection.h"
#include "mysql/query_text.h"

namespace ks::mysql {

TcpConnectionHandlerFactory MakeHandlerFactory(DecoderConfigPtr config) {
    // One registry of watermarked decoders for all the decoders the factory makes.
    return MakeHandlerFactory(std::move(config), std::make_shared<WatermarkRegistry>());
}

TcpConnectionHandlerFactory MakeHandlerFactory(DecoderConfigPtr config, std::shared_ptr<WatermarkRegistry> watermarks) {
    // A null configuration is refused here, before any decoder the factory makes could read it.
    if (!config) throw ProgrammingFault("MakeHandlerFactory without a decoder configuration");
    return [config = std::move(config),
            watermarks = std::move(watermarks)](DecoderSink& sink) -> std::unique_ptr<TcpConnectionHandler> {
        auto d = std::make_unique<MySQLConnectionState>(sink, config, watermarks);
        // OnClear runs before the sniffer gets the decoder.
        d->OnClear();
        return d;
    };
}

void RunMetricAgentDataTask(Channel<MetricAgentData>& queue, DigestSwitches& switches,
                            const ConnectionHintTarget& hint) {
    bool warnedInvalid = false;
    while (auto m = queue.receive()) {
        switch (m->Type) {
            case static_cast<uint8_t>(MetricAgentDataType::ServerVariable): {
                const AnsiQuotesPolicy pol = switches.ansiQuotes.load();
                if (m->Name != "sql_mode") {
                    log::Debugf("MetricAgentVariable [{}]=[{}]", m->Name, m->Value);
                    break;
                }
                // Only the two automatic policies follow the server; any other policy is left as
                // it is.
                if (pol != AnsiQuotesPolicy::AutoOff && pol != AnsiQuotesPolicy::AutoOn) break;
                // The value is parsed as the statement that would set it, e.g. TRADITIONAL becomes
                // set sql_mode='TRADITIONAL'.
                auto mode = SqlModeAnsiQuotes("set sql_mode='" + m->Value + "'");
                if (!mode) {
                    // Warns once per run of invalid values; the next valid value arms the warning
                    // again.
                    if (!warnedInvalid) log::Warnf("invalid sql_mode from metrics: {}", m->Value);
                    warnedInvalid = true;
                    break;
                }
                warnedInvalid = false;
                // The policy changes only when the mode disagrees with it, so a repeated value
                // neither stores nor logs anything.
                if (*mode && pol == AnsiQuotesPolicy::AutoOff) {
                    switches.ansiQuotes.store(AnsiQuotesPolicy::AutoOn);
                    log::Printf("changed default ANSI_QUOTES to TRUE");
                } else if (!*mode && pol == AnsiQuotesPolicy::AutoOn) {
                    switches.ansiQuotes.store(AnsiQuotesPolicy::AutoOff);
                    log::Printf("changed default ANSI_QUOTES to FALSE");
                }
                break;
            }
            case static_cast<uint8_t>(MetricAgentDataType::ConnInfo):
                // Hints are dropped when no target was given.
                if (hint) hint(*m);
                break;
            default: log::Debugf("MetricAgentData Type={} [{}]=[{}]", m->Type, m->Name, m->Value); break;
        }
    }
}

}  // namespace ks::mysql
