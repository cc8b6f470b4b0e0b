/*
 * Tests the driver's SnifferAgent by swapping its parts for fakes that use the driver's real
 * queues. Trace collects ordered events from every thread, through the onStep hook and the fake
 * tasks, and FakeRun supplies one fake per part that counts what it consumed. The tests check that
 * shutdown closes each queue only after its producers have ended and waits for every consumer,
 * including periodic tasks that subscribe late. They also cover queue capacities, dry-run and
 * missing-consumer draining, the exit deadline, the startup line, the instance lock, the query log
 * and the no-traffic restart callback.
 */
#include "app/driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/queue_capacities.h"
#include "log/log.h"

using namespace std::chrono_literals;
using ks::Channel;
using ks::RecvStatus;
using ks::Unit;
using ks::app::AgentContext;
using ks::app::AgentOptions;
using ks::app::AgentParts;
using ks::app::DriverSettings;
using ks::app::SnifferAgent;
using ks::app::TickQueue;

namespace {

// What happened during a run, in order, from every thread.
class Trace {
public:
    // Called from many task threads, so every access goes through the mutex.
    void Add(std::string what) {
        std::lock_guard<std::mutex> lk(mu_);
        events_.push_back(std::move(what));
    }
    // Returns a copy, so callers can search it while tasks keep adding.
    std::vector<std::string> Events() const {
        std::lock_guard<std::mutex> lk(mu_);
        return events_;
    }
    // Position of an event; fails the test when it is missing.
    size_t At(const std::string& what) const {
        const auto ev = Events();
        const auto it = std::find(ev.begin(), ev.end(), what);
        EXPECT_NE(it, ev.end()) << "missing event: " << what;
        // For a missing event this returns the event count, past every real position, after the
        // expectation above has already failed the test.
        return static_cast<size_t>(it - ev.begin());
    }
    bool Has(const std::string& what) const {
        const auto ev = Events();
        return std::find(ev.begin(), ev.end(), what) != ev.end();
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> events_;
};

// Records every task state change in order. Count matches task name and state exactly, so a task
// that starts twice counts 2.
class StatusLog : public ks::TaskStatusRecorder {
public:
    void Update(std::string_view task, ks::TaskState state) override {
        std::lock_guard<std::mutex> lk(mu_);
        records.emplace_back(std::string(task), state);
    }
    int Count(const std::string& task, ks::TaskState state) {
        std::lock_guard<std::mutex> lk(mu_);
        return static_cast<int>(std::count(records.begin(), records.end(), std::make_pair(task, state)));
    }
    std::mutex mu_;
    std::vector<std::pair<std::string, ks::TaskState>> records;
};

// Log lines captured for the life of the object.
class LogCapture {
public:
    // Replaces the global log sink for the life of the object and restores the default in the
    // destructor, so only one capture should be alive at a time.
    LogCapture() {
        ks::log::SetSink([this](std::string_view line) {
            std::lock_guard<std::mutex> lk(mu_);
            text_.append(line);
        });
    }
    ~LogCapture() { ks::log::ResetSink(); }
    std::string Text() {
        std::lock_guard<std::mutex> lk(mu_);
        return text_;
    }

private:
    std::mutex mu_;
    std::string text_;
};

// Host id 77 shows up in the startup line and in the no-traffic event. The digest queue size of
// 500 becomes the droppedSamples capacity.
AgentOptions testOptions() {
    AgentOptions o;
    o.hostId = 77;
    o.fetchConfig = false;
    o.digestQueueSize = 500;
    return o;
}

// Runs until the ticks close, counting them.
void idleOnTicks(TickQueue& ticks) {
    // Returns only when the ticker closes this subscriber's queue, that is, after the ticker has
    // been stopped.
    while (ticks.receive()) {
    }
}

// Fake parts on the real queues: each one consumes its input the way the real task
// does, counts what it saw and records when it ended.
struct FakeRun {
    Trace trace;
    StatusLog status;
    std::atomic<int> fannedOut{0}, metricsSeen{0}, sampledSeen{0}, samplesDelivered{0}, droppedSeen{0}, lruSeen{0},
        loginSeen{0}, statsSent{0}, statsReceived{0}, lostSends{0};
    // 3000 is well above the 1024 slots of the query event and fan-out queues, so items get
    // through only if every stage keeps consuming.
    int events = 3000;

