/*
 * Tests for per-thread send batching. BatchedSend sends to a Channel at once unless a
 * SendBatchScope is open on the calling thread. Inside a scope, items wait in that thread's batch
 * until one of four things happens: FlushSendBatches, a full kSendBatchMax batch, a send to
 * another channel, or the end of the outermost scope. The last two tests check Channel's send_all
 * and try_receive_some directly.
 */
#include "core/send_batch.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

using ks::BatchedSend;
using ks::Channel;
using ks::FlushSendBatches;
using ks::kSendBatchMax;
using ks::RecvStatus;
using ks::SendBatchScope;

namespace {

// Drains without waiting. The loop stops at the first status other than Ok, so the result is what
// the channel held at the call.
std::vector<int> takeAll(Channel<int>& ch) {
    std::vector<int> out;
    int v = 0;
    while (ch.try_receive(v) == RecvStatus::Ok) out.push_back(v);
    return out;
}

}  // namespace

TEST(SendBatch, OutsideAScopeEverySendGoesAtOnce) {
    Channel<int> ch(8);
    EXPECT_TRUE(BatchedSend(ch, 1));
    EXPECT_EQ(ch.size(), 1u);
    FlushSendBatches();  // nothing pending, nothing happens
    EXPECT_EQ(takeAll(ch), std::vector<int>{1});
}

TEST(SendBatch, ItemsWaitForAFlushPointAFullBatchOrTheScopesEnd) {
    Channel<int> ch(1000);
    {
        SendBatchScope scope;
        for (int i = 0; i < 3; ++i) BatchedSend(ch, i);
        EXPECT_EQ(ch.size(), 0u) << "held in the thread's batch";
        FlushSendBatches();
        EXPECT_EQ(takeAll(ch), (std::vector<int>{0, 1, 2}));

        // kSendBatchMax items fill the batch, which goes out on its own; takeAll then empties the
        // channel so the next check starts from zero.
        for (int i = 0; i < static_cast<int>(kSendBatchMax); ++i) BatchedSend(ch, i);
        EXPECT_EQ(ch.size(), kSendBatchMax) << "a full batch goes without a flush point";
        takeAll(ch);

        BatchedSend(ch, 7);
        {
            // The inner scope ends without flushing, so 7 and 8 stay pending with 9 until the
            // outer scope closes, still in sending order.
            SendBatchScope inner;
            BatchedSend(ch, 8);
        }
        EXPECT_EQ(ch.size(), 0u) << "only the outermost scope flushes";
        BatchedSend(ch, 9);
    }
    EXPECT_EQ(takeAll(ch), (std::vector<int>{7, 8, 9}));
    BatchedSend(ch, 10);
    EXPECT_EQ(ch.size(), 1u) << "after the scope, sends are direct again";
}

TEST(SendBatch, AnotherChannelSendsWhatWasPendingFirst) {
    Channel<int> a(100), b(100);
    SendBatchScope scope;
    BatchedSend(a, 1);
    BatchedSend(a, 2);
    // A batched send to b first sends a's pending items, keeping a's items ahead of b's; 3 then
    // waits in the batch for the next flush.
    BatchedSend(b, 3);
    EXPECT_EQ(takeAll(a), (std::vector<int>{1, 2}));
    EXPECT_EQ(b.size(), 0u);
    FlushSendBatches();
    EXPECT_EQ(takeAll(b), std::vector<int>{3});
}

TEST(SendBatch, BatchesAreOwnedByTheirThread) {
    Channel<int> ch(100);
    SendBatchScope scope;
    BatchedSend(ch, 1);
    // This thread has no scope, so its send is direct, and its flush cannot reach the first
    // thread's pending item.
    std::thread other([&] {
        BatchedSend(ch, 2);  // no scope in this thread: direct
        FlushSendBatches();  // flushes nothing of the first thread
    });
    other.join();
    EXPECT_EQ(takeAll(ch), std::vector<int>{2});
    FlushSendBatches();
    EXPECT_EQ(takeAll(ch), std::vector<int>{1});
}

TEST(Channel, SendAllWaitsForRoomKeepsOrderAndStopsAtClose) {
    Channel<int> ch(4);
    ch.resume_senders_at(2);
    std::vector<int> items;
    for (int i = 0; i < 1000; ++i) items.push_back(i);
    std::vector<int> got;
    std::thread consumer([&] {
        while (auto v = ch.receive()) got.push_back(*v);
    });
    EXPECT_TRUE(ch.send_all(items));
    ch.close();
    consumer.join();
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i);

    Channel<int> closing(2);
    std::vector<int> more{1, 2, 3, 4};
    bool result = true;
    std::thread sender([&] { result = closing.send_all(more); });
    while (closing.size() < 2) std::this_thread::yield();
    closing.close();
    sender.join();
    EXPECT_FALSE(result) << "the rest is dropped once the channel closes";
    EXPECT_EQ(takeAll(closing), (std::vector<int>{1, 2}));

    // With capacity 0, send_all must still finish once a receiver takes each item in turn.
    Channel<int> rendezvous(0);
    std::vector<int> two{5, 6};
    std::vector<int> seen;
    std::thread r([&] {
        for (int i = 0; i < 2; ++i) seen.push_back(*rendezvous.receive());
    });
    EXPECT_TRUE(rendezvous.send_all(two));
    r.join();
    EXPECT_EQ(seen, (std::vector<int>{5, 6}));
}

TEST(Channel, TryReceiveSomeTakesUpToMaxInOrder) {
    Channel<int> ch(10);
    for (int i = 0; i < 5; ++i) ch.send(i);
    // out starts with -1 to show that received items are appended after existing contents rather
    // than replacing them.
    std::vector<int> out{-1};
    EXPECT_EQ(ch.try_receive_some(out, 3), 3u);
    EXPECT_EQ(out, (std::vector<int>{-1, 0, 1, 2})) << "appended, in order";
    EXPECT_EQ(ch.try_receive_some(out, 10), 2u);
    EXPECT_EQ(ch.try_receive_some(out, 10), 0u) << "empty: nothing, no wait";
    // After close with nothing buffered, the call still returns 0 at once instead of waiting.
    ch.close();
    EXPECT_EQ(ch.try_receive_some(out, 10), 0u);
    EXPECT_EQ(out.size(), 6u);
}
