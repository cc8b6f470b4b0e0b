#pragma once
// The driver: takes the single-instance lock, creates the one-second ticker and the
// process-wide queues, starts every background task in a fixed order, runs the
// sniffers in the foreground and, when the last one ends, shuts the tasks down so that
// no task writes to a closed queue: each producer's input is closed first and each
// consumer's completion awaited before the next queue downstream is closed.
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"
#include "analytics/metrics.h"
#include "analytics/sample_codes.h"
#include "analytics/sample_filters.h"
#include "api/client.h"
#include "app/tasks.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/csv.h"
#include "core/metric_agent_data.h"
#include "core/ticker.h"
#include "core/task_status.h"
#include "delivery/telemetry.h"
#include "mysql/config.h"
#include "pipeline/config.h"
#include "query/query_event.h"
#include "tcp/decoder_outputs.h"
#include "tcp/handler.h"
#include "tcp/sniffer.h"

namespace ks::app {

// The queues of one run. Optional ones are null when the run has none.
struct AgentQueues {
    explicit AgentQueues(QueryEventChannel& events) : queryEvents(events) {}

    QueryEventChannel& queryEvents;                             // decoders -> fan-out
    std::unique_ptr<Channel<Sample>> stats;                     // statistics tasks -> aggregator sender
    std::unique_ptr<SamplesChannel> samples;                    // sampling -> metrics-agent connection
    std::unique_ptr<DroppedSamplesChannel> droppedSamples;      // sampling -> digest tracking
    std::unique_ptr<ConnectionEventChannel> lruChannel;         // sniffers -> sniffer event sampler
    std::unique_ptr<SynLatencyChannel> synResponseChan;         // sniffers -> SYN response sampler
    std::unique_ptr<LoginEventChannel> loginEvents;             // decoders -> login failure sampler
    std::array<std::shared_ptr<QueryEventChannel>, 2> fanOut;   // 0: metrics (blocking), 1: sampling
    // The fan-out as the decoding threads do it (their batches go to both outputs
    // directly); null: the decoders write to queryEvents.
    std::shared_ptr<QueryEventBatchTarget> queryEventBatches;
    std::unique_ptr<Channel<MetricAgentData>> metricAgentData;  // metrics agent -> decoder hints

