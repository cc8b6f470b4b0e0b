// The parts of a run that are wired to this build's subsystems.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/driver.h"
#include "capture/bindings.h"
#include "core/gofmt.h"
#include "delivery/sender.h"
#include "log/log.h"
#include "mysql/decoder.h"
#include "tcp/sniffer.h"
#include "tcp/watchdog.h"

namespace ks::app {
namespace {

// Holds an exclusive lock on <lock-dir>/<agent>_<host id> for the life of the process.
// The descriptor is never closed: the lock goes with the process.
bool lockProcessFile(const AgentOptions& o) {
    std::string dir = o.lockDir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    const std::string path = dir + kAgentName + "_" + std::to_string(o.hostId);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        log::Warnf("can't open lock file {}", path);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;
}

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
    sn.SetConnectionEvent(ctx.queues.lruChannel.get());
}

void captureFile(AgentContext& ctx) {
    const AgentOptions& o = ctx.options;
    log::Printf("creating {} sniffer agent for file: {}", kAgentName, o.dumpFile);
    auto made = TcpConnectionSniffer::NewTcpDumpSniffer(o.dumpFile, ctx.settings.effectiveBinding, snifferOptions(ctx),
                                                        ctx.queues.synResponseChan.get(), ctx.handlerFactory);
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
    ctx.tasks.Go("watchdog", [watched, &ctx, hooks] {
        Watchdog dog(watched, ctx.settings.bindingText, ctx.settings.supportIPv6, *ctx.queues.watchdogStop, hooks);
        dog.Run();
    });

    const size_t n = devices.size();
    for (size_t k = 1; k <= n; ++k) {
        const Netdevice& dev = devices[k - 1];
        log::Printf("creating {} sniffer agent for device {} of {}: {}", kAgentName, k, n, dev.String());
        auto made = TcpConnectionSniffer::NewTcpConnectionSniffer(dev, snifferOptions(ctx),
                                                                  ctx.queues.synResponseChan.get(), ctx.handlerFactory);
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

}  // namespace

AgentParts DefaultAgentParts() {
    AgentParts p;
    p.exitProcess = [](int code) {
        std::fflush(nullptr);
        std::_Exit(code);
    };
    p.lockProcess = lockProcessFile;
    p.metricAgentData = [](AgentContext& ctx) { mysql::RunMetricAgentDataTask(*ctx.queues.metricAgentData); };
    p.sendToAggregator = [](AgentContext& ctx) {
        AggregatorSettings s;
        s.uris = ctx.options.aggrUri;
        s.binary = ctx.options.aggrBinProto;
        s.agentName = kAgentName;
        s.status = ctx.status;
        SendToAggregator(s, *ctx.queues.stats, ctx.queues.quitSendAgg.get());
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
