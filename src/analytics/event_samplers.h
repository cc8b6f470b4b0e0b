#pragma once
// Per-second samples of the capture side's small event streams: connection tracking
// states, SYN-to-response times and login failures.
#include <chrono>
#include <cstdint>
#include <functional>

#include "core/channel.h"
#include "delivery/telemetry.h"

namespace ks {

using TickTime = std::chrono::system_clock::time_point;

// Connection state codes sent by the sniffer when it starts or stops tracking one.
enum ConnectionStateCode : uint8_t {
    kConnOpenSyn = 1,
    kConnOpenNoSyn = 2,
    kConnOpenHint = 3,
    kConnCloseFin = 4,
    kConnCloseRst = 5,
    kConnCloseLru = 6,
    kConnCloseHint = 7,
    kConnCloseDecoder = 8,
    kConnEncrypted = 9,
};

// Login outcomes reported by the decoder; any other value counts as "other".
enum LoginEventCode : uint8_t { kLoginBlocked = 0, kLoginFailure = 1 };

// Running counters per state code; each tick sends them and the tracked-connection
// level. Ends when either queue closes.
void SampleSnifferEvents(Channel<uint8_t>& states, Channel<TickTime>& ticks, Channel<Sample>& stats, uint64_t hostId,
                         bool dryRun);

// Count and total of SYN response times per second. Ends when either queue closes.
void SampleSynResponseEvents(Channel<std::chrono::nanoseconds>& times, Channel<TickTime>& ticks, Channel<Sample>& stats,
                             uint64_t hostId, bool dryRun);

// Blocked, failed and other logins per second. When the login queue closes it calls
// `clearLoginQueue` (so producers stop sending), closes `done` when given, and ends;
// it also ends when the ticks close.
void SampleLoginFailureEvents(Channel<uint8_t>& logins, Channel<TickTime>& ticks, Channel<Sample>& stats,
                              uint64_t hostId, bool dryRun, Channel<Unit>* done,
                              const std::function<void()>& clearLoginQueue);

}  // namespace ks
