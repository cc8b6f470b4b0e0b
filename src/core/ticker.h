#pragma once
// One ticker drives all periodic work. Each task subscribes under its own name and
// takes ticks from a one-slot queue; the ticker never waits for a slow subscriber: an
// untaken tick is replaced by the newer one and counted as dropped. A subscriber may
// ask for every N-th tick only, or to be cut off when it loses too many ticks.
// Stop() ends every subscription; FinishCh() closes once the ticker is stopped, every
// subscriber has unsubscribed and every hold is released, which is how shutdown knows
// the periodic tasks have ended.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/channel.h"
#include "core/clock.h"

namespace ks {

class Subscriber {
public:
    virtual ~Subscriber() = default;
    // The tick queue (capacity 1). Calling it marks the subscriber started: ticks are
    // delivered only to started subscribers.
    virtual Channel<TickTime>& C() = 0;
    virtual const std::string& Name() const = 0;
    // Closes the tick queue; the name stays subscribed until Unsubscribe().
    virtual void Nuke() = 0;
    // 1..99: cut the subscriber off when fewer than 100 - percent of its recent ticks
    // were taken in time. Any other value turns cutting off off.
    virtual void NukeOnDroppedRate(int percent) = 0;
    virtual bool NukedByDroppedRate() const = 0;
    // Delivers every period-th tick, the first after `phase` more ticks have been
    // skipped (0 <= phase < period); period < 1 stops deliveries without closing.
    virtual void SetPeriod(int period, int phase) = 0;
    virtual void Unsubscribe() = 0;
};

class Ticker {
public:
    virtual ~Ticker() = default;
    virtual int64_t Dropped() const = 0;
    // Every subscriber's dropped count, plus "ticker" with the total.
    virtual std::map<std::string, int64_t> DroppedDetails() const = 0;
    // A placeholder whose queue is closed at once: it only lists the name while a
    // foreground activity runs.
    virtual std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) = 0;
    virtual Channel<Unit>& FinishCh() = 0;
    // Keeps FinishCh() open while any copy of the returned handle lives. Whoever starts
    // a task that will subscribe takes one before the task's thread starts and hands it
    // to the task: a task not yet subscribed when Stop() comes would otherwise be missed
    // by a shutdown that waits for FinishCh() (it subscribes late, finds its ticks
    // closed, and may still write after the shutdown moved on).
    virtual std::shared_ptr<void> Hold() = 0;
    virtual bool IsSubscribed(const std::string& name) const = 0;
    virtual void Stop() = 0;
    virtual Channel<Unit>& StopCh() = 0;
    virtual bool Stopped() const = 0;
    virtual std::shared_ptr<Subscriber> Subscribe(const std::string& name) = 0;
};

// Starts a ticker with the given period. With phase >= 0 the first tick falls one
// period after the next wall-clock instant whose remainder modulo the period equals the
// phase (phase = period = 1 s: on whole seconds). A non-positive period is a
// programming fault. The clock must outlive the ticker.
std::shared_ptr<Ticker> NewTicker(std::chrono::nanoseconds phase, std::chrono::nanoseconds period,
                                  Clock& clock = SystemClock::Instance());

}  // namespace ks
