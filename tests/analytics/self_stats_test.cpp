// Digest tracking: the eight outcome counters, the new-digest rate and the digest-level
// raise with its event, dry-run, and the end of the loop.
#include "analytics/self_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/ticker.h"
#include "standin.h"

namespace ks {
namespace {

using namespace std::chrono_literals;
using ks::testing::LogRecorder;

// A bucket boundary of the rate detector (a multiple of 90 s).
constexpr int64_t kT0 = 1'700'000'010;
const std::string kP = "agents.ks_mysql_query";

double Value(const Sample& s, const std::string& name) {
    auto it = s.Points.find(name);
    return it == s.Points.end() ? -1 : it->second.Value;
}

// The loop in its own thread, with a clock the test moves. Codes are counted before a
// tick is sent (the loop handles one item at a time, so once the code queue is empty
// every code before the tick has been taken).
class TrackerRun {
public:
    explicit TrackerRun(TrackDigestsSettings s, DigestLevel* level = nullptr) : settings_(std::move(s)) {
        settings_.digestLevel = level;
        settings_.clock = [this] {
            ++clockReads_;
            return WallTime(std::chrono::seconds(now_.load()));
        };
        settings_.postEvent = [this](const api::Event& ev) {
            std::lock_guard<std::mutex> lk(mu_);
            events_.push_back(ev);
            return failPost_ ? Error("api down") : Error();
        };
        thread_ = std::thread([this] { TrackSamplesDigests(settings_, codes_, ticks_, stats_); });
        // The loop reads the clock once as it starts: later reads are for counts.
        while (clockReads_.load() == 0) std::this_thread::yield();
    }
    ~TrackerRun() { Finish(); }

    void SetNow(int64_t t) { now_ = t; }
    void FailPosts() { failPost_ = true; }
    // n outcomes with code s, handed over counted as the sampling loop does.
    void Codes(SampleDigestState s, int n) { codes_.send(SampleDigestCount{s, static_cast<uint32_t>(n)}); }
    // Ticks at the current second once every code sent so far is off the queue.
    void Tick() {
        while (codes_.size() != 0) std::this_thread::yield();
        ticks_.send(WallTime(std::chrono::seconds(now_.load())));
    }
    // Sends one count while none is in flight and waits until the loop has read its
    // clock for it: the loop reads the second after taking the count off the queue, so
    // an empty queue alone does not say the clock may move on.
    void CodesCounted(SampleDigestState s, int n) {
        const uint64_t before = clockReads_.load();
        Codes(s, n);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (clockReads_.load() == before) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the loop did not read its clock for the count";
                return;
            }
            std::this_thread::yield();
        }
    }
    // Tick() and the sample it produced.
    Sample TickAndTake() {
        Tick();
        Sample s;
        EXPECT_EQ(stats_.receive_for(s, 20s), RecvStatus::Ok);
        return s;
    }
    // One second of `perSecond` new digests at second t, then that second's tick.
    Sample Second(int64_t t, int perSecond) {
        SetNow(t);
        Codes(SampleDigestState::SampleSent, 1);
        Codes(SampleDigestState::DigestSent, perSecond);
        return TickAndTake();
    }
    std::vector<api::Event> Events() {
        std::lock_guard<std::mutex> lk(mu_);
        return events_;
    }
    DroppedSamplesChannel& codes() { return codes_; }
    Channel<TickTime>& ticks() { return ticks_; }
    Channel<Sample>& stats() { return stats_; }
    // Closes the code queue and waits for the loop to end.
    void Finish() {
        codes_.close();
        if (thread_.joinable()) thread_.join();
    }

private:
    TrackDigestsSettings settings_;
    std::atomic<int64_t> now_{kT0};
    std::atomic<uint64_t> clockReads_{0};
    std::atomic<bool> failPost_{false};
    DroppedSamplesChannel codes_{100000};
    Channel<TickTime> ticks_{100};
    Channel<Sample> stats_{100000};
    std::mutex mu_;
    std::vector<api::Event> events_;
    std::thread thread_;
};

std::vector<SqlDigestFlags> ThreeLevels() { return std::vector<SqlDigestFlags>(3); }

