/*
 * Tests the task helpers the driver builds on. StartRobust restarts a throwing task until it
 * returns normally. RunOrExit returns the error count when the task ends but ends the process with
 * code 2 once errors exceed the rate limit. A plain TaskGroup task that throws goes to the group's
 * exit hook, or ends the process with code 2. ApiTrafficWorker turns cumulative traffic reads into
 * one sample per tick, and FlushQueryLogOnTicks writes buffered rows on each tick and returns when
 * the ticker stops.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "app/tasks.h"
#include "core/ticker.h"

using namespace std::chrono_literals;
using ks::Channel;
using ks::TickTime;
using ks::WallTime;

namespace {}  // namespace

TEST(Tasks, StartRobustRestartsUntilNormalReturn) {
    ks::robustly::RunOptions o;
    // A silent logger keeps the expected restart messages out of the test output.
    o.Logger = [](const std::string&) {};
    std::atomic<int> calls{0};
    {
        ks::app::TaskGroup group;
        ks::app::StartRobust(
            group, "flaky",
            [&] {
                // Throws on the first two calls and returns on the third, so exactly three calls
                // prove that a normal return stops the restarts.
                if (++calls < 3) throw std::runtime_error("again");
            },
            o);
        group.JoinAll();
        EXPECT_TRUE(group.Running().empty());
    }
    EXPECT_EQ(calls.load(), 3);
}

TEST(TasksDeathTest, GivingUpEndsTheProcessWithCode2) {
    // The "threadsafe" style runs the death test in a freshly started copy of the test binary,
    // which matters because these helpers start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ks::robustly::RunOptions o;
    // A task failing about every millisecond is far above 1 error per second, so RunOrExit gives
    // up within the 50 ms window and prints the count and rate shown in the pattern.
    o.RateLimit = 1;
    o.Timeout = 50ms;
    o.Logger = [](const std::string&) {};
    EXPECT_EXIT(ks::app::RunOrExit(
                    [] {
                        std::this_thread::sleep_for(1ms);
                        throw std::runtime_error("always");
                    },
                    o),
                testing::ExitedWithCode(2), "panic: giving up after [0-9]+ errors at [0-9.]+/sec since ");
}

// A task nobody restarts must not vanish and leave the agent running without it.
TEST(TasksDeathTest, AFaultInAPlainTaskEndsTheProcessWithCode2) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A Go task has no restart: its exception ends the process with code 2 and the message names
    // the task.
    EXPECT_EXIT(
        {
            ks::app::TaskGroup group;
            group.Go("FanOut", [] { throw std::runtime_error("bad fan-out"); });
            group.JoinAll();
        },
        testing::ExitedWithCode(2), "panic: bad fan-out \\(task FanOut\\)");
}

TEST(Tasks, AFaultInAPlainTaskGoesToTheExitHook) {
    std::atomic<int> code{-1};
    // Given a hook, the group passes it the exit code instead of ending the process.
    ks::app::TaskGroup group([&](int c) { code = c; });
    group.Go("drain", [] { throw std::runtime_error("x"); });
    group.JoinAll();
    EXPECT_EQ(code.load(), 2);
}

TEST(Tasks, RunOrExitReturnsTheCountWhenTheTaskEnds) {
    ks::robustly::RunOptions o;
    o.Logger = [](const std::string&) {};
    int calls = 0;
    // RunOrExit returns the number of failures before the normal return, here 2.
    EXPECT_EQ(ks::app::RunOrExit(
                  [&] {
                      if (++calls <= 2) throw std::runtime_error("x");
                  },
                  o),
              2);
}

TEST(Tasks, ApiTrafficSamplePerTick) {
    // The stats queue holds 400 samples. The tick queue holds the 4 ticks that are sent before the
    // worker starts, and closing it makes the worker end after the third.
    Channel<ks::Sample> stats(400);
    Channel<TickTime> ticks(4);
    // Each read is a cumulative request count, byte count and bytes per endpoint. Counter ('c')
    // points carry the change since the last read: tick 0 gives 3 and 100, tick 1 gives 5−3 = 2
    // requests and no bytes line for a change of 0, and tick 2 gives 250−100 = 150 bytes and no
    // requests line. Gauge ('d') points carry the read values as they are.
    std::vector<ks::app::ApiTraffic> reads = {
        {3, 100, {{"checkin", 60}, {"Query Samples", 40}}},
        {5, 100, {{"checkin", 60}, {"Query Samples", 40}}},
        {5, 250, {{"checkin", 210}}},
    };
    size_t next = 0;
    int oks = 0, exits = 0;
    // Ticks fall half a second past each whole second; the samples' timestamps are the whole
    // seconds.
    for (int i = 0; i < 3; ++i) ticks.send(WallTime(std::chrono::seconds(1700000000 + i)) + 500ms);
    ticks.close();
    // The first callback runs once per tick (3 times) and the second once when the ticks close.
    ks::app::ApiTrafficWorker([&] { return reads[next++]; }, stats, 99, "ks-mysql-query", ticks,
                              {[&] { ++oks; }, [&] { ++exits; }});
    EXPECT_EQ(oks, 3);
    EXPECT_EQ(exits, 1);
    ASSERT_EQ(stats.size(), 3u);
    using Points = std::vector<std::tuple<std::string, double, char>>;
    // Sorting makes the comparison independent of the order of the sample's points.
    auto points = [](const ks::Sample& s) {
        Points out;
        for (const auto& [name, sp] : s.Points) out.emplace_back(name, sp.Value, sp.Type);
        std::sort(out.begin(), out.end());
        return out;
    };
    // The agent name appears with '-' turned into '_', and endpoint names are lower-cased with
    // spaces turned into '_', e.g. "Query Samples" becomes "query_samples".
    const std::string p = "agents.ks_mysql_query.api.";
    const Points want[] = {
        {{"agents.all.api.total.bytes_sent", 100, 'c'},
         {"agents.all.api.total.req_count", 3, 'c'},
         {p + "checkin.bytes_sent", 60, 'd'},
         {p + "query_samples.bytes_sent", 40, 'd'},
         {p + "total.bytes_sent", 100, 'd'},
         {p + "total.req_count", 3, 'd'}},
        {{"agents.all.api.total.req_count", 2, 'c'},
         {p + "checkin.bytes_sent", 60, 'd'},
         {p + "query_samples.bytes_sent", 40, 'd'},
         {p + "total.bytes_sent", 100, 'd'},
         {p + "total.req_count", 5, 'd'}},
        {{"agents.all.api.total.bytes_sent", 150, 'c'},
         {p + "checkin.bytes_sent", 210, 'd'},
         {p + "total.bytes_sent", 250, 'd'},
         {p + "total.req_count", 5, 'd'}},
    };
    for (int i = 0; i < 3; ++i) {
        auto s = stats.receive();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->Host, 99u);
        EXPECT_EQ(s->Timestamp, 1700000000u + static_cast<uint32_t>(i));
        EXPECT_EQ(points(*s), want[i]) << "tick " << i;
    }
}

TEST(Tasks, QueryLogFlusherEndsWhenTicksClose) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ks::ManualClock clock(WallTime(std::chrono::seconds(1700000000)));
    auto ticker = ks::NewTicker(-1ns, 1s, clock);
    ks::CsvWriter w(fds[1], 4096);
    auto sub = ticker->Subscribe("CsvWriter");
    std::thread flusher([&] { ks::app::FlushQueryLogOnTicks(*sub, w); });
    // Write gives false here, and the row stays in the 4096-byte buffer until a tick flushes it.
    ASSERT_FALSE(w.Write({"q"}));
    // Waits until something is sleeping on the manual clock, so the advances below reach the
    // ticker.
    ASSERT_TRUE(clock.WaitForSleepers());
    char buf[8] = {};
    // A tick can be missed while the flusher is not yet reading its queue, so the test advances
    // one second at a time (up to 200 times) and checks the pipe for 20 ms after each advance.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(clock.AdvanceAndSettle(1s));
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fds[0], &set);
        timeval tv{0, 20000};
        if (select(fds[0] + 1, &set, nullptr, nullptr, &tv) > 0) break;
    }
    // Exactly the two bytes of the one buffered row arrive.
    ASSERT_EQ(read(fds[0], buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "q\n");
    // Stopping the ticker ends the flusher's tick queue, which lets the thread return. The flusher
    // leaves its subscription behind as it goes.
    ticker->Stop();
    flusher.join();
    EXPECT_FALSE(ticker->IsSubscribed("CsvWriter"));
    EXPECT_TRUE(ticker->FinishCh().closed());
    close(fds[0]);
    close(fds[1]);
}
