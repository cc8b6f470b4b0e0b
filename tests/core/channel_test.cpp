/*
 * Exercises a bounded channel and a Select over channels through what callers can observe. The
 * tests cover ordering and capacity limits, partial batch sends, close behaviour, timed receives,
 * rendezvous handoff at capacity zero, a sender resume mark, and Select's fairness and wakeups.
 * Several tests sleep briefly so that another thread has time to block before the main thread
 * acts. The load tests check totals and per-producer order to catch lost or duplicated items.
 */
#include "core/channel.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using ks::Channel;
using ks::RecvStatus;
using ks::Select;

// Capacity 3 holds exactly three items, and the fourth try_send fails at once. receive returns the
// items first in, first out, after which try_receive reports Empty rather than Closed because the
// channel is still open.
TEST(Channel, BufferedSendReceiveKeepsOrderAndBound) {
    Channel<int> ch(3);
    EXPECT_TRUE(ch.try_send(1));
    EXPECT_TRUE(ch.try_send(2));
    EXPECT_TRUE(ch.try_send(3));
    EXPECT_FALSE(ch.try_send(4)) << "a full channel refuses without waiting";
    EXPECT_EQ(ch.size(), 3u);
    for (int want : {1, 2, 3}) {
        auto v = ch.receive();
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, want);
    }
    int out = 0;
    EXPECT_EQ(ch.try_receive(out), RecvStatus::Empty);
}

// try_send_some queues what fits, in order, and leaves the rest to the caller; a
// waiting receiver (here a Select) is woken for the batch.
TEST(Channel, TrySendSomeQueuesWhatFits) {
    Channel<int> ch(4);
    ASSERT_TRUE(ch.try_send(0));
    std::vector<int> items{1, 2, 3, 4, 5};
    // One slot is already taken, so only three of the five batch items fit and try_send_some
    // returns 3. The unsent tail (4 and 5) is still at positions 3 and 4 of the vector, for the
    // caller to resend.
    EXPECT_EQ(ch.try_send_some(items), 3u);
    EXPECT_EQ(items[3], 4);
    EXPECT_EQ(items[4], 5);
    for (int want : {0, 1, 2, 3}) EXPECT_EQ(ch.receive().value_or(-1), want);
    std::vector<int> got;
    // The reader loops on wait until its handler sees nullopt, which the Select delivers once the
    // channel is closed and drained. So got holds exactly what was sent before close.
    std::thread reader([&] {
        Select sel;
        bool done = false;
        sel.on_receive(ch, [&](std::optional<int> v) {
            if (!v) {
                done = true;
                return;
            }
            got.push_back(*v);
        });
        while (!done) sel.wait();
    });
    std::vector<int> more{6, 7};
    // The queue was fully drained above, so both items fit within capacity 4.
    EXPECT_EQ(ch.try_send_some(more), 2u);
    ch.close();
    reader.join();
    EXPECT_EQ(got, (std::vector<int>{6, 7}));
    std::vector<int> late{8};
    EXPECT_EQ(ch.try_send_some(late), 0u) << "nothing goes into a closed channel";
    // A default-constructed channel is used as a rendezvous here: with no receiver waiting,
    // try_send_some places nothing.
    Channel<int> rendezvous;
    std::vector<int> one{1};
    EXPECT_EQ(rendezvous.try_send_some(one), 0u) << "no receiver waiting";
}

// close may be called twice. Afterwards both send forms return false, yet the item queued before
// close is still received; only then does receive give nullopt and try_receive give Closed.
TEST(Channel, CloseDrainsThenReportsClosed) {
    Channel<int> ch(2);
    ASSERT_TRUE(ch.send(7));
    ch.close();
    ch.close();  // idempotent
    EXPECT_FALSE(ch.send(8)) << "sending on a closed channel drops the item";
    EXPECT_FALSE(ch.try_send(8));
    auto v = ch.receive();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 7);
    EXPECT_FALSE(ch.receive());
    int out = 0;
    EXPECT_EQ(ch.try_receive(out), RecvStatus::Closed);
}

// receive_for separates three outcomes: Timeout when the channel is open and empty past 20 ms, Ok
// with out filled when an item is queued, and Closed once the channel is closed and empty.
TEST(Channel, ReceiveUntilTimesOut) {
    Channel<int> ch(1);
    int out = 0;
    EXPECT_EQ(ch.receive_for(out, 20ms), RecvStatus::Timeout);
    ch.try_send(5);
    EXPECT_EQ(ch.receive_for(out, 20ms), RecvStatus::Ok);
    EXPECT_EQ(out, 5);
    ch.close();
    EXPECT_EQ(ch.receive_for(out, 20ms), RecvStatus::Closed);
}

