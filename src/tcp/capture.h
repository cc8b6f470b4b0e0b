#pragma once
// What the agent's driver calls to capture: binding and capture-mode options turned
// into sniffer settings, the capture-file run, live sniffers per device, and the
// watchdog (tcp/watchdog.h).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capture/bindings.h"
#include "core/error.h"
#include "tcp/sniffer.h"

namespace ks {

// Everything a sniffer needs from the agent options.
struct SnifferSettings {
    std::string binding;           // effective binding: normalised bind strings joined by ","
    std::string bindingAsWritten;  // as configured (the watchdog re-resolves it)
    bool supportIPv6 = false;
    std::string captureDevice;  // empty: every monitored device
    std::string dumpFile;       // non-empty: replay this capture file
    SnifferOptions capture;     // buffer, snapshot length, time-out, VLAN, subsampling
    CapSyncMode captureMode = CapSyncMode::Sync;
    int maxConn = 8000;
    int streamLengthLimit = 400;
};

// The binding options resolved: `binding` non-empty, extended by
// `binding-add-interfaces`, parsed (no namespaces), IPv6 from `support-ipv6`
// ("true", "false", otherwise what the bindings need). Errors carry the fatal texts
// "binding flag required.", "invalid binding namespace …", "invalid binding …".
struct ResolvedBinding {
    std::string binding;           // normalised
    std::string bindingAsWritten;  // the user's text (before expansion)
    bool supportIPv6 = false;
    bool ipv6Auto = true;  // support-ipv6 was neither "true" nor "false"
};
Result<ResolvedBinding> ResolveBindingOptions(const std::string& binding, const std::string& bindingAddInterfaces,
                                              const std::string& supportIPv6Option);

// "auto", "sync", "async" (any case); otherwise the error "Unknown capture mode".
Result<CapSyncMode> ParseCaptureMode(std::string_view text);

// One sniffer over settings.dumpFile, run in the calling thread until the file ends.
// The stream-length limit is applied process-wide.
Error RunFileCapture(const SnifferSettings& settings, TcpConnectionHandlerFactory factory,
                     const SnifferOutputs& outputs);

// Live mode: the devices to capture on (logs "Capture devices (%d) can be: %v" and,
// when some were dropped, "will be" or "No capture device matched binding=%s").
std::vector<Netdevice> SelectCaptureDevices(const SnifferSettings& settings);

// A live sniffer for one device with mode and event queue set; run it with
// sniffer->Run(settings.maxConn) on a thread of the caller's choosing, stop it with
// BreakLoop or StopAllSniffers.
Result<std::shared_ptr<TcpConnectionSniffer>> NewLiveSniffer(const SnifferSettings& settings, const Netdevice& device,
                                                             TcpConnectionHandlerFactory factory,
                                                             const SnifferOutputs& outputs);

}  // namespace ks
