/*
 * Tests List, a bounded list addressed by the indices its pushes return, and Lru, which keeps keys
 * in recency order on top of it. The List tests cover front and back moves, forced pushes that
 * evict the front, reuse of freed indices and the faults thrown for misuse; the Lru tests check
 * Push, Refresh and Evict by hand and then against a vector model over a long pseudo-random run.
 */
#include "tcp/lru.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace ks {
namespace {

// Takes exactly Len() steps from Front through Next, so no end marker is needed to stop.
std::vector<uint64_t> frontToBack(const List& l) {
    std::vector<uint64_t> v;
    uint32_t idx = l.Front();
    for (uint32_t i = 0; i < l.Len(); ++i, idx = l.Next(idx)) v.push_back(l.Get(idx));
    return v;
}

// With capacity one a single push fills the list, and ForceBack evicts the front, which is also
// the back, returning its index and value 7.
TEST(List, CapacityOne) {
    List l(1);
    const uint32_t a = l.PushBack(7);
    EXPECT_EQ(l.Front(), a);
    EXPECT_EQ(l.Back(), a);
    EXPECT_TRUE(l.IsFull());
    auto [b, evIdx, evVal] = l.ForceBack(8);
    EXPECT_EQ(evIdx, a);
    EXPECT_EQ(evVal, 7u);
    EXPECT_EQ(l.Get(b), 8u);
    EXPECT_EQ(frontToBack(l), std::vector<uint64_t>{8});
}

TEST(List, MoveToBackOfFrontAdvancesTheFront) {
    List l(3);
    const uint32_t a = l.PushBack(1);
    const uint32_t b = l.PushBack(2);
    l.PushBack(3);
    // Moving the front advances it: 1 2 3 becomes 2 3 1, and b is the new front.
    l.MoveToBack(a);
    EXPECT_EQ(l.Front(), b);
    EXPECT_EQ(frontToBack(l), (std::vector<uint64_t>{2, 3, 1}));
    // Next(b) holds 3 here, so 2 3 1 becomes 2 1 3.
    l.MoveToBack(l.Next(b));  // the middle element
    EXPECT_EQ(frontToBack(l), (std::vector<uint64_t>{2, 1, 3}));
    l.MoveToBack(l.Back());  // already the back: nothing
    EXPECT_EQ(frontToBack(l), (std::vector<uint64_t>{2, 1, 3}));
}

TEST(List, RemoveOnlyElementAndReuse) {
    List l(4);
    const uint32_t a = l.PushBack(1);
    // Remove hands back the value it removed.
    EXPECT_EQ(l.Remove(a), 1u);
    EXPECT_EQ(l.Front(), List::kNone);
    EXPECT_TRUE(l.IsEmpty());
    // SpaceLeft is capacity 4 minus the one element held.
    EXPECT_EQ(l.PushBack(2), a);  // the freed index comes back first
    EXPECT_EQ(l.SpaceLeft(), 3u);
}

TEST(List, PushFrontIsEvictedFirst) {
    List l(3);
    l.PushBack(1);
    l.PushBack(2);
    // 9 goes ahead of 1 and 2, so on the full list the ForceBack of 4 evicts 9 and leaves 1 2 4.
    l.PushFront(9);
    auto [idx, evIdx, evVal] = l.ForceBack(4);
    EXPECT_EQ(evVal, 9u);
    EXPECT_EQ(frontToBack(l), (std::vector<uint64_t>{1, 2, 4}));
}

TEST(List, Faults) {
    // Capacity zero throws, and so do an index used after its removal and an index never handed
    // out.
    EXPECT_THROW(List(0), ProgrammingFault);
    List l(2);
    const uint32_t a = l.PushBack(1);
    l.Remove(a);
    EXPECT_THROW(l.Get(a), ProgrammingFault);
    EXPECT_THROW(l.Remove(a), ProgrammingFault);
    EXPECT_THROW(l.Get(99), ProgrammingFault);
}

TEST(Lru, PushRefreshEvictAndText) {
    Lru lru(3);
    EXPECT_EQ(lru.Push(1).second, PushStatus::Added);
    EXPECT_EQ(lru.Push(2).second, PushStatus::Added);
    EXPECT_EQ(lru.Push(3).second, PushStatus::Added);
    EXPECT_EQ(lru.Push(1), std::make_pair(uint64_t(0), PushStatus::Present));
    EXPECT_EQ(lru.Len(), 3u);
    // String lists keys most recent first: pushing 1 again answers Present with 0 and moves 1
    // ahead of 3 and 2.
    EXPECT_EQ(lru.String(), "1 3 2");
    // At capacity 3 the least recent key, 2, is evicted and returned.
    EXPECT_EQ(lru.Push(4), std::make_pair(uint64_t(2), PushStatus::Evicted));
    EXPECT_EQ(lru.String(), "4 1 3");
    // Refresh moves a present key to the front and answers false for an absent one.
    EXPECT_TRUE(lru.Refresh(3));
    EXPECT_FALSE(lru.Refresh(2));
    EXPECT_EQ(lru.String(), "3 4 1");
    EXPECT_TRUE(lru.Evict(4));
    EXPECT_FALSE(lru.Evict(4));
    EXPECT_EQ(lru.String(), "3 1");
    EXPECT_EQ(lru.Push(2).second, PushStatus::Added);
}

// Random operations against a simple model.
TEST(Lru, AgreesWithAModel) {
    Lru lru(16);
    // The model's front is always the least recent key, the one Lru must evict when full.
    std::vector<uint64_t> model;  // most recent last
    uint64_t x = 12345;
    for (int i = 0; i < 20000; ++i) {
        // A 64-bit linear congruential step with wraparound gives a fixed sequence; keys range
        // over 40 values against 16 slots, so hits and evictions both happen, and about a quarter
        // of steps (bits 20 and 21 both zero) are evictions.
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        const uint64_t key = (x >> 33) % 40;
        auto it = std::find(model.begin(), model.end(), key);
        if ((x >> 20) % 4 == 0) {
            EXPECT_EQ(lru.Evict(key), it != model.end());
            if (it != model.end()) model.erase(it);
            continue;
        }
        auto [ev, st] = lru.Push(key);
        if (it != model.end()) {
            EXPECT_EQ(st, PushStatus::Present);
            model.erase(it);
        } else if (model.size() == 16) {
            EXPECT_EQ(st, PushStatus::Evicted);
            EXPECT_EQ(ev, model.front());
            model.erase(model.begin());
        } else {
            EXPECT_EQ(st, PushStatus::Added);
        }
        // Whether the key was added, refreshed or caused an eviction, it ends up most recent.
        model.push_back(key);
        ASSERT_EQ(lru.Len(), model.size());
    }
}

}  // namespace
}  // namespace ks

namespace ks {
namespace {

// A list's capacity is a bound, not an allocation: nodes are made as it grows (a
// capacity of four billion nodes would otherwise need 64 GB at once), and reused.
TEST(List, CapacityCostsNothingUntilUsed) {
    // Four billion still fits in the uint32_t indices, and only three nodes are ever made here.
    List l(4'000'000'000u);
    std::vector<uint32_t> idx;
    for (uint64_t v = 1; v <= 3; ++v) idx.push_back(l.PushBack(v));
    EXPECT_EQ(l.Len(), 3u);
    EXPECT_EQ(l.Remove(idx[1]), 2u);
    const uint32_t again = l.PushBack(4);
    EXPECT_EQ(again, idx[1]) << "a freed node is reused before a new one is made";
    EXPECT_EQ(l.Get(l.Front()), 1u);
    EXPECT_EQ(l.Get(l.Back()), 4u);
    // Init empties the list and invalidates earlier indices, so reading again afterwards throws.
    l.Init();
    EXPECT_TRUE(l.IsEmpty());
    EXPECT_THROW(l.Get(again), ProgrammingFault);
}

}  // namespace
}  // namespace ks
