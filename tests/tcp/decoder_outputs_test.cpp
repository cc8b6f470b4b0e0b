// The per-thread event batch and the connection sink that feeds it.
#include "tcp/decoder_outputs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace ks {
namespace {

// Events here are only counted and told apart, never read: distinct pointers that
// share one owner are enough.
QueryEventPtr eventNo(int n) {
    static const auto owner = std::make_shared<int>(0);
    return QueryEventPtr(owner, reinterpret_cast<QueryEvent*>(static_cast<uintptr_t>(n + 1) * 64));
}

std::vector<QueryEventPtr> takeAll(QueryEventChannel& ch) {
    std::vector<QueryEventPtr> out;
    ch.try_receive_some(out, 1 << 20);
    return out;
}

TEST(EventBatch, HoldsUntilFlushedFullOrDestroyed) {
    QueryEventChannel queue(4 * kEventBatchMax);
    {
        EventBatch batch(&queue);
        for (size_t i = 0; i + 1 < kEventBatchMax; ++i) batch.Add(eventNo(0));
        EXPECT_EQ(queue.size(), 0u) << "a batch below its size must wait for a flush point";
        batch.Add(eventNo(0));
        EXPECT_EQ(queue.size(), kEventBatchMax) << "a full batch goes out on its own";
        EXPECT_EQ(batch.size(), 0u);
        batch.Add(eventNo(0));
        batch.Flush();
        EXPECT_EQ(queue.size(), kEventBatchMax + 1);
        batch.Add(eventNo(0));
    }
    EXPECT_EQ(queue.size(), kEventBatchMax + 2) << "what was held goes out when the batch ends";
}

TEST(EventBatch, WithoutAQueueEventsAreDropped) {
    EventBatch batch(nullptr);
    batch.Add(eventNo(0));
    EXPECT_EQ(batch.size(), 0u);
    batch.Flush();
}

// A sink puts events into whichever batch the sniffer gave it and straight onto the
// queue when it has none; with the sniffer's flush before a connection changes
// thread, the queue sees one connection's events in the order they were made. Login
// outcomes are rare and always go straight.
TEST(ConnectionSink, EventsFollowTheBatchInUseAndKeepTheirOrder) {
    QueryEventChannel events(64);
    LoginEventChannel logins(8);
    ConnectionSink sink(DecoderOutputs{&events, &logins});

    sink.QueryEvent(eventNo(1));
    EXPECT_EQ(events.size(), 1u) << "no batch: straight to the queue";

    EventBatch capture(&events);
    sink.UseBatch(&capture);
    sink.QueryEvent(eventNo(2));
    sink.QueryEvent(eventNo(3));
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(capture.size(), 2u);
    sink.LoginEvent(LoginEventCode::Failure);
    EXPECT_EQ(logins.size(), 1u);

    capture.Flush();
    EventBatch worker(&events);
    sink.UseBatch(&worker);
    sink.QueryEvent(eventNo(4));
    EXPECT_EQ(worker.size(), 1u);
    worker.Flush();

    const auto got = takeAll(events);
    ASSERT_EQ(got.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], eventNo(i + 1)) << i;
}

// With a batch target (the agent's fan-out done by the decoding threads) both whole
// batches and events sent without a batch go to the target, in the order made; the
// queue is not used.
TEST(ConnectionSink, ABatchTargetTakesBatchesAndSingleEvents) {
    struct Recorder final : QueryEventBatchTarget {
        std::vector<std::vector<QueryEventPtr>> deliveries;
        void Deliver(std::vector<QueryEventPtr>& batch) override {
            deliveries.push_back(batch);
            batch.clear();
        }
    } target;
    QueryEventChannel events(64);
    const DecoderOutputs outputs{.events = &events, .batches = &target};
    ConnectionSink sink(outputs);
    sink.QueryEvent(eventNo(1));
    EventBatch batch(outputs);
    sink.UseBatch(&batch);
    sink.QueryEvent(eventNo(2));
    sink.QueryEvent(eventNo(3));
    EXPECT_EQ(target.deliveries.size(), 1u) << "held in the batch until it is flushed";
    batch.Flush();
    EXPECT_EQ(batch.size(), 0u);
    ASSERT_EQ(target.deliveries.size(), 2u);
    EXPECT_EQ(target.deliveries[0], (std::vector<QueryEventPtr>{eventNo(1)}));
    EXPECT_EQ(target.deliveries[1], (std::vector<QueryEventPtr>{eventNo(2), eventNo(3)}));
    EXPECT_EQ(events.size(), 0u);
}

}  // namespace
}  // namespace ks