// With capacity 0 nothing is buffered. The producer's send must still be blocked after 30 ms, and
// sent becomes true only after receive takes the item.
TEST(Channel, RendezvousSendWaitsForReceiver) {
    Channel<int> ch(0);
    EXPECT_FALSE(ch.try_send(1)) << "no receiver is waiting";
    std::atomic<bool> sent{false};
    std::thread producer([&] {
        ch.send(42);
        sent = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(sent.load()) << "send returns only once the item is taken";
    auto v = ch.receive();
    producer.join();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 42);
    EXPECT_TRUE(sent.load());
}

// try_send on a rendezvous channel succeeds only while a receiver is blocked. It is therefore
// retried every 1 ms, up to 1000 times, until the consumer thread has started waiting.
TEST(Channel, RendezvousTrySendSucceedsWithWaitingReceiver) {
    Channel<int> ch(0);
    std::optional<int> got;
    std::thread consumer([&] { got = ch.receive(); });
    bool ok = false;
    for (int i = 0; i < 1000 && !ok; ++i) {
        ok = ch.try_send(9);
        if (!ok) std::this_thread::sleep_for(1ms);
    }
    consumer.join();
    EXPECT_TRUE(ok);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 9);
}

// Each thread blocks on a channel that cannot proceed, one full and one empty. close must wake
// both, with send returning false and receive returning nullopt.
TEST(Channel, CloseWakesBlockedSenderAndReceiver) {
    Channel<int> full(1);
    full.send(1);
    Channel<int> empty(1);
    // Both results start at the opposite of what close should produce, so the expectations fail if
    // a thread never wrote them.
    bool send_result = true;
    std::optional<int> recv_result = 0;
    std::thread s([&] { send_result = full.send(2); });
    std::thread r([&] { recv_result = empty.receive(); });
    std::this_thread::sleep_for(20ms);
    full.close();
    empty.close();
    s.join();
    r.join();
    EXPECT_FALSE(send_result);
    EXPECT_FALSE(recv_result);
}

// A sender blocked on a full queue with a resume mark waits until the queue has
// drained to the mark; one that finds room never waits; close still releases it.
TEST(Channel, BlockedSenderResumesAtTheMark) {
    Channel<int> ch(4);
    // Trace with capacity 4 and mark 2: four items fill the queue and the fifth send blocks. After
    // one receive 3 remain, above the mark, so the send stays blocked. After the second receive 2
    // remain, the send completes, and 3 are queued.
    ch.resume_senders_at(2);
    for (int i = 0; i < 4; ++i) ch.send(i);
    std::atomic<bool> sent{false};
    std::thread s([&] {
        ch.send(4);
        sent = true;
    });
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(ch.receive());  // 3 left: above the mark
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(sent.load()) << "resumed before the queue drained to the mark";
    ASSERT_TRUE(ch.receive());  // 2 left: at the mark
    s.join();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(ch.size(), 3u);
    // With one free slot, try_send succeeds at once and fills the queue to 4 again.
    EXPECT_TRUE(ch.try_send(5)) << "room is taken without waiting";
    for (int want : {2, 3, 4, 5}) {
        auto v = ch.receive();
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, want) << "order is kept";
    }

    Channel<int> closing(2);
    // Even with a mark of 0, which nothing drains toward while the sender waits, close releases
    // the blocked send and it reports failure.
    closing.resume_senders_at(0);
    closing.send(1);
    closing.send(2);
    bool result = true;
    std::thread t([&] { result = closing.send(3); });
    std::this_thread::sleep_for(20ms);
    closing.close();
    t.join();
    EXPECT_FALSE(result);
}

// Many producers blocked at a mark all get through while one consumer drains.
TEST(Channel, ResumeMarkLosesNothingUnderLoad) {
    // Values are encoded as p * kEach + i. Dividing by kEach recovers the producer, so each
    // producer's values must arrive strictly increasing.
    Channel<int> ch(64);
    ch.resume_senders_at(32);
    constexpr int kProducers = 4, kEach = 20000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) ch.send(p * kEach + i);
        });
    }
    std::vector<int> last(kProducers, -1);
    long long got = 0;
    std::thread consumer([&] {
        while (auto v = ch.receive()) {
            const int p = *v / kEach;
            EXPECT_GT(*v, last[p]) << "per-producer order";
            last[p] = *v;
            ++got;
        }
    });
    for (auto& t : producers) t.join();
    // Closing only after every producer has joined lets the consumer's receive loop end once the
    // queue is empty.
    ch.close();
    consumer.join();
    EXPECT_EQ(got, static_cast<long long>(kProducers) * kEach);
}

