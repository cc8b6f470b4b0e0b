/*
 * Runs one timer thread per ticker. The thread sleeps to each period boundary and hands the tick
 * time to every started subscriber's one-slot queue; a tick that was not taken is replaced and
 * counted as dropped. TickerState holds the subscriber map, the stop and finish channels and the
 * hold count under one mutex, and that mutex also guards every SubscriberImpl field, so the timer
 * thread, the subscribers and the ticker methods all serialise on it. The timer thread and the
 * subscribers share the state by shared_ptr, so it can outlive the TickerImpl that made it. Finish
 * closes only once Stop, the last Unsubscribe and the last hold release have all happened, in any
 * order.
 */
#include "core/ticker.h"

#include <bit>
#include <mutex>
#include <thread>

#include "core/error.h"

namespace ks {
namespace {

// Outcomes of the last 32 deliveries, newest in bit 0 (1 = taken in time), and how
// many were recorded (at most 31).
struct SuccessRegister {
    uint32_t val = 0;
    uint32_t samples = 0;
};

class SubscriberImpl;

struct TickerState {
    // Guards every field below; the channels have their own locks.
    mutable std::mutex mu;
    // Keyed by name. A second Subscribe under a name replaces the entry, and Unsubscribe erases
    // only an entry that is still its own.
    std::map<std::string, std::shared_ptr<SubscriberImpl>> subscribers;
    bool timerRunning = false;
    // Both channels are signalled by closing them, not by sending on them.
    Channel<Unit> stop{0};
    Channel<Unit> finish{0};
    bool stopClosed = false;
    bool finishClosed = false;
    int64_t dropped = 0;
    // Live handles from Hold(); finish stays open while this is above zero.
    int64_t holds = 0;

    // Called after each of its conditions can change (Stop, Unsubscribe, a hold's release);
    // finishClosed keeps finish from being closed twice.
    void closeFinishIfDoneLocked() {
        if (stopClosed && subscribers.empty() && holds == 0 && !finishClosed) {
            finishClosed = true;
            finish.close();
        }
    }
    void closeAllQueuesLocked();
    void deliverLocked(TickTime t);
};

class SubscriberImpl final : public Subscriber {
public:
    SubscriberImpl(std::shared_ptr<TickerState> owner, std::string name)
        : owner_(std::move(owner)), name_(std::move(name)) {}

    // Setting started_ under the lock means the timer thread sees it before its next delivery. A
    // subscriber that never calls C() gets no ticks and so never counts drops.
    Channel<TickTime>& C() override {
        std::lock_guard<std::mutex> lk(owner_->mu);
        started_ = true;
        return queue_;
    }

    const std::string& Name() const override { return name_; }

    void Nuke() override {
        std::lock_guard<std::mutex> lk(owner_->mu);
        closeQueueLocked();
    }

    void NukeOnDroppedRate(int percent) override {
        std::lock_guard<std::mutex> lk(owner_->mu);
        // Example: percent 10 gives minSuccessPercent_ 90, while 0 means no cut-off. The history
        // is cleared either way, so old outcomes are not judged by the new threshold.
        if (percent >= 1 && percent <= 99) {
            minSuccessPercent_ = 100 - percent;
            register_ = SuccessRegister{};
        } else {
            minSuccessPercent_ = 0;
            register_ = SuccessRegister{};
        }
        lastTickLost_ = false;
    }

    bool NukedByDroppedRate() const override {
        std::lock_guard<std::mutex> lk(owner_->mu);
        return nukedByLostTicks_;
    }

    void SetPeriod(int period, int phase) override {
        std::lock_guard<std::mutex> lk(owner_->mu);
        bool changed = true;
        if (period < 1) {
            period_ = 0;
            ticksToSkip_ = -1;
        } else {
            changed = period != period_;
            period_ = period;
            // Example: period 3 and phase 1 give ticksToSkip_ 1, so one tick is skipped, the next
            // is delivered, and every third after that. A phase out of range delivers the next
            // tick.
            ticksToSkip_ = (phase >= 0 && phase < period) ? period - phase - 1 : 0;
        }
        // A tick already waiting was timed for the old period. It is removed, and it counts as one
        // of the ticks to skip.
        if (changed && started_ && !queueClosed_) {
            TickTime pending;
            if (queue_.try_receive(pending) == RecvStatus::Ok && ticksToSkip_ > 0) --ticksToSkip_;
        }
    }

