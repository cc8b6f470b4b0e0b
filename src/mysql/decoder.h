#pragma once
// What the agent's driver needs of the MySQL decoder: its configuration (config.h),
// the handler factory the sniffers call for every new connection, and the task that
// drains the messages of the sibling metrics agent.
//
// Start-up order: MakeDecoderConfig (fatal on error), then MakeHandlerFactory with it
// for the sniffers, and RunMetricAgentDataTask with its switches on its own thread.
#include <functional>
#include <memory>

#include "core/channel.h"
#include "core/metric_agent_data.h"
#include "mysql/config.h"
#include "tcp/handler.h"

namespace ks::mysql {

// A factory making one decoder per connection, reporting to the sink the sniffer
// hands it. Every decoder it makes reads the given configuration; they share one
// registry of watermarked decoders.
TcpConnectionHandlerFactory MakeHandlerFactory(DecoderConfigPtr config);
// The same with a given registry (tests observe the watermarks through it).
class WatermarkRegistry;
TcpConnectionHandlerFactory MakeHandlerFactory(DecoderConfigPtr config, std::shared_ptr<WatermarkRegistry> watermarks);

// Drains the metrics-agent message queue until it is closed: server variables adjust
// the ANSI-quotes policy of `switches` (the switches of the decoders' configuration),
// connection hints go to `hint` (the sniffers' hint operation).
using ConnectionHintTarget = std::function<void(const MetricAgentData& hint)>;
void RunMetricAgentDataTask(Channel<MetricAgentData>& queue, DigestSwitches& switches,
                            const ConnectionHintTarget& hint);

}  // namespace ks::mysql
