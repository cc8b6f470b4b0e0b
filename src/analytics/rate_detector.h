#pragma once
// Rate detectors: average a per-second rate over 90-second buckets and tell when it
// stays high; the tag-rate detector feeds it the number of new distinct tag pairs.
#include <cstdint>
#include <string>
#include <string_view>

#include "analytics/sketch.h"
#include "delivery/telemetry.h"

namespace ks {

class RateDetector {
public:
    static constexpr int64_t kBucketWidth = 90;

    // `now` is the Unix second of creation.
    RateDetector(double threshold, int64_t now);

    // Adds `amount` at Unix second `t`.
    void Inc(double amount, int64_t t);
    // Whether enough buckets have passed since creation (at Unix second `now`) for the
    // rate to mean something.
    bool Primed(int64_t now) const;
    bool HighRate() const;
    // The previous bucket's average, held just below the threshold until it is high.
    double Rate() const;
    double RealRate() const { return previousAvgRate_; }
    std::string String() const;

    int64_t IterationsOverThreshold() const { return iterationsOverThreshold_; }
    double Decay() const { return decay_; }

private:
    double threshold_;
    int64_t startingTime_;
    int64_t currentTime_ = 0;
    double currentValue_ = 0;
    double numSeconds_ = 0;
    double previousAvgRate_ = 0;
    double decay_ = 0;
    int64_t iterationsOverThreshold_ = 0;
};

// Counts new distinct (name, value) pairs per active second.
class TagRateDetector {
public:
    // slots: sketch size (raised to 2 * rateThreshold * timeThreshold when that is
    // larger); a pair seen again within timeThreshold seconds is not new.
    TagRateDetector(uint64_t slots, Ts timeThreshold, double rateThreshold, int64_t now);

    void AddTag(std::string_view name, std::string_view value, Ts now);
    bool Primed(int64_t now) const { return rate_.Primed(now); }
    bool HighRate() const { return rate_.HighRate(); }
    double RealRate() const { return rate_.RealRate(); }
    const RateDetector& Rate() const { return rate_; }

private:
    VerifiedSketch sketch_;
    RateDetector rate_;
    Ts timeThreshold_;
};

}  // namespace ks
