// The parts of a run that are wired to this build's subsystems.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/driver.h"
#include "capture/bindings.h"
#include "core/gofmt.h"
#include "delivery/metrics_connection.h"
#include "delivery/sender.h"
#include "log/log.h"
#include "analytics/digest_queue.h"
#include "analytics/packet_stats.h"
#include "analytics/sampling.h"
#include "analytics/self_stats.h"
#include "analytics/tasks.h"
#include "app/entry.h"
#include "core/checkpoint.h"
#include "digest/switches.h"
#include "mysql/decoder.h"
#include "core/uptime.h"
#include "pipeline/pipeline.h"
#include "tcp/sniffer.h"
#include "tcp/watchdog.h"

namespace ks::app {
namespace {

// Points the capture's decoders and connection tracker at this run's queues. Query events go to
// the fan-out's input by address; batches, logins, connection events and SYN latencies go to the
// queues that ctx.queues holds through pointers. capturePipeline builds one of these for every
// pipeline it makes.
SnifferOutputs snifferOutputs(AgentContext& ctx) {
    SnifferOutputs out;
    out.decoder.events = &ctx.queues.queryEvents;
    out.decoder.batches = ctx.queues.queryEventBatches.get();
    out.decoder.logins = ctx.queues.loginEvents.get();
    out.connectionEvents = ctx.queues.lruChannel.get();
    out.synLatency = ctx.queues.synResponseChan.get();
    return out;
}

// The two consumers of query events. Output 1 (sampling) may drop when full unless
// block-fanout asks otherwise.
FanOutOutputs<QueryEventPtr> queryEventOutputs(AgentContext& ctx) {
    FanOutOutputs<QueryEventPtr> out;
    out.outputs = {ctx.queues.fanOut[0], ctx.queues.fanOut[1]};
    // The number of outputs, counted from output 0, that the fan-out waits on. With 1, only output
    // 0 blocks a full queue; with 2, output 1 blocks as well.
    out.waiting = ctx.options.blockFanout ? 2 : 1;
    return out;
}

// The capture of this run: its configuration, this run's decoders and queues, and
// the agent's uptime to date connection hints with.
std::shared_ptr<const CapturePipeline> capturePipeline(AgentContext& ctx) {
    // The hint clock reads 1 plus the whole seconds of uptime, so at 0.4 s it reads 1. Each call
    // makes a new pipeline, so captureFile and captureLive each build their own.
    return std::make_shared<const CapturePipeline>(ctx.settings.capture, ctx.handlerFactory, snifferOutputs(ctx),
                                                   [] { return 1 + static_cast<uint32_t>(uptime::Seconds()); });
}

// Replays a dump file on the calling thread. Failing to open it is fatal, while a sniffer error is
// only warned about. The Started and Exited records bracket the run either way.
void captureFile(AgentContext& ctx) {
    const auto pipeline = capturePipeline(ctx);
    log::Printf("creating {} sniffer agent for file: {}", kAgentName, pipeline->Config().dumpFile);
    auto made = pipeline->OpenFile();
    if (!made.ok()) log::Fatalf("error creating sniffer: {}", made.error().text());
    RecordTask(ctx.status, "sniffer.Run", TaskState::Started);
    if (Error e = pipeline->RunSniffer(**made)) log::Warnf("sniffer: {}", e.text());
    RecordTask(ctx.status, "sniffer.Run", TaskState::Exited);
    // Lets the decoders hand over what the end of the file completed.
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

// The device's capture counters once a second (and the process-wide byte totals with
// the first device's), until its capture ends.
void startPacketStats(AgentContext& ctx, const std::shared_ptr<TcpConnectionSniffer>& sniffer,
                      const std::string& device, bool reportBytes) {
    PacketStatsSettings st;
    st.device = device;
    st.hostId = ctx.options.hostId;
    st.dryRun = ctx.options.dryRun;
    st.reportBytes = reportBytes;
    // The same expression scales the sample metrics in digestMetrics, so packet counters and
    // metrics are scaled alike.
    st.statsScale = StatsScale(static_cast<unsigned>(ctx.options.captureSubsampling), ctx.options.subsampleScaling);
    st.status = ctx.status;
    PacketStatsSources sources;
    // Copying the sniffer's shared pointer keeps the sniffer alive for as long as the sources do.
    // A failed read passes its error through in the Result, and no counters are built.
    sources.counters = [sniffer]() -> Result<CaptureCounters> {
        Result<Stat> read = sniffer->GetPacketStats();
        if (!read) return read.error();
        CaptureCounters c;
        c.received = read->Received;
        c.captured = read->Captured;
        c.dropped = read->Dropped;
        c.ifDropped = read->IfDropped;
        c.decodeErrors = read->DecodeErr;
        c.connectionsTracked = read->ConnTracked;
        return c;
    };
    sources.trafficBytes = [] { return GetGlobalStats(); };
    sources.alive = [] { return dbstatus::IsAlive(); };
    // The hold on the one-second ticker is taken when the task is registered, not when it first
    // runs. The lambda is mutable so that the hold can be reset once the stats loop returns.
    StartRobust(
        ctx.tasks, PacketStatsTaskName(device),
        [&ctx, sources, st, hold = ctx.oneSec.Hold()]() mutable {
            RunPacketStatsTask(ctx.oneSec, sources, *ctx.queues.stats, st);
            hold.reset();  // see the driver's ticker tasks
        },
        ctx.settings.robust);
}

// Opens each selected device in turn. Every device but the last runs its sniffer on a task of its
// own, and the last runs on the calling thread, so the call returns only when that capture ends.
// With devices A, B and C: A and B get tasks, C blocks here, and if A's capture ends first, its
// task forces the process out 10 s later.
void captureLive(AgentContext& ctx, const std::function<void(int)>& exitProcess) {
    const AgentOptions& o = ctx.options;
    const auto pipeline = capturePipeline(ctx);
    const DeviceSelection selection = pipeline->SelectDevices();
    // Keeps a supervisor from restarting the agent in a tight loop.
    if (selection.NoneMatched() && !o.dryRun) std::this_thread::sleep_for(std::chrono::seconds(60));

    WatchdogHooks hooks;
    // Without a capture-state source, the watchdog's check-in hooks stay empty.
    if (ctx.startCaptureState) {
        CaptureStateHooks state = ctx.startCaptureState();
        hooks.checkinOk = std::move(state.ok);
        hooks.checkinError = std::move(state.error);
    }
    hooks.stopSniffers = [] { StopAllSniffers(); };
    hooks.exitProcess = exitProcess;
    hooks.exitAction = ctx.restartCallback;
    // The task holds the pipeline through its shared pointer, so the pipeline outlives this call;
    // ctx is taken by reference and must outlive the watchdog.
    ctx.tasks.Go("watchdog", [pipeline, &ctx, hooks] {
        Watchdog dog = pipeline->MakeWatchdog(*ctx.queues.watchdogStop, hooks);
        dog.Run();
    });

    const std::vector<Netdevice>& devices = selection.devices;
    const size_t n = devices.size();
    // Counting from 1 lets k == 1 mark the first device and k == n the last. With no devices the
    // loop does nothing, and the call returns right after starting the watchdog.
    for (size_t k = 1; k <= n; ++k) {
        const Netdevice& dev = devices[k - 1];
        log::Printf("creating {} sniffer agent for device {} of {}: {}", kAgentName, k, n, dev.String());
        auto made = pipeline->OpenLive(dev);
        if (!made.ok()) log::Fatalf("error creating sniffer: {}", made.error().text());
        std::shared_ptr<TcpConnectionSniffer> sniffer = *made;
        // Only the first device reports the process-wide byte totals, so they are counted once
        // however many devices run.
        startPacketStats(ctx, sniffer, dev.Name, k == 1);
        if (k == 1) RecordTask(ctx.status, "sniffer.Run", TaskState::Started);
        // Serves both as the task name and as the name of the ticker subscription held while this
        // device captures.
        const std::string placeholder = "sniffer.Run." + dev.Name;
        if (k < n) {
            ctx.tasks.Go(placeholder, [pipeline, sniffer, placeholder, &ctx, exitProcess, name = dev.Name] {
                // The subscription lasts exactly as long as the sniffer run and is dropped as soon
                // as it returns.
                auto sub = ctx.oneSec.DrySubscribe(placeholder);
                if (Error e = pipeline->RunSniffer(*sniffer)) log::Warnf("sniffer: {}", e.text());
                sub->Unsubscribe();
                // One device failing means the bindings are no longer what they were:
                // leave the restart to the supervisor.
                std::this_thread::sleep_for(std::chrono::seconds(10));
                log::Printf("Forcing exit from {} sniffer", name);
                // Exits with code 0 through the process exit hook.
                exitProcess(0);
            });
        } else {
            // The last device runs here, and Exited is recorded before its subscription is
            // dropped.
            auto sub = ctx.oneSec.DrySubscribe(placeholder);
            if (Error e = pipeline->RunSniffer(*sniffer)) log::Warnf("sniffer: {}", e.text());
            RecordTask(ctx.status, "sniffer.Run", TaskState::Exited);
            sub->Unsubscribe();
        }
    }
}

// The new-digest queue of the sampling task, on the task's own tick queue; it posts
// through the service's client.
sampling::DigestQueueFactory digestQueueFactory(const AgentContext& ctx) {
    const AgentOptions& o = ctx.options;
    DigestQueueSettings qs;
    qs.queueSize = static_cast<size_t>(std::max<int64_t>(o.digestQueueSize, 0));
    qs.lruCapacity = static_cast<uint32_t>(std::clamp<int64_t>(o.maxQuerySlots, 1, UINT32_MAX));
    qs.obfuscation = static_cast<int>(std::clamp<int64_t>(o.queryObfuscation, 0, 2));
    qs.status = ctx.status;
    // Holds the service client. With none, each bulk post returns a "no API client" error, so
    // building the queue never fails for lack of a client.
    BulkCreateFunc post = [client = ctx.settings.api](const std::vector<api::Query>& queries) -> Error {
        if (!client) return Error("no API client");
        return client->BulkCreateQueries(queries).err;
    };
    // Called with the sampling task's tick queue, and each call makes a fresh queue. The three
    // returned functions share it: one enqueues a digest, one closes the queue and then waits for
    // it, and one asks whether an id is known. Close must come before Wait.
    return [qs, post](Channel<TickTime>& ticks) {
        std::shared_ptr<DigestQueue> q = NewDigestQueue(qs, post, ticks);
        return sampling::DigestQueueHandle{[q](api::Query query) { return q->QueueQueryDigest(std::move(query)); },
                                           [q] {
                                               q->Close();
                                               q->Wait();
                                           },
                                           [q](uint64_t id) { return q->Known(id); }};
    };
}

// One set of settings shared by the connection-event, SYN-response and login-failure tasks.
EventSamplerSettings samplerSettings(const AgentContext& ctx) {
    EventSamplerSettings es;
    es.hostId = ctx.options.hostId;
    es.dryRun = ctx.options.dryRun;
    es.status = ctx.status;
    return es;
}

}  // namespace

AgentParts DefaultAgentParts() {
    AgentParts p;
    // Flushes every C output stream, because _Exit then ends the process without running exit
    // handlers or static destructors.
    p.exitProcess = [](int code) {
        std::fflush(nullptr);
        std::_Exit(code);
    };
    // The entry point has taken the lock already; taking it again in the same process
    // succeeds, and keeps the driver safe to call on its own.
    p.lockProcess = TakeAgentLockOrDie;
    // Every connection-info hint seen by the task is handed on through MetricAgentConninfoHint.
    p.metricAgentData = [](AgentContext& ctx) {
        mysql::RunMetricAgentDataTask(*ctx.queues.metricAgentData, ctx.settings.decoder->switches(),
                                      [](const MetricAgentData& hint) { MetricAgentConninfoHint(hint); });
    };
    p.connectMetrics = [](AgentContext& ctx) {
        delivery::MetricsConnectionOptions mo;
        mo.connect.robust = ctx.settings.robust;
        // Returns when the driver raises the exit request or the sample queue closes.
        if (Error e = delivery::ConnectToMetrics(ctx.queues.samples.get(), nullptr, ctx.options.runDir,
                                                 ctx.options.hostId, ctx.queues.metricAgentData.get(),
                                                 ctx.queues.connectMetricsExitRequest.get(), ctx.status, nullptr, mo)) {
            log::Fatalf("{}", e.text());
        }
    };
    // fanOut and fanOutTarget both take their outputs from queryEventOutputs, so the task and the
    // batch target feed the same two queues under the same blocking rule.
    p.fanOut = [](AgentContext& ctx) { RunQueryEventFanOut(ctx.queues.queryEvents, queryEventOutputs(ctx)); };
    p.fanOutTarget = [](AgentContext& ctx) -> std::shared_ptr<QueryEventBatchTarget> {
        return std::make_shared<QueryEventFanOutTarget>(queryEventOutputs(ctx));
    };
    p.digestMetrics = [](AgentContext& ctx) {
        const AgentOptions& o = ctx.options;
        MetricsSettings ms;
        ms.hostId = o.hostId;
        ms.dryRun = o.dryRun;
        ms.disableDbMetrics = o.disableDbMetrics;
        ms.disableUserMetrics = o.disableUserMetrics;
        ms.disableCallerMetrics = o.disableCallerMetrics;
        ms.digestMetrics = o.digestMetrics;
        ms.sendSqlBytes = o.sendSqlBytes;
        ms.maxSampleSlots = static_cast<uint64_t>(std::max<int64_t>(o.maxSampleSlots, 0));
        ms.maxAvgDigestRate = o.maxAvgDigestRate;
        ms.statsScale = StatsScale(static_cast<unsigned>(o.captureSubsampling), o.subsampleScaling);
        // The flag sits behind a pointer, so the value is stored into whatever it points at, not
        // assigned to the field.
        ms.disableTagging->store(o.disableTagging);
        // Holds the decoder's shared switches, so a tag blacklisted at run time is added to the
        // set the decoder reads.
        ms.blacklistTag = [switches = ctx.settings.decoder->sharedSwitches()](const std::string& tag) {
            switches->tagBlacklist.Add(tag);
        };
        ms.touchLiveness = [] { dbstatus::SetCheckPoint(); };
        ms.postEvent = ctx.postEvent;
        ms.status = ctx.status;
        // Reads sampling output 0 and writes its metrics to the stats queue.
        RunSampleMetricsTask(ctx.oneSec, *ctx.queues.fanOut[0], *ctx.queues.stats, nullptr, ms, nullptr);
    };
    p.sampleStats = [](AgentContext& ctx) {
        const AgentOptions& o = ctx.options;
        std::shared_ptr<sampling::FilterChain> chain = ctx.settings.sampleFilters;
        // ValidateAndApply normally builds the chain and treats a failure as fatal. A build
        // failure here, where no chain was given, is thrown as a programming fault.
        if (!chain) {
            auto made = MakeSampleFilters(o);
            if (!made) throw ProgrammingFault("sampling filters: " + made.error().text());
            chain = *made;
        }
        sampling::SampleStatsSettings st;
        st.hostId = o.hostId;
        st.dryRun = o.dryRun;
        st.maxSampleLength = o.maxSampleLength;
        st.maxImportantSampleLength = o.maxImportantSampleLength;
        st.status = ctx.status;
        // Reads fanOut output 1 and feeds both the samples queue and the dropped-samples queue.
        sampling::RunSampleStatsTask(ctx.oneSec, *ctx.queues.fanOut[1], *chain, digestQueueFactory(ctx),
                                     ctx.queues.samples.get(), ctx.queues.droppedSamples.get(), st, nullptr);
    };
    p.trackDigests = [](AgentContext& ctx) {
        const AgentOptions& o = ctx.options;
        TrackDigestsSettings st;
        st.hostId = o.hostId;
        st.dryRun = o.dryRun;
        st.autolimitDigestRate = o.autolimitDigestRate;
        st.maxAvgDigestRate = o.maxAvgDigestRate;
        // Points at the decoder's live digest level rather than copying it.
        st.digestLevel = &ctx.settings.decoder->switches().level;
        // Without a service client, postEvent stays empty.
        if (auto client = ctx.settings.api) {
            st.postEvent = [client](const api::Event& e) { return client->SendEvent(e).err; };
        }
        st.status = ctx.status;
        // Consumes the dropped samples produced by the sample-stats task.
        RunTrackSamplesDigestsTask(ctx.oneSec, *ctx.queues.droppedSamples, *ctx.queues.stats, st, nullptr);
    };
    p.snifferEvents = [](AgentContext& ctx) {
        RunSnifferEventsTask(ctx.oneSec, *ctx.queues.lruChannel, *ctx.queues.stats, samplerSettings(ctx), nullptr);
    };
    p.synResponses = [](AgentContext& ctx) {
        RunSynResponseTask(ctx.oneSec, *ctx.queues.synResponseChan, *ctx.queues.stats, samplerSettings(ctx), nullptr);
    };
    p.loginFailures = [](AgentContext& ctx) {
        RunLoginFailureTask(ctx.oneSec, *ctx.queues.loginEvents, *ctx.queues.stats, samplerSettings(ctx),
                            ctx.queues.loginEventsDone.get(), nullptr);
    };
    p.sendToAggregator = [](AgentContext& ctx) {
        AggregatorSettings s;
        s.uris = ctx.options.aggrUri;
        s.binary = ctx.options.aggrBinProto;
        s.agentName = kAgentName;
        s.status = ctx.status;
        // Metrics are the agent's reason to run: without an aggregator it cannot go on.
        if (Error e = RunAggregatorSender(s, *ctx.queues.stats, ctx.queues.quitSendAgg.get())) {
            log::Fatalf("{}", e.text());
        }
    };
    // Copies the exitProcess set above, so replacing p.exitProcess afterwards does not change what
    // the device tasks in captureLive call.
    p.capture = [exitProcess = p.exitProcess](AgentContext& ctx) {
        // A non-empty dump file selects replay; otherwise the capture is live.
        if (!ctx.settings.capture.dumpFile.empty()) {
            captureFile(ctx);
        } else {
            captureLive(ctx, exitProcess);
        }
    };
    return p;
}

}  // namespace ks::app
