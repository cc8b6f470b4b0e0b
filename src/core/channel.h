#pragma once
// The one queue primitive of the agent: a bounded, closable channel with blocking and
// non-blocking send and receive, and Select to wait on several channels at once.
//
// Semantics follow the classic CSP channel:
//  - capacity N > 0: send blocks while N items are queued; capacity 0 is a rendezvous:
//    send waits until a receiver has taken the item, try_send succeeds only while a
//    receiver is waiting.
//  - close() is called by the producer; receivers drain what is queued and then see
//    "closed". Sending on a closed channel does not throw: the item is dropped and
//    send reports false (shutdown races must not kill a task).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/ring_queue.h"

namespace ks {

enum class RecvStatus { Ok, Empty, Closed, Timeout };

// A value-less item, for channels that only signal.
struct Unit {};

namespace detail {

// One waiting Select: channels poke it when they become receivable.
struct SelectWaiter {
    std::mutex mu;  // guards fired
    std::condition_variable cv;
    bool fired = false;

    void fire() {
        {
            std::lock_guard<std::mutex> lk(mu);
            fired = true;
        }
        cv.notify_one();
    }
};

class ChannelBase {
public:
    virtual ~ChannelBase() = default;

    // Registers a Select waiter; it counts as a waiting receiver for rendezvous channels.
    void add_waiter(SelectWaiter* w) {
        std::lock_guard<std::mutex> lk(mu_);
        waiters_.push_back(w);
        ++receivers_waiting_;
        if (receivable_locked()) w->fire();
        not_full_.notify_all();
    }

    void remove_waiter(SelectWaiter* w) {
        std::lock_guard<std::mutex> lk(mu_);
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (*it == w) {
                waiters_.erase(it);
                --receivers_waiting_;
                break;
            }
        }
    }

protected:
    virtual bool receivable_locked() const = 0;

    void fire_waiters_locked() {
        for (SelectWaiter* w : waiters_) w->fire();
    }

    // Guards the waiter list and count here and the queue and closed flag of the
    // derived channel.
    mutable std::mutex mu_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::vector<SelectWaiter*> waiters_;
    size_t receivers_waiting_ = 0;
};

}  // namespace detail

template <class T>
class Channel : public detail::ChannelBase {
public:
    explicit Channel(size_t capacity = 0) : cap_(capacity) {}
    // With a resume mark for blocked senders (see resume_senders_at).
    Channel(size_t capacity, size_t resumeSendersAt) : cap_(capacity) { resume_senders_at(resumeSendersAt); }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    size_t capacity() const { return cap_; }

    // Once a sender has blocked on a full queue, it is resumed only when the queue
    // has drained to `n` items (default: as soon as there is room). On a busy event
    // queue this turns one wake-up per item into one per batch, which is most of the
    // hand-over's cost when the consumer keeps up only just; a sender that finds room
    // never waits. Set before the channel is shared.
    void resume_senders_at(size_t n) { resume_at_ = std::min(n, cap_ == 0 ? size_t{0} : cap_ - 1); }

    size_t size() const {
        std::lock_guard<std::mutex> lk(mu_);
        return buf_.size();
    }

    bool closed() const {
        std::lock_guard<std::mutex> lk(mu_);
        return closed_;
    }

    // Blocks until the item is queued (or, for capacity 0, taken by a receiver).
    // Returns false, dropping the item, when the channel is or becomes closed first.
    bool send(T value) {
        std::unique_lock<std::mutex> lk(mu_);
        wait_for_room_locked(lk);
        if (closed_) return false;
        buf_.push_back(std::move(value));
        const uint64_t ticket = ++pushed_;
        wake_receivers_locked();
        if (cap_ == 0) {
            taken_cv_.wait(lk, [&] { return closed_ || taken_ >= ticket; });
        }
        return true;
    }

    // Queues every item in order, waiting for room as send does, with one lock and one
    // wake-up per stretch that fits. Returns false, dropping the rest, when the channel
    // is or becomes closed first. The items are moved from.
    bool send_all(std::vector<T>& items) {
        if (cap_ == 0) {
            for (T& v : items) {
                if (!send(std::move(v))) return false;
            }
            return true;
        }
        std::unique_lock<std::mutex> lk(mu_);
        size_t i = 0;
        while (i < items.size()) {
            wait_for_room_locked(lk);
            if (closed_) return false;
            const size_t before = i;
            while (i < items.size() && buf_.size() < cap_) {
                buf_.push_back(std::move(items[i++]));
                ++pushed_;
            }
            wake_for_locked(i - before);
        }
        return true;
    }

