#pragma once
// Collects the log lines written while it lives (from any thread), and puts the
// logger back as it was.
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace ks::testing {

class LogLines {
public:
    explicit LogLines(int level = log::INFO) {
        log::SetLevel(level);
        log::SetSink([this](std::string_view l) {
            std::lock_guard<std::mutex> lk(mu_);
            lines_.emplace_back(l);
        });
    }
    ~LogLines() {
        log::ResetSink();
        log::SetLevel(log::INFO);
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<std::string> All() const {
        std::lock_guard<std::mutex> lk(mu_);
        return lines_;
    }
    // The lines that contain `text`.
    std::vector<std::string> With(std::string_view text) const {
        std::vector<std::string> out;
        for (const std::string& l : All()) {
            if (l.find(text) != std::string::npos) out.push_back(l);
        }
        return out;
    }
    size_t Count(std::string_view text) const { return With(text).size(); }
    void Clear() {
        std::lock_guard<std::mutex> lk(mu_);
        lines_.clear();
    }

private:
    mutable std::mutex mu_;  // guards lines_
    std::vector<std::string> lines_;
};

}  // namespace ks::testing
