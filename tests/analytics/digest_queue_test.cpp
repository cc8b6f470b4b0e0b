// The new-digest queue: queueing without waiting, one report per digest, the adaptive
// batch size, forgetting on failure, obfuscation, the final send on close, and the
// bodies the real API client sends for it.
#include "analytics/digest_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/http_curl.h"
#include "standin.h"

namespace ks {
namespace {

using namespace std::chrono_literals;
using ks::testing::LogRecorder;
using ks::testing::StandIn;

const TickTime kT0 = TickTime(std::chrono::seconds(1'700'000'000));

api::Query Q(uint64_t id, std::string digest = "") {
    return api::Query{id, 0, "", digest.empty() ? "SELECT " + std::to_string(id) : digest};
}

// Records every call of the sender and the check-in states, and answers calls with
// errors while told to fail.
class Recorder : public TaskStatusRecorder {
public:
    Error BulkCreate(const std::vector<api::Query>& qs) {
        std::lock_guard<std::mutex> lk(mu_);
        calls_.push_back(qs);
        cv_.notify_all();
        return failing_ ? Error("boom") : Error();
    }
    BulkCreateFunc Func() {
        return [this](const std::vector<api::Query>& qs) { return BulkCreate(qs); };
    }
    void Update(std::string_view task, TaskState state) override {
        std::lock_guard<std::mutex> lk(mu_);
        states_.emplace_back(std::string(task), state);
        cv_.notify_all();
    }
    void SetFailing(bool f) {
        std::lock_guard<std::mutex> lk(mu_);
        failing_ = f;
    }
    // Waits (a generous real-time limit, against hangs only) until n calls were made and
    // their outcomes recorded.
    std::vector<std::vector<api::Query>> WaitCalls(size_t n) {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait_for(lk, 20s, [&] { return calls_.size() >= n && outcomesLocked() >= n; });
        return calls_;
    }
    std::vector<size_t> Sizes() {
        std::lock_guard<std::mutex> lk(mu_);
        std::vector<size_t> out;
        for (const auto& c : calls_) out.push_back(c.size());
        return out;
    }
    std::vector<TaskState> States() {
        std::lock_guard<std::mutex> lk(mu_);
        std::vector<TaskState> out;
        for (const auto& [name, st] : states_) {
            EXPECT_EQ(name, kSendDigestsTask);
            out.push_back(st);
        }
        return out;
    }

private:
    size_t outcomesLocked() const {
        size_t n = 0;
        for (const auto& s : states_)
            if (s.second == TaskState::OK || s.second == TaskState::Error) ++n;
        return n;
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::vector<api::Query>> calls_;
    std::vector<std::pair<std::string, TaskState>> states_;
    bool failing_ = false;
};

struct Fixture {
    explicit Fixture(size_t queueSize = 500, int obfuscation = 0, uint32_t lruCapacity = 20000)
        : queue(DigestQueueSettings{queueSize, lruCapacity, obfuscation, &rec}, rec.Func(), ticks) {}
    void Tick() { ticks.send(kT0 + std::chrono::seconds(tickCount++)); }
    // Offers ids [from, to) and returns how many got each status.
    std::map<QueueStatus, int> Offer(uint64_t from, uint64_t to) {
        std::map<QueueStatus, int> out;
        for (uint64_t id = from; id < to; ++id) ++out[queue.QueueQueryDigest(Q(id))];
        return out;
    }

    Recorder rec;
    Channel<TickTime> ticks{100};
    int tickCount = 0;
    DigestQueue queue;  // last: its sender uses the members above
};

TEST(DigestQueue, QueuesEachNewDigestOnceAndRefreshesKnownOnes) {
    Fixture f(500, 0, 3);
    struct Case {
        api::Query q;
        QueueStatus want;
    } cases[] = {
        {Q(0), QueueStatus::Nothing},                      // no id
        {api::Query{5, 0, "", ""}, QueueStatus::Nothing},  // no text
        {Q(1), QueueStatus::Queued},
        {Q(2), QueueStatus::Queued},
        {Q(1), QueueStatus::Nothing},  // known: refreshed, so 2 is now the least recent
        {Q(3), QueueStatus::Queued},
    };
    for (const auto& c : cases) EXPECT_EQ(f.queue.QueueQueryDigest(c.q), c.want) << c.q.Id;
    EXPECT_EQ(f.queue.String(), "queue[500]:3 lru[3]:{3 1 2}");
    // Asking whether an id is known refreshes it as an offer would.
    EXPECT_FALSE(f.queue.Known(9));
    EXPECT_TRUE(f.queue.Known(2));
    EXPECT_EQ(f.queue.String(), "queue[500]:3 lru[3]:{2 3 1}");
    EXPECT_EQ(f.queue.QueueQueryDigest(Q(1)), QueueStatus::Nothing);
    // A fourth id pushes out the least recent (3), which is then new again.
    EXPECT_EQ(f.queue.QueueQueryDigest(Q(4)), QueueStatus::Queued);
    EXPECT_EQ(f.queue.QueueQueryDigest(Q(1)), QueueStatus::Nothing);
    EXPECT_EQ(f.queue.QueueQueryDigest(Q(3)), QueueStatus::Queued);
    f.Tick();
    auto calls = f.rec.WaitCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    std::vector<uint64_t> ids;
    for (const auto& q : calls[0]) ids.push_back(q.Id);
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4, 3}));
    EXPECT_EQ(calls[0][0].Digest, "SELECT 1");
}

TEST(DigestQueue, AFullQueueRefusesWithoutRememberingAndTakesTheDigestLater) {
    Fixture f(500);
    EXPECT_EQ(f.Offer(1, 501), (std::map<QueueStatus, int>{{QueueStatus::Queued, 500}}));
    EXPECT_EQ(f.queue.QueueQueryDigest(Q(501)), QueueStatus::Full);
    EXPECT_EQ(f.queue.QueueQueryDigest(Q(501)), QueueStatus::Full);  // not remembered
    f.Tick();                                                        // the sender takes all 500 into its pending list
    f.rec.WaitCalls(1);
    EXPECT_EQ(f.queue.QueueQueryDigest(Q(501)), QueueStatus::Queued);
    EXPECT_EQ(f.queue.QueueQueryDigest(Q(501)), QueueStatus::Nothing);
}

TEST(DigestQueue, BatchSizeDoublesOnlyAfterThreeFullBatchesWithMoreWaiting) {
    struct Case {
        uint64_t pending;
        std::vector<size_t> wantSizes;
        size_t wantBatchAfter;
    } cases[] = {
        // After the third full batch only 8 remain: no more than one batch, so no doubling.
        {200, {64, 64, 64, 8}, 64},
        // After the third full batch 208 remain: the fourth call takes 128.
        {400, {64, 64, 64, 128, 80}, 128},
        // An exact multiple: the fourth batch is empty, never sent.
        {192, {64, 64, 64}, 64},
    };
    for (const auto& c : cases) {
        Fixture f(500);
        f.Offer(1, 1 + c.pending);
        for (size_t i = 0; i < c.wantSizes.size() + 1; ++i) f.Tick();
        f.rec.WaitCalls(c.wantSizes.size());
        f.queue.Close();
        f.queue.Wait();
        EXPECT_EQ(f.rec.Sizes(), c.wantSizes) << c.pending;
        EXPECT_EQ(f.queue.BatchSize(), c.wantBatchAfter) << c.pending;
        // Every record sent once, in the order queued.
        uint64_t next = 1;
        for (const auto& call : f.rec.WaitCalls(0))
            for (const auto& q : call) EXPECT_EQ(q.Id, next++);
        EXPECT_EQ(next, 1 + c.pending);
    }
}

TEST(DigestQueue, AFailureHalvesTheBatchAndForgetsALargeBacklog) {
    struct Case {
        uint64_t pending;
        bool forgotten;
    } cases[] = {{300, true}, {100, false}, {251, true}, {250, false}};
    for (const auto& c : cases) {
        LogRecorder logs;
        Fixture f(500);
        f.Offer(1, 1 + c.pending);
        f.rec.SetFailing(true);
        f.Tick();
        f.rec.WaitCalls(1);
        EXPECT_TRUE(logs.Has("WARN", "error sending 64 digests to the API: boom")) << c.pending;
        EXPECT_EQ(f.queue.BatchSize(), 32u);
        // Forgotten ids are new again; kept ones are still known.
        auto again = f.Offer(1, 1 + c.pending);
        EXPECT_EQ(again[c.forgotten ? QueueStatus::Queued : QueueStatus::Nothing], static_cast<int>(c.pending))
            << c.pending;
        f.rec.SetFailing(false);
        f.Tick();
        auto calls = f.rec.WaitCalls(2);
        ASSERT_EQ(calls.size(), 2u);
        // The retry starts again at the first id, with the halved batch.
        ASSERT_EQ(calls[1].size(), 32u) << c.pending;
        EXPECT_EQ(calls[1][0].Id, 1u);
        EXPECT_EQ(calls[1][31].Id, 32u);
        EXPECT_EQ(f.rec.States(), (std::vector<TaskState>{TaskState::Started, TaskState::Error, TaskState::OK}));
    }
}

TEST(DigestQueue, HalvingStopsAtOne) {
    Fixture f(500);
    f.Offer(1, 11);
    f.rec.SetFailing(true);
    for (int i = 0; i < 8; ++i) f.Tick();
    f.rec.WaitCalls(8);
    EXPECT_EQ(f.rec.Sizes(), (std::vector<size_t>{10, 10, 10, 8, 4, 2, 1, 1}));
    EXPECT_EQ(f.queue.BatchSize(), 1u);
}

TEST(DigestQueue, ChecksumObfuscationSendsIdsWithoutText) {
    for (int level : {0, 1, 2, 3}) {
        Fixture f(500, level);
        f.Offer(7, 9);
        f.Tick();
        auto calls = f.rec.WaitCalls(1);
        ASSERT_EQ(calls.size(), 1u);
        ASSERT_EQ(calls[0].size(), 2u);
        for (const auto& q : calls[0]) {
            EXPECT_EQ(q.Digest.empty(), level >= 2) << level;
            EXPECT_NE(q.Id, 0u);
        }
    }
}

TEST(DigestQueue, CloseSendsEverythingInOneCallWithoutATick) {
    LogRecorder logs;
    Recorder rec;
    Channel<TickTime> ticks(10);
    bool quitRan = false;
    DigestQueue q(DigestQueueSettings{500, 20000, 0, &rec}, rec.Func(), ticks, [&] { quitRan = true; });
    for (uint64_t id = 1; id <= 200; ++id) q.QueueQueryDigest(Q(id | 0xAB00000000000000ull));
    q.Close();
    q.Wait();
    EXPECT_TRUE(quitRan);
    EXPECT_EQ(rec.Sizes(), (std::vector<size_t>{200}));
    EXPECT_EQ(q.QueueQueryDigest(Q(999)), QueueStatus::Full);  // closed: nothing is taken any more
    EXPECT_TRUE(logs.Has("DEBUG", "-> QueryAPI: ab00000000000001"));
    EXPECT_TRUE(logs.Has("DEBUG", "Sent 200 Digests to the API without error"));
}

TEST(DigestQueue, ClosedTicksEndTheSenderAndTheQuitFunctionRunsBeforeExited) {
    Recorder rec;
    Channel<TickTime> ticks(10);
    std::vector<TaskState> statesAtQuit;
    {
        DigestQueue q(DigestQueueSettings{500, 20000, 0, &rec}, rec.Func(), ticks,
                      [&] { statesAtQuit = rec.States(); });
        q.QueueQueryDigest(Q(1));
        ticks.close();
        q.Wait();
        // The subscription is gone: what was queued stays unsent.
        EXPECT_TRUE(rec.Sizes().empty());
    }
    EXPECT_EQ(statesAtQuit, (std::vector<TaskState>{TaskState::Started}));
    EXPECT_EQ(rec.States(), (std::vector<TaskState>{TaskState::Started, TaskState::Exited}));
}

// Concurrent offers from several threads while the sender drains: each id reaches the
// API exactly once (run under TSan for the locking).
TEST(DigestQueue, ConcurrentOffersReportEachDigestOnce) {
    Fixture f(500);
    std::vector<std::thread> threads;
    std::atomic<int> queued{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (uint64_t id = 1; id <= 300; ++id)
                if (f.queue.QueueQueryDigest(Q(id)) == QueueStatus::Queued) ++queued;
        });
    }
    for (int i = 0; i < 3; ++i) f.Tick();
    for (auto& th : threads) th.join();
    f.queue.Close();
    f.queue.Wait();
    EXPECT_EQ(queued.load(), 300);
    std::map<uint64_t, int> seen;
    for (const auto& call : f.rec.WaitCalls(0))
        for (const auto& q : call) ++seen[q.Id];
    EXPECT_EQ(seen.size(), 300u);
    for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
}