    AgentParts Parts() {
        AgentParts p;
        p.status = &status;
        p.onStep = [this](std::string_view s) { trace.Add("step:" + std::string(s)); };
        p.exitProcess = [this](int code) { trace.Add("exit:" + std::to_string(code)); };
        p.capture = [this](AgentContext& ctx) {
            // More events than any queue holds: only a working pipeline gets them through.
            for (int i = 0; i < events; ++i) {
                // A send that returns false went to a closed queue. Counting it as lost lets the
                // test prove that no producer outlived its queue.
                if (!ctx.queues.queryEvents.send(nullptr)) ++lostSends;
            }
            for (int i = 0; i < 200; ++i) {
                if (!ctx.queues.lruChannel->send(ks::ConnectionState::OpenSyn)) ++lostSends;
                if (!ctx.queues.loginEvents->send(ks::LoginEventCode::Failure)) ++lostSends;
            }
            trace.Add("capture end");
        };
        // Forwards each event to both outputs and closes them once its input closes. That closing
        // is what lets the downstream tasks end.
        p.fanOut = [this](AgentContext& ctx) {
            while (auto ev = ctx.queues.queryEvents.receive()) {
                ++fannedOut;
                ctx.queues.fanOut[0]->send(*ev);
                ctx.queues.fanOut[1]->send(*ev);
            }
            ctx.queues.fanOut[0]->close();
            ctx.queues.fanOut[1]->close();
            trace.Add("fanout end");
        };
        p.digestMetrics =
            ks::app::WithTicks("SampleMetrics", "SampleMetrics", [this](AgentContext& ctx, TickQueue& ticks) {
                // Waits on two queues at once and stops when either closes. When the ticks close
                // first, it drains what is still queued with try_receive, so metricsSeen still
                // reaches the full event count.
                bool open = true;
                ks::Select sel;
                sel.on_receive(*ctx.queues.fanOut[0],
                               [&](std::optional<ks::QueryEventPtr> e) {
                                   if (e) {
                                       ++metricsSeen;
                                   } else {
                                       open = false;
                                   }
                               })
                    .on_receive(ticks, [&](std::optional<ks::TickTime> t) {
                        if (!t) {
                            // As the real loop does: the ticks end after the fan-out
                            // did, and what is still queued belongs to the last report.
                            ks::QueryEventPtr ev;
                            while (ctx.queues.fanOut[0]->try_receive(ev) == ks::RecvStatus::Ok) ++metricsSeen;
                            open = false;
                            return;
                        }
                        // Each tick sends one sample to the stats queue. A refused send shows that
                        // stats was closed while a periodic task could still write.
                        ks::Sample s;
                        s.Host = ctx.options.hostId;
                        if (ctx.queues.stats->send(std::move(s))) {
                            ++statsSent;
                        } else {
                            ++lostSends;
                        }
                    });
                while (open) sel.wait();
                trace.Add("metrics end");
            });
        // Consumes fan-out output 1. For each event it sends to samples, which is null when
        // sampling is off, and to droppedSamples.
        p.sampleStats = ks::app::WithTicks("SampleStats", "DigestQueue", [this](AgentContext& ctx, TickQueue&) {
            while (ctx.queues.fanOut[1]->receive()) {
                ++sampledSeen;
                if (ctx.queues.samples && !ctx.queues.samples->send(nullptr)) ++lostSends;
                if (!ctx.queues.droppedSamples->send(ks::SampleDigestCount{ks::SampleDigestState::SampleFailedSend, 1})) ++lostSends;
            }
            trace.Add("samplestats end");
        });
        p.trackDigests =
            ks::app::WithTicks("TrackSamplesDigests", "TrackSamplesDigests", [this](AgentContext& ctx, TickQueue&) {
                while (ctx.queues.droppedSamples->receive()) ++droppedSeen;
                trace.Add("trackdigests end");
            });
        // Drains samples until that queue closes, then blocks until the driver raises the exit
        // request. The two trace entries let the test check that order.
        p.connectMetrics = [this](AgentContext& ctx) {
            if (ctx.queues.samples) {
                while (ctx.queues.samples->receive()) ++samplesDelivered;
            }
            trace.Add("samples closed");
            ctx.queues.connectMetricsExitRequest->receive();
            trace.Add("connectmetrics end");
        };
        p.snifferEvents =
            ks::app::WithTicks("SampleSnifferEvents", "SampleSnifferEvents", [this](AgentContext& ctx, TickQueue&) {
                while (ctx.queues.lruChannel->receive()) ++lruSeen;
                trace.Add("snifferevents end");
            });
        // Its queue closes only after the ticker has finished, so this fake ends on its ticks
        // alone.
        p.synResponses = ks::app::WithTicks("SampleSynResponseEvents", "SampleSynResponseEvents",
                                            [this](AgentContext&, TickQueue& ticks) {
                                                // Its queue closes only after the ticker has finished: it ends on the
                                                // ticks.
                                                idleOnTicks(ticks);
                                                trace.Add("synresponses end");
                                            });
        p.loginFailures = ks::app::WithTicks("SampleLoginFailureEvents", "SampleLoginFailureEvents",
                                             [this](AgentContext& ctx, TickQueue&) {
                                                 while (ctx.queues.loginEvents->receive()) ++loginSeen;
                                                 trace.Add("loginfailures end");
                                             });
        p.checkinLoop = ks::app::WithTicks(
            "SendLoop", "SendLoop",
            [this](AgentContext&, TickQueue& t) {
                idleOnTicks(t);
                trace.Add("checkin end");
            },
            false);
        p.apiTraffic = ks::app::WithTicks(
            "GetApiTraffic", "GetApiTraffic",
            [this](AgentContext&, TickQueue& t) {
                idleOnTicks(t);
                trace.Add("apitraffic end");
            },
            false);
        p.featureLoop = ks::app::WithTicks(
            "FeatureSendLoop", "FeatureSendLoop",
            [this](AgentContext&, TickQueue& t) {
                idleOnTicks(t);
                trace.Add("features end");
            },
            false);
        // Counts every sample that reached the sender, then signals the driver once through
        // quitSendAgg.
        p.sendToAggregator = [this](AgentContext& ctx) {
            while (ctx.queues.stats->receive()) ++statsReceived;
            trace.Add("aggregator end");
            // This queue has capacity 0 (see QueuesHaveTheirCapacities), and this one send pairs
            // with the driver's "wait quitSendAgg" step.
            ctx.queues.quitSendAgg->send(Unit{});  // a single write, as the sender does
        };
        return p;
    }
};

}  // namespace

TEST(Driver, ShutdownClosesProducersFirstAndAwaitsEveryConsumer) {
    FakeRun run;
    AgentOptions o = testOptions();
    Channel<ks::QueryEventPtr> events(ks::queues::kQueryEvents);
    {
        // Default settings, so there is no SYN response queue for this run.
        SnifferAgent agent(o, DriverSettings{}, run.Parts(), events);
        agent.Run();
        agent.JoinTasks();
        EXPECT_TRUE(agent.RunningTasks().empty());
        // After the run the one-second ticker is stopped and its finish queue closed.
        EXPECT_TRUE(agent.OneSec()->Stopped());
        EXPECT_TRUE(agent.OneSec()->FinishCh().closed());
        EXPECT_EQ(agent.OneSec()->DroppedDetails().size(), 1u) << "every subscriber left";
    }
    const Trace& t = run.trace;
    // Every item reached its consumer; nothing was sent to a closed queue.
    EXPECT_EQ(run.lostSends.load(), 0);
    EXPECT_EQ(run.fannedOut.load(), run.events);
    EXPECT_EQ(run.metricsSeen.load(), run.events);
    EXPECT_EQ(run.sampledSeen.load(), run.events);
    EXPECT_EQ(run.samplesDelivered.load(), run.events);
    EXPECT_EQ(run.droppedSeen.load(), run.events);
    EXPECT_EQ(run.lruSeen.load(), 200);
    EXPECT_EQ(run.loginSeen.load(), 200);
    // Every sample the periodic task sent on a tick reached the sender, so stats was closed only
    // after all such tasks had ended.
    EXPECT_EQ(run.statsReceived.load(), run.statsSent.load());

    // The steps, in the order of the shutdown.
    const char* steps[] = {"step:close query events",
                           "step:close watchdog stop",
                           "step:close lruChannel",
                           "step:wait quitSampleStats",
                           "step:close droppedSamples",
                           "step:close samples",
                           "step:raise metrics exit request",
                           "step:close login events",
                           "step:wait loginEventsDone",
                           "step:stop oneSec",
                           "step:wait oneSec finished",
                           "step:wait metricsDone",
                           "step:close stats",
                           "step:wait quitSendAgg",
                           "step:returned"};
    // Comparing each step with the one before it checks the whole sequence. A missing step fails
    // through At.
    for (size_t i = 1; i < std::size(steps); ++i) EXPECT_LT(t.At(steps[i - 1]), t.At(steps[i])) << steps[i];
    EXPECT_LT(t.At("capture end"), t.At("step:close query events"));
    // Each consumer ended before the driver closed the next queue downstream.
    EXPECT_LT(t.At("samplestats end"), t.At("step:close droppedSamples"));
    EXPECT_LT(t.At("samples closed"), t.At("connectmetrics end"));
    EXPECT_LT(t.At("step:raise metrics exit request"), t.At("connectmetrics end"));
    EXPECT_LT(t.At("loginfailures end"), t.At("step:stop oneSec"));
    for (const char* tickerTask : {"metrics end", "trackdigests end", "snifferevents end", "synresponses end",
                                   "checkin end", "apitraffic end", "features end"}) {
        EXPECT_LT(t.At(tickerTask), t.At("step:close stats")) << tickerTask;
    }
    EXPECT_LT(t.At("step:close stats"), t.At("aggregator end"));
    EXPECT_LT(t.At("aggregator end"), t.At("step:returned"));
    // The fake exitProcess would have recorded "exit:0" had the deadline fired during this run.
    EXPECT_FALSE(t.Has("exit:0")) << "the exit deadline is disarmed when the agent goes";

    // The common wrapper records each ticker task as started and exited.
    for (const char* task : {"SampleMetrics", "TrackSamplesDigests", "SampleStats", "SampleSnifferEvents",
                             "SampleSynResponseEvents", "SampleLoginFailureEvents"}) {
        // Each of these six tasks is recorded as started once and exited once.
        EXPECT_EQ(run.status.Count(task, ks::TaskState::Started), 1) << task;
        EXPECT_EQ(run.status.Count(task, ks::TaskState::Exited), 1) << task;
    }
}

TEST(Driver, ShutdownWaitsForTickerTasksThatHaveNotSubscribedYet) {
    // Each periodic task, slow to start (a busy machine), writes one last sample when its
    // ticks end. The capture is over before any of them has subscribed, so the shutdown
    // must still wait for them before it closes the stats queue.
    FakeRun run;
    // Ten events keep the capture short, so it ends before the slow tasks below have subscribed.
    run.events = 10;
    AgentParts p = run.Parts();
    std::atomic<int> lastSent{0}, lastLost{0};
    // Wraps a periodic task with a 300 ms delay before it subscribes. Once its ticks end it sends
    // one last sample, and a refused send counts in lastLost.
    auto slowStart = [&](std::string name) {
        auto inner = ks::app::WithTicks(name, name, [&, name](AgentContext& ctx, TickQueue& t) {
            idleOnTicks(t);
            ks::Sample s;
            if (ctx.queues.stats->send(std::move(s))) {
                ++lastSent;
                ++run.statsSent;
            } else {
                ++lastLost;
            }
            run.trace.Add(name + " end");
        });
        return [inner](AgentContext& ctx) {
            std::this_thread::sleep_for(300ms);
            inner(ctx);
        };
    };
    p.checkinLoop = slowStart("SendLoop");
    p.apiTraffic = slowStart("GetApiTraffic");
    p.featureLoop = slowStart("FeatureSendLoop");
    p.synResponses = slowStart("SampleSynResponseEvents");
    Channel<ks::QueryEventPtr> events(ks::queues::kQueryEvents);
    AgentOptions o = testOptions();
    DriverSettings settings;
    // Turning the SYN flag on gives the SYN responses task a role in this run.
    settings.synFlag = true;
    {
        SnifferAgent agent(o, settings, p, events);
        agent.Run();
        agent.JoinTasks();
    }
    EXPECT_EQ(lastLost.load(), 0);
    // All four slow tasks got their final sample into the stats queue.
    EXPECT_EQ(lastSent.load(), 4);
    EXPECT_EQ(run.statsReceived.load(), run.statsSent.load());
    for (const char* task : {"SendLoop end", "GetApiTraffic end", "FeatureSendLoop end", "SampleSynResponseEvents end"}) {
        EXPECT_LT(run.trace.At(task), run.trace.At("step:close stats")) << task;
    }
}

TEST(Driver, QueuesHaveTheirCapacities) {
    const struct {
        bool dry, disableSampling, syn;
        int64_t digestQueueSize;
    } cases[] = {{false, false, true, 500}, {true, true, false, 77}};
    for (const auto& c : cases) {
        AgentOptions o = testOptions();
        o.dryRun = c.dry;
        o.disableSampling = c.disableSampling;
        o.digestQueueSize = c.digestQueueSize;
        DriverSettings s;
        s.synFlag = c.syn;
        Channel<ks::QueryEventPtr> events(ks::queues::kQueryEvents);
        AgentParts p;
        std::map<std::string, size_t> caps;
        bool sawSamples = false, sawSyn = false;
        p.capture = [&](AgentContext& ctx) {
            auto& q = ctx.queues;
            caps["stats"] = q.stats->capacity();
            caps["droppedSamples"] = q.droppedSamples->capacity();
            caps["lruChannel"] = q.lruChannel->capacity();
            caps["loginEvents"] = q.loginEvents->capacity();
            caps["fanOut0"] = q.fanOut[0]->capacity();
            caps["fanOut1"] = q.fanOut[1]->capacity();
            caps["metricAgentData"] = q.metricAgentData->capacity();
            // The five signal queue capacities are unsigned, so a sum of 0 means each of them has
            // capacity 0.
            caps["signals"] = q.quitSendAgg->capacity() + q.watchdogStop->capacity() + q.quitSampleStats->capacity() +
                              q.loginEventsDone->capacity() + q.connectMetricsExitRequest->capacity();
            sawSamples = q.samples != nullptr;
            if (q.samples) caps["samples"] = q.samples->capacity();
            sawSyn = q.synResponseChan != nullptr;
            if (q.synResponseChan) caps["synResponseChan"] = q.synResponseChan->capacity();
        };
        // Only the capture is set. As MissingConsumersAreDrained shows, the driver drains the
        // other queues, so Run returns without JoinTasks.
        SnifferAgent agent(o, s, p, events);
        agent.Run();
        EXPECT_EQ(caps["stats"], 400u);
        // droppedSamples follows the digest queue size option: 500 in the first case, 77 in the
        // second.
        EXPECT_EQ(caps["droppedSamples"], static_cast<size_t>(c.digestQueueSize));
        EXPECT_EQ(caps["lruChannel"], 64u);
        EXPECT_EQ(caps["loginEvents"], 64u);
        EXPECT_EQ(caps["fanOut0"], 1024u);
        EXPECT_EQ(caps["fanOut1"], 1024u);
        EXPECT_EQ(caps["metricAgentData"], 512u);
        EXPECT_EQ(caps["signals"], 0u);
        EXPECT_EQ(events.capacity(), 1024u);
        EXPECT_EQ(sawSamples, !c.disableSampling);
        if (sawSamples) {
            EXPECT_EQ(caps["samples"], 102u);
        }
        EXPECT_EQ(sawSyn, c.syn);
        if (sawSyn) {
            EXPECT_EQ(caps["synResponseChan"], 64u);
        }
    }
}

// In dry-run nothing leaves the process: the network tasks are not started, and the
// statistics and samples are drained and discarded however many there are.
TEST(Driver, DryRunDrainsAndStartsNoNetworkTask) {
    // Both with and without sampling, since the samples queue exists only when sampling is on.
    for (bool disableSampling : {false, true}) {
        SCOPED_TRACE(disableSampling);
        FakeRun run;
        AgentParts p = run.Parts();
        std::atomic<int> networkCalls{0};
        p.connectMetrics = [&](AgentContext&) { ++networkCalls; };
        p.sendToAggregator = [&](AgentContext&) { ++networkCalls; };
        p.checkinLoop = ks::app::WithTicks(
            "SendLoop", "SendLoop", [&](AgentContext&, TickQueue&) { ++networkCalls; }, false);
        p.apiTraffic = ks::app::WithTicks(
            "GetApiTraffic", "GetApiTraffic", [&](AgentContext&, TickQueue&) { ++networkCalls; }, false);
        p.capture = [&](AgentContext& ctx) {
            for (int i = 0; i < 1000; ++i) {
                // 1000 items exceed the stats capacity of 400 and the samples capacity of 102. A
                // send would block or fail unless the driver drains these queues.
                if (!ctx.queues.stats->send(ks::Sample{})) ++run.lostSends;
                if (ctx.queues.samples && !ctx.queues.samples->send(nullptr)) ++run.lostSends;
            }
            run.trace.Add("capture end");
        };
        AgentOptions o = testOptions();
        o.dryRun = true;
        o.disableSampling = disableSampling;
        Channel<ks::QueryEventPtr> events(ks::queues::kQueryEvents);
        {
            SnifferAgent agent(o, DriverSettings{}, p, events);
            agent.Run();
            agent.JoinTasks();
        }
        EXPECT_EQ(networkCalls.load(), 0);
        EXPECT_EQ(run.lostSends.load(), 0);
        // No sender runs in dry-run, so the driver does not wait for one.
        EXPECT_FALSE(run.trace.Has("step:wait quitSendAgg"));
        EXPECT_FALSE(run.trace.Has("step:raise metrics exit request"));
        // The samples queue is drained and closed only when it exists, that is, when sampling is
        // on.
        EXPECT_EQ(run.trace.Has("step:wait sample drain"), !disableSampling);
        EXPECT_EQ(run.trace.Has("step:close samples"), !disableSampling);
        EXPECT_TRUE(run.trace.Has("features end")) << "the feature loop runs in dry-run too";
    }
}

// With no consumer wired for any queue the driver drains them all, so a flood from
// the capture side never blocks and shutdown completes.
TEST(Driver, MissingConsumersAreDrained) {
    for (bool dry : {false, true}) {
        SCOPED_TRACE(dry);
        AgentOptions o = testOptions();
        o.dryRun = dry;
        Channel<ks::QueryEventPtr> events(ks::queues::kQueryEvents);
        std::atomic<int> lost{0};
        AgentParts p;
        std::vector<std::string> steps;
        p.onStep = [&](std::string_view s) { steps.emplace_back(s); };
        p.capture = [&](AgentContext& ctx) {
            auto& q = ctx.queues;
            // 3000 query events and 600 items on each other queue are more than those queues hold
            // (1024, 400, 102, 64, 500 and 512 slots), so only draining by the driver lets the
            // capture finish.
            for (int i = 0; i < 3000; ++i) {
                if (!q.queryEvents.send(nullptr)) ++lost;
                if (i < 600) {
                    if (!q.stats->send(ks::Sample{})) ++lost;
                    if (!q.samples->send(nullptr)) ++lost;
                    if (!q.lruChannel->send(ks::ConnectionState::CloseFin)) ++lost;
                    if (!q.loginEvents->send(ks::LoginEventCode::OtherError)) ++lost;
                    if (!q.synResponseChan->send(1ms)) ++lost;
                    if (!q.droppedSamples->send(ks::SampleDigestCount{ks::SampleDigestState::SampleImportant, 1})) ++lost;
                    if (!q.metricAgentData->send(ks::MetricAgentData{})) ++lost;
                }
            }
        };
        SnifferAgent agent(o, DriverSettings{}, p, events);
        agent.Run();
        agent.JoinTasks();
        EXPECT_EQ(lost.load(), 0);
        // "returned" as the last step shows Run went all the way through its shutdown.
        EXPECT_EQ(steps.back(), "returned");
        EXPECT_TRUE(agent.RunningTasks().empty());
    }
}

// A ticker task that does not leave after the ticker stopped: the deadline names it
// and ends the process with code 0.
TEST(Driver, ExitDeadlineNamesTheTasksThatDidNotLeave) {
    const struct {
        const char* what;
        bool stuckTicker;
        std::string wantLine;
    } cases[] = {
        {"stuck ticker task", true,
         std::string("ks-mysql-query version ") + ks::kVersion +
             " exiting main. Some tickers didn't exit: [SampleMetrics]"},
        {"stuck aggregator sender", false,
         std::string("ks-mysql-query version ") + ks::kVersion + " exiting main. SendToAggregator didn't exit."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture logs;
        // With capacity 0 and no sender, receive blocks until the queue is closed at the end of
        // the case. This keeps the stuck task running past the deadline.
        Channel<Unit> release(0);
        Channel<int> exits(4);
        AgentParts p;
        p.exitDeadline = 200ms;
        // The hook passes the code on instead of ending the test process.
        p.exitProcess = [&](int code) { exits.send(code); };
        if (c.stuckTicker) {
            p.digestMetrics =
                ks::app::WithTicks("SampleMetrics", "SampleMetrics", [&](AgentContext&, TickQueue& ticks) {
                    idleOnTicks(ticks);
                    release.receive();  // still "working" after its ticks closed
                });
        } else {
            p.sendToAggregator = [&](AgentContext& ctx) {
                ks::Drain(*ctx.queues.stats);
                release.receive();
                ctx.queues.quitSendAgg->close();
            };
        }
        AgentOptions o = testOptions();
        Channel<ks::QueryEventPtr> events(ks::queues::kQueryEvents);
        SnifferAgent agent(o, DriverSettings{}, p, events);
        // Run stays blocked on the stuck task until it is released, so it runs on its own thread
        // while the test waits for the deadline.
        std::thread runner([&] { agent.Run(); });
        int code = -1;
        // Allows up to 20 s for the 200 ms deadline to fire.
        ASSERT_EQ(exits.receive_for(code, 20s), RecvStatus::Ok);
        EXPECT_EQ(code, 0);
        EXPECT_NE(logs.Text().find(c.wantLine), std::string::npos) << logs.Text();
        release.close();
        runner.join();
        // After its release the stuck task ends, and Run logs the normal "exiting main" line.
        EXPECT_NE(logs.Text().find(std::string("ks-mysql-query version ") + ks::kVersion + " exiting main\n"),
                  std::string::npos);
    }
}

// From the cases: the capture mode is printed lower-case. Subsampling 3 appears as "2**3" and 0
// prints nothing. "auto" IPv6 shows what the capture decided, e.g. "auto->disabled", while "true"
// shows just "enabled".
TEST(Driver, StartupLine) {
    const struct {
        std::string supportIpv6;
        bool ipv6;
        uint64_t subsampling;
        std::string mode;
        std::string want;
    } cases[] = {
        {"auto", true, 0, "sync",
         std::string("ks-mysql-query version ") + ks::kVersion +
             " (sync/1) on host 77 starting, binding to 127.0.0.1:3306 (IPv6 "
             "auto->enabled) maxConn=8000 maxDigestSlots=20000, sending to [/tmp/agg.sock 127.0.0.1:8034] and "
             "https://api.example.test/api"},
        {"auto", false, 3, "ASYNC",
         std::string("ks-mysql-query version ") + ks::kVersion +
             " (async/1) on host 77 starting, binding to 127.0.0.1:3306 (IPv6 "
             "auto->disabled) maxConn=8000 maxDigestSlots=20000, subsampling 2**3, sending to [/tmp/agg.sock "
             "127.0.0.1:8034] and https://api.example.test/api"},
        {"true", true, 0, "Auto",
         std::string("ks-mysql-query version ") + ks::kVersion +
             " (auto/1) on host 77 starting, binding to 127.0.0.1:3306 (IPv6 enabled) "
             "maxConn=8000 maxDigestSlots=20000, sending to [/tmp/agg.sock 127.0.0.1:8034] and "
             "https://api.example.test/api"},
    };
    for (const auto& c : cases) {
        AgentOptions o = testOptions();
        o.supportIpv6 = c.supportIpv6;
        o.captureSubsampling = c.subsampling;
        o.captureMode = c.mode;
        o.aggrUri = {"/tmp/agg.sock", "127.0.0.1:8034"};
        o.apiUri = "https://api.example.test/api";
        DriverSettings s;
        s.capture.bindingText = "127.0.0.1:3306";
        s.capture.supportIPv6 = c.ipv6;
        EXPECT_EQ(ks::app::StartupLine(o, s), c.want);
    }
}

TEST(DriverDeathTest, SecondInstanceExitsWithCode5) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    AgentOptions o = testOptions();
    AgentParts p;
    // A lock that cannot be taken makes Run end the process with code 5.
    p.lockProcess = [](const AgentOptions&) { return false; };
    // With the variable unset, Run asks for the lock, which this test makes fail.
    unsetenv("__KS_SUPERVISOR");
    EXPECT_EXIT(
        {
            Channel<ks::QueryEventPtr> events(ks::queues::kQueryEvents);
            SnifferAgent agent(o, DriverSettings{}, p, events);
            agent.Run();
        },
        testing::ExitedWithCode(5), "another instance appears to be running");
}

TEST(Driver, SupervisedChildTakesNoLock) {
    const struct {
        const char* env;
        bool wantLockAsked;
    } cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"yes", false}};
    for (const auto& c : cases) {
        if (c.env) {
            setenv("__KS_SUPERVISOR", c.env, 1);
        } else {
            unsetenv("__KS_SUPERVISOR");
        }
        bool asked = false;
        AgentParts p;
        p.lockProcess = [&](const AgentOptions&) {
            asked = true;
            return true;
        };
        Channel<ks::QueryEventPtr> events(ks::queues::kQueryEvents);
        SnifferAgent agent(testOptions(), DriverSettings{}, p, events);
        agent.Run();
        EXPECT_EQ(asked, c.wantLockAsked) << (c.env ? c.env : "(unset)");
    }
    // Clears the variable so later tests in this process do not see it.
    unsetenv("__KS_SUPERVISOR");
}