    // Queues the item when that is possible without waiting; otherwise drops it and
    // returns false.
    bool try_send(T value) {
        std::unique_lock<std::mutex> lk(mu_);
        if (closed_) return false;
        if (cap_ == 0) {
            if (!buf_.empty() || receivers_waiting_ == 0) return false;
        } else if (buf_.size() >= cap_) {
            return false;
        }
        buf_.push_back(std::move(value));
        ++pushed_;
        wake_receivers_locked();
        return true;
    }

    // Queues as many of the items, from the front, as fit without waiting, with one
    // lock and one wake-up; returns how many were queued (the rest are left in items,
    // the queued ones moved from). Nothing is queued once the channel is closed.
    size_t try_send_some(std::vector<T>& items) {
        std::unique_lock<std::mutex> lk(mu_);
        if (closed_) return 0;
        size_t n = 0;
        if (cap_ == 0) {
            if (!items.empty() && buf_.empty() && receivers_waiting_ > 0) {
                buf_.push_back(std::move(items[0]));
                ++pushed_;
                n = 1;
            }
        } else {
            while (n < items.size() && buf_.size() < cap_) {
                buf_.push_back(std::move(items[n++]));
                ++pushed_;
            }
        }
        if (n != 0) wake_for_locked(n);
        return n;
    }

    // Blocks until an item arrives; nullopt once the channel is closed and drained.
    std::optional<T> receive() {
        std::unique_lock<std::mutex> lk(mu_);
        ++receivers_waiting_;
        not_full_.notify_all();
        not_empty_.wait(lk, [&] { return closed_ || !buf_.empty(); });
        --receivers_waiting_;
        if (buf_.empty()) return std::nullopt;
        return pop_locked();
    }

    // Waits until the deadline at most. Ok fills out; Closed once closed and drained.
    template <class Clock, class Dur>
    RecvStatus receive_until(T& out, std::chrono::time_point<Clock, Dur> deadline) {
        std::unique_lock<std::mutex> lk(mu_);
        ++receivers_waiting_;
        not_full_.notify_all();
        const bool ready = not_empty_.wait_until(lk, deadline, [&] { return closed_ || !buf_.empty(); });
        --receivers_waiting_;
        if (!buf_.empty()) {
            out = pop_locked();
            return RecvStatus::Ok;
        }
        if (!ready) return RecvStatus::Timeout;
        return RecvStatus::Closed;
    }

    template <class Rep, class Period>
    RecvStatus receive_for(T& out, std::chrono::duration<Rep, Period> timeout) {
        return receive_until(out, std::chrono::steady_clock::now() + timeout);
    }

    RecvStatus try_receive(T& out) {
        std::lock_guard<std::mutex> lk(mu_);
        if (!buf_.empty()) {
            out = pop_locked();
            return RecvStatus::Ok;
        }
        return closed_ ? RecvStatus::Closed : RecvStatus::Empty;
    }

    // Takes up to max queued items without waiting, appending them to out, under one
    // lock. Returns how many were taken.
    size_t try_receive_some(std::vector<T>& out, size_t max) {
        std::lock_guard<std::mutex> lk(mu_);
        size_t n = 0;
        while (n < max && !buf_.empty()) {
            out.push_back(pop_locked());
            ++n;
        }
        return n;
    }

    // Called by the producer. Idempotent.
    void close() {
        std::lock_guard<std::mutex> lk(mu_);
        if (closed_) return;
        closed_ = true;
        not_empty_.notify_all();
        not_full_.notify_all();
        taken_cv_.notify_all();
        fire_waiters_locked();
    }

private:
    // Blocks while the queue is full; a sender that had to wait goes on only once the
    // queue has drained to the resume mark (or the channel closed).
    void wait_for_room_locked(std::unique_lock<std::mutex>& lk) {
        if (closed_ || has_room_locked()) return;
        ++senders_waiting_;
        not_full_.wait(lk, [&] { return closed_ || (has_room_locked() && buf_.size() <= resume_at_); });
        --senders_waiting_;
    }

