#pragma once
// Per-metric series of per-second points for the last hour, kept in memory for the
// web page's charts.
//
// Memory bound: at most MaxNames names (each name at most 255 bytes, about 400 bytes
// with the map's node and the series header) and at most MaxPoints points in all (16
// bytes each in a deque). With the defaults (10,000 names, 2,000,000 points) that is at
// most about 4 MB + 32 MB = 36 MB, plus deque block slack of at most one 512-byte block
// per name (5 MB). A point of a new name past the name cap is dropped and counted. When
// the point cap is reached the kept window shortens (the oldest points go, down to a
// minute) so the newest seconds always have room; it grows back towards KeepSeconds as
// room allows. (5,000 names fill the default cap in about 400 seconds.)
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "delivery/telemetry.h"

namespace ks::local_service {

struct SeriesOptions {
    size_t MaxNames = 10'000;
    size_t MaxPoints = 2'000'000;
    int64_t KeepSeconds = 3600;
};

struct MetricPoint {
    int64_t Ts = 0;
    double Value = 0;
};

class SeriesStore {
public:
    explicit SeriesStore(SeriesOptions opt = {});

    // Adds the observations' points. Two points of one name in one second add up when
    // they are counts and the later one wins otherwise. A point more than KeepSeconds
    // older than the newest point seen, or older than its name's newest point (the
    // series are append-only in time), is dropped and counted.
    void Add(std::span<const Observation> obs);

    // Drops points older than the kept window before `nowTs` and names left without points.
    void Prune(int64_t nowTs);

    // The points of one name from `sinceTs` on (inclusive), oldest first.
    std::vector<MetricPoint> Get(std::string_view name, int64_t sinceTs) const;
    // Names starting with `prefix`, sorted, at most `limit`.
    std::vector<std::string> Names(std::string_view prefix, size_t limit) const;

    struct Stats {
        size_t Names = 0;
        size_t Points = 0;
        uint64_t DroppedPoints = 0;  // refused by a cap or out of order
        int64_t KeptSeconds = 0;     // the window now kept (shorter than KeepSeconds under the point cap)
    };
    Stats GetStats() const;

private:
    struct StringHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    bool addOne(const Observation& o, int64_t& newest);
    void pruneLocked(int64_t nowTs);

    SeriesOptions opt_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::deque<MetricPoint>, StringHash, std::equal_to<>> series_;
    size_t points_ = 0;
    uint64_t dropped_ = 0;
    int64_t newest_ = 0;     // newest timestamp seen, for pruning
    int64_t lastPrune_ = 0;  // when points were last pruned
    int64_t keep_ = 0;       // the window kept now, at most opt_.KeepSeconds
};

}  // namespace ks::local_service
