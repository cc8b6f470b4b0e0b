/*
 * Sets up packet capture from the command-line binding. It resolves the binding text and the IPv6
 * choice, parses the capture mode, keeps the live devices that have bindings, and builds a sniffer
 * over a dump file or a live device. Both builders apply the stream length limit and share the
 * same options. They also turn off reporting of incomplete payloads before setting the sync mode.
 */
#include "tcp/capture.h"

#include <algorithm>
#include <cctype>

#include "log/log.h"

namespace ks {
namespace {

std::string devicesText(const std::vector<Netdevice>& devs) {
    std::string s = "[";
    for (size_t i = 0; i < devs.size(); ++i) {
        if (i) s += ' ';
        s += devs[i].String();
    }
    return s + "]";
}

// Starts from the capture options and overrides two fields: IPv6 support comes from the resolved
// settings, and responses are always captured.
SnifferOptions optionsOf(const SnifferSettings& s) {
    SnifferOptions o = s.capture;
    o.supportIPv6 = s.supportIPv6;
    o.captureResponses = true;
    return o;
}

}  // namespace

Result<ResolvedBinding> ResolveBindingOptions(const std::string& binding, const std::string& bindingAddInterfaces,
                                              const std::string& supportIPv6Option) {
    if (binding.empty()) return Error("binding flag required.");
    ResolvedBinding out;
    out.bindingAsWritten = binding;
    std::string text = binding;
    // Extra interfaces become more binding entries joined with commas, so "a" plus entries x and y
    // is parsed as "a,x,y".
    if (!bindingAddInterfaces.empty()) {
        const auto extra = parseIfaceBinding(bindingAddInterfaces, supportIPv6Option == "true");
        for (const auto& e : extra) text += "," + e;
    }
    auto parsed = ParseBindings(text, true);
    if (!parsed) return Error("invalid binding " + text);
    // A binding that names a namespace is refused.
    if (!parsed->ns.empty()) return Error("invalid binding namespace " + text);
    out.binding = parsed->GetBinds();
    if (supportIPv6Option == "true") {
        out.supportIPv6 = true;
        out.ipv6Auto = false;
    } else if (supportIPv6Option == "false") {
        out.supportIPv6 = false;
        out.ipv6Auto = false;
    } else {
        out.supportIPv6 = parsed->RequiresIPv6();
    }
    return out;
}

Result<CapSyncMode> ParseCaptureMode(std::string_view text) {
    std::string t(text);
    // Matching ignores case, so "ASYNC" parses as Async.
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    if (t == "auto") return CapSyncMode::Auto;
    if (t == "sync") return CapSyncMode::Sync;
    if (t == "async") return CapSyncMode::Async;
    return Error("Unknown capture mode");
}

Error RunFileCapture(const SnifferSettings& settings, TcpConnectionHandlerFactory factory,
                     const SnifferOutputs& outputs) {
    SetStreamLengthLimit(settings.streamLengthLimit);
    auto s = TcpConnectionSniffer::NewTcpDumpSniffer(settings.dumpFile, settings.binding, optionsOf(settings),
                                                     outputs, std::move(factory));
    if (!s) return s.error();
    (*s)->SetReportIncompletePayload(false);
    (*s)->SetSyncMode(settings.captureMode);
    return (*s)->Run(settings.maxConn);
}

std::vector<Netdevice> SelectCaptureDevices(const SnifferSettings& settings) {
    auto devs = GetCaptureDevices(settings.captureDevice, settings.binding, settings.supportIPv6, false);
    log::Printf("Capture devices ({}) can be: {}", devs.size(), devicesText(devs));
    // Devices with an error or no bindings are dropped, and the second log line appears only when
    // something was dropped.
    std::vector<Netdevice> kept;
    for (auto& d : devs)
        if (!d.Err && !d.Binds.empty()) kept.push_back(d);
    if (kept.size() != devs.size()) {
        if (!kept.empty())
            log::Printf("Capture devices ({}) will be: {}", kept.size(), devicesText(kept));
        else
            log::Printf("No capture device matched binding={}", settings.binding);
    }
    return kept;
}

Result<std::shared_ptr<TcpConnectionSniffer>> NewLiveSniffer(const SnifferSettings& settings, const Netdevice& device,
                                                             TcpConnectionHandlerFactory factory,
                                                             const SnifferOutputs& outputs) {
    SetStreamLengthLimit(settings.streamLengthLimit);
    auto s = TcpConnectionSniffer::NewTcpConnectionSniffer(device, optionsOf(settings), outputs, std::move(factory));
    if (!s) return s.error();
    (*s)->SetReportIncompletePayload(false);
    (*s)->SetSyncMode(settings.captureMode);
    return s;
}

}  // namespace ks
