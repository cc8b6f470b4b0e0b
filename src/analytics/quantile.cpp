#include "analytics/quantile.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace ks {

// A summary entry stands for Width values ending at Value; with rmin the sum of the
// widths up to and including it, the true rank of Value lies in [rmin, rmin + Delta].
// The targeted invariant f(r) is the rank error tolerated at rank r: small (2*eps*n)
// at a target quantile, growing away from it, steeply below it (slope
// 2*eps/(1-q), which is 2 for eps 0.01 at 0.99).
//
// Two points keep the answer within its bound whatever that slope:
//  - an entry may only grow (compress) while Width + Delta stays within the smallest
//    tolerance over every rank it may cover, not just the tolerance at its lower end;
//    judged at the lower end alone, entries far below the target swallow the entries
//    at the target and the summary collapses to the maximum;
//  - a new value takes the uncertainty of the entry it is inserted before
//    (Width + Delta - 1 of that entry), which is what its rank can really be off by,
//    and the query picks the entry whose rank range lies closest around the wanted
//    rank instead of stopping at the first entry whose range reaches past it (entries
//    far below a high target have wide ranges and would stop that walk at the start).

namespace {

// Sorts the values ascending by their bit patterns, 8 bits at a time from the lowest.
// A family sorts its buffer of 500 latencies every 500 events, and std::sort spent
// most of its time on mispredicted comparisons there. The patterns are made to order
// as the numbers do (sign bit flipped for positives, all bits for negatives), and a
// byte that every value shares (the high exponent bits of latencies) costs no pass.
// Up to QuantileStream::kBufferSize values; larger inputs fall back to std::sort.
void sortValues(std::vector<double>& values) {
    constexpr size_t kMax = QuantileStream::kBufferSize;
    const size_t n = values.size();
    if (n < 2) return;
    if (n > kMax) {
        std::sort(values.begin(), values.end());
        return;
    }
    std::array<uint64_t, kMax> a, b;
    std::array<std::array<uint32_t, 256>, 8> counts{};
    for (size_t i = 0; i < n; ++i) {
        uint64_t k = std::bit_cast<uint64_t>(values[i]);
        k ^= (k >> 63) ? ~uint64_t{0} : uint64_t{1} << 63;
        a[i] = k;
        for (size_t d = 0; d < 8; ++d) ++counts[d][(k >> (8 * d)) & 0xFF];
    }
    uint64_t* from = a.data();
    uint64_t* to = b.data();
    for (size_t d = 0; d < 8; ++d) {
        std::array<uint32_t, 256>& c = counts[d];
        if (c[(from[0] >> (8 * d)) & 0xFF] == n) continue;  // every value has this byte
        uint32_t sum = 0;
        for (uint32_t& x : c) {
            const uint32_t here = x;
            x = sum;
            sum += here;
        }
        for (size_t i = 0; i < n; ++i) to[c[(from[i] >> (8 * d)) & 0xFF]++] = from[i];
        std::swap(from, to);
    }
    for (size_t i = 0; i < n; ++i) {
        uint64_t k = from[i];
        k ^= (k >> 63) ? uint64_t{1} << 63 : ~uint64_t{0};
        values[i] = std::bit_cast<double>(k);
    }
}

}  // namespace

QuantileStream::QuantileStream(std::vector<double> targets) : targets_(std::move(targets)) {}

double QuantileStream::invariant(double r) const {
    double m = std::numeric_limits<double>::max();
    for (double q : targets_) {
        const double f = r >= q * n_ ? 2 * epsilon_ * r / q : 2 * epsilon_ * (n_ - r) / (1 - q);
        m = std::min(m, f);
    }
    return m;
}

double QuantileStream::smallestAllowance(double lo, double hi) const {
    // Each target's tolerance falls towards the target's rank and rises after it, so
    // over [lo, hi] its smallest value is at the target when the range holds it, else
    // at the nearer end.
    double m = std::numeric_limits<double>::max();
    for (double q : targets_) {
        const double at = q * n_;
        double f;
        if (lo <= at && at <= hi) {
            f = 2 * epsilon_ * at / q;
        } else {
            const double r = hi < at ? hi : lo;
            f = r >= at ? 2 * epsilon_ * r / q : 2 * epsilon_ * (n_ - r) / (1 - q);
        }
        m = std::min(m, f);
    }
    return m;
}

void QuantileStream::Insert(double v) {
    if (buf_.capacity() < kBufferSize) buf_.reserve(kBufferSize);
    buf_.push_back(v);
    if (buf_.size() == kBufferSize) {
        flush();
        compress();
    }
}

// Merges the sorted buffer into the summary in one pass.
void QuantileStream::flush() {
    if (buf_.empty()) return;
    sortValues(buf_);
    merged_.clear();
    merged_.reserve(l_.size() + buf_.size());
    size_t i = 0;
    for (double v : buf_) {
        while (i < l_.size() && !(l_[i].Value > v)) {
            merged_.push_back(l_[i]);
            ++i;
        }
        // Before the first entry (the exact minimum, which compress keeps) or after the
        // last (the maximum) the rank of the new value is known exactly.
        const double delta = i > 0 && i < l_.size() ? std::max(0.0, l_[i].Width + l_[i].Delta - 1) : 0;
        merged_.push_back({v, 1, delta});
        n_ += 1;
    }
    merged_.insert(merged_.end(), l_.begin() + static_cast<std::ptrdiff_t>(i), l_.end());
    l_.swap(merged_);
    buf_.clear();
}

void QuantileStream::compress() {
    if (l_.size() < 2) return;
    // Walk from the end, folding entries into the one after them while the invariant
    // allows; survivors are written back in place from the end. The first entry, the
    // exact minimum, stays as it is, so that a new smallest value knows its rank.
    Entry x = l_.back();
    double rx = n_;                // rmin of x
    size_t write = l_.size() - 1;  // position x occupies in the compacted tail
    for (size_t k = l_.size() - 1; k-- > 1;) {
        const Entry c = l_[k];
        const double rc = rx - x.Width;  // rmin of c
        const double lowest = rc - c.Width + 1;
        if (c.Width + x.Width + x.Delta <= smallestAllowance(lowest, rx + x.Delta)) {
            x.Width += c.Width;
        } else {
            l_[write] = x;
            --write;
            x = c;
            rx = rc;
        }
    }
    l_[write] = x;
    if (write > 1) {
        l_[write - 1] = l_[0];
        l_.erase(l_.begin(), l_.begin() + static_cast<std::ptrdiff_t>(write - 1));
    }
}

double QuantileStream::Query(double q) {
    if (l_.empty()) {
        if (buf_.empty()) return 0;
        sortValues(buf_);
        // The nearest-rank quantile: the value at rank ceil(q * count).
        const auto rank = static_cast<size_t>(std::ceil(static_cast<double>(buf_.size()) * q));
        return buf_[rank == 0 ? 0 : std::min(rank, buf_.size()) - 1];
    }
    flush();
    const double want = std::ceil(q * n_);
    double rmin = 0;
    double bestErr = std::numeric_limits<double>::max();
    double best = l_.front().Value;
    for (const Entry& e : l_) {
        rmin += e.Width;
        const double err = std::max(want - rmin, rmin + e.Delta - want);
        if (err < bestErr) {
            bestErr = err;
            best = e.Value;
        }
        if (rmin > want) break;  // later entries only lie further above
    }
    return best;
}

void QuantileStream::Reset() {
    l_.clear();
    n_ = 0;
    buf_.clear();
}

}  // namespace ks
