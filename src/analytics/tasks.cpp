/*
 * Gives the metrics-side tasks their bodies. The fan-out helpers forward to the generic fan-out
 * routines. Each sampler task hands its sampling loop to RunTickerTask, together with the task's
 * name, the status recorder and, where given, the done signal. The loop receives the tick queue
 * inside a lambda.
 */
#include "analytics/tasks.h"
#include "core/queue_capacities.h"

#include <memory>
#include <string>

namespace ks {

FanOutOutputs<QueryEventPtr> MakeQueryEventFanOut(bool blockFanout) {
    // The two counts split the outputs as the header describes. 2 and 0 make both outputs
    // lossless. 1 and 1 keep output 0 lossless and let output 1 drop when full.
    return blockFanout ? MakeFanOutOutputs<QueryEventPtr>(queues::kFanOut, 2, 0)
                       : MakeFanOutOutputs<QueryEventPtr>(queues::kFanOut, 1, 1);
}

void RunQueryEventFanOut(Channel<QueryEventPtr>& events, const FanOutOutputs<QueryEventPtr>& outputs) {
    RunFanOut(events, outputs);
}

void RunQueryEventDrain(Channel<QueryEventPtr>& output) { Drain(output); }

void QueryEventFanOutTarget::Deliver(std::vector<QueryEventPtr>& batch) {
    // One batch per hand-over (every few milliseconds): a fresh copy buffer costs less
    // than sharing one between the threads that deliver.
    std::vector<QueryEventPtr> scratch;
    // A single output needs no copies, so the buffer is reserved only when the batch goes to more
    // than one output. Reserving batch.size() up front avoids regrowth while copying.
    if (outputs_.outputs.size() > 1) scratch.reserve(batch.size());
    DeliverToOutputs(outputs_, batch, scratch);
}

void RunSampleMetricsTask(Ticker& oneSec, Channel<QueryEventPtr>& fanOutput0, Channel<Sample>& stats,
                          Channel<TickTime>* minuteTicks, const MetricsSettings& settings, Channel<Unit>* done) {
    // The lambda captures the queues and the settings by reference. They must stay alive until
    // RunTickerTask returns, which the blocking Run* contract provides.
    RunTickerTask(oneSec, kSampleMetricsTask, settings.status, kSampleMetricsTask, done,
                  [&](Channel<TickTime>& ticks) { SampleMetrics(fanOutput0, stats, ticks, minuteTicks, settings); });
}

void RunSnifferEventsTask(Ticker& oneSec, Channel<ConnectionState>& connectionStates, Channel<Sample>& stats,
                          const EventSamplerSettings& settings, Channel<Unit>* done) {
    RunTickerTask(oneSec, kSnifferEventsTask, settings.status, kSnifferEventsTask, done, [&](Channel<TickTime>& ticks) {
        SampleSnifferEvents(connectionStates, ticks, stats, settings.hostId, settings.dryRun);
    });
}

void RunSynResponseTask(Ticker& oneSec, Channel<std::chrono::nanoseconds>& synResponses, Channel<Sample>& stats,
                        const EventSamplerSettings& settings, Channel<Unit>* done) {
    RunTickerTask(oneSec, kSynResponseTask, settings.status, kSynResponseTask, done, [&](Channel<TickTime>& ticks) {
        SampleSynResponseEvents(synResponses, ticks, stats, settings.hostId, settings.dryRun);
    });
}

void RunLoginFailureTask(Ticker& oneSec, Channel<LoginEventCode>& loginEvents, Channel<Sample>& stats,
                         const EventSamplerSettings& settings, Channel<Unit>* loginEventsDone,
                         const std::function<void()>& clearLoginQueue) {
    // Unlike the other samplers, this passes no done channel to RunTickerTask. The login sampler
    // itself closes loginEventsDone when its queue closes.
    RunTickerTask(oneSec, kLoginFailureTask, settings.status, kLoginFailureTask, nullptr,
                  [&](Channel<TickTime>& ticks) {
                      SampleLoginFailureEvents(loginEvents, ticks, stats, settings.hostId, settings.dryRun,
                                               loginEventsDone, clearLoginQueue);
                  });
}

Error RunAggregatorSender(const AggregatorSettings& settings, Channel<Sample>& stats, Channel<Unit>* quitSendAgg) {
    return SendToAggregator(settings, stats, quitSendAgg);
}

void RunStatsDrain(Channel<Sample>& stats) { Drain(stats); }

}  // namespace ks