    bool has_room_locked() const {
        if (cap_ == 0) return buf_.empty();
        return buf_.size() < cap_;
    }

    bool receivable_locked() const override { return closed_ || !buf_.empty(); }

    // After n (> 0) items were queued at once: every waiting receiver may take one.
    void wake_for_locked(size_t n) {
        if (n > 1) {
            not_empty_.notify_all();
            fire_waiters_locked();
        } else {
            wake_receivers_locked();
        }
    }

    void wake_receivers_locked() {
        not_empty_.notify_one();
        fire_waiters_locked();
    }

    T pop_locked() {
        T v = std::move(buf_.front());
        buf_.pop_front();
        ++taken_;
        if (senders_waiting_ > 0 && buf_.size() <= resume_at_) not_full_.notify_one();
        if (cap_ == 0) taken_cv_.notify_all();
        return v;
    }

    const size_t cap_;
    size_t resume_at_ = cap_ == 0 ? 0 : cap_ - 1;
    size_t senders_waiting_ = 0;
    RingQueue<T> buf_;
    bool closed_ = false;
    uint64_t pushed_ = 0;
    uint64_t taken_ = 0;
    std::condition_variable taken_cv_;
};

// Waits on several channels at once. Build it once with its cases, then call wait()
// in a loop: each call receives from one ready channel (chosen in rotation among the
// ready ones, so no channel starves) and runs that case's handler with the item, or
// with nullopt when that channel is closed and drained.
class Select {
public:
    template <class T, class F>
    Select& on_receive(Channel<T>& ch, F handler) {
        cases_.push_back(Case{&ch, [&ch, h = std::move(handler)]() mutable -> bool {
                                  T item{};
                                  switch (ch.try_receive(item)) {
                                      case RecvStatus::Ok: h(std::optional<T>(std::move(item))); return true;
                                      case RecvStatus::Closed: h(std::optional<T>()); return true;
                                      default: return false;
                                  }
                              }});
        return *this;
    }

    // Blocks until a case ran; returns its index (in order of registration).
    int wait() { return wait_impl(nullptr); }

    // As wait(), but gives up at the deadline and returns -1.
    int wait_until(std::chrono::steady_clock::time_point deadline) { return wait_impl(&deadline); }

    template <class Rep, class Period>
    int wait_for(std::chrono::duration<Rep, Period> timeout) {
        return wait_until(std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
    }

    // Runs one ready case without waiting; -1 when none is ready (a "default" branch).
    int poll() { return try_all(); }

private:
    struct Case {
        detail::ChannelBase* channel;
        std::function<bool()> try_run;
    };

    int try_all() {
        const size_t n = cases_.size();
        for (size_t k = 0; k < n; ++k) {
            const size_t i = (next_ + k) % n;
            if (cases_[i].try_run()) {
                next_ = (i + 1) % n;
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    int wait_impl(const std::chrono::steady_clock::time_point* deadline) {
        for (;;) {
            if (int i = try_all(); i >= 0) return i;
            detail::SelectWaiter waiter;
            for (auto& c : cases_) c.channel->add_waiter(&waiter);
            bool timed_out = false;
            {
                std::unique_lock<std::mutex> lk(waiter.mu);
                if (deadline) {
                    timed_out = !waiter.cv.wait_until(lk, *deadline, [&] { return waiter.fired; });
                } else {
                    waiter.cv.wait(lk, [&] { return waiter.fired; });
                }
            }
            for (auto& c : cases_) c.channel->remove_waiter(&waiter);
            if (timed_out) return try_all();
        }
    }

    std::vector<Case> cases_;
    size_t next_ = 0;
};

// Reads a queue until it is closed, discarding everything: the consumer of a queue
// whose items nobody needs in this run, so that its producer never blocks.
template <class T>
void Drain(Channel<T>& queue) {
    // Whatever is queued goes at once, so a busy producer wakes the drain once per
    // stretch rather than once per item.
    std::vector<T> taken;
    while (queue.receive()) {
        taken.clear();
        queue.try_receive_some(taken, 1024);
    }
}

}  // namespace ks
