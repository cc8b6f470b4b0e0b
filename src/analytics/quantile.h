#pragma once
// Targeted-quantile summary (biased quantiles, targeted form): answers a few chosen
// quantiles of a stream in bounded memory. Values are buffered (at most 500) and merged
// into a compressed summary; with fewer than 500 values the answer is exact.
#include <cstddef>
#include <vector>

namespace ks {

class QuantileStream {
public:
    static constexpr size_t kBufferSize = 500;

    struct Entry {
        double Value, Width, Delta;
    };

    explicit QuantileStream(std::vector<double> targets);
    void Insert(double v);
    double Query(double q);
    void Reset();
    void SetEpsilon(double eps) { epsilon_ = eps; }
    double Count() const { return n_ + static_cast<double>(buf_.size()); }
    size_t SummarySize() const { return l_.size(); }

private:
    double invariant(double r) const;
    // The smallest tolerated error over the ranks [lo, hi].
    double smallestAllowance(double lo, double hi) const;
    void flush();
    void compress();

    std::vector<double> targets_;
    double epsilon_ = 0.01;
    double n_ = 0;
    std::vector<Entry> l_;
    std::vector<double> buf_;
    std::vector<Entry> merged_;  // scratch for merging, kept to avoid reallocating
};

// The stream each metrics family keeps: the single target 0.99.
inline QuantileStream NewTargeted99() { return QuantileStream({0.99}); }

}  // namespace ks
