/*
 * Keeps one time series per name in a deque of points, bounded by a time window `keep_` and by the
 * MaxPoints and MaxNames limits. Add passes each observation to addOne under `mu_`, which tracks
 * the newest timestamp seen. When points run out, the window shrinks by quarters down to kMinKeep
 * and old points are pruned. After about ten seconds of data, the window grows back by ten seconds
 * while the store is under three quarters full, and a prune runs. Get, Names and GetStats read
 * under the same mutex.
 */
#include "local_service/series.h"

#include <algorithm>
#include <cmath>

namespace ks::local_service {

namespace {
// The window never shrinks below 60 seconds, even when that leaves MaxPoints full.
constexpr int64_t kMinKeep = 60;
}  // namespace

SeriesStore::SeriesStore(SeriesOptions opt) : opt_(opt), keep_(opt.KeepSeconds) {}

bool SeriesStore::addOne(const Observation& o, int64_t& newest) {
    // NaN or infinite values are refused and counted as dropped.
    if (!std::isfinite(o.Value)) return false;
    const auto ts = static_cast<int64_t>(o.Timestamp);
    // The timestamp is truncated to whole seconds. Nothing is refused for age until a first point
    // has set `newest`.
    if (newest != 0 && ts < newest - keep_) return false;
    auto it = series_.find(std::string_view(o.Name));
    if (it != series_.end() && !it->second.empty()) {
        MetricPoint& last = it->second.back();
        // A second point in the same second merges into the last one: Count values are summed, and
        // for other types the last value wins. No new point is added.
        if (ts == last.Ts) {
            if (o.Type == specimen_type::Count) {
                last.Value += o.Value;
            } else {
                last.Value = o.Value;
            }
            return true;
        }
        // Older points for an existing series are refused, so each deque stays sorted for Get's
        // lower_bound.
        if (ts < last.Ts) return false;
    }
    if (points_ >= opt_.MaxPoints) {
        // Make room by keeping a shorter window: the newest seconds matter most.
        while (points_ >= opt_.MaxPoints && keep_ > kMinKeep) {
            // For example, a window of 3600 s shrinks to 2700, then 2025, and so on until it
            // reaches the floor of 60.
            keep_ = std::max(kMinKeep, keep_ * 3 / 4);
            pruneLocked(std::max(newest, ts));
        }
        if (points_ >= opt_.MaxPoints) return false;
        // The entry found earlier may have been erased by the prune, which removes series that
        // become empty.
        it = series_.find(std::string_view(o.Name));  // pruning may have removed it
    }
    if (it == series_.end()) {
        if (series_.size() >= opt_.MaxNames) return false;
        it = series_.try_emplace(o.Name).first;
    }
    it->second.push_back({ts, o.Value});
    ++points_;
    if (ts > newest) newest = ts;
    return true;
}

void SeriesStore::Add(std::span<const Observation> obs) {
    std::lock_guard lk(mu_);
    for (const Observation& o : obs) {
        // A merge counts as success; only refused points raise `dropped_`.
        if (!addOne(o, newest_)) ++dropped_;
    }
    // Old points leave about every ten seconds of data; the window grows back while
    // there is room.
    if (newest_ - lastPrune_ >= 10) {
        // For example, with a MaxPoints of 1000 the window grows only while fewer than 750 points
        // are held.
        if (keep_ < opt_.KeepSeconds && points_ < opt_.MaxPoints * 3 / 4)
            keep_ = std::min(opt_.KeepSeconds, keep_ + 10);
        pruneLocked(newest_);
    }
}

void SeriesStore::Prune(int64_t nowTs) {
    std::lock_guard lk(mu_);
    pruneLocked(nowTs);
}

// Points leave from the front because each deque is in time order. A series that becomes empty is
// erased, which frees its slot under MaxNames.
void SeriesStore::pruneLocked(int64_t nowTs) {
    lastPrune_ = nowTs;
    const int64_t cutoff = nowTs - keep_;
    for (auto it = series_.begin(); it != series_.end();) {
        std::deque<MetricPoint>& pts = it->second;
        while (!pts.empty() && pts.front().Ts < cutoff) {
            pts.pop_front();
            --points_;
        }
        if (pts.empty()) {
            it = series_.erase(it);
        } else {
            ++it;
        }
    }
}

// Returns a copy of the points whose Ts is at least sinceTs.
std::vector<MetricPoint> SeriesStore::Get(std::string_view name, int64_t sinceTs) const {
    std::lock_guard lk(mu_);
    std::vector<MetricPoint> out;
    auto it = series_.find(name);
    if (it == series_.end()) return out;
    const auto& pts = it->second;
    auto from =
        std::lower_bound(pts.begin(), pts.end(), sinceTs, [](const MetricPoint& p, int64_t ts) { return p.Ts < ts; });
    out.assign(from, pts.end());
    return out;
}

std::vector<std::string> SeriesStore::Names(std::string_view prefix, size_t limit) const {
    std::vector<std::string> out;
    {
        std::lock_guard lk(mu_);
        for (const auto& [name, pts] : series_) {
            if (std::string_view(name).starts_with(prefix)) out.push_back(name);
        }
    }
    // Sorted outside the lock. The limit applies after sorting, so the result is the
    // alphabetically first matching names.
    std::sort(out.begin(), out.end());
    if (out.size() > limit) out.resize(limit);
    return out;
}

SeriesStore::Stats SeriesStore::GetStats() const {
    std::lock_guard lk(mu_);
    return {series_.size(), points_, dropped_, keep_};
}

}  // namespace ks::local_service
