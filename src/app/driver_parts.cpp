// The parts of a run that are wired to this build's subsystems.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/driver.h"
#include "capture/bindings.h"
#include "core/gofmt.h"
#include "delivery/sender.h"
#include "log/log.h"
#include "analytics/tasks.h"
#include "app/entry.h"
#include "core/checkpoint.h"
#include "digest/switches.h"
#include "mysql/decoder.h"
#include "tcp/sniffer.h"
#include "tcp/watchdog.h"

namespace ks::app {
namespace {

SnifferOptions snifferOptions(const AgentContext& ctx) {
    const AgentOptions& o = ctx.options;
    SnifferOptions so;
    so.bufferSize = static_cast<int>(o.captureBuflen);
    so.snaplen = static_cast<int>(o.captureSnaplen);
    so.timeoutMs = static_cast<int>(o.captureTimeout);
    so.supportIPv6 = ctx.settings.supportIPv6;
    so.vlanLevel = static_cast<int>(o.vlanLevel);
    so.vlanId = static_cast<int>(o.vlanId);
    so.captureResponses = true;
    so.subsampling = static_cast<uint8_t>(o.captureSubsampling);
    return so;
}

void prepare(TcpConnectionSniffer& sn, AgentContext& ctx) {
    sn.SetReportIncompletePayload(false);
    sn.SetSyncMode(ctx.settings.captureMode);
}

SnifferOutputs snifferOutputs(AgentContext& ctx) {
    SnifferOutputs out;
    out.decoder.events = &ctx.queues.queryEvents;
    out.decoder.logins = ctx.queues.loginEvents.get();
    out.connectionEvents = ctx.queues.lruChannel.get();
    out.synLatency = ctx.queues.synResponseChan.get();
    return out;
}

void captureFile(AgentContext& ctx) {
    const AgentOptions& o = ctx.options;
    log::Printf("creating {} sniffer agent for file: {}", kAgentName, o.dumpFile);
    auto made = TcpConnectionSniffer::NewTcpDumpSniffer(o.dumpFile, ctx.settings.effectiveBinding, snifferOptions(ctx),
                                                        snifferOutputs(ctx), ctx.handlerFactory);
    if (!made.ok()) log::Fatalf("error creating sniffer: {}", made.error().text());
    auto sniffer = *made;
    prepare(*sniffer, ctx);
    RecordTask(ctx.status, "sniffer.Run", TaskState::Started);
    if (Error e = sniffer->Run(static_cast<int>(o.maxConn))) log::Warnf("sniffer: {}", e.text());
    RecordTask(ctx.status, "sniffer.Run", TaskState::Exited);
    // Lets the decoders hand over what the end of the file completed.
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

void captureLive(AgentContext& ctx, const std::function<void(int)>& exitProcess) {
    const AgentOptions& o = ctx.options;
    const auto all = GetCaptureDevices(o.captureDevice, ctx.settings.effectiveBinding, ctx.settings.supportIPv6, false);
    std::vector<std::string> names;
    for (const auto& d : all) names.push_back(d.String());
    log::Printf("Capture devices ({}) can be: {}", all.size(), gofmt::List(names));
    std::vector<Netdevice> devices;
    for (const auto& d : all) {
        if (!d.Err && !d.Binds.empty()) devices.push_back(d);
    }
    if (devices.size() != all.size()) {
        if (!devices.empty()) {
            names.clear();
            for (const auto& d : devices) names.push_back(d.String());
            log::Printf("Capture devices ({}) will be: {}", devices.size(), gofmt::List(names));
        } else {
            log::Printf("No capture device matched binding={}", ctx.settings.effectiveBinding);
            // Keeps a supervisor from restarting the agent in a tight loop.
            if (!o.dryRun) std::this_thread::sleep_for(std::chrono::seconds(60));
        }
    }

    std::vector<std::string> watched;
    if (!o.captureDevice.empty()) watched.push_back(o.captureDevice);
    WatchdogHooks hooks;
    hooks.stopSniffers = [] { StopAllSniffers(); };
    hooks.exitProcess = exitProcess;
    hooks.exitAction = ctx.restartCallback;
    ctx.tasks.Go("watchdog", [watched, &ctx, hooks] {
        Watchdog dog(watched, ctx.settings.bindingText, ctx.settings.supportIPv6, *ctx.queues.watchdogStop, hooks);
        dog.Run();
    });

    const size_t n = devices.size();
    for (size_t k = 1; k <= n; ++k) {
        const Netdevice& dev = devices[k - 1];
        log::Printf("creating {} sniffer agent for device {} of {}: {}", kAgentName, k, n, dev.String());
        auto made = TcpConnectionSniffer::NewTcpConnectionSniffer(dev, snifferOptions(ctx), snifferOutputs(ctx),
                                                                  ctx.handlerFactory);
        if (!made.ok()) log::Fatalf("error creating sniffer: {}", made.error().text());
        std::shared_ptr<TcpConnectionSniffer> sniffer = *made;
        prepare(*sniffer, ctx);
        if (k == 1) RecordTask(ctx.status, "sniffer.Run", TaskState::Started);
        const std::string placeholder = "sniffer.Run." + dev.Name;
        if (k < n) {
            ctx.tasks.Go(placeholder, [sniffer, placeholder, &ctx, exitProcess, name = dev.Name] {
                auto sub = ctx.oneSec.DrySubscribe(placeholder);
                if (Error e = sniffer->Run(static_cast<int>(ctx.options.maxConn))) log::Warnf("sniffer: {}", e.text());
                sub->Unsubscribe();
                // One device failing means the bindings are no longer what they were:
                // leave the restart to the supervisor.
                std::this_thread::sleep_for(std::chrono::seconds(10));
                log::Printf("Forcing exit from {} sniffer", name);
                exitProcess(0);
            });
        } else {
            auto sub = ctx.oneSec.DrySubscribe(placeholder);
            if (Error e = sniffer->Run(static_cast<int>(o.maxConn))) log::Warnf("sniffer: {}", e.text());
            RecordTask(ctx.status, "sniffer.Run", TaskState::Exited);
            sub->Unsubscribe();
        }
    }
}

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
    p.exitProcess = [](int code) {
        std::fflush(nullptr);
        std::_Exit(code);
    };
    // The entry point has taken the lock already; taking it again in the same process
    // succeeds, and keeps the driver safe to call on its own.
    p.lockProcess = TakeAgentLockOrDie;
    p.metricAgentData = [](AgentContext& ctx) {
        mysql::RunMetricAgentDataTask(*ctx.queues.metricAgentData,
                                      [](const MetricAgentData& hint) { MetricAgentConninfoHint(hint); });
    };
    p.fanOut = [](AgentContext& ctx) {
        FanOutOutputs<QueryEventPtr> out;
        out.outputs = {ctx.queues.fanOut[0], ctx.queues.fanOut[1]};
        // Output 1 (sampling) may drop when full unless block-fanout asks otherwise.
        out.waiting = ctx.options.blockFanout ? 2 : 1;
        RunQueryEventFanOut(ctx.queues.queryEvents, out);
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
        ms.disableTagging->store(o.disableTagging);
        ms.blacklistTag = [switches = mysql::CurrentDecoderSettings().digestSwitches](const std::string& tag) {
            switches->tagBlacklist.Add(tag);
        };
        ms.touchLiveness = [] { dbstatus::SetCheckPoint(); };
        ms.status = ctx.status;
        RunSampleMetricsTask(ctx.oneSec, *ctx.queues.fanOut[0], *ctx.queues.stats, nullptr, ms, nullptr);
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
    p.capture = [exitProcess = p.exitProcess](AgentContext& ctx) {
        if (!ctx.options.dumpFile.empty()) {
            captureFile(ctx);
        } else {
            captureLive(ctx, exitProcess);
        }
    };
    return p;
}

}  // namespace ks::app
