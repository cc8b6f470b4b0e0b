#pragma once
// Wall-clock time as the periodic tasks see it, injectable so that tests can move time
// by hand instead of sleeping.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>

#include "core/channel.h"

namespace ks {

using WallTime = std::chrono::system_clock::time_point;
// The time a periodic tick stands for (the second or minute it closes).
using TickTime = WallTime;

class Clock {
public:
    virtual ~Clock() = default;
    virtual WallTime Now() = 0;
    // Blocks until Now() has reached t or `stop` is closed; true when t was reached.
    virtual bool SleepUntil(WallTime t, Channel<Unit>& stop) = 0;
};

// The system's wall clock; sleeps are measured on the steady clock so that a change of
// the wall clock does not stretch them.
class SystemClock final : public Clock {
public:
    WallTime Now() override { return std::chrono::system_clock::now(); }
    bool SleepUntil(WallTime t, Channel<Unit>& stop) override;
    static SystemClock& Instance();
};

// A clock that moves only when told to. Sleepers wake once Advance() has carried the
// time past their deadline.
class ManualClock final : public Clock {
public:
    explicit ManualClock(WallTime start) : now_(start) {}

    WallTime Now() override;
    bool SleepUntil(WallTime t, Channel<Unit>& stop) override;

    void Advance(std::chrono::nanoseconds d);
    // Waits (up to `limit` of real time) until at least `n` sleepers wait for a deadline
    // later than the current time, that is until everything due has run. False on
    // time-out.
    bool WaitForSleepers(size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Advance() followed by WaitForSleepers(n).
    bool AdvanceAndSettle(std::chrono::nanoseconds d, size_t n = 1);
    // The earliest deadline anyone sleeps for, if anyone sleeps.
    std::optional<WallTime> EarliestDeadline();

private:
    std::mutex mu_;  // guards now_ and deadlines_
    std::condition_variable cv_;
    WallTime now_;
    std::multiset<WallTime> deadlines_;
};

}  // namespace ks
