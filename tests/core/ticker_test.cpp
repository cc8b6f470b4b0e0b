#include "core/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/error.h"

using namespace std::chrono_literals;
using ks::Channel;
using ks::ManualClock;
using ks::RecvStatus;
using ks::TickTime;
using ks::WallTime;

namespace {

// 2023-11-14 22:13:20 UTC plus 300 ms: not on a whole second.
const WallTime kStart = WallTime(std::chrono::seconds(1700000000)) + 300ms;

// A ticker on a hand-moved clock, already past its phase alignment.
struct ManualTicker {
    ManualClock clock{kStart};
    std::shared_ptr<ks::Ticker> ticker = ks::NewTicker(1s, 1s, clock);

    ManualTicker() {
        EXPECT_TRUE(clock.WaitForSleepers());
        EXPECT_TRUE(clock.AdvanceAndSettle(700ms));  // to the whole second
    }
    // One period later; returns once the tick has been delivered.
    void Tick() { ASSERT_TRUE(clock.AdvanceAndSettle(1s)); }
};

bool Take(ks::Subscriber& s, TickTime* out = nullptr) {
    TickTime t;
    const bool ok = s.C().try_receive(t) == RecvStatus::Ok;
    if (ok && out) *out = t;
    return ok;
}

}  // namespace

TEST(Ticker, PhaseAlignsFirstTick) {
    const struct {
        std::chrono::nanoseconds phase;
        std::chrono::nanoseconds period;
        WallTime firstWake;  // the end of the alignment sleep
    } cases[] = {
        {1s, 1s, WallTime(std::chrono::seconds(1700000001))},
        {250ms, 1s, WallTime(std::chrono::seconds(1700000001)) + 250ms},
        {500ms, 1s, WallTime(std::chrono::seconds(1700000000)) + 500ms},
        {0s, 10s, WallTime(std::chrono::seconds(1700000010))},
        {300ms, 1s, kStart + 1s},  // already in phase: no alignment, the timer's first period
        {-1ns, 1s, kStart + 1s},   // no phase: timer starts at once
    };
    for (const auto& c : cases) {
        ManualClock clock(kStart);
        auto ticker = ks::NewTicker(c.phase, c.period, clock);
        ASSERT_TRUE(clock.WaitForSleepers());
        EXPECT_EQ(clock.EarliestDeadline(), c.firstWake) << c.phase.count();
        ticker->Stop();
    }
}

TEST(Ticker, TicksFallOnWholeSecondsAndCarryTheirTime) {
    ManualTicker m;
    auto s = m.ticker->Subscribe("A");
    s->C();
    for (int i = 1; i <= 3; ++i) {
        m.Tick();
        TickTime t;
        ASSERT_TRUE(Take(*s, &t));
        EXPECT_EQ(t, WallTime(std::chrono::seconds(1700000001 + i)));
    }
    EXPECT_EQ(m.ticker->Dropped(), 0);
}

TEST(Ticker, LateWakeGivesOneTickNotABurst) {
    ManualTicker m;
    auto s = m.ticker->Subscribe("A");
    s->C();
    ASSERT_TRUE(m.clock.AdvanceAndSettle(5500ms));
    EXPECT_TRUE(Take(*s));
    EXPECT_FALSE(Take(*s));
    EXPECT_EQ(m.ticker->Dropped(), 0);
    // The schedule stays on whole seconds.
    EXPECT_EQ(m.clock.EarliestDeadline(), WallTime(std::chrono::seconds(1700000007)));
}

TEST(Ticker, SlowReaderDropsAndKeepsNewestTick) {
    ManualTicker m;
    auto every = m.ticker->Subscribe("every");
    auto second = m.ticker->Subscribe("second");
    every->C();
    second->C();
    for (int i = 1; i <= 10; ++i) {
        m.Tick();
        EXPECT_TRUE(Take(*every));
        if (i % 2 == 0) {
            TickTime t;
            ASSERT_TRUE(Take(*second, &t));
            EXPECT_EQ(t, m.clock.Now()) << "queue must hold the newest tick";
        }
    }
    const auto details = m.ticker->DroppedDetails();
    EXPECT_EQ(details.at("every"), 0);
    EXPECT_EQ(details.at("second"), 5);
    EXPECT_EQ(details.at("ticker"), 5);
    EXPECT_EQ(m.ticker->Dropped(), 5);
}

TEST(Ticker, UnstartedSubscriberGetsNothingAndDropsNothing) {
    ManualTicker m;
    auto s = m.ticker->Subscribe("lazy");
    for (int i = 0; i < 3; ++i) m.Tick();
    TickTime t;
    EXPECT_EQ(s->C().try_receive(t), RecvStatus::Empty);
    EXPECT_EQ(m.ticker->DroppedDetails().at("lazy"), 0);
    EXPECT_EQ(m.ticker->Dropped(), 0);
}