    // Completion signals: closed (or written once) by the task that finishes.
    std::unique_ptr<Channel<Unit>> quitSendAgg;
    std::unique_ptr<Channel<Unit>> watchdogStop;  // closed by the driver
    std::unique_ptr<Channel<Unit>> quitSampleStats;
    // Closed when the per-digest metrics loop has written its last sample: the stats
    // queue must stay open until then, or the counts since the last tick are lost.
    std::unique_ptr<Channel<Unit>> metricsDone;
    std::unique_ptr<Channel<Unit>> loginEventsDone;
    // In dry-run the sample drain's completion; otherwise the exit request of the
    // metrics-agent connection, raised (closed) by the driver at shutdown.
    std::unique_ptr<Channel<Unit>> connectMetricsExitRequest;
};

// What the entry point worked out from the options before the driver runs.
struct DriverSettings {
    std::string buildDescription;
    bool synFlag = true;
    // The MySQL decoder's configuration of this run, with the digest switches the
    // metrics-agent data task and the metrics loop change. Null: one made from the
    // decoder's option defaults when the agent is made.
    mysql::DecoderConfigPtr decoder;
    // Empty: the MySQL decoder's factory, with `decoder`, on this run's query events and
    // login events.
    TcpConnectionHandlerFactory handlerFactory;
    // Bindings, IPv6, capture mode, device or dump file, sniffer and reassembly
    // settings, resolved from the options (pipeline/config.h).
    CaptureConfig capture;
    // How background tasks are restarted after a fault.
    robustly::RunOptions robust;
    // The service's client (null: no service, as in tests of the driver alone).
    std::shared_ptr<api::Client> api;
    // The configuration as reported to the service, taken once start-up has settled it.
    std::map<std::string, api::ConfigElem> configReport;
    // The sampling filters, built at start-up where a bad pattern is fatal. Null: built
    // from the options when the sampling task starts. Shared so that a restarted task
    // keeps what the filters remember.
    std::shared_ptr<sampling::FilterChain> sampleFilters;
};

// The sampling filters of these options; the error names the pattern that does not
// compile ("Invalid audit pattern: ...").
Result<std::shared_ptr<sampling::FilterChain>> MakeSampleFilters(const AgentOptions& options);

class SnifferAgent;

// The "Pcap" check-in state as the capture watchdog and the restart callback use it.
struct CaptureStateHooks {
    std::function<void()> ok;
    std::function<void(const std::string& text)> error;
};

// What a part of the run is given.
struct AgentContext {
    const AgentOptions& options;
    const DriverSettings& settings;
    AgentQueues& queues;
    Ticker& oneSec;
    TaskStatusRecorder* status;
    TaskGroup& tasks;
    // The decoder factory of this run (the settings' one or the MySQL decoder's).
    TcpConnectionHandlerFactory handlerFactory;
    // Called by the capture watchdog when no traffic was captured for its interval.
    std::function<void()> restartCallback;
    // Closed when the agent is torn down: tasks that would otherwise run for the life
    // of the process (profiling) end when it closes.
    Channel<Unit>& stop;
    // Posts an event to the service (the high tag rate); none: no service.
    std::function<Error(const AgentEventRecord&)> postEvent;
    // Starts the "Pcap" check-in state of a live capture (none: nobody listens).
    std::function<CaptureStateHooks()> startCaptureState;
};

// What the restart callback reports through.
struct RestartHooks {
    std::function<Error(const AgentEventRecord&)> postEvent;  // none: no API client
    std::function<void(const std::string& text)> pcapError;   // marks the "Pcap" state as error
    std::function<void()> checkinNow;
    std::function<Ts()> now;  // none: the system clock
};

inline constexpr int kNoTrafficMinutes = 61;

// Nothing in dry-run. Otherwise posts a "No TCP Captured" event with a fresh random
// id, marks the "Pcap" state as error with that id (empty when posting failed) and
// sends a check-in at once.
std::function<void()> NoTrafficRestartCallback(const AgentOptions& options, RestartHooks hooks);

// A background task of the run; it returns when its input or its ticks close.
using AgentTask = std::function<void(AgentContext&)>;
using TickerWorker = std::function<void(AgentContext&, TickQueue&)>;

// The common task wrapper around a worker that takes ticks: with `recordStatus` it
// records "Started" and "Exited" under `taskName`; it subscribes `subscription` to
// oneSec, runs the worker and unsubscribes.
AgentTask WithTicks(std::string taskName, std::string subscription, TickerWorker worker, bool recordStatus = true);

// The parts of a run, one per background task. A part left empty is not started, and
// the driver drains the queue that part would have consumed so that nothing upstream
// blocks. Tasks run on their own threads, under the robust runner where the run loop
// says so; the others are called in the driver's thread where noted.
struct AgentParts {
    // Single-instance lock; false when another instance holds it.
    std::function<bool(const AgentOptions&)> lockProcess;
    AgentTask reportConfig;  // in the driver's thread
    AgentTask profiling;     // in the background until ctx.stop closes
    AgentTask checkinSetup;  // in the driver's thread
    // Reads `samples` (may be null) until it closes or the exit request closes.
    AgentTask connectMetrics;
    AgentTask checkinLoop;   // subscribes "SendLoop"
    AgentTask apiTraffic;    // subscribes "GetApiTraffic"
    AgentTask initFeatures;  // in the driver's thread
    AgentTask featureLoop;   // subscribes "FeatureSendLoop"
    // Copies query events to both fan-out outputs until the events close, then closes
    // the outputs.
    AgentTask fanOut;
    // The same copying, done by the threads that decode (called once, in the driver's
    // thread, once both outputs exist); none: they write to queryEvents only.
    std::function<std::shared_ptr<QueryEventBatchTarget>(AgentContext&)> fanOutTarget;
    AgentTask digestMetrics;  // fan-out output 0; "SampleMetrics"
    AgentTask trackDigests;   // droppedSamples; "TrackSamplesDigests"
    AgentTask sampleStats;    // fan-out output 1; "DigestQueue"; the driver then closes quitSampleStats
    AgentTask snifferEvents;  // lruChannel; "SampleSnifferEvents"
    AgentTask synResponses;   // synResponseChan; "SampleSynResponseEvents"
    AgentTask loginFailures;  // loginEvents; "SampleLoginFailureEvents"; the driver then closes loginEventsDone
    // Reads `stats` until it closes, then signals quitSendAgg.
    AgentTask sendToAggregator;
    // Drains the metrics agent's messages until the queue closes.
    AgentTask metricAgentData;
    // The foreground capture; returns when the last sniffer has ended.
    AgentTask capture;

