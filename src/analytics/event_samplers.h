#pragma once
// Per-second samples of the capture side's small event streams: connection tracking
// states, SYN-to-response times and login failures.
#include <chrono>
#include <cstdint>
#include <functional>

#include "core/channel.h"
#include "core/clock.h"
#include "delivery/telemetry.h"
#include "query/connection_events.h"

namespace ks {

// Running counters per state code; each tick sends them and the tracked-connection
// level. Ends when either queue closes.
void SampleSnifferEvents(Channel<ConnectionState>& states, Channel<TickTime>& ticks, Channel<Sample>& stats,
                         uint64_t hostId, bool dryRun);

// Count and total of SYN response times per second. Ends when either queue closes.
void SampleSynResponseEvents(Channel<std::chrono::nanoseconds>& times, Channel<TickTime>& ticks, Channel<Sample>& stats,
                             uint64_t hostId, bool dryRun);

// Blocked, failed and other logins per second. When the login queue closes it calls
// `clearLoginQueue` (so producers stop sending), closes `done` when given, and ends;
// it also ends when the ticks close.
void SampleLoginFailureEvents(Channel<LoginEventCode>& logins, Channel<TickTime>& ticks, Channel<Sample>& stats,
                              uint64_t hostId, bool dryRun, Channel<Unit>* done,
                              const std::function<void()>& clearLoginQueue);

}  // namespace ks
