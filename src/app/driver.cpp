#include "app/driver.h"

#include "app/entry.h"
#include "app/service.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/queue_capacities.h"
#include "core/sys.h"
#include "core/gofmt.h"
#include "core/ts.h"
#include "log/log.h"
#include "mysql/decoder.h"

namespace ks::app {
namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

[[noreturn]] void exitNow(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

void callExit(const AgentParts& parts, int code) {
    if (parts.exitProcess) {
        parts.exitProcess(code);
    } else {
        exitNow(code);
    }
}

// A signal that a task closes when it finishes; waiting for it takes either a single
// write or the close.
void awaitSignal(Channel<Unit>& signal) { signal.receive(); }

}  // namespace

AgentTask WithTicks(std::string taskName, std::string subscription, TickerWorker worker, bool recordStatus) {
    return [taskName = std::move(taskName), subscription = std::move(subscription), worker = std::move(worker),
            recordStatus](AgentContext& ctx) {
        RunTickerTask(ctx.oneSec, subscription, recordStatus ? ctx.status : nullptr, taskName, nullptr,
                      [&](TickQueue& ticks) { worker(ctx, ticks); });
    };
}

std::function<void()> NoTrafficRestartCallback(const AgentOptions& options, RestartHooks hooks) {
    return [&options, hooks = std::move(hooks)] {
        if (options.dryRun) return;
        AgentEventRecord ev;
        ev.Start = hooks.now ? hooks.now() : ts::Now();
        ev.UUID = Rand();
        ev.Host = options.hostId;
        ev.Type = "No TCP Captured";
        ev.Level = "info";
        ev.Message = fmt::format("{} has not sniffed traffic for the past {} minutes; restarting", kAgentName,
                                 kNoTrafficMinutes);
        const bool sent = hooks.postEvent && !hooks.postEvent(ev);
        if (hooks.pcapError) hooks.pcapError(sent ? ev.UUID : std::string());
        if (hooks.checkinNow) hooks.checkinNow();
    };
}

std::string StartupLine(const AgentOptions& o, const DriverSettings& s) {
    std::string ipv6 = s.capture.supportIPv6 ? "enabled" : "disabled";
    if (o.supportIpv6 == "auto") ipv6 = "auto->" + ipv6;
    const std::string subsampling =
        o.captureSubsampling != 0 ? fmt::format("subsampling 2**{}, ", o.captureSubsampling) : std::string();
    return fmt::format(
        "{} version {} ({}/{}) on host {} starting, binding to {} (IPv6 {}) maxConn={} maxDigestSlots={}, {}sending to "
        "{} and {}",
        kAgentName, kAgentVersion, lower(o.captureMode), o.numProcs, o.hostId, s.capture.bindingText, ipv6, o.maxConn,
        o.maxQuerySlots, subsampling, gofmt::List(o.aggrUri), o.apiUri);
}

namespace {

// Settings without a decoder configuration get one from the decoder's option defaults.
DriverSettings withDecoderConfig(DriverSettings s) {
    if (s.decoder) return s;
    auto made = mysql::MakeDecoderConfig(mysql::DecoderSettings{});
    if (!made) throw ProgrammingFault("the decoder's option defaults are rejected: " + made.error().text());
    s.decoder = std::move(*made);
    return s;
}

}  // namespace

SnifferAgent::SnifferAgent(const AgentOptions& options, DriverSettings settings, AgentParts parts,
                           QueryEventChannel& queryEvents)
    : options_(options),
      settings_(withDecoderConfig(std::move(settings))),
      parts_(std::move(parts)),
      queues_(std::make_unique<AgentQueues>(queryEvents)),
      tasks_(parts_.exitProcess),
      deadlineCancel_(std::make_unique<Channel<Unit>>(0)),
      stop_(std::make_unique<Channel<Unit>>(0)) {}

SnifferAgent::~SnifferAgent() {
    deadlineCancel_->close();
    stop_->close();
    if (deadline_.joinable()) deadline_.join();
    tasks_.JoinAll();
    closeQueryLog();
}

void SnifferAgent::step(std::string_view name) {
    if (parts_.onStep) parts_.onStep(name);
}

void SnifferAgent::Run() {
    // One instance per host id, unless a supervisor guarantees that.
    const char* supervised = std::getenv("__KS_SUPERVISOR");
    if ((supervised == nullptr || *supervised == '\0') && parts_.lockProcess && !parts_.lockProcess(options_)) {
        std::fprintf(stderr, "another instance appears to be running\n");
        callExit(parts_, 5);
        return;
    }
    // Every periodic task hangs off one ticker, on whole seconds of the wall clock.
    oneSec_ = NewTicker(std::chrono::seconds(1), std::chrono::seconds(1),
                        parts_.clock ? *parts_.clock : SystemClock::Instance());
    log::Printf("{}", StartupLine(options_, settings_));

    // The context lives as long as the agent: tasks may still read it after Run.
    ctx_ = std::make_unique<AgentContext>(AgentContext{options_, settings_, *queues_, *oneSec_, parts_.status, tasks_,
                                                       settings_.handlerFactory,
                                                       NoTrafficRestartCallback(options_, parts_.restart), *stop_,
                                                       parts_.restart.postEvent, parts_.startCaptureState});
    AgentContext& ctx = *ctx_;
    // What configuration the service sent, reported back before anything runs on it.
    if (options_.fetchConfig && parts_.reportConfig) parts_.reportConfig(ctx);
    // The query log must be open before the sampling loop can write first-seen digests.
    openQueryLog();
    // The profiling hook runs for the life of the agent; it ends when ctx.stop closes.
    if (!options_.profiling.empty() && parts_.profiling) {
        tasks_.Go("Profiling", [h = parts_.profiling, &ctx] { h(ctx); });
    }
    if (parts_.checkinSetup) parts_.checkinSetup(ctx);

    startTasks(ctx);

    // The foreground capture; it returns when the last sniffer has ended.
    if (parts_.capture) parts_.capture(ctx);

    shutdown(ctx);
}

void SnifferAgent::startTasks(AgentContext& ctx) {
    AgentQueues& q = *queues_;
    const bool dry = options_.dryRun;
    auto robustTask = [&](const std::string& name, const AgentTask& task, std::function<void()> after) {
        StartRobust(
            tasks_, name,
            [task, after, &ctx] {
                task(ctx);
                if (after) after();
            },
            settings_.robust);
    };
    // A task that subscribes to the ticker holds it from its launch on: the shutdown's
    // wait for the ticker's finish then also covers a task that has not subscribed yet
    // (a short run on a busy machine), which would otherwise end after the stats queue
    // closed and lose what it wrote last.
    auto tickerTask = [&](const std::string& name, const AgentTask& task, std::function<void()> after) {
        robustTask(name, task, [after = std::move(after), hold = oneSec_->Hold()]() mutable {
            if (after) after();
            hold.reset();
        });
    };

    // The statistics queue and the metrics-agent side come first: every task below
    // writes to the one or reads from the other.
    q.stats = std::make_unique<Channel<Sample>>(queues::kStats);
    q.connectMetricsExitRequest = std::make_unique<Channel<Unit>>(0);
    q.metricAgentData = std::make_unique<Channel<MetricAgentData>>(queues::kMetricAgentData);
    if (!options_.disableSampling) {
        q.samples = std::make_unique<SamplesChannel>(queues::kSamples);
        if (dry) {
            tasks_.Go("SampleDrain", [&q] {
                Drain(*q.samples);
                q.connectMetricsExitRequest->close();
            });
        }
    }
    if (!dry) {
        if (parts_.connectMetrics) {
            robustTask("ConnectToMetrics", parts_.connectMetrics, nullptr);
        } else if (q.samples) {
            // A run without the metrics-agent connection (driver tests): discard samples
            // until the queue closes or the driver raises the exit request.
            tasks_.Go("SampleDrain", [&q] {
                Select sel;
                bool open = true;
                sel.on_receive(*q.samples, [&](std::optional<std::shared_ptr<QuerySample>> s) { open = s.has_value(); })
                    .on_receive(*q.connectMetricsExitRequest, [&](std::optional<Unit>) { open = false; });
                while (open) sel.wait();
            });
        }
    }
    if (parts_.metricAgentData) {
        tasks_.Go("MetricAgentData", [h = parts_.metricAgentData, &ctx] { h(ctx); });
    } else {
        tasks_.Go("MetricAgentData", [&q] { Drain(*q.metricAgentData); });
    }
    q.quitSendAgg = std::make_unique<Channel<Unit>>(0);
    q.watchdogStop = std::make_unique<Channel<Unit>>(0);
    q.quitSampleStats = std::make_unique<Channel<Unit>>(0);
    q.metricsDone = std::make_unique<Channel<Unit>>(0);

    // Service-facing loops, then the fan-out that feeds the per-event consumers.
    if (!dry) {
        if (parts_.checkinLoop) tickerTask("SendLoop", parts_.checkinLoop, nullptr);
        if (parts_.apiTraffic) tickerTask("GetApiTraffic", parts_.apiTraffic, nullptr);
    }
    if (parts_.initFeatures) parts_.initFeatures(ctx);
    if (parts_.featureLoop) tickerTask("FeatureSendLoop", parts_.featureLoop, nullptr);
    // Busy event queues resume a blocked producer in batches, not per item.
    q.fanOut[0] = std::make_shared<QueryEventChannel>(queues::kFanOut, queues::kFanOut / 2);
    q.fanOut[1] = std::make_shared<QueryEventChannel>(queues::kFanOut, queues::kFanOut / 2);
    if (parts_.fanOutTarget) q.queryEventBatches = parts_.fanOutTarget(ctx);
    if (parts_.fanOut) {
        tasks_.Go("FanOut", [h = parts_.fanOut, &ctx] { h(ctx); });
    } else {
        tasks_.Go("FanOut", [&q] {
            Drain(q.queryEvents);
            q.fanOut[0]->close();
            q.fanOut[1]->close();
        });
    }

    // The fan-out's two consumers and the digest tracking behind the sampling loop.
    q.droppedSamples =
        std::make_unique<DroppedSamplesChannel>(static_cast<size_t>(std::max<int64_t>(options_.digestQueueSize, 0)));
    if (parts_.digestMetrics) {
        tickerTask("SampleMetrics", parts_.digestMetrics, [&q] { q.metricsDone->close(); });
    } else {
        tasks_.Go("SampleMetrics", [&q] {
            Drain(*q.fanOut[0]);
            q.metricsDone->close();
        });
    }
    if (parts_.trackDigests) {
        tickerTask("TrackSamplesDigests", parts_.trackDigests, nullptr);
    } else {
        tasks_.Go("TrackSamplesDigests", [&q] { Drain(*q.droppedSamples); });
    }
    if (parts_.sampleStats) {
        tickerTask("SampleStats", parts_.sampleStats, [&q] { q.quitSampleStats->close(); });
    } else {
        tasks_.Go("SampleStats", [&q] {
            Drain(*q.fanOut[1]);
            q.quitSampleStats->close();
        });
    }

    // Connection events, SYN response times and failed logins each have a sampler.
    q.lruChannel = std::make_unique<ConnectionEventChannel>(queues::kConnectionEvents);
    if (parts_.snifferEvents) {
        tickerTask("SampleSnifferEvents", parts_.snifferEvents, nullptr);
    } else {
        tasks_.Go("SampleSnifferEvents", [&q] { Drain(*q.lruChannel); });
    }
    if (settings_.synFlag) {
        q.synResponseChan = std::make_unique<SynLatencyChannel>(queues::kSynLatency);
        if (parts_.synResponses) {
            tickerTask("SampleSynResponseEvents", parts_.synResponses, nullptr);
        } else {
            tasks_.Go("SampleSynResponseEvents", [&q] { Drain(*q.synResponseChan); });
        }
    }
    q.loginEventsDone = std::make_unique<Channel<Unit>>(0);
    q.loginEvents = std::make_unique<LoginEventChannel>(queues::kLoginEvents);
    if (parts_.loginFailures) {
        tickerTask("SampleLoginFailureEvents", parts_.loginFailures, [&q] { q.loginEventsDone->close(); });
    } else {
        tasks_.Go("SampleLoginFailureEvents", [&q] {
            Drain(*q.loginEvents);
            q.loginEventsDone->close();
        });
    }
    if (!ctx.handlerFactory) ctx.handlerFactory = mysql::MakeHandlerFactory(settings_.decoder);

    // Last, the aggregator sender, which drains what all of the above produce.
    if (dry) {
        tasks_.Go("StatsDrain", [&q] { Drain(*q.stats); });
    } else if (parts_.sendToAggregator) {
        robustTask("SendToAggregator", parts_.sendToAggregator, nullptr);
    } else {
        tasks_.Go("SendToAggregator", [&q] {
            Drain(*q.stats);
            q.quitSendAgg->close();
        });
    }
}

void SnifferAgent::shutdown(AgentContext&) {
    AgentQueues& q = *queues_;
    const bool dry = options_.dryRun;
    step("close query events");
    q.queryEvents.close();
    step("close watchdog stop");
    q.watchdogStop->close();
    step("close lruChannel");
    q.lruChannel->close();
    step("wait quitSampleStats");
    awaitSignal(*q.quitSampleStats);
    step("close droppedSamples");
    q.droppedSamples->close();
    if (q.samples) {
        step("close samples");
        q.samples->close();
    }
    if (dry) {
        if (q.samples) {
            step("wait sample drain");
            awaitSignal(*q.connectMetricsExitRequest);
        }
    } else {
        step("raise metrics exit request");
        q.connectMetricsExitRequest->close();
    }
    // Its producer, the metrics-agent connection, has been told to stop.
    q.metricAgentData->close();
    step("close login events");
    q.loginEvents->close();
    step("wait loginEventsDone");
    awaitSignal(*q.loginEventsDone);
    step("stop oneSec");
    oneSec_->Stop();
    armExitDeadline();
    step("wait oneSec finished");
    awaitSignal(oneSec_->FinishCh());
    // The metrics loop writes its last sample when its input or its ticks end; the
    // stats queue must stay open until then. A loop that never leaves is covered by
    // the exit deadline armed above.
    step("wait metricsDone");
    awaitSignal(*q.metricsDone);
    step("close stats");
    q.stats->close();
    if (!dry) {
        step("wait quitSendAgg");
        awaitSignal(*q.quitSendAgg);
    }
    log::Printf("{} version {} exiting main", kAgentName, kAgentVersion);
    if (q.synResponseChan) q.synResponseChan->close();
    closeQueryLog();
    step("returned");
}

void SnifferAgent::armExitDeadline() {
    deadline_ = std::thread([this, ticker = oneSec_] {
        Unit u;
        if (deadlineCancel_->receive_for(u, parts_.exitDeadline) != RecvStatus::Timeout) return;
        // An interrupt's handler is already bound to end the process, and must be the one
        // that does: its wait for the shutdown event may outlast this deadline.
        if (InterruptEndsProcess()) return;
        std::vector<std::string> names;
        for (const auto& [name, dropped] : ticker->DroppedDetails()) {
            if (name != "ticker") names.push_back(name);
        }
        if (!names.empty()) {
            log::Printf("{} version {} exiting main. Some tickers didn't exit: {}", kAgentName, kAgentVersion,
                        gofmt::List(names));
        } else {
            log::Printf("{} version {} exiting main. SendToAggregator didn't exit.", kAgentName, kAgentVersion);
        }
        callExit(parts_, 0);
    });
}

void SnifferAgent::openQueryLog() {
    if (options_.queryLog.empty()) return;
    const int fd = sys::OpenForAppend(options_.queryLog.c_str(), 0640);
    if (fd < 0) {
        // The user asked for this log: say why there is none, not only at debug level.
        log::Warnf("couldn't open {} to log queries: {}", options_.queryLog, std::strerror(errno));
        return;
    }
    queryLogFd_ = fd;
    // Rows reach the file in blocks of at least 4096 bytes.
    const auto size = static_cast<size_t>(std::max<int64_t>(options_.queryLogBufferSize, 4096));
    queryLog_ = std::make_shared<CsvWriter>(fd, size, ',');
    SetQueryLogWriter(queryLog_);
    auto sub = oneSec_->Subscribe("CsvWriter");
    tasks_.Go("CsvWriter", [sub, w = queryLog_] { FlushQueryLogOnTicks(*sub, *w); });
}

void SnifferAgent::closeQueryLog() {
    if (queryLogFd_ < 0) return;
    // Rows written since the last tick would otherwise be lost with the buffer.
    if (queryLog_) {
        if (Error e = queryLog_->Flush()) log::Debugf("query log: {}", e.text());
    }
    SetQueryLogWriter(nullptr);
    ::close(queryLogFd_);
    queryLogFd_ = -1;
}

Result<std::shared_ptr<sampling::FilterChain>> MakeSampleFilters(const AgentOptions& o) {
    sampling::FilterSettings fs;
    fs.sampleInterval = o.sampleInterval;
    fs.sampleMinFamilyTime = o.sampleMinFamilyTime;
    fs.sampleRateLimit = o.sampleRateLimit;
    fs.maxSampleSlots = o.maxSampleSlots;
    fs.queryAuditPattern = o.queryAuditPattern;
    fs.enableAuditFirstFilter = o.enableAuditFirstFilter;
    fs.debugQueries = o.debugQueries;
    fs.queryWhitelistPattern = o.queryWhitelistPattern;
    fs.queryBlacklistPattern = o.queryBlacklistPattern;
    auto chain = sampling::NewSampleFilterChain(fs);
    if (!chain) return chain.error();
    return std::make_shared<sampling::FilterChain>(std::move(*chain));
}

QueryEventChannel& ProcessQueryEvents() {
    static QueryEventChannel events(queues::kQueryEvents, queues::kQueryEvents / 2);
    return events;
}

void RunSnifferAgent(const AgentOptions& options, DriverSettings settings) {
    // The agent object is left alive on purpose: the process ends right after this
    // returns, and the exit deadline must stay armed until it has.
    AgentParts parts = DefaultAgentParts();
    if (settings.api) AddServiceParts(parts, options, settings.buildDescription, settings.api);
    auto* agent = new SnifferAgent(options, std::move(settings), std::move(parts), ProcessQueryEvents());
    agent->Run();
}

}  // namespace ks::app