    void Unsubscribe() override {
        std::lock_guard<std::mutex> lk(owner_->mu);
        if (!unsubscribed_) {
            unsubscribed_ = true;
            auto it = owner_->subscribers.find(name_);
            // Checking the pointer keeps a replaced subscriber from erasing its successor under
            // the same name.
            if (it != owner_->subscribers.end() && it->second.get() == this) owner_->subscribers.erase(it);
        }
        closeQueueLocked();
        owner_->closeFinishIfDoneLocked();
    }

    // The fields below are guarded by the owner's lock.
    void closeQueueLocked() {
        if (!queueClosed_) {
            queueClosed_ = true;
            queue_.close();
        }
    }

    void deliverLocked(TickTime t) {
        // Unstarted or closed subscribers are passed over without touching their counters.
        if (!started_ || queueClosed_) return;
        if (ticksToSkip_ != 0) {
            // A negative count (period 0) stays negative: never delivered.
            if (ticksToSkip_ > 0) --ticksToSkip_;
            return;
        }
        // Rearms for the next delivery; period 1 gives 0, so every tick goes out.
        ticksToSkip_ = period_ - 1;
        TickTime stale;
        // A tick still in the one-slot queue was not taken in time. It is removed, counted as
        // dropped, and replaced by t.
        if (queue_.try_receive(stale) == RecvStatus::Ok) {
            ++dropped_;
            ++owner_->dropped;
            // Only the first loss in a run of consecutive losses shifts in a 0 bit; later losses
            // add nothing until a tick is taken again.
            if (minSuccessPercent_ > 0 && !lastTickLost_) {
                lastTickLost_ = true;
                const bool full = register_.samples >= 31;
                register_.val <<= 1;
                if (register_.samples < 31) ++register_.samples;
                // The check runs only once 31 samples were already recorded. Example:
                // minSuccessPercent_ 90 needs ones*100/32 >= 90, so 29 ones pass and 28 ones (87)
                // cut the subscriber off.
                if (full) {
                    const int ones = std::popcount(register_.val);
                    if (ones * 100 / 32 < minSuccessPercent_) {
                        nukedByLostTicks_ = true;
                        closeQueueLocked();
                        return;
                    }
                }
            }
        } else if (minSuccessPercent_ > 0) {
            lastTickLost_ = false;
            register_.val = (register_.val << 1) | 1u;
            if (register_.samples < 31) ++register_.samples;
        }
        // The slot was just emptied or found empty, so t takes the place of any stale tick.
        queue_.try_send(t);
    }

    std::shared_ptr<TickerState> owner_;
    Channel<TickTime> queue_{1};
    const std::string name_;
    bool started_ = false;
    bool queueClosed_ = false;
    bool unsubscribed_ = false;
    bool nukedByLostTicks_ = false;
    bool lastTickLost_ = false;
    int64_t dropped_ = 0;
    int period_ = 1;
    int ticksToSkip_ = 0;
    int minSuccessPercent_ = 0;
    SuccessRegister register_;
};

void TickerState::closeAllQueuesLocked() {
    for (auto& [name, s] : subscribers) s->closeQueueLocked();
}

void TickerState::deliverLocked(TickTime t) {
    // After Stop no tick goes out, even from a wake-up that is already under way.
    if (stopClosed) return;
    for (auto& [name, s] : subscribers) s->deliverLocked(t);
}

class TickerImpl final : public Ticker {
public:
    TickerImpl(std::chrono::nanoseconds phase, std::chrono::nanoseconds period, Clock& clock)
        : state_(std::make_shared<TickerState>()) {
        // The thread holds its own copy of the state pointer, so the state stays alive while the
        // thread runs.
        thread_ = std::thread([st = state_, &clock, phase, period] { runTicker(*st, clock, phase, period); });
    }

    ~TickerImpl() override {
        // Stop wakes the timer thread from its sleep, so the join does not wait out a whole
        // period.
        Stop();
        if (thread_.joinable()) thread_.join();
        // Subscribers refer back to the state; dropping the map breaks that cycle.
        std::map<std::string, std::shared_ptr<SubscriberImpl>> gone;
        {
            std::lock_guard<std::mutex> lk(state_->mu);
            // The swapped-out map is destroyed at the end of the destructor, after the lock has
            // been released.
            gone.swap(state_->subscribers);
        }
    }

    int64_t Dropped() const override {
        std::lock_guard<std::mutex> lk(state_->mu);
        return state_->dropped;
    }

    std::map<std::string, int64_t> DroppedDetails() const override {
        std::lock_guard<std::mutex> lk(state_->mu);
        std::map<std::string, int64_t> out;
        for (const auto& [name, s] : state_->subscribers) out[name] = s->dropped_;
        out["ticker"] = state_->dropped;
        return out;
    }

