/*
 * Implements the fixed-capacity recency list and the key set built on it. List links vector slots
 * in a circle: firstIdx_ is the front, the least recent and next to be evicted, and its prev is
 * the back. Removed slots go to a free list and are marked by next == kNone, which Get, MoveToBack
 * and Remove check before use. Lru maps each key to its slot index and updates that map on every
 * push, eviction and removal.
 */
#include "tcp/lru.h"

#include "core/error.h"

namespace ks {

List::List(uint32_t capacity) {
    if (capacity == 0) throw ProgrammingFault("invalid list capacity");
    capacity_ = capacity;
    Init();
}

// Nodes are made as the list first grows to each length, never before: a large
// capacity costs nothing until it is used.
void List::Init() {
    node_.clear();
    freelist_.clear();
    firstIdx_ = kNone;
    length_ = 0;
}

// Reuses a freed slot before growing node_. Linking the node just before the front makes it the
// back; a lone node links to itself.
uint32_t List::PushBack(uint64_t value) {
    if (length_ >= capacity_) throw ProgrammingFault("PushBack on a full list");
    uint32_t idx;
    if (!freelist_.empty()) {
        idx = freelist_.back();
        freelist_.pop_back();
    } else {
        idx = static_cast<uint32_t>(node_.size());
        node_.emplace_back();
    }
    ++length_;
    tnode& n = node_[idx];
    n.val = value;
    if (firstIdx_ == kNone) {
        n.prev = n.next = idx;
        firstIdx_ = idx;
    } else {
        tnode& first = node_[firstIdx_];
        const uint32_t back = first.prev;
        n.prev = back;
        n.next = firstIdx_;
        node_[back].next = idx;
        first.prev = idx;
    }
    return idx;
}

// The node that PushBack put at the back becomes the front once firstIdx_ points at it.
uint32_t List::PushFront(uint64_t value) {
    const uint32_t idx = PushBack(value);
    firstIdx_ = idx;
    return idx;
}

// Removing the front first keeps PushBack's not-full precondition.
std::tuple<uint32_t, uint32_t, uint64_t> List::ForceBack(uint64_t value) {
    uint32_t evIdx = kNone;
    uint64_t evVal = 0;
    if (IsFull()) {
        evIdx = firstIdx_;
        evVal = Remove(evIdx);
    }
    return {PushBack(value), evIdx, evVal};
}

void List::unlink(uint32_t idx) {
    tnode& n = node_[idx];
    node_[n.prev].next = n.next;
    node_[n.next].prev = n.prev;
}

void List::MoveToBack(uint32_t idx) {
    if (idx >= node_.size() || node_[idx].next == kNone) throw ProgrammingFault("MoveToBack with invalid idx");
    if (idx == Back()) return;
    if (idx == firstIdx_) {
        firstIdx_ = node_[idx].next;  // the circle makes the old front the back
        return;
    }
    unlink(idx);
    tnode& first = node_[firstIdx_];
    const uint32_t back = first.prev;
    node_[idx].prev = back;
    node_[idx].next = firstIdx_;
    node_[back].next = idx;
    first.prev = idx;
}

uint64_t List::Get(uint32_t idx) const {
    if (idx >= node_.size() || node_[idx].next == kNone) throw ProgrammingFault("Get with invalid idx");
    return node_[idx].val;
}

// The front moves on before unlinking, and the kNone links then mark the slot as free.
uint64_t List::Remove(uint32_t idx) {
    if (idx >= node_.size() || node_[idx].next == kNone || length_ == 0)
        throw ProgrammingFault("Remove and item not present");
    const uint64_t v = node_[idx].val;
    --length_;
    freelist_.push_back(idx);
    if (length_ == 0) {
        firstIdx_ = kNone;
    } else {
        if (idx == firstIdx_) firstIdx_ = node_[idx].next;
        unlink(idx);
    }
    node_[idx].next = kNone;
    node_[idx].prev = kNone;
    return v;
}

Lru::Lru(uint32_t capacity) : list_(capacity) {}

// The value is 0 with Added or Present, so the status tells an eviction. Example: capacity 2
// holding 1 then 2; Push(3) evicts 1, returns {1, Evicted} and leaves 2 then 3.
std::pair<uint64_t, PushStatus> Lru::Push(uint64_t key) {
    auto it = known_.find(key);
    if (it != known_.end()) {
        list_.MoveToBack(it->second);
        return {0, PushStatus::Present};
    }
    auto [idx, evIdx, evVal] = list_.ForceBack(key);
    PushStatus st = PushStatus::Added;
    uint64_t evicted = 0;
    if (evIdx != List::kNone) {
        known_.erase(evVal);
        st = PushStatus::Evicted;
        evicted = evVal;
    }
    known_[key] = idx;
    return {evicted, st};
}

bool Lru::Refresh(uint64_t key) {
    auto it = known_.find(key);
    if (it == known_.end()) return false;
    list_.MoveToBack(it->second);
    return true;
}

bool Lru::Evict(uint64_t key) {
    auto it = known_.find(key);
    if (it == known_.end()) return false;
    list_.Remove(it->second);
    known_.erase(it);
    return true;
}

// Walks prev from the back for Len nodes, giving "3 2" after Push's example.
std::string Lru::String() const {
    std::string s;
    uint32_t idx = list_.Back();
    for (uint32_t i = 0; i < list_.Len(); ++i, idx = list_.Prev(idx)) {
        if (i) s += ' ';
        s += std::to_string(list_.Get(idx));
    }
    return s;
}

}  // namespace ks
