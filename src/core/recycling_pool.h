#pragma once
// Shared objects that are recycled instead of freed. A record made on one thread and
// dropped on another (a query event made by a capture thread, dropped by the analytics)
// otherwise costs a malloc on the first thread and a free on the second, and the two
// threads then meet on the allocator's lock for every record. Here the object, its
// shared_ptr control block and whatever capacity the object keeps (string buffers) live
// in one slot that goes back to the pool when the last reference is dropped.
//
// Threads keep a small cache of free slots and move them to and from the shared list in
// batches, so the shared lock is taken once per kBatch records. The shared list holds at
// most MaxFree slots; beyond that, released slots are deleted, which bounds what the pool
// keeps to what was once in use at the same time.
//
// T needs a default constructor and a member `void RecycleReset()` that drops what the
// previous user left (references to other objects, oversized buffers) and makes the
// object ready to be filled again. It runs on the thread that drops the last reference.
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace ks {

template <class T, size_t MaxFree = 4096>
class RecyclingPool {
public:
    static constexpr size_t kBatch = 64;

    RecyclingPool(const RecyclingPool&) = delete;
    RecyclingPool& operator=(const RecyclingPool&) = delete;

    // The process-wide pool for T. It is never destroyed, so objects may outlive
    // everything else (thread caches are returned to it at thread exit).
    static RecyclingPool& Shared() {
        static RecyclingPool* pool = new RecyclingPool();
        return *pool;
    }

    // A recycled object (or a new one), ready to be filled.
    std::shared_ptr<T> Acquire() {
        Slot* slot = takeSlot();
        return std::shared_ptr<T>(&slot->value, Reset{}, SlotAllocator<T>{slot});
    }

    // Slots on the shared free list, and slots in existence (for tests and figures).
    size_t SharedFreeCount() {
        std::lock_guard<std::mutex> lk(mu_);
        return free_.size();
    }
    size_t LiveSlotCount() {
        std::lock_guard<std::mutex> lk(mu_);
        return slotsMade_ - slotsDeleted_;
    }

private:
    RecyclingPool() { pthread_key_create(&threadKey_, &RecyclingPool::threadEnded); }

    // Room for libstdc++'s control block for a pointer with a deleter and an allocator
    // (checked at compile time where the allocator is used).
    static constexpr size_t kControlBlockRoom = 64;

    struct Slot {
        explicit Slot(RecyclingPool* p) : pool(p) {}
        RecyclingPool* pool;
        alignas(std::max_align_t) unsigned char controlBlock[kControlBlockRoom];
        T value;
    };

    struct Reset {
        void operator()(T* p) const { p->RecycleReset(); }
    };

    // Hands the slot's own room to the shared_ptr for its control block and takes the
    // slot back once the control block is gone (the very last step of its release).
    template <class U>
    struct SlotAllocator {
        using value_type = U;
        Slot* slot;

        explicit SlotAllocator(Slot* s) : slot(s) {}
        template <class V>
        SlotAllocator(const SlotAllocator<V>& o) : slot(o.slot) {}  // NOLINT: rebinding

        U* allocate(size_t n) {
            static_assert(sizeof(U) <= kControlBlockRoom, "control block does not fit its slot");
            static_assert(alignof(U) <= alignof(std::max_align_t), "control block over-aligned");
            if (n != 1) throw std::bad_alloc();
            return reinterpret_cast<U*>(slot->controlBlock);
        }
        void deallocate(U*, size_t) { slot->pool->giveBack(slot); }

        template <class V>
        bool operator==(const SlotAllocator<V>& o) const {
            return slot == o.slot;
        }
    };

    // A thread's cache of free slots, returned to the pool when the thread ends.
    //
    // The cache lives on the heap and a thread-specific key hands it to threadEnded when
    // its thread ends. A thread_local object with a destructor would be simpler, but with
    // mingw-w64's emulated thread-local storage that storage may already be freed when
    // such destructors run, and the cache would be read from freed memory.
    struct ThreadCache {
        std::vector<Slot*> slots;
        ThreadCache() { slots.reserve(2 * kBatch); }
    };

    static void threadEnded(void* p) {
        std::unique_ptr<ThreadCache> c(static_cast<ThreadCache*>(p));
        Shared().returnSlots(c->slots.data(), c->slots.size());
        cacheGone() = true;
        cachePointer() = nullptr;
    }

    // Set once this thread's cache has been returned at thread exit; objects dropped
    // later (by other thread-local destructors) go straight to the shared list.
    static bool& cacheGone() {
        thread_local bool gone = false;
        return gone;
    }

    static ThreadCache*& cachePointer() {
        thread_local ThreadCache* c = nullptr;
        return c;
    }

    ThreadCache& cache() {
        ThreadCache*& c = cachePointer();
        if (!c) {
            c = new ThreadCache();
            pthread_setspecific(threadKey_, c);
        }
        return *c;
    }

    Slot* takeSlot() {
        if (cacheGone()) {
            std::lock_guard<std::mutex> lk(mu_);
            ++slotsMade_;
            return new Slot(this);
        }
        ThreadCache& c = cache();
        if (c.slots.empty()) {
            std::lock_guard<std::mutex> lk(mu_);
            const size_t n = std::min(kBatch, free_.size());
            c.slots.insert(c.slots.end(), free_.end() - static_cast<std::ptrdiff_t>(n), free_.end());
            free_.resize(free_.size() - n);
            if (n == 0) ++slotsMade_;
        }
        if (c.slots.empty()) return new Slot(this);
        Slot* s = c.slots.back();
        c.slots.pop_back();
        return s;
    }

    void giveBack(Slot* slot) {
        if (cacheGone()) {
            returnSlots(&slot, 1);
            return;
        }
        ThreadCache& c = cache();
        c.slots.push_back(slot);
        if (c.slots.size() >= 2 * kBatch) {
            // Keep one batch for this thread's own use; the rest goes to the shared list.
            returnSlots(c.slots.data() + kBatch, c.slots.size() - kBatch);
            c.slots.resize(kBatch);
        }
    }

    // Moves n slots to the shared list; those beyond MaxFree are deleted.
    void returnSlots(Slot* const* slots, size_t n) {
        size_t kept;
        {
            std::lock_guard<std::mutex> lk(mu_);
            kept = std::min(n, MaxFree - std::min(MaxFree, free_.size()));
            free_.insert(free_.end(), slots, slots + kept);
            slotsDeleted_ += n - kept;
        }
        for (size_t i = kept; i < n; ++i) delete slots[i];
    }

    pthread_key_t threadKey_{};  // whose value is the thread's cache
    std::mutex mu_;              // guards the shared free list and the two counts below
    std::vector<Slot*> free_;
    size_t slotsMade_ = 0;
    size_t slotsDeleted_ = 0;
};

}  // namespace ks
