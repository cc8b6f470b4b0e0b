/*
 * Wires a CaptureConfig, a decoder factory and the output queues into TcpConnectionSniffers. File
 * mode opens and runs one sniffer on the calling thread. Live mode first filters the devices
 * GetCaptureDevices returns, then opens one sniffer per device. Every sniffer receives the same
 * SnifferOptions copy, which is the only one that carries the uptime source.
 */
#include "pipeline/pipeline.h"

#include <string>
#include <utility>

#include "core/gofmt.h"
#include "log/log.h"

namespace ks {
namespace {

// Renders each device with String() and joins them with gofmt::List for the start-up log lines.
std::string devicesText(const std::vector<Netdevice>& devs) {
    std::vector<std::string> names;
    names.reserve(devs.size());
    for (const auto& d : devs) names.push_back(d.String());
    return gofmt::List(names);
}

}  // namespace

CapturePipeline::CapturePipeline(CaptureConfig config, TcpConnectionHandlerFactory decoders, SnifferOutputs outputs,
                                 UptimeSource uptime)
    : config_(std::move(config)), options_(config_.sniffer), decoders_(std::move(decoders)), outputs_(outputs) {
    // Only the pipeline's copy receives the uptime source, so Config().sniffer and Options()
    // differ in this field.
    options_.uptime = std::move(uptime);
}

Result<std::shared_ptr<TcpConnectionSniffer>> CapturePipeline::OpenFile() const {
    // File sniffers get the normalised binding explicitly; live ones take their binds from the
    // Netdevice.
    return TcpConnectionSniffer::OpenFile(config_.dumpFile, config_.binding, options_, outputs_, decoders_);
}

// The connection limit is passed at run time because SnifferOptions does not carry it.
Error CapturePipeline::RunSniffer(TcpConnectionSniffer& sniffer) const { return sniffer.Run(config_.maxConn); }

Error CapturePipeline::RunFile() const {
    auto s = OpenFile();
    if (!s) return s.error();
    return RunSniffer(**s);
}

DeviceSelection CapturePipeline::SelectDevices() const {
    const auto all = GetCaptureDevices(config_.captureDevice, config_.binding, config_.supportIPv6, false);
    log::Printf("Capture devices ({}) can be: {}", all.size(), devicesText(all));
    DeviceSelection sel;
    sel.candidates = all.size();
    for (const auto& d : all)
        if (!d.Err && !d.Binds.empty()) sel.devices.push_back(d);
    // With 3 candidates and 1 kept, "will be" is logged; with all 3 kept, nothing further is
    // logged.
    if (sel.devices.size() != all.size()) {
        if (!sel.devices.empty())
            log::Printf("Capture devices ({}) will be: {}", sel.devices.size(), devicesText(sel.devices));
        else
            log::Printf("No capture device matched binding={}", config_.binding);
    }
    return sel;
}

Result<std::shared_ptr<TcpConnectionSniffer>> CapturePipeline::OpenLive(const Netdevice& device) const {
    return TcpConnectionSniffer::OpenLive(device, options_, outputs_, decoders_);
}

Result<std::shared_ptr<TcpConnectionSniffer>> CapturePipeline::OpenFed(const Netdevice& device) const {
    // The null source means packets arrive only through the caller's Dispatch.
    return TcpConnectionSniffer::WithSource(nullptr, device, options_, outputs_, decoders_);
}

Watchdog CapturePipeline::MakeWatchdog(Channel<Unit>& quit, WatchdogHooks hooks, std::chrono::milliseconds tick) const {
    // Without a capture-device option every monitored device is watched.
    std::vector<std::string> watched;
    if (!config_.captureDevice.empty()) watched.push_back(config_.captureDevice);
    // Receives bindingText rather than the normalised binding, so host names can be resolved
    // again.
    return Watchdog(std::move(watched), config_.bindingText, config_.supportIPv6, quit, std::move(hooks), tick);
}

}  // namespace ks
