#pragma once
// Watermarks: when the metrics agent reports that the statement a connection is
// waiting on has been running for a while, the decoder records that runtime (the
// watermark). The statement's event then gets at least that duration if its response
// never arrives, and a connection still waiting long after its watermark is taken to
// be abandoned and dropped.
//
// WatermarkRegistry keeps the decoders that hold a watermark and sweeps them for
// abandoned ones. One registry serves every decoder of a handler factory (the
// decoders of all the sniffers of the agent); tests make their own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "capture/tcp_packet.h"
#include "mysql/exchange.h"
#include "mysql/protocol.h"
#include "tcp/handler.h"

namespace ks::mysql {

// The clock for watermark decisions (wall clock; tests replace it).
using WallClock = std::function<CaptureTime()>;
WallClock SystemWallClock();

// The part of a decoder that the sweep, running on another connection's thread, reads
// and writes. Atomics, so that neither side needs the other's lock; the decoder owns it
// and unregisters before it goes away.
struct WatermarkSlot {
    std::atomic<uint32_t> minRuntimeSecs{0};      // the watermark; 0: none
    std::atomic<int64_t> responseTimestampNs{0};  // first response of the exchange; 0: none

    CaptureTime responseTimestamp() const {
        return CaptureTime(std::chrono::nanoseconds(responseTimestampNs.load(std::memory_order_relaxed)));
    }
    void setResponseTimestamp(CaptureTime t) {
        responseTimestampNs.store(t.time_since_epoch().count(), std::memory_order_relaxed);
    }
};

// What the sweep needs to know of a watermarked exchange, captured when the watermark
// was set (the sweep reads nothing else of another decoder but its slot).
struct WatermarkedExchange {
    uint64_t queryID = 0;
    uint32_t connectionId = 0;
    std::string origin;
    CaptureTime requestTimestamp{};
    Command command = Command::None;
    TransactionState state = TransactionState::Idle;
};

class WatermarkRegistry {
public:
    // The sweep runs at most once per this interval.
    static constexpr std::chrono::seconds kSweepInterval{60};
    // A watermarked exchange still waiting between these margins past its watermark is
    // abandoned.
    static constexpr int64_t kAbandonedAfterSecs = 300;
    static constexpr int64_t kAbandonedBeforeSecs = 600;

    explicit WatermarkRegistry(WallClock clock = SystemWallClock());
    WatermarkRegistry(const WatermarkRegistry&) = delete;
    WatermarkRegistry& operator=(const WatermarkRegistry&) = delete;

    CaptureTime Now() const { return clock_(); }
    // Replaces the clock; only while no decoder uses the registry (tests).
    void SetClock(WallClock clock) { clock_ = std::move(clock); }

    // Adds or updates the slot's entry.
    void Register(WatermarkSlot* slot, WatermarkedExchange exchange);
    // Removes the slot's entry, if any. After it returns the sweep no longer touches
    // the slot.
    void Unregister(WatermarkSlot* slot);

    // Runs the sweep when it is due (at most once per kSweepInterval): entries that no
    // longer qualify are dropped (their watermark cleared), abandoned exchanges have
    // their connection dropped through `sink` (the sink of the decoder whose reset ran
    // the sweep; it reaches every connection of its sniffer).
    void SweepIfDue(CaptureTime now, DecoderSink& sink);

    // Number of watermarked decoders (for tests and diagnostics).
    size_t Count() const;
    // Lets the next sweep run regardless of when the last one ran (for tests).
    void ResetSweepTime();

private:
    WallClock clock_;

    mutable std::mutex mu_;
    // Guarded by mu_.
    std::map<WatermarkSlot*, WatermarkedExchange> entries_;
    // Guarded by mu_: when the next sweep is due.
    CaptureTime nextSweep_{};
    // The same as nextSweep_, readable without the lock: the sweep is attempted at every
    // reset of every connection and is due once a minute. Written under mu_.
    std::atomic<CaptureTime::rep> nextSweepTicks_{0};
};

}  // namespace ks::mysql
