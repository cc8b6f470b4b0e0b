/*
 * Turns raw option values into a CaptureConfig. Checks run in order: the binding text, then the
 * numeric bounds, then the capture mode, and the first failure is returned without building a
 * config. Once all checks pass, it works out IPv6 support and copies the settings into the
 * SnifferOptions that every sniffer of the capture receives.
 */
#include "pipeline/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "capture/bindings.h"

namespace ks {

Result<CapSyncMode> ParseCaptureMode(std::string_view text) {
    std::string t(text);
    // Lowercases byte by byte through unsigned char, so bytes above 127 never reach tolower as
    // negative values; "ASYNC" becomes "async" and gives Async.
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (t == "auto") return CapSyncMode::Auto;
    if (t == "sync") return CapSyncMode::Sync;
    if (t == "async") return CapSyncMode::Async;
    return Error("Unknown capture mode");
}

Result<CaptureConfig> MakeCaptureConfig(const CaptureOptionValues& v) {
    // Checked before interfaces are added, so binding-add-interfaces alone cannot stand in for a
    // binding.
    if (v.binding.empty()) return Error("binding flag required.");
    // The interfaces' IPv6 addresses count unless IPv6 is ruled out: with "auto" they
    // are what makes the bindings need IPv6.
    std::string text = v.binding;
    if (!v.bindingAddInterfaces.empty()) {
        // Any text other than the exact "false" keeps IPv6 addresses, including "auto" and
        // "False"; each extra entry is appended after a comma.
        for (const auto& extra : parseIfaceBinding(v.bindingAddInterfaces, v.supportIPv6 != "false"))
            text += "," + extra;
    }
    auto parsed = ParseBindings(text, true);
    if (!parsed) return Error("invalid binding " + text);
    // Bindings that name a namespace are refused here, even when otherwise valid.
    if (!parsed->ns.empty()) return Error("invalid binding namespace " + text);

    // libpcap's filter compiler needs memory that grows faster than the filter: 256
    // endpoints already take 65 MB, a thousand take gigabytes.
    if (parsed->bind.size() > kMaxBindings) {
        return Error(fmt::format("too many bindings: {} (at most {})", parsed->bind.size(), kMaxBindings));
    }
    // Checked in int64 before the int cast below, so a value such as 5,000,000,000 is refused
    // rather than wrapped.
    if (v.maxConn < 1 || v.maxConn > kMaxConnLimit) {
        return Error(fmt::format("invalid max-conn {}: must be between 1 and {}", v.maxConn, kMaxConnLimit));
    }
    // Each VLAN level repeats the whole filter once more.
    if (v.vlanLevel < 0 || v.vlanLevel > kMaxVlanLevel) {
        return Error(fmt::format("invalid vlan-level {}: must be between 0 and {}", v.vlanLevel, kMaxVlanLevel));
    }
    // 4095 is the largest 12-bit 802.1Q VLAN id.
    if (v.vlanId < 0 || v.vlanId > 4095) {
        return Error(fmt::format("invalid vlan-id {}: must be between 0 and 4095", v.vlanId));
    }

    CaptureConfig c;
    c.binding = parsed->GetBinds();
    c.bindingText = text;
    // Case-sensitive: "TRUE" falls to the last branch, where the parsed bindings decide.
    if (v.supportIPv6 == "true") {
        c.supportIPv6 = true;
    } else if (v.supportIPv6 == "false") {
        c.supportIPv6 = false;
    } else {
        c.supportIPv6 = parsed->RequiresIPv6();
    }
    // Parsed only after every numeric check has passed, so a bad mode is reported only when
    // everything else is valid.
    auto mode = ParseCaptureMode(v.captureMode);
    if (!mode) return mode.error();
    c.captureMode = *mode;
    c.captureDevice = v.captureDevice;
    c.dumpFile = v.dumpFile;
    c.maxConn = static_cast<int>(v.maxConn);

    SnifferOptions& so = c.sniffer;
    so.bufferSize = static_cast<int>(v.bufferSize);
    so.snaplen = static_cast<int>(v.snaplen);
    so.timeoutMs = static_cast<int>(v.timeoutMs);
    so.supportIPv6 = c.supportIPv6;
    so.vlanLevel = static_cast<int>(v.vlanLevel);
    so.vlanId = static_cast<int>(v.vlanId);
    so.captureResponses = true;
    so.subsampling = static_cast<uint8_t>(v.subsampling);
    so.syncMode = c.captureMode;
    // Negative values become 0 and large ones 64; for example, 100 gives 64.
    so.workerThreads = static_cast<int>(std::clamp<int64_t>(v.numProcs, 0, kMaxWorkerThreads));
    // Copies of these options share this one budget of 128 MiB through the shared pointer instead
    // of each getting a separate one.
    so.reassembly.budget = std::make_shared<BufferBudget>(kBufferedBytesLimit);
    // Clamped into int32 range before the cast, so 3,000,000,000 becomes 2,147,483,647 instead of
    // wrapping negative.
    so.reassembly.streamLengthLimit = static_cast<int>(std::clamp<int64_t>(v.streamLengthLimit, INT32_MIN, INT32_MAX));
    return c;
}

}  // namespace ks
