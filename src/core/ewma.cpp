/*
 * Both averages blend each new value as value*decay + old*(1-decay); they differ in how they
 * start.
 */
#include "core/ewma.h"

namespace ks {

void SimpleEWMA::Add(double value) {
    // An average of exactly 0 counts as empty, so after Set(0) or a decay to 0 the next value is
    // taken whole.
    if (value_ == 0) {
        value_ = value;
    } else {
        value_ = value * kDecay + value_ * (1 - kDecay);
    }
}

void VariableEWMA::Add(double value) {
    if (count_ < kWarmupSamples) {
        ++count_;
        value_ += value;
    } else if (count_ == kWarmupSamples) {
        ++count_;
        // The eleventh value turns the sum of the first ten into their mean, then blends itself
        // in.
        value_ = value_ / kWarmupSamples;
        value_ = value * decay_ + value_ * (1 - decay_);
    } else {
        value_ = value * decay_ + value_ * (1 - decay_);
    }
}

void VariableEWMA::Set(double value) {
    value_ = value;
    // Set also ends the warm-up, so Value returns the set value at once.
    if (count_ <= kWarmupSamples) count_ = kWarmupSamples + 1;
}

std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age) {
    if (!age || *age == 30) return std::make_unique<SimpleEWMA>();
    return std::make_unique<VariableEWMA>(*age);
}

}  // namespace ks
