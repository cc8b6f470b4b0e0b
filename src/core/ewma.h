#pragma once
// Exponentially weighted moving averages, used to judge how fast failures come.
#include <cstdint>
#include <memory>
#include <optional>

namespace ks {

class MovingAverage {
public:
    virtual ~MovingAverage() = default;
    virtual void Add(double value) = 0;
    virtual double Value() const = 0;
    virtual void Set(double value) = 0;
};

// An average over roughly the last 30 values; the first value is taken as it is.
class SimpleEWMA final : public MovingAverage {
public:
    static constexpr double kDecay = 2.0 / 31.0;
    void Add(double value) override;
    double Value() const override { return value_; }
    void Set(double value) override { value_ = value; }

private:
    double value_ = 0;
};

// An average over roughly the last `age` values that reads 0 until it has seen more
// than ten values, and starts from their mean.
class VariableEWMA final : public MovingAverage {
public:
    static constexpr uint8_t kWarmupSamples = 10;
    explicit VariableEWMA(double age) : decay_(2.0 / (age + 1.0)) {}
    void Add(double value) override;
    double Value() const override { return count_ <= kWarmupSamples ? 0.0 : value_; }
    void Set(double value) override;

private:
    double decay_;
    double value_ = 0;
    uint8_t count_ = 0;
};

// No age, or age 30, gives a SimpleEWMA; any other age a VariableEWMA.
std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age = std::nullopt);

}  // namespace ks
