#pragma once
// Plain records of the local service: what its inputs (aggregator sink, API stand-in,
// metrics-agent peer) hand to the store, and what its views (top table, web page,
// Prometheus exposition) read back. No behaviour here.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/query_sample.h"
#include "delivery/telemetry.h"

namespace ks::local_service {

// A digest announced by the agent's new-digest queue.
struct DigestInfo {
    uint64_t Id = 0;
    std::string Text;       // the normalised statement ("" when the agent sends ids only)
    std::string Type;       // the agent's query type field
    int64_t Created = 0;    // Unix seconds the agent first saw it
    int64_t FirstSeen = 0;  // Unix seconds the service first stored it
};

// One lifecycle event, check-in or feature state as the agent posted it.
struct EventRecord {
    int64_t Received = 0;  // Unix seconds
    std::string Type;
    std::string Level;
    std::string Message;
    std::string Json;  // the whole body as received
};

struct CheckinRecord {
    int64_t Received = 0;
    uint64_t Host = 0;
    std::string Agent;
    std::string Json;  // the whole body (pid, version, started, tasks with states)
};

struct FeatureRecord {
    int64_t Received = 0;
    uint64_t Host = 0;
    std::string Agent;
    std::string Name;
    std::string State;
    std::string Json;
};

// What the top views sort by, as the well-known query-digest reports do.
enum class TopSort { TotalTime, Calls, MeanLatency, P99Latency, Errors, Rows };

struct TopQuery {
    int64_t SinceTs = 0;  // window start, Unix seconds (inclusive)
    int64_t UntilTs = 0;  // window end, Unix seconds (exclusive); 0 = now
    TopSort Sort = TopSort::TotalTime;
    size_t Limit = 20;
};

// One line of the top table over a window.
struct TopRow {
    uint64_t Id = 0;
    std::string Text;      // digest text, "" when unknown
    std::string Verb;      // first keyword of the text, lower case ("select", ...) or ""
    std::string Database;  // the database most recent samples of this digest used, or ""
    double Calls = 0;
    double CallsPerSec = 0;
    double TotalTimeUs = 0;
    double MeanLatencyUs = 0;
    double P99LatencyUs = 0;
    double Errors = 0;
    double Rows = 0;       // rows examined plus rows affected
    double TimeShare = 0;  // share of the window's total time, 0..1
};

// One per-digest point of the chart (a minute rollup or a second of the live series).
struct SeriesPoint {
    int64_t Ts = 0;
    double Calls = 0;
    double TotalTimeUs = 0;
    double MaxP99Us = 0;
    double Errors = 0;
    double Rows = 0;
};

// Running totals of one digest since the store began, for counters in the exposition.
struct DigestTotals {
    uint64_t Id = 0;
    std::string Verb;
    std::string Database;
    double Calls = 0;
    double Errors = 0;
    double Rows = 0;
    double TimeSeconds = 0;
};

// The host's latency bands as the agent reports them (13 bands, upper bounds in
// seconds, the last +Inf), cumulated since the store began.
struct LatencyBands {
    std::vector<double> UpperBoundsSeconds;
    std::vector<double> Counts;  // per band, not cumulative
};

struct StoredSample {
    int64_t Received = 0;
    QuerySample Sample;
};

struct AgentState {
    std::optional<CheckinRecord> LastCheckin;
    std::vector<FeatureRecord> Features;  // latest state of each feature name
    std::vector<EventRecord> RecentEvents;
};

// The write side every input of the service feeds. Implementations batch and never
// block the caller for long; every method is safe from any thread.
class ServiceSink {
public:
    virtual ~ServiceSink() = default;
    virtual void AddObservations(std::span<const Observation> obs) = 0;
    virtual void AddDigests(std::span<const DigestInfo> digests) = 0;
    virtual void AddSample(StoredSample sample) = 0;
    virtual void AddCheckin(CheckinRecord checkin) = 0;
    virtual void AddFeature(FeatureRecord feature) = 0;
    virtual void AddEvent(EventRecord event) = 0;
    // The agent's configuration report and profiles, kept as received (latest wins).
    virtual void AddConfigReport(uint64_t host, std::string agent, std::string json) = 0;
    virtual void AddProfile(uint64_t host, std::string agent, std::string name, std::string bytes) = 0;
};

// The read side the views use. Every method is safe from any thread.
class ServiceView {
public:
    virtual ~ServiceView() = default;
    virtual std::vector<TopRow> Top(const TopQuery& q) = 0;
    virtual std::vector<SeriesPoint> Series(uint64_t digest, int64_t sinceTs) = 0;
    virtual std::vector<StoredSample> RecentSamples(size_t limit, std::optional<uint64_t> digest) = 0;
    virtual AgentState Agent() = 0;
    // At most `cap` digests, those with the most total time first.
    virtual std::vector<DigestTotals> Totals(size_t cap) = 0;
    virtual LatencyBands Bands() = 0;
};

}  // namespace ks::local_service
