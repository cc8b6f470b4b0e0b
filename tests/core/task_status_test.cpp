// The one wrapper of the ticker-driven tasks: status records, subscription and
// completion signal, also when the worker faults.
#include "core/task_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/robust.h"

using namespace std::chrono_literals;
using ks::Channel;
using ks::TickTime;
using ks::WallTime;

namespace {

// StatusLog appends each Update under a mutex, because the worker calls it from the task while the
// test reads records afterwards; entries stay in call order, so index 0 is the first state
// reported.
class StatusLog : public ks::TaskStatusRecorder {
public:
    void Update(std::string_view task, ks::TaskState state) override {
        std::lock_guard<std::mutex> lk(mu);
        records.emplace_back(std::string(task), state);
    }
    std::mutex mu;
    std::vector<std::pair<std::string, ks::TaskState>> records;
};

}  // namespace

TEST(TickerTask, TickerTaskRecordsStartAndExitAndUnsubscribes) {
    ks::ManualClock clock(WallTime(std::chrono::seconds(1700000000)));
    // With phase -1ns and a ManualClock that is never advanced, no tick is delivered; the test
    // checks only the subscription and status bookkeeping around the worker.
    auto ticker = ks::NewTicker(-1ns, 1s, clock);
    StatusLog status;
    std::atomic<bool> subscribedWhileRunning{false};
    Channel<ks::Unit> done(0);
    // The subscription is named DigestQueue but the status records carry SampleStats:
    // RunTickerTask keeps the two names apart. The worker has finished by the time this call
    // returns, which is why the checks below see its flag and a closed done channel.
    ks::RunTickerTask(*ticker, "DigestQueue", &status, "SampleStats", &done, [&](Channel<TickTime>& ticks) {
        // Sampled inside the worker, because the subscription is expected to be gone once
        // RunTickerTask returns.
        subscribedWhileRunning = ticker->IsSubscribed("DigestQueue");
        EXPECT_FALSE(ticks.closed());
        // done is still open while the worker runs, so a waiter on it cannot see completion early.
        EXPECT_FALSE(done.closed());
    });
    EXPECT_TRUE(subscribedWhileRunning.load());
    EXPECT_TRUE(done.closed());
    EXPECT_FALSE(ticker->IsSubscribed("DigestQueue"));
    ASSERT_EQ(status.records.size(), 2u);
    EXPECT_EQ(status.records[0], std::make_pair(std::string("SampleStats"), ks::TaskState::Started));
    EXPECT_EQ(status.records[1], std::make_pair(std::string("SampleStats"), ks::TaskState::Exited));
}

// A worker's fault records "Exited" too; the robust runner then runs the whole
// wrapper again, so a second "Started" follows.
TEST(TickerTask, FaultingTickerTaskIsRestartedWithFreshRecords) {
    ks::ManualClock clock(WallTime(std::chrono::seconds(1700000000)));
    auto ticker = ks::NewTicker(-1ns, 1s, clock);
    StatusLog status;
    ks::robustly::RunOptions o;
    o.Logger = [](const std::string&) {};
    int calls = 0;
    // Run catches the ProgrammingFault from the first call, runs the lambda again and returns the
    // number of faults, here 1; the second call returns normally and ends Run.
    const int faults = ks::robustly::Run(
        [&] {
            // A null done channel is accepted, and the same name serves as both subscription and
            // status key.
            ks::RunTickerTask(*ticker, "SampleMetrics", &status, "SampleMetrics", nullptr, [&](Channel<TickTime>&) {
                if (++calls == 1) throw ks::ProgrammingFault("bad state");
            });
        },
        o);
    EXPECT_EQ(faults, 1);
    using S = ks::TaskState;
    const std::vector<std::pair<std::string, S>> want = {{"SampleMetrics", S::Started},
                                                         {"SampleMetrics", S::Exited},
                                                         {"SampleMetrics", S::Started},
                                                         {"SampleMetrics", S::Exited}};
    EXPECT_EQ(status.records, want);
    EXPECT_FALSE(ticker->IsSubscribed("SampleMetrics"));
}
