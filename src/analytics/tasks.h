#pragma once
// The metrics side of the agent as the driver starts it: the query-event fan-out, the
// per-digest metrics loop, the three event samplers and the aggregator sender (or, in
// dry-run, a drain of the statistics queue). Each Run* function blocks until its task
// ends; the driver runs each in its own thread (under the robust runner where the
// task table says so).
//
// Shutdown runs downstream last (every task signals its own end, so no task ever
// writes to a closed queue):
//   - closing the query-event queue (after the capture, whose threads deliver to the
//     outputs themselves, has ended) makes the fan-out close both outputs; the metrics
//     loop sends one last sample with what it counted since the last tick and ends;
//     the drain of output 1 ends;
//   - then closing the connection-state queue ends the sniffer event sampler;
//   - then closing the login-event queue makes the login sampler clear the
//     process-wide queue and close its done signal;
//   - then stopping the one-second ticker ends the SYN sampler (and anything else
//     still ticking), which unsubscribes; the driver waits for the ticker's FinishCh;
//   - last, closing the statistics queue makes the aggregator sender write what is
//     pending and put one value on its done queue.
#include <chrono>
#include <functional>
#include <string_view>

#include "analytics/event_samplers.h"
#include "analytics/fanout.h"
#include "analytics/metrics.h"
#include "core/channel.h"
#include "core/ticker.h"
#include "delivery/sender.h"
#include "core/task_status.h"
#include "delivery/telemetry.h"
#include "query/query_event.h"
#include "tcp/decoder_outputs.h"

namespace ks {

// Ticker subscription names, which are also the check-in task names.
inline constexpr std::string_view kSampleMetricsTask = "SampleMetrics";
inline constexpr std::string_view kSnifferEventsTask = "SampleSnifferEvents";
inline constexpr std::string_view kSynResponseTask = "SampleSynResponseEvents";
inline constexpr std::string_view kLoginFailureTask = "SampleLoginFailureEvents";
inline constexpr std::string_view kAggregatorTask = "aggregator.SendToAggregator";

// Output 0 (lossless) feeds the metrics loop; output 1 the sampling loop: lossless
// too with block-fanout, else dropping when full.
FanOutOutputs<QueryEventPtr> MakeQueryEventFanOut(bool blockFanout);
// The fan-out task: forwards until the query-event queue closes, then closes both outputs.
void RunQueryEventFanOut(Channel<QueryEventPtr>& events, const FanOutOutputs<QueryEventPtr>& outputs);
// Reads and discards a fan-out output nobody else consumes.
void RunQueryEventDrain(Channel<QueryEventPtr>& output);

// The same fan-out done by the threads that decode: each hands its batches to both
// outputs itself, and the fan-out task only forwards what still comes through the
// query-event queue and closes the outputs at the end. Safe from several threads.
class QueryEventFanOutTarget final : public QueryEventBatchTarget {
public:
    explicit QueryEventFanOutTarget(FanOutOutputs<QueryEventPtr> outputs) : outputs_(std::move(outputs)) {}
    void Deliver(std::vector<QueryEventPtr>& batch) override;

private:
    const FanOutOutputs<QueryEventPtr> outputs_;
};

// The per-digest metrics task. `minuteTicks` may be null (the loop keeps its own 60-second timer). `done`,
// when given, is closed once the loop has ended and unsubscribed.
void RunSampleMetricsTask(Ticker& oneSec, Channel<QueryEventPtr>& fanOutput0, Channel<Sample>& stats,
                          Channel<TickTime>* minuteTicks, const MetricsSettings& settings, Channel<Unit>* done);

struct EventSamplerSettings {
    uint64_t hostId = 0;
    bool dryRun = false;
    TaskStatusRecorder* status = nullptr;
};

// The connection-state sampler task.
void RunSnifferEventsTask(Ticker& oneSec, Channel<ConnectionState>& connectionStates, Channel<Sample>& stats,
                          const EventSamplerSettings& settings, Channel<Unit>* done);
// The SYN response sampler task (only with SYN response measurement).
void RunSynResponseTask(Ticker& oneSec, Channel<std::chrono::nanoseconds>& synResponses, Channel<Sample>& stats,
                        const EventSamplerSettings& settings, Channel<Unit>* done);
// The login failure sampler task. `loginEventsDone` is closed when the login-event queue has closed;
// `clearLoginQueue` unpublishes the process-wide login-event queue.
void RunLoginFailureTask(Ticker& oneSec, Channel<LoginEventCode>& loginEvents, Channel<Sample>& stats,
                         const EventSamplerSettings& settings, Channel<Unit>* loginEventsDone,
                         const std::function<void()>& clearLoginQueue);

// The aggregator sender task: choose the aggregator and send until `stats` closes; `quitSendAgg` then gets
// one value.
Error RunAggregatorSender(const AggregatorSettings& settings, Channel<Sample>& stats, Channel<Unit>* quitSendAgg);
// In dry-run instead of the sender: read `stats` until it closes, discarding everything.
void RunStatsDrain(Channel<Sample>& stats);

}  // namespace ks
