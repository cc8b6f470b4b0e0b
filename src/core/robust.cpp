/*
 * Runs a task in a loop, catching every exception except GiveUp. It measures the fault rate as a
 * moving average of the inverse gaps between faults. Once that rate has stayed above the limit for
 * the whole time-out, counted from the first fault over the limit, it throws GiveUp. A fault back
 * under the limit restarts that count-down.
 */
#include "core/robust.h"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <thread>

#include "core/ewma.h"
#include "core/gofmt.h"
#include "core/throw_stack.h"

namespace ks::robustly {

int Run(const std::function<void()>& task, const RunOptions& options) {
    const double rateLimit = options.RateLimit == 0 ? 1.0 : options.RateLimit;
    const std::chrono::nanoseconds timeout =
        options.Timeout.count() == 0 ? std::chrono::nanoseconds(std::chrono::seconds(1)) : options.Timeout;
    const auto now = [&]() -> WallTime { return options.Now ? options.Now() : std::chrono::system_clock::now(); };
    const auto logger = [&](const std::string& text) {
        if (options.Logger) {
            options.Logger(text);
        } else {
            std::fprintf(stderr, "%s\n", text.c_str());
        }
    };

    // The average takes the time-out in seconds; two faults 0.1 s apart add a rate of 10 per
    // second.
    auto rate = NewMovingAverage(std::chrono::duration<double>(timeout).count());
    WallTime last = now();
    bool withinLimit = true;
    bool grace = true;
    std::optional<WallTime> exceedStart;
    int count = 0;
    for (;;) {
        std::string what;
        try {
            task();
            return count;
        } catch (const GiveUp&) {
            throw;  // a nested runner gave up: that ends this one too
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "unknown exception";
        }
        const std::string stack = options.PrintStack ? FaultStack() : std::string();
        ++count;
        const WallTime t = now();
        const double elapsed = std::chrono::duration<double>(t - last).count();
        // Faults within one clock tick add nothing, which avoids a division by zero.
        if (elapsed > 0) rate->Add(1 / elapsed);
        if (rate->Value() > rateLimit) {
            if (withinLimit) exceedStart = t;
            // Example: limit 1/s, time-out 1 s, first fault over the limit at t=10 s. Faults
            // before 11 s are retried; the first one at or after 11 s that is still over the limit
            // gives up.
            grace = t < *exceedStart + timeout;
            withinLimit = false;
        } else {
            withinLimit = true;
        }
        last = t;
        if (!withinLimit && !grace) {
            throw GiveUp(fmt::format("giving up after {} errors at {:.2f}/sec since {}", count, rate->Value(),
                                     gofmt::Time(*exceedStart)));
        }
        if (options.PrintStack) logger(fmt::format("[robustly] {}\n{}", what, stack));
        if (options.RetryDelay.count() > 0) std::this_thread::sleep_for(options.RetryDelay);
    }
}

}  // namespace ks::robustly