// The default lock is the entry point's: a lock file named after the agent and host id
// in lock-dir, which the same process may take again.
TEST(Driver, DefaultLockIsTheAgentsLockFile) {
    char dir[] = "/tmp/ks-lock-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    AgentOptions o = testOptions();
    o.lockDir = dir;
    o.hostId = 4242;
    auto lock = ks::app::DefaultAgentParts().lockProcess;
    ASSERT_TRUE(lock);
    // A second attempt from the same process succeeds as well.
    EXPECT_TRUE(lock(o));
    EXPECT_TRUE(lock(o));
    struct stat st {};
    // The file is named after the agent and the host id, here "ks-mysql-query_4242".
    EXPECT_EQ(stat((std::string(dir) + "/ks-mysql-query_4242").c_str(), &st), 0);
}

namespace {
// Reads the whole file; a missing file gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
}  // namespace

// The query log: opened for appending with mode 0640, flushed on every tick by the
// "CsvWriter" task, and flushed once more when the driver closes it.
TEST(Driver, QueryLogIsFlushedOnTicksAndAtTheEnd) {
    char dir[] = "/tmp/ks-qlog-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/queries.csv";
    {
        // Existing content that must survive, which proves the log is opened for appending.
        std::ofstream pre(path);
        pre << "earlier\n";
    }
    // Starting 300 ms past a whole second makes the 700 ms advance below land exactly on the next
    // second.
    ks::ManualClock clock(ks::WallTime(std::chrono::seconds(1700000000)) + 300ms);
    AgentOptions o = testOptions();
    o.queryLog = path;
    o.queryLogBufferSize = 0;  // 4096 bytes
    AgentParts p;
    p.clock = &clock;
    std::string afterTick, beforeEnd;
    p.capture = [&](AgentContext& ctx) {
        // The global query log writer exists while the agent runs; after Run it is null again.
        auto w = ks::QueryLogWriter();
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(ctx.oneSec.IsSubscribed("CsvWriter"));
        // CSV rules as checked below: "1" is written as is, a field with a comma is quoted, and
        // quotes are doubled, so say "hi" becomes "say ""hi""".
        ASSERT_FALSE(w->Write({"1", "SELECT a, b FROM t", "say \"hi\""}));
        EXPECT_EQ(readFile(path), "earlier\n") << "buffered until the next tick";
        ASSERT_TRUE(clock.WaitForSleepers());
        ASSERT_TRUE(clock.AdvanceAndSettle(700ms));  // to the whole second
        // A tick reaches the flusher once it has started reading its queue.
        for (int i = 0; i < 200 && readFile(path) == "earlier\n"; ++i) {
            ASSERT_TRUE(clock.AdvanceAndSettle(1s));
            for (int j = 0; j < 20 && readFile(path) == "earlier\n"; ++j) std::this_thread::sleep_for(5ms);
        }
        afterTick = readFile(path);
        // This row stays buffered (beforeEnd equals afterTick) until the driver closes the log and
        // flushes it.
        ASSERT_FALSE(w->Write({"2", "x"}));
        beforeEnd = readFile(path);
    };
    Channel<ks::QueryEventPtr> events(ks::queues::kQueryEvents);
    {
        SnifferAgent agent(o, DriverSettings{}, p, events);
        agent.Run();
    }
    EXPECT_EQ(afterTick, "earlier\n1,\"SELECT a, b FROM t\",\"say \"\"hi\"\"\"\n");
    EXPECT_EQ(beforeEnd, afterTick);
    EXPECT_EQ(readFile(path), afterTick + "2,x\n");
    EXPECT_EQ(ks::QueryLogWriter(), nullptr);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // A second run with a file that does not exist yet, no capture and the default clock checks
    // the mode the log is created with.
    const std::string fresh = std::string(dir) + "/fresh.csv";
    o.queryLog = fresh;
    p.capture = nullptr;
    p.clock = nullptr;
    {
        SnifferAgent agent(o, DriverSettings{}, p, events);
        agent.Run();
    }
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and put straight back.
    const mode_t mask = umask(0);
    umask(mask);
    // New files get 0640 less the umask. For example, umask 022 leaves 0640, while umask 077 gives
    // 0600.
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~static_cast<unsigned>(mask));
}

