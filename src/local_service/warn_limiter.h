#pragma once
// Warnings about untrusted input, at most a few lines per minute: a peer that sends
// garbage in a loop must not fill the log. Lines held back are counted and the count is
// told with the next line that goes out.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "log/log.h"

namespace ks::local_service {

class WarnLimiter {
public:
    explicit WarnLimiter(int perMinute = 5) : perMinute_(perMinute) {}

    template <class... A>
    void Warnf(fmt::format_string<A...> f, A&&... args) {
        Warn(fmt::format(f, std::forward<A>(args)...));
    }

    void Warn(const std::string& line) {
        uint64_t held = 0;
        {
            std::lock_guard lk(mu_);
            const auto now = std::chrono::steady_clock::now();
            if (now - windowStart_ >= std::chrono::minutes(1)) {
                windowStart_ = now;
                sent_ = 0;
            }
            if (sent_ >= perMinute_) {
                ++held_;
                return;
            }
            ++sent_;
            held = held_;
            held_ = 0;
        }
        if (held > 0) {
            log::Warnf("{} ({} more like it not logged)", line, held);
        } else {
            log::Warnf("{}", line);
        }
    }

private:
    std::mutex mu_;
    int perMinute_;
    int sent_ = 0;
    uint64_t held_ = 0;
    std::chrono::steady_clock::time_point windowStart_{};
};

}  // namespace ks::local_service