    std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) override { return subscribe(name, true); }
    std::shared_ptr<Subscriber> Subscribe(const std::string& name) override { return subscribe(name, false); }

    Channel<Unit>& FinishCh() override { return state_->finish; }

    // The deleter's copy of state_ lets a handle outlive the ticker. Releasing the last hold after
    // Stop and the last Unsubscribe is what closes finish.
    std::shared_ptr<void> Hold() override {
        {
            std::lock_guard<std::mutex> lk(state_->mu);
            ++state_->holds;
        }
        // The handle owns nothing of its own; its deleter gives the hold back.
        return std::shared_ptr<void>(nullptr, [st = state_](void*) {
            std::lock_guard<std::mutex> lk(st->mu);
            --st->holds;
            st->closeFinishIfDoneLocked();
        });
    }
    Channel<Unit>& StopCh() override { return state_->stop; }

    bool IsSubscribed(const std::string& name) const override {
        std::lock_guard<std::mutex> lk(state_->mu);
        return state_->subscribers.count(name) > 0;
    }

    void Stop() override {
        std::lock_guard<std::mutex> lk(state_->mu);
        if (state_->stopClosed) return;
        state_->stopClosed = true;
        state_->stop.close();  // also ends the timer's sleep
        state_->timerRunning = false;
        state_->closeFinishIfDoneLocked();
    }

    bool Stopped() const override {
        std::lock_guard<std::mutex> lk(state_->mu);
        return state_->stopClosed;
    }

private:
    std::shared_ptr<Subscriber> subscribe(const std::string& name, bool dry) {
        std::lock_guard<std::mutex> lk(state_->mu);
        // The replaced subscriber is closed and marked unsubscribed, so a later Unsubscribe on it
        // leaves the fresh entry in place. Its dropped count carries over to the fresh subscriber.
        auto fresh = std::make_shared<SubscriberImpl>(state_, name);
        if (auto it = state_->subscribers.find(name); it != state_->subscribers.end()) {
            SubscriberImpl& old = *it->second;
            old.closeQueueLocked();
            old.unsubscribed_ = true;
            fresh->dropped_ = old.dropped_;
        }
        // Subscribing after Stop yields a closed queue, so the task sees its ticks end at once.
        if (state_->stopClosed || dry) fresh->closeQueueLocked();
        state_->subscribers[name] = fresh;
        return fresh;
    }

    static void runTicker(TickerState& st, Clock& clock, std::chrono::nanoseconds phase,
                          std::chrono::nanoseconds period) {
        const auto periodD = std::chrono::duration_cast<WallTime::duration>(period);
        bool stopped = false;
        // A negative phase skips alignment, and the first tick comes one period after the start.
        if (phase.count() >= 0) {
            const WallTime now = clock.Now();
            const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
            const int64_t c = ns % period.count();
            if (c != phase.count()) {
                // Example: with period 1 s, phase 0 and now 300 ms past a whole second, c is 300
                // ms and wait is 700 ms, which lands on the next whole second.
                const int64_t wait = c < phase.count() ? phase.count() - c : phase.count() + period.count() - c;
                stopped = !clock.SleepUntil(
                    now + std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(wait)), st.stop);
            }
        }
        WallTime next = clock.Now() + periodD;
        {
            std::lock_guard<std::mutex> lk(st.mu);
            // A stop during the alignment sleep ends the thread before any tick, and every queue
            // is closed so receivers wake.
            if (stopped || st.stopClosed) {
                st.closeAllQueuesLocked();
                return;
            }
            st.timerRunning = true;
        }
        // The loop ends when SleepUntil returns false.
        while (clock.SleepUntil(next, st.stop)) {
            const WallTime t = clock.Now();
            // A late wake-up (a suspended host, a slow scheduler) yields one tick, not a
            // burst of the missed ones.
            if (t >= next + periodD) next += periodD * ((t - next) / periodD);
            next += periodD;
            std::lock_guard<std::mutex> lk(st.mu);
            st.deliverLocked(t);
        }
        std::lock_guard<std::mutex> lk(st.mu);
        st.timerRunning = false;
        // Closing every queue wakes each subscriber still waiting on a tick.
        st.closeAllQueuesLocked();
    }

    std::shared_ptr<TickerState> state_;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<Ticker> NewTicker(std::chrono::nanoseconds phase, std::chrono::nanoseconds period, Clock& clock) {
    // The period is checked before the thread starts, because runTicker takes the wall clock
    // modulo it.
    if (period.count() <= 0) throw ProgrammingFault("non-positive interval for NewTicker");
    return std::make_shared<TickerImpl>(phase, period, clock);
}

}  // namespace ks