TEST(Driver, UnopenableQueryLogOnlyDisablesIt) {
    std::vector<std::string> lines;
    std::mutex mu;
    ks::log::SetSink([&](std::string_view line) {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
    });
    AgentOptions o = testOptions();
    // The directory does not exist, so opening fails with ENOENT.
    o.queryLog = "/nonexistent-dir/queries.csv";
    AgentParts p;
    bool hadWriter = true;
    p.capture = [&](AgentContext& ctx) {
        hadWriter = ks::QueryLogWriter() != nullptr;
        // Without a writer, the flusher task does not subscribe to the ticker.
        EXPECT_FALSE(ctx.oneSec.IsSubscribed("CsvWriter"));
    };
    Channel<ks::QueryEventPtr> events(ks::queues::kQueryEvents);
    {
        SnifferAgent agent(o, DriverSettings{}, p, events);
        agent.Run();
    }
    // Restored before the checks, so a failing expectation cannot leave this sink in place.
    ks::log::ResetSink();
    EXPECT_FALSE(hadWriter);
    // The reason is a warning, not a debug line nobody sees.
    const std::string want = "couldn't open /nonexistent-dir/queries.csv to log queries: No such file or directory";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find("[WARN]") != std::string::npos && l.find(want) != std::string::npos;
    })) << ::testing::PrintToString(lines);
}

