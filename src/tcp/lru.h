#pragma once
// Bounded containers of 64-bit keys: List, a circular doubly linked list over a node
// array addressed by 32-bit indices, which grows to the longest length the list has
// had (and no further than its capacity) and then allocates no more; and Lru, a
// bounded set of recently seen keys built on it.
#include <cstdint>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace ks {

class List {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    explicit List(uint32_t capacity);  // capacity 0 is a programming fault
    void Init();

    uint32_t PushBack(uint64_t value);   // caller guarantees the list is not full
    uint32_t PushFront(uint64_t value);  // the new element is the next to be evicted
    // When full, first evicts the front: (index, evicted index or kNone, evicted value).
    std::tuple<uint32_t, uint32_t, uint64_t> ForceBack(uint64_t value);
    void MoveToBack(uint32_t idx);
    uint64_t Get(uint32_t idx) const;
    uint64_t Remove(uint32_t idx);

    bool IsEmpty() const { return length_ == 0; }
    bool IsFull() const { return length_ == capacity_; }
    uint32_t SpaceLeft() const { return capacity_ - length_; }
    uint32_t Len() const { return length_; }
    uint32_t Capacity() const { return capacity_; }
    uint32_t Front() const { return firstIdx_; }  // kNone when empty
    uint32_t Back() const { return firstIdx_ == kNone ? kNone : node_[firstIdx_].prev; }
    uint32_t Next(uint32_t idx) const { return node_[idx].next; }
    uint32_t Prev(uint32_t idx) const { return node_[idx].prev; }

private:
    struct tnode {
        uint64_t val = 0;
        uint32_t prev = kNone;
        uint32_t next = kNone;
    };
    void unlink(uint32_t idx);

    std::vector<tnode> node_;
    std::vector<uint32_t> freelist_;
    uint32_t firstIdx_ = kNone;
    uint32_t length_ = 0;
    uint32_t capacity_ = 0;
};

enum class PushStatus : uint8_t { Added = 0, Present = 1, Evicted = 2 };

class Lru {
public:
    explicit Lru(uint32_t capacity);
    uint32_t Len() const { return list_.Len(); }
    std::pair<uint64_t, PushStatus> Push(uint64_t key);
    bool Refresh(uint64_t key);
    bool Evict(uint64_t key);
    std::string String() const;  // most to least recently used

private:
    List list_;
    std::unordered_map<uint64_t, uint32_t> known_;
};

}  // namespace ks
