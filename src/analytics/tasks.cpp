#include "analytics/tasks.h"
#include "core/queue_capacities.h"

#include <memory>
#include <string>

namespace ks {

namespace {

// The common task wrapper: "Started" now, "Exited" at the end (also by exception), a
// ticker subscription for the worker's lifetime, and the completion signal last.
template <class Worker>
void runTicked(Ticker& oneSec, std::string_view name, TaskStatusRecorder* status, Channel<Unit>* done,
               Worker&& worker) {
    struct Closer {
        Channel<Unit>* done;
        ~Closer() {
            if (done) done->close();
        }
    } closer{done};
    TaskStatusScope scope(status, name);
    std::shared_ptr<Subscriber> sub = oneSec.Subscribe(std::string(name));
    struct Unsubscriber {
        Subscriber& s;
        ~Unsubscriber() { s.Unsubscribe(); }
    } unsub{*sub};
    worker(sub->C());
}

}  // namespace

FanOutOutputs<QueryEventPtr> MakeQueryEventFanOut(bool blockFanout) {
    return blockFanout ? MakeFanOutOutputs<QueryEventPtr>(queues::kFanOut, 2, 0)
                       : MakeFanOutOutputs<QueryEventPtr>(queues::kFanOut, 1, 1);
}

void RunQueryEventFanOut(Channel<QueryEventPtr>& events, const FanOutOutputs<QueryEventPtr>& outputs) {
    RunFanOut(events, outputs);
}

void RunQueryEventDrain(Channel<QueryEventPtr>& output) { Drain(output); }

void RunSampleMetricsTask(Ticker& oneSec, Channel<QueryEventPtr>& fanOutput0, Channel<Sample>& stats,
                          Channel<TickTime>* minuteTicks, const MetricsSettings& settings, Channel<Unit>* done) {
    runTicked(oneSec, kSampleMetricsTask, settings.status, done,
              [&](Channel<TickTime>& ticks) { SampleMetrics(fanOutput0, stats, ticks, minuteTicks, settings); });
}

void RunSnifferEventsTask(Ticker& oneSec, Channel<ConnectionState>& connectionStates, Channel<Sample>& stats,
                          const EventSamplerSettings& settings, Channel<Unit>* done) {
    runTicked(oneSec, kSnifferEventsTask, settings.status, done, [&](Channel<TickTime>& ticks) {
        SampleSnifferEvents(connectionStates, ticks, stats, settings.hostId, settings.dryRun);
    });
}

void RunSynResponseTask(Ticker& oneSec, Channel<std::chrono::nanoseconds>& synResponses, Channel<Sample>& stats,
                        const EventSamplerSettings& settings, Channel<Unit>* done) {
    runTicked(oneSec, kSynResponseTask, settings.status, done, [&](Channel<TickTime>& ticks) {
        SampleSynResponseEvents(synResponses, ticks, stats, settings.hostId, settings.dryRun);
    });
}

void RunLoginFailureTask(Ticker& oneSec, Channel<LoginEventCode>& loginEvents, Channel<Sample>& stats,
                         const EventSamplerSettings& settings, Channel<Unit>* loginEventsDone,
                         const std::function<void()>& clearLoginQueue) {
    runTicked(oneSec, kLoginFailureTask, settings.status, nullptr, [&](Channel<TickTime>& ticks) {
        SampleLoginFailureEvents(loginEvents, ticks, stats, settings.hostId, settings.dryRun, loginEventsDone,
                                 clearLoginQueue);
    });
}

Error RunAggregatorSender(const AggregatorSettings& settings, Channel<Sample>& stats, Channel<Unit>* quitSendAgg) {
    return SendToAggregator(settings, stats, quitSendAgg);
}

void RunStatsDrain(Channel<Sample>& stats) { Drain(stats); }

}  // namespace ks
