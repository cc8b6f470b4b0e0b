/*
 * Tests that RecyclingPool hands out shared_ptr objects whose slots are reset through RecycleReset
 * and reused only once all strong and weak references are gone. Freed slots pass through a
 * per-thread cache and a capped shared free list. Each test uses its own Tagged<N> type, so the
 * process-wide pool from Shared() holds no slots from other tests, which lets live and free counts
 * be checked exactly.
 */
#include "core/recycling_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"

namespace {

// RecycleReset clears the contents but keeps the string's buffer, drops ref so a shared object is
// released when the record is, and counts its own runs.
struct Record {
    std::string text;
    std::shared_ptr<int> ref;
    int resets = 0;
    void RecycleReset() {
        text.clear();
        ref.reset();
        ++resets;
    }
};

// Each test uses its own record type, so each has a pool of its own.
template <int N>
struct Tagged : Record {};

}  // namespace

TEST(RecyclingPool, DroppedObjectIsResetAndHandedOutAgainWithItsBuffer) {
    auto& pool = ks::RecyclingPool<Tagged<1>>::Shared();
    auto held = std::make_shared<int>(7);
    const Tagged<1>* first;
    const char* buffer;
    {
        auto a = pool.Acquire();
        a->text.assign(200, 'q');
        a->ref = held;
        first = a.get();
        buffer = a->text.data();
        std::shared_ptr<Tagged<1>> copy = a;  // the last of several references counts
        a.reset();
        // Through copy the record is still alive, so it still holds one reference to held.
        EXPECT_EQ(held.use_count(), 2);
    }
    EXPECT_EQ(held.use_count(), 1) << "the reset ran when the last reference went";
    auto b = pool.Acquire();
    EXPECT_EQ(b.get(), first) << "the same thread gets its last dropped object back";
    EXPECT_TRUE(b->text.empty());
    EXPECT_EQ(b->resets, 1);
    b->text.assign(100, 'r');
    // The same data pointer shows that clear() kept the 200-character capacity, so assigning 100
    // characters needed no new buffer.
    EXPECT_EQ(b->text.data(), buffer) << "the string kept its capacity";
    EXPECT_EQ(pool.LiveSlotCount(), 1u);
}

TEST(RecyclingPool, WeakReferenceKeepsTheSlotUntilItGoes) {
    auto& pool = ks::RecyclingPool<Tagged<2>>::Shared();
    auto a = pool.Acquire();
    Tagged<2>* raw = a.get();
    std::weak_ptr<Tagged<2>> w = a;
    a.reset();
    // w expires as soon as the object is destroyed, but its slot, which holds the control block,
    // cannot be reused while w lives.
    EXPECT_TRUE(w.expired());
    auto b = pool.Acquire();
    EXPECT_NE(b.get(), raw) << "the control block still lives in the first slot";
    w.reset();
    b.reset();
    // Once w and b are gone both slots are free; which one the cache hands out first is not fixed,
    // so either acquire may return it.
    auto c = pool.Acquire();
    auto d = pool.Acquire();
    EXPECT_TRUE(c.get() == raw || d.get() == raw);
}

TEST(RecyclingPool, ObjectsMadeOnOneThreadAndDroppedOnAnotherStayBounded) {
    using Pool = ks::RecyclingPool<Tagged<3>, 256>;
    auto& pool = Pool::Shared();
    ks::Channel<std::shared_ptr<Tagged<3>>> queue(100);
    constexpr int kRounds = 20000;
    std::atomic<long> sum{0};
    std::thread consumer([&] {
        while (auto r = queue.receive()) sum += static_cast<long>((*r)->text.size());
    });
    // Every object is made here and dropped on the consumer thread, so its slot returns through
    // the consumer's cache and the shared list, never straight to this thread.
    for (int i = 0; i < kRounds; ++i) {
        auto r = pool.Acquire();
        // Every acquired object, new or reused, must arrive already reset.
        ASSERT_TRUE(r->text.empty());
        ASSERT_EQ(r->ref, nullptr);
        r->text.assign(static_cast<size_t>(i % 50), 'z');
        queue.send(std::move(r));
    }
    queue.close();
    consumer.join();
    long want = 0;
    for (int i = 0; i < kRounds; ++i) want += i % 50;
    EXPECT_EQ(sum.load(), want);
    // In flight at once: the queue, the two threads' caches and the shared list's cap.
    EXPECT_LE(pool.LiveSlotCount(), 100u + 4 * Pool::kBatch + 256u + 2);
    // The shared free list never holds more than the 256 given as the pool's second argument.
    EXPECT_LE(pool.SharedFreeCount(), 256u);
}

TEST(RecyclingPool, ThreadsEndingReturnTheirCachedSlots) {
    using Pool = ks::RecyclingPool<Tagged<4>, 1000>;
    auto& pool = Pool::Shared();
    std::vector<std::shared_ptr<Tagged<4>>> made;
    for (int i = 0; i < 300; ++i) made.push_back(pool.Acquire());
    std::thread dropper([&] { made.clear(); });
    dropper.join();
    // made is cleared on another thread, so the drops fill that thread's cache; the count of 300
    // shows its exit moved every cached slot to the shared list.
    EXPECT_EQ(pool.SharedFreeCount(), 300u) << "the dropping thread's cache went back when it ended";
    std::thread taker([&] {
        for (int i = 0; i < 300; ++i) made.push_back(pool.Acquire());
    });
    taker.join();
    // The taker thread starts with an empty cache, so all 300 objects come from the shared list.
    EXPECT_EQ(pool.LiveSlotCount(), 300u) << "no new slot was made while free ones existed";
    made.clear();
}
