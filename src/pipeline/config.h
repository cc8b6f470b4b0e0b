#pragma once
// The capture configuration: everything the capture and reassembly layers need from
// the options, worked out once by MakeCaptureConfig and read-only from then on. The
// agent, ks-query-events, the benchmarks and the tests all build it the same way, so
// a binding or a mode means the same thing to each of them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "tcp/sniffer.h"

namespace ks {

// The option values, as given (the agent's options, a tool's flags).
struct CaptureOptionValues {
    std::string binding;               // "binding": server endpoints, host names allowed
    std::string bindingAddInterfaces;  // "binding-add-interfaces": "iface-regexp:port,..."
    std::string supportIPv6 = "auto";  // "support-ipv6": true | false | anything else: auto
    std::string captureMode = "sync";  // "capture-mode": sync | async | auto, any case
    std::string captureDevice;         // "capture-device": empty for every monitored device
    std::string dumpFile;              // "dump-file": non-empty to replay a capture file
    int64_t bufferSize = 16777216;     // "capture-buflen"
    int64_t snaplen = 65552;           // "capture-snaplen"
    int64_t timeoutMs = 0;             // "capture-timeout"
    int64_t vlanLevel = 0;             // "vlan-level"
    int64_t vlanId = 0;                // "vlan-id"
    uint64_t subsampling = 0;          // "capture-subsampling"
    int64_t maxConn = 8000;            // "max-conn"
    int64_t streamLengthLimit = 400;   // "stream-length-limit"
    int64_t numProcs = 0;              // "num-procs": decoding threads of worker mode; 0 or less: automatic
};

struct CaptureConfig {
    // The normalised bind list ("a.b.c.d:port,[v6]:port"): what the sniffers match.
    std::string binding;
    // The binding as written, extended by binding-add-interfaces but not normalised:
    // shown at start-up and re-resolved every minute by the watchdog, so that a host
    // name that moves to another address is noticed.
    std::string bindingText;
    bool supportIPv6 = false;
    CapSyncMode captureMode = CapSyncMode::Sync;
    std::string captureDevice;
    std::string dumpFile;
    // Buffer, snapshot length, time-out, VLAN, subsampling, IPv6, mode and the
    // reassembly settings, as every sniffer of this capture gets them.
    SnifferOptions sniffer;
    int maxConn = 8000;
};

// Bounds on the settings that size memory up front or make the capture filter grow.
inline constexpr size_t kMaxBindings = 64;
inline constexpr int64_t kMaxConnLimit = 1'000'000;
inline constexpr int64_t kMaxVlanLevel = 4;
inline constexpr int64_t kMaxWorkerThreads = 64;
// What every connection's unfinished turns may keep together.
inline constexpr int64_t kBufferedBytesLimit = 128 << 20;

// Builds the configuration. The binding is required; binding-add-interfaces adds the
// addresses of the matching interfaces (IPv6 ones too unless support-ipv6 is "false");
// IPv6 support is "true", "false", or else whatever the bindings need. Errors carry
// the texts the agent stops with: "binding flag required.", "invalid binding …",
// "invalid binding namespace …", "too many bindings: …", "invalid max-conn …",
// "invalid vlan-level …", "invalid vlan-id …", "Unknown capture mode".
Result<CaptureConfig> MakeCaptureConfig(const CaptureOptionValues& values);

// "auto", "sync", "async" in any case; otherwise the error "Unknown capture mode".
Result<CapSyncMode> ParseCaptureMode(std::string_view text);

}  // namespace ks
