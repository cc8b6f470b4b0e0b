#pragma once
// Per-digest metrics: turns the stream of query events into one telemetry Sample per
// second, with families per query id and action, database, user, client host, verb and
// comment tag, two totals and a latency histogram.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analytics/quantile.h"
#include "analytics/rate_detector.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/error.h"
#include "delivery/sender.h"
#include "core/task_status.h"
#include "delivery/telemetry.h"
#include "query/query_event.h"

namespace ks {

// 2 to the power of the subsampling exponent when scaling is on (0 from 64 up), else 1:
// counts and sums stand for the traffic the capture skipped.
uint64_t StatsScale(unsigned subsamplingExponent, bool subsampleScaling);

// The event posted to the API when the distinct-tag rate runs away.
struct AgentEventRecord {
    int64_t Start = 0;
    std::string UUID;
    uint64_t Host = 0;
    std::string Type;
    std::string Metric;
    std::string Level;
    std::string Message;
};

struct MetricsSettings {
    uint64_t hostId = 0;                // host-id
    bool dryRun = false;                // dry-run
    bool disableDbMetrics = false;      // disable-db-metrics
    bool disableUserMetrics = false;    // disable-user-metrics
    bool disableCallerMetrics = false;  // disable-caller-metrics
    bool digestMetrics = true;          // digest-metrics
    bool sendSqlBytes = false;          // send-sql-bytes
    uint64_t maxSampleSlots = 7500;     // max-sample-slots
    double maxAvgDigestRate = 10;       // max-avg-digest-rate
    uint64_t statsScale = 1;            // StatsScale(capture-subsampling, subsample-scaling)
    // disable-tagging: a process-wide switch this loop reads and may turn on at run time.
    std::shared_ptr<std::atomic<bool>> disableTagging = std::make_shared<std::atomic<bool>>(false);
    // Adds a tag name to the digester's blacklist; when empty, tag metrics are switched
    // off instead.
    std::function<void(const std::string&)> blacklistTag;
    // Posts an event to the API; empty when there is no API client.
    std::function<Error(const AgentEventRecord&)> postEvent;
    // Touches the database liveness checkpoint after each sample.
    std::function<void()> touchLiveness;
    TaskStatusRecorder* status = nullptr;
    // The clock for "now" at start and for the final sample's stamp.
    WallClock clock;
};

// The per-family accumulator; all sums restart at zero after each second's report.
struct FamilyStats {
    struct ErrorStat {
        std::string code;
        uint32_t count = 0;
    };
    uint64_t Count = 0;
    int64_t Duration = 0;  // ns
    int64_t LockTime = 0;  // ns
    uint64_t Warnings = 0;
    uint64_t AffectedRows = 0;
    uint64_t ExaminedRows = 0;
    uint64_t NoIndexFlag = 0;
    uint64_t NoGoodIndexFlag = 0;
    uint64_t SlowFlag = 0;
    uint64_t TotalErrors = 0;
    uint64_t RequestLen = 0;
    std::vector<ErrorStat> Errors;
    QuantileStream Quantiles = NewTargeted99();

    void Reset();
};

// The latency histogram over all timed queries.
class LatencyHistogram {
public:
    struct Band {
        double max;
        std::string unitStr;
        uint64_t count = 0;
        std::string specimenName;
    };
    // The 13 bands from 100us to 1000000us and the open band "inf".
    LatencyHistogram();
    // Counts a duration in seconds; 1 us or less is not counted.
    void Inc(double seconds);
    void AddSpecimen(Sample& sample) const;
    void Reset();
    const std::vector<Band>& Bands() const { return bands_; }

private:
    std::vector<Band> bands_;
};

// The state of the per-digest metrics loop, driven event by event and tick by tick.
class MetricsSampler {
public:
    explicit MetricsSampler(MetricsSettings settings);

    void HandleEvent(QueryEvent& ev);
    // One second: the sample to send, if any. `t` becomes the loop's "now".
    std::optional<Sample> OnSecond(TickTime t);
    // Forgets every family without timed events since the last second.
    void OnMinute(TickTime t);

    uint64_t Processed() const { return processed_; }
    uint64_t Truncated() const { return truncated_; }
    size_t FamilyCount() const;
    bool TaggingDisabled() const { return settings_.disableTagging->load(); }
    const TagRateDetector* TagDetector() const { return tagDetector_.get(); }

private:
    struct StringHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using FamilyMap = std::unordered_map<std::string, FamilyStats, StringHash, std::equal_to<>>;
    // Tag families keyed by name + '\0' + value.
    using TagMap = FamilyMap;

    FamilyStats* findOrAdd(FamilyMap& m, std::string_view key);
    void addSpecimens(std::string_view prefix, bool kind, FamilyStats& f, Sample& sample);
    void handleHighTagRate();
    void newTagDetector();

    MetricsSettings settings_;
    std::unordered_map<uint64_t, FamilyStats> actions_[5];  // q, f, e, p, c
    FamilyMap dbs_, users_, callers_, verbs_;
    TagMap tags_;
    FamilyStats totals_, taggedTotals_;
    LatencyHistogram histogram_;
    std::unique_ptr<TagRateDetector> tagDetector_;
    uint64_t processed_ = 0, truncated_ = 0;
    Ts now_ = 0;
    Ts lastStamp_ = 0;  // second of the last sample written, 0 before the first

    // The family each kind of key led to for the last event that had one.
    struct KeyMemo {
        std::string raw;
        FamilyStats* family = nullptr;
    };
    struct {
        KeyMemo db, user, caller, verb;
    } memo_;

    // Scratch space reused for every event.
    std::vector<FamilyStats*> list_;
    std::string scratch_, scratch2_, errCode_, name_;
};

// Runs the per-digest metrics loop until the second ticks end, or until the event
// queue closes outside dry-run; in that case one last sample with what was counted
// since the last tick is sent first, so that nothing counted is lost at shutdown.
// `minuteTicks` may be null: the loop then purges on its own 60-second timer. In
// dry-run, a tick at the zero time (TickTime{}) ends the loop after its sample, and so
// does the closing of the tick queue (with a sample stamped with the current second).
void SampleMetrics(Channel<QueryEventPtr>& events, Channel<Sample>& samples, Channel<TickTime>& ticks,
                   Channel<TickTime>* minuteTicks, const MetricsSettings& settings);

}  // namespace ks
