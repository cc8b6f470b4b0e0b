#include "analytics/quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ks {

QuantileStream::QuantileStream(std::vector<double> targets) : targets_(std::move(targets)) {}

double QuantileStream::invariant(double r) const {
    double m = std::numeric_limits<double>::max();
    for (double q : targets_) {
        const double f = r >= q * n_ ? 2 * epsilon_ * r / q : 2 * epsilon_ * (n_ - r) / (1 - q);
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
    std::sort(buf_.begin(), buf_.end());
    merged_.clear();
    merged_.reserve(l_.size() + buf_.size());
    double r = 0;
    size_t i = 0;
    for (double v : buf_) {
        while (i < l_.size() && !(l_[i].Value > v)) {
            r += l_[i].Width;
            merged_.push_back(l_[i]);
            ++i;
        }
        if (i < l_.size()) {
            merged_.push_back({v, 1, std::floor(invariant(r)) - 1});
        } else {
            merged_.push_back({v, 1, 0});
        }
        n_ += 1;
        r += 1;
    }
    merged_.insert(merged_.end(), l_.begin() + static_cast<std::ptrdiff_t>(i), l_.end());
    l_.swap(merged_);
    buf_.clear();
}

void QuantileStream::compress() {
    if (l_.size() < 2) return;
    // Walk from the end, folding entries into the one after them while the invariant
    // allows; survivors are written back in place from the end.
    Entry x = l_.back();
    double r = n_ - 1 - x.Width;
    size_t write = l_.size() - 1;  // position x occupies in the compacted tail
    for (size_t k = l_.size() - 1; k-- > 0;) {
        const Entry c = l_[k];
        if (c.Width + x.Width + x.Delta <= invariant(r)) {
            x.Width += c.Width;
        } else {
            l_[write] = x;
            --write;
            x = c;
        }
        r -= c.Width;
    }
    l_[write] = x;
    l_.erase(l_.begin(), l_.begin() + static_cast<std::ptrdiff_t>(write));
}

double QuantileStream::Query(double q) {
    if (l_.empty()) {
        if (buf_.empty()) return 0;
        std::sort(buf_.begin(), buf_.end());
        const auto idx = static_cast<size_t>(std::floor(static_cast<double>(buf_.size()) * q));
        return buf_[idx == 0 ? 0 : std::min(idx, buf_.size()) - 1];
    }
    flush();
    double t = std::ceil(q * n_);
    t += std::ceil(invariant(t) / 2);
    double r = 0;
    const Entry* p = &l_[0];
    for (size_t i = 1; i < l_.size(); ++i) {
        const Entry& c = l_[i];
        if (r + c.Width + c.Delta > t) return p->Value;
        r += p->Width;
        p = &c;
    }
    return p->Value;
}

void QuantileStream::Reset() {
    l_.clear();
    n_ = 0;
    buf_.clear();
}

}  // namespace ks