// Cases are numbered in registration order (events 0, tick 1), and wait returns the index of the
// case whose handler ran. A closed channel counts as ready, and its handler gets nullopt.
TEST(Select, RunsTheReadyCaseAndReportsClose) {
    Channel<int> events(4);
    Channel<ks::Unit> tick(1);
    std::vector<std::string> seen;
    Select sel;
    sel.on_receive(events, [&](std::optional<int> v) { seen.push_back(v ? "event" + std::to_string(*v) : "closed"); })
        .on_receive(tick, [&](std::optional<ks::Unit> v) { seen.push_back(v ? "tick" : "tick-closed"); });
    events.send(1);
    EXPECT_EQ(sel.wait(), 0);
    tick.send({});
    EXPECT_EQ(sel.wait(), 1);
    events.close();
    EXPECT_EQ(sel.wait(), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"event1", "tick", "closed"}));
}

TEST(Select, TimesOutAndPolls) {
    Channel<int> a(1);
    Select sel;
    int got = -1;
    sel.on_receive(a, [&](std::optional<int> v) { got = v.value_or(-2); });
    // poll does not block, and wait_for gives up after 20 ms; both return -1 when no case is
    // ready. poll runs the handler when a case is ready.
    EXPECT_EQ(sel.poll(), -1);
    EXPECT_EQ(sel.wait_for(20ms), -1);
    a.send(3);
    EXPECT_EQ(sel.poll(), 0);
    EXPECT_EQ(got, 3);
}

// Both channels hold 50 items, so both cases are ready on every wait; 20 waits must split exactly
// 10 and 10.
TEST(Select, DoesNotStarveAChannel) {
    Channel<int> a(100), b(100);
    for (int i = 0; i < 50; ++i) {
        a.send(i);
        b.send(i);
    }
    int na = 0, nb = 0;
    Select sel;
    sel.on_receive(a, [&](std::optional<int>) { ++na; }).on_receive(b, [&](std::optional<int>) { ++nb; });
    for (int i = 0; i < 20; ++i) sel.wait();
    EXPECT_EQ(na, 10);
    EXPECT_EQ(nb, 10);
}

TEST(Select, WakesOnSendFromAnotherThread) {
    Channel<int> a(1), b(0);
    std::atomic<int> got{0};
    Select sel;
    // The handler for b adds 100, so 105 shows the value came through case 1 rather than from a.
    sel.on_receive(a, [&](std::optional<int> v) { got = v.value_or(-1); }).on_receive(b, [&](std::optional<int> v) {
        got = 100 + v.value_or(-1);
    });
    std::thread t([&] {
        std::this_thread::sleep_for(10ms);
        b.send(5);  // rendezvous: the waiting select counts as a receiver
    });
    EXPECT_EQ(sel.wait(), 1);
    t.join();
    EXPECT_EQ(got.load(), 105);
}

// Many producers and consumers: every item arrives exactly once (run under TSan too).
TEST(Channel, ManyProducersManyConsumersLoseNothing) {
    // Runs with capacities 0, 1 and 64. Items are 0 to n-1 with n = 20000, so their sum must be
    // n(n-1)/2 = 199990000. Together with the count, this catches both lost and duplicated items.
    constexpr int kProducers = 4, kPerProducer = 5000;
    for (size_t cap : {size_t{0}, size_t{1}, size_t{64}}) {
        Channel<int> ch(cap);
        std::atomic<long long> sum{0};
        std::atomic<int> count{0};
        std::vector<std::thread> consumers;
        for (int c = 0; c < 3; ++c) {
            consumers.emplace_back([&] {
                while (auto v = ch.receive()) {
                    sum += *v;
                    ++count;
                }
            });
        }
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                for (int i = 0; i < kPerProducer; ++i) ch.send(p * kPerProducer + i);
            });
        }
        for (auto& t : producers) t.join();
        ch.close();
        for (auto& t : consumers) t.join();
        const long long n = kProducers * kPerProducer;
        EXPECT_EQ(count.load(), n) << "capacity " << cap;
        EXPECT_EQ(sum.load(), n * (n - 1) / 2) << "capacity " << cap;
    }
}

// Each producer closes its channel after 3000 items, and the loop runs until both handlers have
// seen nullopt. So sum must be 3000*1 + 3000*2 = 9000.
TEST(Select, ConcurrentProducersIntoSelect) {
    Channel<int> a(8), b(8);
    std::atomic<int> total{0};
    std::thread pa([&] {
        for (int i = 0; i < 3000; ++i) a.send(1);
        a.close();
    });
    std::thread pb([&] {
        for (int i = 0; i < 3000; ++i) b.send(2);
        b.close();
    });
    bool a_open = true, b_open = true;
    int sum = 0;
    Select sel;
    sel.on_receive(a,
                   [&](std::optional<int> v) {
                       if (v)
                           sum += *v;
                       else
                           a_open = false;
                   })
        .on_receive(b, [&](std::optional<int> v) {
            if (v)
                sum += *v;
            else
                b_open = false;
        });
    while (a_open || b_open) sel.wait();
    pa.join();
    pb.join();
    total = sum;
    EXPECT_EQ(total.load(), 3000 * 3);
}
