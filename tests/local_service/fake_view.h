#pragma once
// A ServiceView answering with fixed records and remembering what it was asked, for
// tests of the views that need no store.
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "local_service/records.h"

namespace ks::local_service::test {

class FakeView : public ServiceView {
public:
    std::vector<TopRow> Rows;
    std::vector<SeriesPoint> Points;
    std::vector<StoredSample> Samples;
    AgentState State;
    std::vector<DigestTotals> AllTotals;
    LatencyBands HostBands;

    // What the last calls asked for.
    TopQuery LastTop;
    std::atomic<int> TopCalls{0};  // read by tests while another thread calls Top
    uint64_t LastSeriesDigest = 0;
    int64_t LastSeriesSince = 0;
    size_t LastSamplesLimit = 0;
    std::optional<uint64_t> LastSamplesDigest;
    size_t LastTotalsCap = 0;

    std::vector<TopRow> Top(const TopQuery& q) override {
        std::lock_guard lk(mu_);
        LastTop = q;
        ++TopCalls;
        return Rows;
    }
    std::vector<SeriesPoint> Series(uint64_t digest, int64_t sinceTs) override {
        std::lock_guard lk(mu_);
        LastSeriesDigest = digest;
        LastSeriesSince = sinceTs;
        return Points;
    }
    std::vector<StoredSample> RecentSamples(size_t limit, std::optional<uint64_t> digest) override {
        std::lock_guard lk(mu_);
        LastSamplesLimit = limit;
        LastSamplesDigest = digest;
        return Samples;
    }
    AgentState Agent() override {
        std::lock_guard lk(mu_);
        return State;
    }
    std::vector<DigestTotals> Totals(size_t cap) override {
        std::lock_guard lk(mu_);
        LastTotalsCap = cap;
        return AllTotals;
    }
    LatencyBands Bands() override {
        std::lock_guard lk(mu_);
        return HostBands;
    }

private:
    std::mutex mu_;
};

}  // namespace ks::local_service::test