// Reading patterns against the cut-off rule: a subscriber reads after every
// `readEvery`-th tick. Consecutive drops record a single lost outcome, so the register
// fills more slowly for slower readers.
TEST(Ticker, CutOffByDroppedRate) {
    const struct {
        const char* what;
        int percent;
        int readEvery;  // 0: never reads
        int cutAtTick;  // 0: never cut within 120 ticks
    } cases[] = {
        // Outcomes 1,0,1,0,...: the 31st outcome is tick 31, the next drop is tick 32
        // with 16 ones of 32 = 50 %, below the 60 % asked for.
        {"alternating, 60% wanted", 40, 2, 32},
        // 50 % of 32 is not below 50: kept.
        {"alternating, 50% wanted", 50, 2, 0},
        // Outcomes 1,0,(lost again: nothing) per three ticks: outcome 31 is at tick 46,
        // the next drop at tick 47.
        {"every third tick, 60% wanted", 40, 3, 47},
        {"never reads: one lost outcome only", 40, 0, 0},
        {"reads every tick", 99, 1, 0},
        {"cut-off disabled by 0", 0, 2, 0},
        {"cut-off disabled by 100", 100, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ManualTicker m;
        auto s = m.ticker->Subscribe("S");
        s->C();
        s->NukeOnDroppedRate(c.percent);
        int cutAt = 0;
        for (int i = 1; i <= 120 && cutAt == 0; ++i) {
            m.Tick();
            if (s->NukedByDroppedRate()) {
                cutAt = i;
                break;
            }
            if (c.readEvery > 0 && i % c.readEvery == 0) {
                ASSERT_TRUE(Take(*s)) << i;
            }
        }
        EXPECT_EQ(cutAt, c.cutAtTick);
        if (c.cutAtTick > 0) {
            TickTime t;
            // The queued tick is drained, then the queue reports closed.
            while (s->C().try_receive(t) == RecvStatus::Ok) {
            }
            EXPECT_EQ(s->C().try_receive(t), RecvStatus::Closed);
            EXPECT_TRUE(m.ticker->IsSubscribed("S")) << "cut off, but still listed until Unsubscribe";
        }
    }
}

TEST(Ticker, NukeOnDroppedRateRestartsTheRegister) {
    ManualTicker m;
    auto s = m.ticker->Subscribe("S");
    s->C();
    s->NukeOnDroppedRate(40);
    for (int i = 1; i <= 31; ++i) {
        m.Tick();
        if (i % 2 == 0) {
            ASSERT_TRUE(Take(*s));
        }
    }
    s->NukeOnDroppedRate(40);  // fresh register: the drop at tick 32 no longer cuts
    m.Tick();
    EXPECT_FALSE(s->NukedByDroppedRate());
}

TEST(Ticker, SetPeriodAndPhase) {
    const struct {
        int period;
        int phase;
        std::vector<int> delivered;  // tick numbers 1..14 that reach the subscriber
    } cases[] = {
        {5, 2, {3, 8, 13}},
        {5, 0, {5, 10}},
        {5, 4, {1, 6, 11}},
        {5, 7, {1, 6, 11}},  // phase out of range: next tick
        {1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {0, 0, {}},
        {-3, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.period * 100 + c.phase);
        ManualTicker m;
        auto s = m.ticker->Subscribe("S");
        s->C();
        s->SetPeriod(c.period, c.phase);
        std::vector<int> got;
        for (int i = 1; i <= 14; ++i) {
            m.Tick();
            if (Take(*s)) got.push_back(i);
        }
        EXPECT_EQ(got, c.delivered);
        EXPECT_FALSE(s->C().closed()) << "a silenced subscriber keeps its queue open";
        EXPECT_EQ(m.ticker->Dropped(), 0);
    }
}

TEST(Ticker, SetPeriodDiscardsPendingTick) {
    ManualTicker m;
    auto s = m.ticker->Subscribe("S");
    s->C();
    m.Tick();
    s->SetPeriod(3, 0);
    EXPECT_FALSE(Take(*s)) << "a pending tick of the old period is dropped";
    // The discarded tick counts as one of the ticks to skip: delivery on the 2nd tick.
    m.Tick();
    EXPECT_FALSE(Take(*s));
    m.Tick();
    EXPECT_TRUE(Take(*s));
}

TEST(Ticker, ResubscribeClosesOldAndInheritsDrops) {
    ManualTicker m;
    auto first = m.ticker->Subscribe("X");
    first->C();
    m.Tick();
    m.Tick();  // one drop
    auto second = m.ticker->Subscribe("X");
    TickTime t;
    while (first->C().try_receive(t) == RecvStatus::Ok) {
    }
    EXPECT_EQ(first->C().try_receive(t), RecvStatus::Closed);
    EXPECT_EQ(m.ticker->DroppedDetails().at("X"), 1);
    first->Unsubscribe();
    EXPECT_TRUE(m.ticker->IsSubscribed("X")) << "the old subscriber must not remove the new one";
    second->C();
    m.Tick();
    EXPECT_TRUE(Take(*second));
    second->Unsubscribe();
    EXPECT_FALSE(m.ticker->IsSubscribed("X"));
}

TEST(Ticker, StopAndFinish) {
    {
        ManualTicker m;
        m.ticker->Stop();
        EXPECT_TRUE(m.ticker->Stopped());
        EXPECT_TRUE(m.ticker->StopCh().closed());
        EXPECT_TRUE(m.ticker->FinishCh().closed()) << "no subscriber: finished at once";
    }
    {
        ManualTicker m;
        auto a = m.ticker->Subscribe("a");
        auto b = m.ticker->Subscribe("b");
        a->C();
        m.ticker->Stop();
        m.ticker->Stop();  // idempotent
        // The ticker task closes every queue, started or not.
        ks::Unit u;
        TickTime t;
        EXPECT_EQ(a->C().receive_for(t, 10s), RecvStatus::Closed);
        EXPECT_EQ(b->C().receive_for(t, 10s), RecvStatus::Closed);
        EXPECT_FALSE(m.ticker->FinishCh().closed());
        a->Unsubscribe();
        EXPECT_EQ(m.ticker->FinishCh().try_receive(u), RecvStatus::Empty);
        b->Unsubscribe();
        EXPECT_EQ(m.ticker->FinishCh().try_receive(u), RecvStatus::Closed);
        // A late subscription on a stopped ticker is closed at once.
        auto late = m.ticker->Subscribe("late");
        EXPECT_TRUE(late->C().closed());
    }
}

TEST(Ticker, DrySubscriptionListsTheNameOnly) {
    ManualTicker m;
    auto dry = m.ticker->DrySubscribe("sniffer.Run.lo");
    EXPECT_TRUE(dry->C().closed());
    EXPECT_TRUE(m.ticker->IsSubscribed("sniffer.Run.lo"));
    const auto details = m.ticker->DroppedDetails();
    EXPECT_EQ(details.size(), 2u);
    EXPECT_EQ(details.count("ticker"), 1u);
    EXPECT_EQ(details.count("sniffer.Run.lo"), 1u);
    m.ticker->Stop();
    EXPECT_FALSE(m.ticker->FinishCh().closed()) << "listed until it unsubscribes";
    dry->Unsubscribe();
    EXPECT_TRUE(m.ticker->FinishCh().closed());
}

TEST(Ticker, HoldKeepsFinishOpenForATaskNotYetSubscribed) {
    ManualTicker m;
    auto hold = m.ticker->Hold();
    auto copy = hold;
    m.ticker->Stop();
    EXPECT_FALSE(m.ticker->FinishCh().closed()) << "a held ticker is not finished without subscribers";
    // The late task subscribes, finds its ticks closed, and leaves; its hold goes last.
    auto late = m.ticker->Subscribe("late");
    EXPECT_TRUE(late->C().closed());
    late->Unsubscribe();
    hold.reset();
    EXPECT_FALSE(m.ticker->FinishCh().closed()) << "every copy of the handle holds";
    copy.reset();
    EXPECT_TRUE(m.ticker->FinishCh().closed());
    // A hold taken and given back before the stop leaves nothing behind.
    ManualTicker n;
    n.ticker->Hold().reset();
    n.ticker->Stop();
    EXPECT_TRUE(n.ticker->FinishCh().closed());
}

TEST(Ticker, NukeClosesQueueButKeepsName) {
    ManualTicker m;
    auto s = m.ticker->Subscribe("n");
    s->C();
    s->Nuke();
    m.Tick();
    TickTime t;
    EXPECT_EQ(s->C().try_receive(t), RecvStatus::Closed);
    EXPECT_TRUE(m.ticker->IsSubscribed("n"));
    EXPECT_FALSE(s->NukedByDroppedRate());
}

TEST(Ticker, NonPositivePeriodIsAFault) {
    EXPECT_THROW(ks::NewTicker(0s, 0s), ks::ProgrammingFault);
    EXPECT_THROW(ks::NewTicker(0s, -1s), ks::ProgrammingFault);
}

// Real clock, real threads: tasks that subscribe, read until their queue closes and
// unsubscribe, as the agent's periodic tasks do; Stop must end them all and finish.
TEST(Ticker, RealClockTasksEndAfterStop) {
    auto ticker = ks::NewTicker(-1ns, 5ms);
    std::atomic<int> ticks{0};
    std::vector<std::thread> tasks;
    for (int i = 0; i < 4; ++i) {
        tasks.emplace_back([&, i] {
            auto s = ticker->Subscribe("task" + std::to_string(i));
            auto& q = s->C();
            while (q.receive()) ticks.fetch_add(1);
            s->Unsubscribe();
        });
    }
    while (ticks.load() < 20) std::this_thread::sleep_for(1ms);
    ticker->Stop();
    ks::Unit u;
    EXPECT_EQ(ticker->FinishCh().receive_for(u, 10s), RecvStatus::Closed);
    for (auto& t : tasks) t.join();
    EXPECT_EQ(ticker->DroppedDetails().size(), 1u);
}
