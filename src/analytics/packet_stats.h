#pragma once
// The capture device's counters, reported once a second: packets received, captured,
// dropped by the kernel and by the interface, decode errors by status, connections
// tracked, and (for one device) the request and response bytes seen. Drops are also
// logged, at most once a minute per device, because a capture that loses packets loses
// queries without any other sign.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/channel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/task_status.h"
#include "delivery/telemetry.h"

namespace ks {

// A device's counters as the capture library and the sniffer keep them (running
// totals since the capture opened; the library's are 32-bit and wrap).
struct CaptureCounters {
    uint32_t received = 0;
    uint32_t captured = 0;
    uint32_t dropped = 0;                          // no room in the kernel's capture buffer
    uint32_t ifDropped = 0;                        // dropped by the interface or its driver
    std::map<std::string, uint32_t> decodeErrors;  // status name -> count
    uint32_t connectionsTracked = 0;
};

struct PacketStatsSettings {
    std::string device;
    uint64_t hostId = 0;
    bool dryRun = false;
    bool reportBytes = false;  // the process-wide byte totals go with this device's samples
    uint64_t statsScale = 1;   // subsampling multiplier of the byte totals
    TaskStatusRecorder* status = nullptr;
};

struct PacketStatsSources {
    // The device's counters; Error::Eof() once its capture has ended (the loop ends).
    std::function<Result<CaptureCounters>()> counters;
    // Request and response bytes seen by every sniffer.
    std::function<std::pair<uint64_t, uint64_t>()> trafficBytes;
    // Whether the database looks alive (the metrics loop's checkpoint); byte totals are
    // only reported then (never when this is empty).
    std::function<bool()> alive;
};

inline constexpr std::string_view kPacketStatsTaskPrefix = "SamplePacketStats-";

// One pass per tick until the ticks close or the capture ends.
void SamplePacketStats(const PacketStatsSources& sources, Channel<TickTime>& ticks, Channel<Sample>& stats,
                       const PacketStatsSettings& settings);

// "SamplePacketStats-" + the device name scrubbed as for metric names: the ticker
// subscription and check-in name of the device's task (device names such as
// \Device\NPF_{...} carry punctuation).
std::string PacketStatsTaskName(std::string_view device);

// The task: subscribes PacketStatsTaskName(device) to the ticker around the loop.
void RunPacketStatsTask(Ticker& oneSec, const PacketStatsSources& sources, Channel<Sample>& stats,
                        const PacketStatsSettings& settings);

}  // namespace ks