TEST(TrackSamplesDigests, CountsEveryOutcomeAndNeverResets) {
    LogRecorder logs;
    TrackerRun run({.hostId = 77});
    for (int code = 0; code < kSampleDigestStates; ++code) run.Codes(static_cast<SampleDigestState>(code), code + 1);
    run.Codes(static_cast<SampleDigestState>(8), 1);  // unknown: warned about, not counted
    Sample s = run.TickAndTake();
    EXPECT_EQ(s.Host, 77u);
    EXPECT_EQ(s.Timestamp, static_cast<Ts>(kT0));
    const char* names[] = {".samples_sent.tput",      ".samples_failedsend.tput",  ".samples_audit.tput",
                           ".samples_important.tput", ".samples_ratelimited.tput", ".samples_dropped.tput",
                           ".digests_sent.tput",      ".digests_discarded.tput"};
    for (int code = 0; code < kSampleDigestStates; ++code) {
        EXPECT_EQ(Value(s, kP + names[code]), code + 1) << names[code];
        EXPECT_EQ(s.Points.at(kP + names[code]).Type, specimen_type::Delta);
    }
    EXPECT_EQ(s.Points.at(kP + ".digests.avg_tput").Type, specimen_type::Gauge);
    EXPECT_EQ(s.Points.count(kP + ".digests.high_rate"), 0u);
    EXPECT_EQ(s.Points.size(), 9u);
    EXPECT_TRUE(logs.Has("WARN", "Unknown Sample status sent to TrackSamplesDigests")) << logs.All();
    // Running totals: a second tick reports the same plus what came since.
    run.SetNow(kT0 + 1);
    run.Codes(SampleDigestState::SampleSent, 2);
    Sample s2 = run.TickAndTake();
    EXPECT_EQ(s2.Timestamp, static_cast<Ts>(kT0 + 1));
    EXPECT_EQ(Value(s2, kP + ".samples_sent.tput"), 3);
    EXPECT_EQ(Value(s2, kP + ".digests_discarded.tput"), 8);
}

// The reported average is the detector's: the previous bucket's new digests per active
// second, held just below the threshold (10) until the rate counts as high.
TEST(TrackSamplesDigests, AverageRateBelowTheThresholdUntilHigh) {
    struct Case {
        int perSecond;
        double want;
    } cases[] = {{0, 0}, {4, 4}, {12, 9}};
    for (const auto& c : cases) {
        DigestLevel level(ThreeLevels());
        TrackerRun run({}, &level);
        Sample last;
        // Three buckets: the average of the second is reported in the third.
        for (int64_t t = kT0; t < kT0 + 3 * 90; t += 3) last = run.Second(t, c.perSecond);
        EXPECT_EQ(Value(last, kP + ".digests.avg_tput"), c.want) << c.perSecond;
        EXPECT_EQ(last.Points.count(kP + ".digests.high_rate"), 0u);
        EXPECT_EQ(level.Level(), 0);
        EXPECT_TRUE(run.Events().empty());
    }
}

// 20 new digests a second from the start: high once three bucket changes saw an average
// of 20, that is in the fifth bucket; one raise, one event, and a fresh detector that
// needs its own run of high buckets before the next raise.
TEST(TrackSamplesDigests, ASustainedHighRateRaisesTheLevelOncePerRunOfHighBuckets) {
    DigestLevel level(ThreeLevels());
    TrackerRun run({.hostId = 5}, &level);
    std::vector<int64_t> raisedAt;
    std::vector<int64_t> highAt;
    for (int64_t t = kT0; t < kT0 + 10 * 90; ++t) {
        const int before = level.Level();
        Sample s = run.Second(t, 20);
        if (s.Points.count(kP + ".digests.high_rate")) {
            highAt.push_back(t);
            EXPECT_EQ(Value(s, kP + ".digests.high_rate"), 1);
            EXPECT_EQ(Value(s, kP + ".digests.avg_tput"), 20);
        }
        if (level.Level() != before) raisedAt.push_back(t);
    }
    // First bucket change at 90 s records 20; over-threshold changes at 180, 270 and 360.
    ASSERT_EQ(raisedAt.size(), 2u);
    EXPECT_EQ(raisedAt[0], kT0 + 4 * 90);
    // The fresh detector (made at kT0+360) sees 20 recorded at 450 and high changes at
    // 540, 630 and 720.
    EXPECT_EQ(raisedAt[1], kT0 + 8 * 90);
    // High is reported only at the ticks of the raises: the old detector is replaced.
    EXPECT_EQ(highAt, raisedAt);
    auto events = run.Events();
    ASSERT_EQ(events.size(), 2u);
    const api::Event& ev = events[0];
    EXPECT_EQ(ev.Start, static_cast<Ts>(kT0 + 360));
    EXPECT_EQ(ev.Host, 5u);
    EXPECT_EQ(ev.Type, "High Distinct Query Rate");
    EXPECT_EQ(ev.Metric, "agents.ks_mysql_query.digests.avg_tput");
    EXPECT_EQ(ev.Level, "warn");
    EXPECT_EQ(ev.Message,
              "High distinct query rate detected at ~20.0 new queries / sec. The digest level has been increased in "
              "the agent to limit the number of distinct queries. Please contact Kestrune for support.");
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(ev.UUID, uuid)) << ev.UUID;
    EXPECT_NE(events[1].UUID, ev.UUID);
    EXPECT_EQ(level.Level(), 2);
}

