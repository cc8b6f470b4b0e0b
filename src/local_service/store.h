#pragma once
// The local service's store: an SQLite database in the state folder
// (<state-dir>/local-service.db, WAL mode) that every input writes to and every view
// reads from.
//
// The service opens it read-write (Open): writes are queued and one writer thread
// applies them in transactions, at least once a second. Observations are not queued
// one by one: they are folded into per-digest per-minute deltas in memory, which the
// writer adds to the stored rows (so a minute split over a restart adds up), and into
// the in-memory per-second series. Another process (the `top` command) opens the same
// file read-only (OpenReadOnly) while the service runs.
//
// Memory: the queue of records waiting for the writer has a byte budget
// (StoreOptions::QueueBytes); a record past it is dropped, counted and logged (rate
// limited). The pending rollup deltas are capped by key count (MaxPendingRollups).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.h"
#include "local_service/records.h"
#include "local_service/series.h"

struct sqlite3;

namespace ks::local_service {

struct StoreOptions {
    size_t MaxSamples = 10'000;          // newest samples kept
    size_t MaxEvents = 10'000;           // newest events kept
    size_t MaxCheckins = 1'000;          // newest check-ins kept
    size_t MaxFeatureHistory = 1'000;    // newest feature records kept (latest per name always)
    size_t MaxBlobBytes = 1 << 20;       // config reports and profiles longer than this are cut
    size_t MaxProfiles = 1'000;          // (host, agent, name) entries kept
    size_t QueueBytes = 64 << 20;        // budget of records waiting for the writer
    size_t MaxPendingRollups = 500'000;  // (digest, minute) deltas waiting for the writer
    std::chrono::milliseconds FlushEvery{1000};
    int64_t RollupKeepSeconds = 30 * 86400;  // rollup minutes older than this are deleted
    SeriesOptions Series;
    // Unix seconds now; tests set it to work with fixed times.
    std::function<int64_t()> Now;
};

class Store final : public ServiceSink, public ServiceView {
public:
    // The database file inside a state folder.
    static std::string DbPath(const std::string& stateDir);

    // Read-write, for the service: creates the folder (0750) and the database if
    // missing and starts the writer thread.
    static Result<std::unique_ptr<Store>> Open(const std::string& stateDir, StoreOptions opt = {});
    // Read-only, for another process reading while the service writes. The database
    // must exist. The Add* methods of a read-only store drop what they get.
    static Result<std::unique_ptr<Store>> OpenReadOnly(const std::string& stateDir, StoreOptions opt = {});

    ~Store() override;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // ServiceSink
    void AddObservations(std::span<const Observation> obs) override;
    void AddDigests(std::span<const DigestInfo> digests) override;
    void AddSample(StoredSample sample) override;
    void AddCheckin(CheckinRecord checkin) override;
    void AddFeature(FeatureRecord feature) override;
    void AddEvent(EventRecord event) override;
    void AddConfigReport(uint64_t host, std::string agent, std::string json) override;
    void AddProfile(uint64_t host, std::string agent, std::string name, std::string bytes) override;

    // ServiceView
    //
    // Top: P99LatencyUs is the highest per-second p99 the agent reported for the digest
    // within the window (the rollups keep the max per minute). Per-second p99s cannot be
    // merged into a true p99 of the window, and a mean of them would hide the slow
    // seconds, so the view shows the worst second: an upper bound, not a percentile.
    // The window is taken in whole minutes (SinceTs rounded down, UntilTs up); calls per
    // second divide by the window's length.
    std::vector<TopRow> Top(const TopQuery& q) override;
    std::vector<SeriesPoint> Series(uint64_t digest, int64_t sinceTs) override;
    std::vector<StoredSample> RecentSamples(size_t limit, std::optional<uint64_t> digest) override;
    AgentState Agent() override;
    std::vector<DigestTotals> Totals(size_t cap) override;
    LatencyBands Bands() override;

    // The in-memory per-second series of one metric name (empty in a read-only store),
    // and the names held, for the web page.
    std::vector<MetricPoint> MetricSeries(std::string_view name, int64_t sinceTs) const;
    std::vector<std::string> MetricNames(std::string_view prefix, size_t limit) const;

    // The stored config report and profile (latest), if any.
    std::optional<std::string> ConfigReport(uint64_t host, const std::string& agent);
    std::optional<std::string> Profile(uint64_t host, const std::string& agent, const std::string& name);
    std::optional<DigestInfo> Digest(uint64_t id);

    // Waits until everything added before the call is in the database. Returns the
    // first write error since the last call, if any.
    Error Flush();
    // Flushes and stops the writer; later Add* calls are dropped. Idempotent.
    void Close();

    struct Stats {
        uint64_t Observations = 0;    // taken
        uint64_t DroppedRecords = 0;  // past the queue budget or after Close
        uint64_t DroppedRollups = 0;  // observations past MaxPendingRollups
        uint64_t Transactions = 0;    // committed by the writer
        size_t QueuedBytes = 0;
        SeriesStore::Stats Series;
    };
    Stats GetStats() const;

private:
    struct Private;
    Store(StoreOptions opt, bool readOnly);

    std::unique_ptr<Private> p_;
};

}  // namespace ks::local_service