    // Reports of the restart callback; its postEvent also posts the other events of
    // the run.
    RestartHooks restart;
    // Starts the "Pcap" check-in state when a live capture starts.
    std::function<CaptureStateHooks()> startCaptureState;

    // Ends the process (the lock failure, the exit deadline).
    std::function<void(int code)> exitProcess;
    std::chrono::nanoseconds exitDeadline = std::chrono::seconds(4);
    // The clock of the one-second ticker; null means the system clock.
    Clock* clock = nullptr;
    TaskStatusRecorder* status = nullptr;
    // Told each shutdown step as it is taken ("close query events", ...).
    std::function<void(std::string_view step)> onStep;
};

// Parts wired to the subsystems of this build: live and file capture with the
// watchdog, the MySQL decoder's factory and metrics-agent data task, and the
// aggregator sender.
AgentParts DefaultAgentParts();

// The INFO line that announces the run.
std::string StartupLine(const AgentOptions& options, const DriverSettings& settings);

class SnifferAgent {
public:
    SnifferAgent(const AgentOptions& options, DriverSettings settings, AgentParts parts,
                 QueryEventChannel& queryEvents);
    SnifferAgent(const SnifferAgent&) = delete;
    SnifferAgent& operator=(const SnifferAgent&) = delete;
    // Disarms the exit deadline and waits for every task.
    ~SnifferAgent();

    // The whole run: start-up, capture, shutdown. Returns once shut down (or at once
    // when the lock could not be taken and exitProcess returned).
    void Run();

    // Names of the background tasks still running.
    std::vector<std::string> RunningTasks() const { return tasks_.Running(); }
    Ticker* OneSec() { return oneSec_.get(); }
    AgentQueues& Queues() { return *queues_; }
    // Waits for every task; the driver's own threads included.
    void JoinTasks() { tasks_.JoinAll(); }

private:
    void step(std::string_view name);
    void startTasks(AgentContext& ctx);
    void shutdown(AgentContext& ctx);
    void armExitDeadline();
    void openQueryLog();
    void closeQueryLog();

    // A copy: the agent must not depend on how long the caller keeps its record.
    const AgentOptions options_;
    DriverSettings settings_;
    AgentParts parts_;
    std::unique_ptr<AgentQueues> queues_;
    std::shared_ptr<Ticker> oneSec_;
    std::unique_ptr<AgentContext> ctx_;
    TaskGroup tasks_;
    std::unique_ptr<Channel<Unit>> deadlineCancel_;
    std::unique_ptr<Channel<Unit>> stop_;
    std::thread deadline_;
    int queryLogFd_ = -1;
    std::shared_ptr<CsvWriter> queryLog_;
};

// The query events queue of the process (capacity 1024), created at start-up.
QueryEventChannel& ProcessQueryEvents();

// The driver as the entry point calls it: a run with the default parts. Returns when
// the foreground sniffer has ended and the shutdown steps have run; the exit deadline
// stays armed for the rest of the process.
void RunSnifferAgent(const AgentOptions& options, DriverSettings settings);

}  // namespace ks::app
