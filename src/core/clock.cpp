/*
 * Implements the two clocks. SystemClock sleeps by receiving on the stop channel with a time-out,
 * so closing the channel cuts the sleep short. ManualClock keeps its time and a multiset of
 * pending sleep deadlines under one mutex, with a condition variable that every change notifies.
 * SleepUntil registers a deadline, Advance moves time forward, and WaitForSleepers lets a test
 * block until enough sleepers are waiting on future deadlines again.
 */
#include "core/clock.h"

#include <algorithm>

namespace ks {

bool SystemClock::SleepUntil(WallTime t, Channel<Unit>& stop) {
    const auto left = t - std::chrono::system_clock::now();
    // A deadline already past returns at once, but still reports false when stop is closed, so a
    // closed channel ends the caller's loop even without any wait.
    if (left <= WallTime::duration::zero()) return !stop.closed();
    Unit u;
    // Only a time-out means t was reached; any other receive status gives false.
    return stop.receive_for(u, left) == RecvStatus::Timeout;
}

SystemClock& SystemClock::Instance() {
    static SystemClock clock;
    return clock;
}

WallTime ManualClock::Now() {
    std::lock_guard<std::mutex> lk(mu_);
    return now_;
}

bool ManualClock::SleepUntil(WallTime t, Channel<Unit>& stop) {
    std::unique_lock<std::mutex> lk(mu_);
    // Each sleeper inserts its own entry and later erases exactly that iterator, so two sleepers
    // for the same instant are counted separately.
    auto it = deadlines_.insert(t);
    cv_.notify_all();
    bool reached = true;
    while (now_ < t) {
        if (stop.closed()) {
            reached = false;
            break;
        }
        // The stop channel cannot wake this wait, so poll it at a short real interval.
        cv_.wait_for(lk, std::chrono::milliseconds(1));
    }
    deadlines_.erase(it);
    // Wakes WaitForSleepers so it recounts after this sleeper leaves.
    cv_.notify_all();
    return reached;
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lk(mu_);
    now_ += std::chrono::duration_cast<WallTime::duration>(d);
    cv_.notify_all();
}

bool ManualClock::WaitForSleepers(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
        // Only deadlines after now_ count. A sleeper whose deadline has passed but which has not
        // yet woken and erased its entry is not counted, so the wait lasts until it has moved on.
        const auto future = static_cast<size_t>(
            std::count_if(deadlines_.begin(), deadlines_.end(), [&](WallTime t) { return t > now_; }));
        return future >= n;
    });
}

std::optional<WallTime> ManualClock::EarliestDeadline() {
    std::lock_guard<std::mutex> lk(mu_);
    if (deadlines_.empty()) return std::nullopt;
    return *deadlines_.begin();
}

bool ManualClock::AdvanceAndSettle(std::chrono::nanoseconds d, size_t n) {
    Advance(d);
    return WaitForSleepers(n);
}

}  // namespace ks
