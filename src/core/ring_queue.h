#pragma once
// A FIFO over a ring of slots that grows by doubling and keeps its room once grown; an
// empty one that never held anything has allocated nothing. The channel's queue: a
// std::deque allocates a block on one thread every few dozen items and frees it on
// another, which puts a busy producer and its consumer back on the allocator's lock.
// Bounded channels keep this ring at most their capacity.
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace ks {

template <class T>
class RingQueue {
public:
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }

    void push_back(T value) {
        if (size_ == slots_.size()) grow();
        slots_[(head_ + size_) % slots_.size()].emplace(std::move(value));
        ++size_;
    }

    // Both require a non-empty queue.
    T& front() { return *slots_[head_]; }
    void pop_front() {
        slots_[head_].reset();
        head_ = (head_ + 1) % slots_.size();
        --size_;
    }
    // Drops every item; keeps the room.
    void clear() {
        for (size_t i = 0; i < size_; ++i) slots_[(head_ + i) % slots_.size()].reset();
        head_ = 0;
        size_ = 0;
    }

private:
    void grow() {
        std::vector<std::optional<T>> bigger(slots_.empty() ? 16 : 2 * slots_.size());
        for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        slots_ = std::move(bigger);
        head_ = 0;
    }

    std::vector<std::optional<T>> slots_;
    size_t head_ = 0;
    size_t size_ = 0;
};

}  // namespace ks