// Without the raise (autolimit off, or the level already at the top) the high rate is
// reported on every tick and nothing is posted.
TEST(TrackSamplesDigests, HighRateWithoutARaise) {
    struct Case {
        const char* name;
        bool autolimit;
        size_t levels;
    } cases[] = {{"autolimit off", false, 3}, {"level at the top", true, 1}};
    for (const auto& c : cases) {
        DigestLevel level(std::vector<SqlDigestFlags>(c.levels));
        TrackerRun run({.autolimitDigestRate = c.autolimit}, &level);
        int high = 0;
        for (int64_t t = kT0; t < kT0 + 5 * 90; t += 2)
            high += run.Second(t, 30).Points.count(kP + ".digests.high_rate");
        EXPECT_EQ(high, 45) << c.name;  // every tick of the fifth bucket
        EXPECT_EQ(level.Level(), 0) << c.name;
        EXPECT_TRUE(run.Events().empty()) << c.name;
    }
}

TEST(TrackSamplesDigests, AFailedEventPostIsLoggedWithItsMessage) {
    LogRecorder logs;
    DigestLevel level(ThreeLevels());
    TrackerRun run({}, &level);
    run.FailPosts();
    for (int64_t t = kT0; t <= kT0 + 4 * 90; t += 5) run.Second(t, 50);
    EXPECT_EQ(level.Level(), 1);  // the raise stands
    EXPECT_TRUE(logs.Has("WARN", "Failed to send high distinct query rate event: api down")) << logs.All();
    EXPECT_TRUE(logs.Has("WARN", "High distinct query rate detected at ~50.0 new queries / sec.")) << logs.All();
}

// Dry-run: no sample leaves, but the counting (and so the raise) goes on.
TEST(TrackSamplesDigests, DryRunSendsNothingButCounts) {
    DigestLevel level(ThreeLevels());
    TrackerRun run({.dryRun = true}, &level);
    for (int64_t t = kT0; t <= kT0 + 4 * 90; t += 5) {
        run.SetNow(t);
        // Nothing comes back to wait for: the count must be read at t before the clock moves.
        run.CodesCounted(SampleDigestState::DigestSent, 20);
        run.Tick();
    }
    while (run.ticks().size() != 0) std::this_thread::yield();
    run.Finish();
    EXPECT_EQ(run.stats().size(), 0u);
    EXPECT_EQ(level.Level(), 1);
    EXPECT_EQ(run.Events().size(), 1u);
}

TEST(TrackSamplesDigests, EndsWhenEitherQueueCloses) {
    for (bool closeTicks : {false, true}) {
        DroppedSamplesChannel codes(10);
        Channel<TickTime> ticks(10);
        Channel<Sample> stats(10);
        std::thread th([&] { TrackSamplesDigests({}, codes, ticks, stats); });
        if (closeTicks)
            ticks.close();
        else
            codes.close();
        th.join();  // hangs (and the test times out) if the loop does not end
        EXPECT_EQ(stats.size(), 0u);
    }
}

// The task wrapper: subscribed under its name while it runs, check-in records around it.
TEST(TrackSamplesDigests, TaskSubscribesAndRecordsItsStates) {
    struct Status : TaskStatusRecorder {
        std::mutex mu;
        std::vector<std::pair<std::string, TaskState>> got;
        void Update(std::string_view task, TaskState state) override {
            std::lock_guard<std::mutex> lk(mu);
            got.emplace_back(std::string(task), state);
        }
    } status;
    ManualClock clock{WallTime(std::chrono::seconds(kT0))};
    auto ticker = NewTicker(-1ns, 1s, clock);
    DroppedSamplesChannel codes(10);
    Channel<Sample> stats(10);
    Channel<Unit> done;
    std::thread th([&] { RunTrackSamplesDigestsTask(*ticker, codes, stats, {.status = &status}, &done); });
    while (!ticker->IsSubscribed("TrackSamplesDigests")) std::this_thread::yield();
    codes.close();
    th.join();
    EXPECT_TRUE(done.closed());
    EXPECT_FALSE(ticker->IsSubscribed("TrackSamplesDigests"));
    EXPECT_EQ(status.got, (std::vector<std::pair<std::string, TaskState>>{{"TrackSamplesDigests", TaskState::Started},
                                                                          {"TrackSamplesDigests", TaskState::Exited}}));
    ticker->Stop();
}

}  // namespace
}  // namespace ks