TEST(Driver, NoTrafficRestartCallback) {
    const struct {
        bool dry;
        bool haveApi;
        bool postFails;
        bool wantPosted;
        bool wantIdInState;
    } cases[] = {
        {true, true, false, false, false},    // dry-run: nothing at all
        {false, true, false, true, true},     // posted: the state carries the event id
        {false, true, true, true, false},     // post failed: empty state text
        {false, false, false, false, false},  // no API client
    };
    for (const auto& c : cases) {
        AgentOptions o = testOptions();
        o.dryRun = c.dry;
        std::vector<ks::AgentEventRecord> posted;
        std::vector<std::string> states;
        int checkins = 0;
        ks::app::RestartHooks h;
        if (c.haveApi) {
            h.postEvent = [&](const ks::AgentEventRecord& ev) {
                posted.push_back(ev);
                // A default-constructed Error stands for success.
                return c.postFails ? ks::Error("connection refused") : ks::Error();
            };
        }
        h.pcapError = [&](const std::string& text) { states.push_back(text); };
        h.checkinNow = [&] { ++checkins; };
        // The fixed time becomes the event's Start.
        h.now = [] { return ks::Ts{1700000123}; };
        // NoTrafficRestartCallback builds the callback, which is then called once at once.
        ks::app::NoTrafficRestartCallback(o, h)();
        EXPECT_EQ(!posted.empty(), c.wantPosted);
        EXPECT_EQ(checkins, c.dry ? 0 : 1);
        EXPECT_EQ(states.size(), c.dry ? 0u : 1u);
        if (!posted.empty()) {
            const auto& ev = posted[0];
            EXPECT_EQ(ev.Start, 1700000123);
            // The event id is 32 lower-case hexadecimal characters.
            EXPECT_EQ(ev.UUID.size(), 32u);
            EXPECT_EQ(ev.UUID.find_first_not_of("0123456789abcdef"), std::string::npos);
            EXPECT_EQ(ev.Host, 77u);
            EXPECT_EQ(ev.Type, "No TCP Captured");
            EXPECT_EQ(ev.Level, "info");
            EXPECT_EQ(ev.Message, "ks-mysql-query has not sniffed traffic for the past 61 minutes; restarting");
            ASSERT_EQ(states.size(), 1u);
            // The state text is the event id after a successful post and empty after a failed one.
            EXPECT_EQ(states[0], c.wantIdInState ? ev.UUID : "");
        } else if (!c.dry) {
            // Without an API client, the empty state text is still reported and a check-in is
            // still made.
            EXPECT_EQ(states[0], "");
        }
    }
}
