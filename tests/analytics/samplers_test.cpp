/*
 * Tests for the tasks that spread query events and turn sniffer events into metrics. The fan-out
 * copies one input channel to several outputs; output 0 gets every event, while output 1 either
 * waits for its reader or drops and logs events once it is full. Each sampler reads its event
 * channel, and on every tick it puts a Sample on the stats channel; in dry-run mode it puts
 * nothing there. The task wrappers subscribe the samplers to a ticker, report their states to a
 * TaskStatusRecorder, and signal the end by closing a done channel. Capacity-0 rendezvous channels
 * and a ManualClock make sure every event is taken before the tick that counts it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/queue_capacities.h"
#include "analytics/event_samplers.h"
#include "analytics/fanout.h"
#include "analytics/tasks.h"
#include "core/clock.h"
#include "core/ticker.h"
#include "log/log.h"
#include "test_event.h"

namespace ks {
namespace {

using namespace std::chrono_literals;
using testing::MakeEvent;

// The sampler tests expect this tick's whole seconds, 1'700'000'000, as the Sample timestamp.
const TickTime kT0 = TickTime(std::chrono::seconds(1'700'000'000));

TEST(FanOut, LosslessOutputAlwaysGetsEveryEventAndDropsAreLogged) {
    std::vector<std::string> lines;
    std::mutex mu;
    // The fan-out thread logs while the test thread may read, so the sink appends under a lock.
    log::SetSink([&](std::string_view l) {
        std::lock_guard<std::mutex> lk(mu);
        lines.emplace_back(l);
    });
    log::SetLevel(log::DEBUG);
    Channel<QueryEventPtr> in(1024);
    // Two outputs: output 0 never drops, and output 1 drops with a debug line once it holds
    // queues::kFanOut events.
    auto out = MakeQueryEventFanOut(false);
    ASSERT_EQ(out.outputs.size(), 2u);
    std::thread fan([&] { RunQueryEventFanOut(in, out); });
    // Nobody reads output 1: after 1024 events it is full and drops the rest.
    const int n = 3000;
    std::vector<QueryEventPtr> got;
    std::thread reader([&] {
        while (auto e = out.outputs[0]->receive()) got.push_back(*e);
    });
    for (int i = 0; i < n; ++i) in.send(MakeEvent({.queryId = static_cast<uint64_t>(i)}));
    in.close();
    fan.join();
    reader.join();
    log::SetLevel(log::INFO);
    log::ResetSink();
    ASSERT_EQ(got.size(), static_cast<size_t>(n));
    // Output 0 keeps the input order.
    for (int i = 0; i < n; ++i) EXPECT_EQ(got[static_cast<size_t>(i)]->QueryID(), static_cast<uint64_t>(i));
    EXPECT_EQ(out.outputs[1]->size(), queues::kFanOut);
    // Closing the input makes the fan-out close every output once it is drained.
    EXPECT_TRUE(out.outputs[0]->closed());
    EXPECT_TRUE(out.outputs[1]->closed());
    size_t drops = 0;
    for (const auto& l : lines) drops += l.find("Fanout did not write to channel!") != std::string::npos;
    // Each event that did not fit into output 1 logs exactly one line, so the drop lines number n
    // - kFanOut.
    EXPECT_EQ(drops, static_cast<size_t>(n) - queues::kFanOut);
}

TEST(FanOut, BlockingOutputsBothSeeEverything) {
    Channel<int> in(4);
    // Both outputs receive every value in the same order, so one slow reader slows the other
    // instead of losing values.
    auto task = FanOut(in, 2, 2, 0);
    std::vector<int> a, b;
    std::thread ra([&] {
        while (auto v = task.out.outputs[0]->receive()) a.push_back(*v);
    });
    std::thread rb([&] {
        while (auto v = task.out.outputs[1]->receive()) {
            std::this_thread::sleep_for(100us);  // a slow consumer holds both back
            b.push_back(*v);
        }
    });
    for (int i = 0; i < 200; ++i) in.send(i);
    in.close();
    ra.join();
    rb.join();
    EXPECT_EQ(a.size(), 200u);
    EXPECT_EQ(a, b);
}

TEST(FanOut, DecodingThreadsDeliverTheirBatchesToBothOutputs) {
    // Two decoding threads hand over batches at once. Output 0 gets every event, each
    // thread's in its order; output 1 too when it waits (block-fanout), else nobody reads
    // it, it fills up and the rest is dropped and logged.
    for (const bool blockFanout : {false, true}) {
        SCOPED_TRACE(blockFanout ? "block-fanout" : "dropping output 1");
        // Atomic because the sink runs on both producer threads at once.
        std::atomic<size_t> drops{0};
        log::SetSink([&](std::string_view l) { drops += l.find("Fanout did not write to channel!") != l.npos; });
        log::SetLevel(log::DEBUG);
        auto outputs = MakeQueryEventFanOut(blockFanout);
        // Deliver is called from two threads at once, and each call empties the batch it is
        // handed.
        QueryEventFanOutTarget target(outputs);
        constexpr int kPerThread = 3000, kBatch = 100;
        std::vector<QueryEventPtr> got0, got1;
        std::thread r0([&] {
            while (auto e = outputs.outputs[0]->receive()) got0.push_back(*e);
        });
        std::thread r1([&] {
            if (!blockFanout) return;
            while (auto e = outputs.outputs[1]->receive()) got1.push_back(*e);
        });
        auto produce = [&](uint64_t thread) {
            std::vector<QueryEventPtr> batch;
            for (int i = 0; i < kPerThread; ++i) {
                // Ids encode the producer: thread 1 sends 100000..102999 and thread 2 sends
                // 200000..202999, so the reader can recover each thread's order.
                batch.push_back(MakeEvent({.queryId = thread * 100000 + static_cast<uint64_t>(i)}));
                // 3000 is a multiple of 100, so every event leaves in one of 30 full batches and
                // no remainder is left behind.
                if (batch.size() == kBatch) {
                    target.Deliver(batch);
                    EXPECT_TRUE(batch.empty());
                }
            }
        };
        std::thread p1(produce, 1), p2(produce, 2);
        p1.join();
        p2.join();
        // Read before the outputs are closed, while output 1 still holds everything it kept.
        const size_t queued1 = outputs.outputs[1]->size();
        for (const auto& o : outputs.outputs) o->close();
        r0.join();
        r1.join();
        log::SetLevel(log::INFO);
        log::ResetSink();
        auto inOrder = [](const std::vector<QueryEventPtr>& got) {
            // Indexed by thread number; slot 0 is unused, so any id below 100000 fails the check
            // at once.
            uint64_t next[3] = {0, 100000, 200000};
            for (const auto& e : got) {
                const uint64_t thread = e->QueryID() / 100000;
                if (thread < 1 || thread > 2 || e->QueryID() != next[thread]) return false;
                ++next[thread];
            }
            // Also demands completeness: both threads must have reached their last id.
            return next[1] == 100000 + kPerThread && next[2] == 200000 + kPerThread;
        };
        EXPECT_EQ(got0.size(), 2u * kPerThread);
        EXPECT_TRUE(inOrder(got0));
        if (blockFanout) {
            EXPECT_TRUE(inOrder(got1));
            EXPECT_EQ(drops.load(), 0u);
        } else {
            EXPECT_EQ(queued1, queues::kFanOut);
            // 6000 events were offered to output 1 and only kFanOut fit, so the rest each logged
            // one drop.
            EXPECT_EQ(drops.load(), 2u * kPerThread - queues::kFanOut);
        }
    }
}

// Uses EXPECT rather than ASSERT, so a closed channel fails the test but still returns an empty
// Sample.
Sample recv(Channel<Sample>& stats) {
    auto s = stats.receive();
    EXPECT_TRUE(s.has_value());
    return s ? *s : Sample{};
}

TEST(SampleSnifferEvents, CountersAndTrackedLevel) {
    // A rendezvous queue: each send returns once the sampler has taken the state, so
    // all of them are counted before the tick that follows.
    Channel<ConnectionState> states(0);
    Channel<TickTime> ticks(1);
    Channel<Sample> stats(8);
    std::thread loop([&] { SampleSnifferEvents(states, ticks, stats, 9, false); });
    // With a rendezvous queue, each send returns only after the sampler has taken the state, so
    // all twelve are counted before the tick.
    for (uint8_t c : {1, 1, 1, 1, 1, 4, 4, 9, 0, 10, 2, 6}) states.send(static_cast<ConnectionState>(c));
    ticks.send(kT0);
    Sample s = recv(stats);
    // Host is the hostId argument, and the timestamp is the tick in whole seconds.
    EXPECT_EQ(s.Host, 9u);
    EXPECT_EQ(s.Timestamp, 1'700'000'000u);
    const std::string p = "agents.ks_mysql_query.connections";
    EXPECT_EQ(s.Points.size(), 10u);
    EXPECT_EQ(s.Points.at(p + ".open.syn.tput").Value, 5);
    // Counters carry type 'd', while the tracked level below is a 'g' gauge.
    EXPECT_EQ(s.Points.at(p + ".open.syn.tput").Type, 'd');
    EXPECT_EQ(s.Points.at(p + ".open.nosyn.tput").Value, 1);
    EXPECT_EQ(s.Points.at(p + ".close.fin.tput").Value, 2);
    EXPECT_EQ(s.Points.at(p + ".close.lru.tput").Value, 1);
    EXPECT_EQ(s.Points.at(p + ".encrypted.tput").Value, 1);
    EXPECT_EQ(s.Points.at(p + ".close.decoder.tput").Value, 0);
    EXPECT_EQ(s.Points.at(p + ".tracked.count").Value, 3);  // 6 opened, 3 closed; encrypted not subtracted
    EXPECT_EQ(s.Points.at(p + ".tracked.count").Type, 'g');
    // Counters are never reset.
    ticks.send(kT0 + 1s);
    // The second tick still reports 5, so counts accumulate across ticks.
    EXPECT_EQ(recv(stats).Points.at(p + ".open.syn.tput").Value, 5);
    states.close();
    loop.join();
}

TEST(SampleSynResponseEvents, PerSecondCountAndTime) {
    Channel<std::chrono::nanoseconds> times(0);  // rendezvous: taken before the tick
    Channel<TickTime> ticks(1);
    Channel<Sample> stats(8);
    std::thread loop([&] { SampleSynResponseEvents(times, ticks, stats, 1, false); });
    for (std::chrono::nanoseconds d : {0ns, 1500ns, 2000000ns}) times.send(d);
    ticks.send(kT0);
    Sample s = recv(stats);
    EXPECT_EQ(s.Points.at("host.connections.tput").Value, 3);
    // Times are summed in microseconds: 1500 ns gives 1.5 and 2 ms gives 2000.
    EXPECT_EQ(s.Points.at("host.connections.time_us").Value, 1 + 1.5 + 2000);  // 0 counts as 1 us
    EXPECT_EQ(s.Points.at("host.connections.time_us").Type, 'g');
    ticks.send(kT0 + 1s);
    s = recv(stats);
    // Unlike the connection counters, these are reset on every tick.
    EXPECT_EQ(s.Points.at("host.connections.tput").Value, 0);
    EXPECT_EQ(s.Points.at("host.connections.time_us").Value, 0);
    ticks.close();
    loop.join();
}

TEST(SampleLoginFailureEvents, CountsAndClosing) {
    Channel<LoginEventCode> logins(0);  // rendezvous: taken before the next tick
    Channel<TickTime> ticks(1);
    Channel<Sample> stats(8);
    Channel<Unit> done(0);
    bool cleared = false;
    // The lambda only records that the clearing callback ran; it is checked after the loop ends.
    std::thread loop([&] { SampleLoginFailureEvents(logins, ticks, stats, 1, false, &done, [&] { cleared = true; }); });
    ticks.send(kT0);  // no logins yet: all three points at 0
    Sample s = recv(stats);
    EXPECT_EQ(s.Points.size(), 3u);
    for (const char* n : {"host.auth.blocked.tput", "host.auth.failure.tput", "host.auth.other.tput"}) {
        EXPECT_EQ(s.Points.at(n).Value, 0) << n;
        EXPECT_EQ(s.Points.at(n).Type, 'g') << n;
    }
    for (uint8_t e : {0, 1, 1, 7, 2}) logins.send(static_cast<LoginEventCode>(e));
    ticks.send(kT0 + 1s);
    s = recv(stats);
    EXPECT_EQ(s.Points.at("host.auth.blocked.tput").Value, 1);
    EXPECT_EQ(s.Points.at("host.auth.failure.tput").Value, 2);
    EXPECT_EQ(s.Points.at("host.auth.other.tput").Value, 2);
    logins.close();
    // Closing logins ends the loop, which closes done rather than sending on it, so receive
    // returns empty.
    EXPECT_FALSE(done.receive().has_value());  // closed as the completion signal
    loop.join();
    EXPECT_TRUE(cleared);
}

// Each sampler gets two ticks and then a close; with stats still empty afterwards, dry run sends
// nothing even for ticks that were taken.
TEST(EventSamplers, DryRunSendsNothing) {
    Channel<ConnectionState> states(4);
    Channel<LoginEventCode> logins(4);
    Channel<std::chrono::nanoseconds> times(4);
    Channel<TickTime> t1(1), t2(1), t3(1);
    Channel<Sample> stats(8);
    std::thread a([&] { SampleSnifferEvents(states, t1, stats, 1, true); });
    std::thread b([&] { SampleSynResponseEvents(times, t2, stats, 1, true); });
    std::thread c([&] { SampleLoginFailureEvents(logins, t3, stats, 1, true, nullptr, nullptr); });
    for (auto* t : {&t1, &t2, &t3}) {
        t->send(kT0);
        t->send(kT0 + 1s);  // the second send waits until the first tick was taken
        t->close();
    }
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(stats.size(), 0u);
}

// Update indexes names by the TaskState value, so the array must list states in the enum's order.
struct StatusLog : TaskStatusRecorder {
    std::mutex mu;  // guards log
    std::vector<std::string> log;
    void Update(std::string_view task, TaskState st) override {
        static const char* names[] = {"Started", "OK", "Warn", "Error", "Exited"};
        std::lock_guard<std::mutex> lk(mu);
        log.push_back(std::string(task) + " " + names[static_cast<int>(st)]);
    }
};

TEST(Tasks, MetricsTaskOnTheTickerEndsWithItsInputAndSignals) {
    // The clock starts half a second past kT0; after the ticker sleeps, advancing by 500 ms puts
    // it on kT0 + 1 s.
    ManualClock clock(kT0 + 500ms);
    auto ticker = NewTicker(1s, 1s, clock);
    ASSERT_TRUE(clock.WaitForSleepers());
    ASSERT_TRUE(clock.AdvanceAndSettle(500ms));  // aligned on the whole second
    Channel<QueryEventPtr> events(0);
    Channel<Sample> stats(queues::kStats);
    Channel<Unit> done(0);
    StatusLog status;
    MetricsSettings st;
    st.hostId = 3;
    st.status = &status;
    st.clock = [&] { return clock.Now(); };
    // Rendezvous queues all the way. The fan-out takes what is offered with the event it
    // waited for (at most one more through a rendezvous) and forwards that batch before
    // it takes anything else; so once the second of two markers after the ten has been
    // taken, the metrics loop has taken and counted all ten, before the next tick.
    auto fan = MakeFanOutOutputs<QueryEventPtr>(0, 1, 1);
    std::thread fanTask([&] { RunQueryEventFanOut(events, fan); });
    std::thread drain([&] { RunQueryEventDrain(*fan.outputs[1]); });
    std::thread task([&] { RunSampleMetricsTask(*ticker, *fan.outputs[0], stats, nullptr, st, &done); });
    while (!ticker->IsSubscribed("SampleMetrics")) std::this_thread::yield();
    for (int i = 0; i < 10; ++i) events.send(MakeEvent({.action = "q", .duration = 1ms, .queryId = 5}));
    // These two events on another digest are the markers described above, and they are left out of
    // the checks.
    for (int i = 0; i < 2; ++i) events.send(MakeEvent({.action = "q", .duration = 1ms, .queryId = 6}));
    // The tick fires at kT0 + 2 s, which becomes the timestamp checked next.
    ASSERT_TRUE(clock.AdvanceAndSettle(1s));
    Sample s = recv(stats);
    EXPECT_EQ(s.Timestamp, 1'700'000'002u);
    // The per-digest point name holds the action and the query id as sixteen hex digits.
    EXPECT_EQ(s.Points.at("host.queries.q.0000000000000005.tput").Value, 10);
    // More events, then the shutdown begins: the query-event queue closes first.
    for (int i = 0; i < 4; ++i) events.send(MakeEvent({.action = "q", .duration = 1ms, .queryId = 5}));
    events.close();
    EXPECT_FALSE(done.receive().has_value());
    task.join();
    fanTask.join();
    drain.join();
    Sample last = recv(stats);
    // Only the four events sent after the tick appear: the count for the digest restarts after
    // each report, and the final report is made when the input closes.
    EXPECT_EQ(last.Points.at("host.queries.q.0000000000000005.tput").Value, 4);
    EXPECT_FALSE(ticker->IsSubscribed("SampleMetrics"));
    ASSERT_GE(status.log.size(), 3u);
    EXPECT_EQ(status.log.front(), "SampleMetrics Started");
    EXPECT_EQ(status.log[1], "SampleMetrics OK");
    EXPECT_EQ(status.log.back(), "SampleMetrics Exited");
    ticker->Stop();
}

TEST(Tasks, TickerStopEndsTheSamplers) {
    ManualClock clock(kT0);
    auto ticker = NewTicker(1s, 1s, clock);
    Channel<ConnectionState> states(queues::kConnectionEvents);
    Channel<LoginEventCode> logins(queues::kLoginEvents);
    Channel<std::chrono::nanoseconds> syn(queues::kSynLatency);
    Channel<Sample> stats(queues::kStats);
    Channel<Unit> d1(0), d2(0), loginDone(0);
    StatusLog status;
    // Host id 1, not a dry run, with status reported to the log.
    EventSamplerSettings st{1, false, &status};
    std::thread a([&] { RunSnifferEventsTask(*ticker, states, stats, st, &d1); });
    std::thread b([&] { RunSynResponseTask(*ticker, syn, stats, st, &d2); });
    std::thread c([&] { RunLoginFailureTask(*ticker, logins, stats, st, &loginDone, nullptr); });
    for (const char* n : {"SampleSnifferEvents", "SampleSynResponseEvents", "SampleLoginFailureEvents"}) {
        while (!ticker->IsSubscribed(n)) std::this_thread::sleep_for(1ms);
    }
    states.close();  // the connection-state sampler ends with its queue
    // d1 is closed rather than sent on, so receive returns empty.
    EXPECT_FALSE(d1.receive().has_value());
    logins.close();  // so does the login-failure sampler
    EXPECT_FALSE(loginDone.receive().has_value());
    ticker->Stop();  // the SYN sampler ends with the ticker
    EXPECT_FALSE(d2.receive().has_value());
    // Blocks until the ticker has finished stopping.
    ticker->FinishCh().receive();
    a.join();
    b.join();
    c.join();
    // The status log is written from the task threads, so it is read under the same lock.
    std::lock_guard<std::mutex> lk(status.mu);
    for (const char* n : {"SampleSnifferEvents", "SampleSynResponseEvents", "SampleLoginFailureEvents"}) {
        EXPECT_NE(std::find(status.log.begin(), status.log.end(), std::string(n) + " Started"), status.log.end());
        EXPECT_NE(std::find(status.log.begin(), status.log.end(), std::string(n) + " Exited"), status.log.end());
    }
}

}  // namespace
}  // namespace ks
