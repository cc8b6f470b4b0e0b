/*
 * Averages an amount per active second over 90-second buckets. Inc adds to the open bucket, and
 * its first call in a later bucket closes it, storing three things: the average, its change from
 * the previous average as decay_, and a streak of closings whose prior average met the threshold.
 * HighRate and Rate read only closed buckets. AddTag feeds 1 for each name=value pair the sketch
 * has not seen within timeThreshold seconds.
 */
#include "analytics/rate_detector.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace ks {

namespace {
// Floor division, so that seconds before the epoch still land in the right bucket.
int64_t bucketOf(int64_t s) {
    int64_t q = s / RateDetector::kBucketWidth;
    // Example: s = -1 gives q = 0 with remainder -1, so it lands in bucket -1, not bucket 0.
    if (s % RateDetector::kBucketWidth < 0) --q;
    return q;
}
}  // namespace

RateDetector::RateDetector(double threshold, int64_t now) : threshold_(threshold), startingTime_(now) {}

void RateDetector::Inc(double amount, int64_t t) {
    if (bucketOf(t) != bucketOf(currentTime_)) {
        if (previousAvgRate_ >= threshold_) {
            ++iterationsOverThreshold_;
        } else {
            iterationsOverThreshold_ = 0;
        }
        const double avg = numSeconds_ == 0 ? 0 : currentValue_ / numSeconds_;
        decay_ = avg - previousAvgRate_;
        previousAvgRate_ = avg;
        numSeconds_ = 0;
        currentValue_ = 0;
    }
    currentValue_ += amount;
    // Only a later second counts as a new second, so with amounts of 1 at seconds 90, 90 and 95
    // the bucket closes at 3 / 2 = 1.5.
    if (currentTime_ < t) numSeconds_ += 1;
    currentTime_ = t;
}

bool RateDetector::Primed(int64_t now) const {
    const int64_t age = (now - startingTime_) / kBucketWidth;
    return age >= 2 && (age >= 4 || iterationsOverThreshold_ == 0);
}

bool RateDetector::HighRate() const { return iterationsOverThreshold_ >= 3 && decay_ > -0.5; }

double RateDetector::Rate() const {
    if (!HighRate() && previousAvgRate_ >= threshold_) return threshold_ - 1;
    return previousAvgRate_;
}

std::string RateDetector::String() const {
    return fmt::format("{:0.2f}\t{:0.2f}\t{}\t{}", previousAvgRate_, decay_, iterationsOverThreshold_, HighRate());
}

TagRateDetector::TagRateDetector(uint64_t slots, Ts timeThreshold, double rateThreshold, int64_t now)
    : sketch_(std::max<uint64_t>(slots, static_cast<uint64_t>(2 * rateThreshold * timeThreshold))),
      rate_(rateThreshold, now),
      timeThreshold_(timeThreshold) {}

void TagRateDetector::AddTag(std::string_view name, std::string_view value, Ts now) {
    uint64_t key = Crc64XzUpdate(0, name);
    key = Crc64XzUpdate(key, "=");
    key = Crc64XzUpdate(key, value);
    const auto [last, cert] = sketch_.LookupAndUpdate(key, now);
    // Signed math keeps now - timeThreshold from wrapping. With timeThreshold 60 and last 1000,
    // now 1059 is a repeat and now 1060 counts as new.
    const bool seenRecently =
        cert == SeenCertainty::Seen &&
        static_cast<int64_t>(now) - static_cast<int64_t>(timeThreshold_) < static_cast<int64_t>(last);
    if (!seenRecently) rate_.Inc(1, now);
}

}  // namespace ks
