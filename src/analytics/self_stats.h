#pragma once
// The agent's own sampling health: running counts of every sampling and digest-queueing
// outcome, reported once a tick, and a watch on the rate of new digests. A rate that
// stays high raises the digester's level (coarser digests, fewer distinct ones) and
// tells the service with an event.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "analytics/sample_codes.h"
#include "api/client.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/task_status.h"
#include "core/ticker.h"
#include "delivery/sender.h"
#include "delivery/telemetry.h"
#include "digest/switches.h"

namespace ks {

// Ticker subscription and check-in task name.
inline constexpr std::string_view kTrackSamplesDigestsTask = "TrackSamplesDigests";

struct TrackDigestsSettings {
    uint64_t hostId = 0;
    bool dryRun = false;                 // counts, but puts no sample on the statistics queue
    bool autolimitDigestRate = true;     // autolimit-digest-rate
    double maxAvgDigestRate = 10;        // max-avg-digest-rate: new digests per second regarded as high
    DigestLevel* digestLevel = nullptr;  // the digester's level; none: never raised
    // Posts an event to the API; none when there is no API client.
    std::function<Error(const api::Event&)> postEvent{};
    // "Now" for the rate detector and the event's start; the system clock when empty.
    WallClock clock{};
    TaskStatusRecorder* status = nullptr;
};

// Counts outcome codes and reports once per tick until either queue closes.
void TrackSamplesDigests(const TrackDigestsSettings& settings, DroppedSamplesChannel& codes,
                         Channel<TickTime>& ticks, Channel<Sample>& stats);

// The task: subscribes "TrackSamplesDigests" to the ticker around the loop, with its
// check-in records. `done`, when given, is closed once it has ended.
void RunTrackSamplesDigestsTask(Ticker& oneSec, DroppedSamplesChannel& codes, Channel<Sample>& stats,
                                const TrackDigestsSettings& settings, Channel<Unit>* done = nullptr);

}  // namespace ks
