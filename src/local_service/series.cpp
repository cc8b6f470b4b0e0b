#include "local_service/series.h"

#include <algorithm>
#include <cmath>

namespace ks::local_service {

SeriesStore::SeriesStore(SeriesOptions opt) : opt_(opt) {}

bool SeriesStore::addOne(const Observation& o, int64_t& newest) {
    if (!std::isfinite(o.Value)) return false;
    const auto ts = static_cast<int64_t>(o.Timestamp);
    if (newest != 0 && ts < newest - opt_.KeepSeconds) return false;
    auto it = series_.find(std::string_view(o.Name));
    if (it == series_.end()) {
        if (series_.size() >= opt_.MaxNames || points_ >= opt_.MaxPoints) return false;
        it = series_.try_emplace(o.Name).first;
    }
    std::deque<MetricPoint>& pts = it->second;
    if (!pts.empty()) {
        MetricPoint& last = pts.back();
        if (ts == last.Ts) {
            if (o.Type == specimen_type::Count) {
                last.Value += o.Value;
            } else {
                last.Value = o.Value;
            }
            return true;
        }
        if (ts < last.Ts) return false;
    }
    if (points_ >= opt_.MaxPoints) return false;
    pts.push_back({ts, o.Value});
    ++points_;
    if (ts > newest) newest = ts;
    return true;
}

void SeriesStore::Add(std::span<const Observation> obs) {
    std::lock_guard lk(mu_);
    for (const Observation& o : obs) {
        if (!addOne(o, newest_)) ++dropped_;
    }
    // Old points leave about every ten seconds of data, or at once when the cap is hit.
    if (newest_ - lastPrune_ >= 10 || points_ >= opt_.MaxPoints) pruneLocked(newest_);
}

void SeriesStore::Prune(int64_t nowTs) {
    std::lock_guard lk(mu_);
    pruneLocked(nowTs);
}

void SeriesStore::pruneLocked(int64_t nowTs) {
    lastPrune_ = nowTs;
    const int64_t cutoff = nowTs - opt_.KeepSeconds;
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
    std::sort(out.begin(), out.end());
    if (out.size() > limit) out.resize(limit);
    return out;
}

SeriesStore::Stats SeriesStore::GetStats() const {
    std::lock_guard lk(mu_);
    return {series_.size(), points_, dropped_};
}

}  // namespace ks::local_service
