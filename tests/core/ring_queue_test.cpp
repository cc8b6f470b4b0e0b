/*
 * Tests for RingQueue as a FIFO. Order must hold while the head wraps around and while storage
 * grows. Popped and cleared slots must release their items, and element types with no default
 * constructor, or move-only ones, must work.
 */
#include "core/ring_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct NoDefault {
    explicit NoDefault(int v) : value(v) {}
    int value;
};

}  // namespace

// Each round pushes 7 + round items and pops at most 5 + round / 2. The queue grows over the
// rounds while pops keep moving the head, so growth happens with the contents wrapped.
TEST(RingQueue, KeepsOrderAcrossWrapsAndGrowth) {
    ks::RingQueue<NoDefault> q;
    int next = 0, expect = 0;
    // Interleave pushes and pops so the head wraps, then grow while wrapped.
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 7 + round; ++i) q.push_back(NoDefault(next++));
        for (int i = 0; i < 5 + round / 2 && !q.empty(); ++i) {
            ASSERT_EQ(q.front().value, expect++);
            q.pop_front();
        }
    }
    EXPECT_EQ(q.size(), static_cast<size_t>(next - expect));
    while (!q.empty()) {
        ASSERT_EQ(q.front().value, expect++);
        q.pop_front();
    }
    EXPECT_EQ(expect, next);
}

TEST(RingQueue, PopReleasesTheItemAndMoveOnlyItemsWork) {
    ks::RingQueue<std::shared_ptr<std::string>> q;
    auto item = std::make_shared<std::string>("x");
    q.push_back(item);
    EXPECT_EQ(item.use_count(), 2);
    q.pop_front();
    EXPECT_EQ(item.use_count(), 1) << "a popped slot does not keep its item alive";

    // unique_ptr items can only be moved, so push_back, front and pop_front must never copy.
    ks::RingQueue<std::unique_ptr<int>> m;
    for (int i = 0; i < 40; ++i) m.push_back(std::make_unique<int>(i));
    auto first = std::move(m.front());
    m.pop_front();
    EXPECT_EQ(*first, 0);
    EXPECT_EQ(*m.front(), 1);
    EXPECT_EQ(m.size(), 39u);
}

TEST(RingQueue, ClearReleasesEveryItemAndTheQueueIsUsedAgain) {
    ks::RingQueue<std::shared_ptr<std::string>> q;
    auto item = std::make_shared<std::string>("x");
    // Wrap the head first, so clear has to follow the ring rather than the slot order.
    for (int i = 0; i < 12; ++i) q.push_back(nullptr);
    for (int i = 0; i < 10; ++i) q.pop_front();
    for (int i = 0; i < 10; ++i) q.push_back(item);
    // One reference is held by item and one by each of the ten queued copies.
    EXPECT_EQ(item.use_count(), 11);
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(item.use_count(), 1) << "a cleared queue keeps no item alive";
    q.push_back(std::make_shared<std::string>("y"));
    q.push_back(item);
    EXPECT_EQ(*q.front(), "y");
    q.pop_front();
    EXPECT_EQ(q.front(), item);
    EXPECT_EQ(q.size(), 1u);
}
