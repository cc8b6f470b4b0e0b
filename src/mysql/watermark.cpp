/*
 * Keeps a locked map from each decoder's slot to a snapshot of its watermarked exchange, and
 * sweeps that map at most once per kSweepInterval. A sweep is attempted often, so a relaxed atomic
 * copy of the due time turns most attempts away without taking the lock. Under the lock, the sweep
 * purges entries that no longer wait on a response or whose watermark was cleared, and collects
 * those waiting between kAbandonedAfterSecs and kAbandonedBeforeSecs past their watermark. After
 * the lock is released, it drops each collected connection through the sink.
 */
#include "mysql/watermark.h"

#include <fmt/format.h>

#include <vector>

#include "log/log.h"
#include "mysql/packets.h"

namespace ks::mysql {

namespace {

// A zero count means unset, so a time exactly at the epoch reads as unset.
bool isSet(CaptureTime t) { return t.time_since_epoch().count() != 0; }
int64_t unixNanos(CaptureTime t) { return t.time_since_epoch().count(); }

std::string timeText(CaptureTime t) {
    if (!isSet(t)) return "0";
    // For example, 1500000000 ns gives "1.500000000".
    return fmt::format("{}.{:09}", unixNanos(t) / 1000000000, unixNanos(t) % 1000000000);
}

}  // namespace

WallClock SystemWallClock() {
    return [] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); };
}

WatermarkRegistry::WatermarkRegistry(WallClock clock) : clock_(std::move(clock)) {}

// Map assignment replaces the snapshot of a slot that is already registered.
void WatermarkRegistry::Register(WatermarkSlot* slot, WatermarkedExchange exchange) {
    std::lock_guard<std::mutex> lk(mu_);
    entries_[slot] = std::move(exchange);
}

void WatermarkRegistry::Unregister(WatermarkSlot* slot) {
    std::lock_guard<std::mutex> lk(mu_);
    entries_.erase(slot);
}

size_t WatermarkRegistry::Count() const {
    std::lock_guard<std::mutex> lk(mu_);
    return entries_.size();
}

void WatermarkRegistry::ResetSweepTime() {
    std::lock_guard<std::mutex> lk(mu_);
    nextSweep_ = CaptureTime{};
    nextSweepTicks_.store(0, std::memory_order_relaxed);
}

void WatermarkRegistry::SweepIfDue(CaptureTime now, DecoderSink& sink) {
    struct Abandoned {
        std::string origin;
        uint32_t connectionId;
        uint64_t queryID;
        int64_t runtime;
        int64_t realMs;  // -1 when no response was seen
        uint32_t watermark;
    };
    // A relaxed read turns most calls away without the lock. The check is repeated under the lock
    // because another thread may have swept meanwhile.
    if (now.time_since_epoch().count() <= nextSweepTicks_.load(std::memory_order_relaxed)) return;
    std::vector<Abandoned> abandoned;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (now <= nextSweep_) return;
        // The next due time is set before the scan, so concurrent callers skip.
        nextSweep_ = now + kSweepInterval;
        nextSweepTicks_.store(nextSweep_.time_since_epoch().count(), std::memory_order_relaxed);
        for (auto it = entries_.begin(); it != entries_.end();) {
            WatermarkSlot* slot = it->first;
            const WatermarkedExchange& e = it->second;
            const uint32_t wm = slot->minRuntimeSecs.load(std::memory_order_relaxed);
            const bool qualifies = IsKnownCommand(e.command) && e.queryID != 0 && isSet(e.requestTimestamp);
            // Only exchanges still waiting on a response are kept.
            if (qualifies && e.command != Command::Sleep && e.state != TransactionState::Idle &&
                e.state != TransactionState::ResponseComplete) {
                // A watermark of 0 means the slot's watermark was cleared after registration, so
                // the entry is purged.
                if (wm) {
                    const int64_t s = (unixNanos(now) - unixNanos(e.requestTimestamp)) / 1000000000;
                    // s is whole seconds since the request. With a watermark of 100, s of 450 is
                    // abandoned; s of 800 is past the window, so the entry is kept but never
                    // dropped.
                    if (s > int64_t(wm) + kAbandonedAfterSecs && s < int64_t(wm) + kAbandonedBeforeSecs) {
                        const CaptureTime rsp = slot->responseTimestamp();
                        // realMs is the milliseconds to the first response when one came after the
                        // request, else -1.
                        const int64_t real = isSet(rsp) && rsp > e.requestTimestamp
                                                 ? (unixNanos(rsp) - unixNanos(e.requestTimestamp)) / 1000000
                                                 : -1;
                        abandoned.push_back(Abandoned{e.origin, e.connectionId, e.queryID, s, real, wm});
                    }
                    ++it;
                } else {
                    log::Debugf("purge recycled conn {}", e.connectionId);
                    it = entries_.erase(it);
                }
            } else {
                log::Debugf("purge sleeping/recycled conn {} {:016x} {} {} {} {}", e.connectionId, e.queryID, wm,
                            CommandString(e.command), int(e.state), timeText(e.requestTimestamp));
                // Clears the watermark so the decoder sees none.
                slot->minRuntimeSecs.store(0, std::memory_order_relaxed);
                it = entries_.erase(it);
            }
        }
    }
    // The drop requests are made without the lock: dropping a connection clears its
    // decoder, which unregisters itself.
    for (const Abandoned& n : abandoned) {
        // The key returned by the drop is only logged.
        const uint64_t key = sink.DropConnection(n.origin);
        if (n.realMs >= 0) {
            log::Printf(
                "Nuking abandoned conn {} ({}) running query {:016x} with runtime {}s (real {}ms) and watermark {}s. "
                "Nuke key: {}.",
                n.connectionId, n.origin, n.queryID, n.runtime, n.realMs, n.watermark, key);
        } else {
            log::Printf(
                "Nuking abandoned conn {} ({}) running query {:016x} with runtime {}s and watermark {}s. Nuke key: {}.",
                n.connectionId, n.origin, n.queryID, n.runtime, n.watermark, key);
        }
    }
}

}  // namespace ks::mysql
