#pragma once
// Keeps a background task alive across faults: the task is run again after each
// exception until faults come faster than the rate limit for longer than the time-out,
// and then the runner gives up.
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "core/clock.h"

namespace ks::robustly {

struct RunOptions {
    double RateLimit = 0;                    // faults per second; 0 means 1
    std::chrono::nanoseconds Timeout{0};     // 0 means 1 s
    std::chrono::nanoseconds RetryDelay{0};  // pause before each restart
    bool PrintStack = false;
    // Receives the fault reports; none means standard error.
    std::function<void(const std::string&)> Logger;
    // Clock for timing the faults; none means the system clock.
    std::function<WallTime()> Now;
};

// Thrown out of Run when it gives up; the agent turns it into the end of the process.
class GiveUp : public std::runtime_error {
public:
    explicit GiveUp(const std::string& what) : std::runtime_error(what) {}
};

// Runs the task until it returns normally; returns the number of faults caught.
// Throws GiveUp with "giving up after %d errors at %.2f/sec since %s".
int Run(const std::function<void()>& task, const RunOptions& options);

}  // namespace ks::robustly
