#pragma once
// A value that can only be reached with its lock held: the lock and the data it
// guards are one object, so no code path can read the data and forget the lock.
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace ks {

template <class T, class Mutex = std::mutex>
class Synchronized {
public:
    Synchronized() = default;
    explicit Synchronized(T value) : value_(std::move(value)) {}
    Synchronized(const Synchronized&) = delete;
    Synchronized& operator=(const Synchronized&) = delete;

    // Calls f(T&) with the lock held exclusively and returns its result by value, so
    // that no reference into the value outlives the lock.
    template <class F>
    auto withLock(F&& f) {
        std::lock_guard lock(mu_);
        return std::forward<F>(f)(value_);
    }

    // Calls f(const T&): under a shared lock when the mutex has one, so readers do not
    // exclude each other.
    template <class F>
    auto withLock(F&& f) const {
        if constexpr (requires(Mutex & m) { m.lock_shared(); }) {
            std::shared_lock lock(mu_);
            return std::forward<F>(f)(std::as_const(value_));
        } else {
            std::lock_guard lock(mu_);
            return std::forward<F>(f)(std::as_const(value_));
        }
    }

    // A copy of the value, taken under the lock.
    T copy() const {
        return withLock([](const T& v) { return v; });
    }

private:
    mutable Mutex mu_;
    T value_;  // guarded by mu_
};

}  // namespace ks