// Through the real API client to the HTTPS stand-in: PUT /v2/queries with the ids as
// decimal strings; a failing answer is a failed batch.
TEST(DigestQueue, PostsThroughTheApiClient) {
    StandIn standin;
    api::TransportOptions o;
    o.osRootsFile = standin.caFile();
    api::Client client("tok", standin.base(), api::NewCurlTransport(o));
    Recorder rec;
    Channel<TickTime> ticks(10);
    DigestQueue q(
        DigestQueueSettings{500, 20000, 0, &rec},
        [&](const std::vector<api::Query>& qs) {
            rec.BulkCreate(qs);  // counts the call; the client's answer decides
            return client.BulkCreateQueries(qs).err;
        },
        ticks);
    LogRecorder logs;
    q.QueueQueryDigest(Q(18446744073709551615ull, "SELECT * FROM t WHERE a = ?"));
    q.QueueQueryDigest(Q(42, "INSERT INTO t VALUES (?+)"));
    ticks.send(kT0);
    rec.WaitCalls(1);
    auto reqs = standin.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "PUT");
    EXPECT_EQ(reqs[0]["path"], "/v2/queries");
    EXPECT_EQ(nlohmann::json::parse(reqs[0]["body"].get<std::string>()),
              nlohmann::json::parse(R"([{"id":"18446744073709551615","created":0,"type":"",)"
                                    R"("digest":"SELECT * FROM t WHERE a = ?"},)"
                                    R"j({"id":"42","created":0,"type":"","digest":"INSERT INTO t VALUES (?+)"}])j"));

    standin.SetRules({{"rules", {{{"path", "/v2/queries"}, {"status", 500}, {"body", "down"}}}}});
    q.QueueQueryDigest(Q(43));
    ticks.send(kT0 + 1s);
    rec.WaitCalls(2);
    EXPECT_EQ(rec.States().back(), TaskState::Error);
    EXPECT_TRUE(logs.Has("WARN", "error sending 1 digests to the API: ")) << logs.All();
    EXPECT_EQ(q.BatchSize(), 32u);
    EXPECT_EQ(standin.Requests().size(), 2u);
}

}  // namespace
}  // namespace ks
