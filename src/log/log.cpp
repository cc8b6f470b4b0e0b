#include "log/log.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace ks::log {

int g_level = INFO;

namespace {

std::mutex g_level_mu;
bool g_source_positions = false;

std::mutex g_sink_mu;
LineSink g_sink;
Clock g_clock;

void write_stderr(std::string_view line) {
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}

std::string_view base_name(const char* path) {
    std::string_view p(path);
    const auto slash = p.find_last_of('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::string_view LevelName(int level) {
    static constexpr std::string_view names[] = {"DISABLED", "FATAL", "ERROR", "WARN",
                                                 "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
    if (level < 0 || level > 7) return "UNKNOWN";
    return names[level];
}

void SetLevel(int level) {
    level = std::clamp(level, 0, 7);
    std::lock_guard<std::mutex> lk(g_level_mu);
    g_source_positions = level == SOURCE;
    g_level = level == SOURCE ? DEBUG : level;
}

int GetLevel() { return g_level; }

void SetSink(LineSink sink) {
    std::lock_guard<std::mutex> lk(g_sink_mu);
    g_sink = std::move(sink);
}

void ResetSink() { SetSink(nullptr); }

void SetClock(Clock clock) {
    std::lock_guard<std::mutex> lk(g_sink_mu);
    g_clock = std::move(clock);
}

void Write(int level, std::string_view text, const std::source_location& loc) {
    if (g_level < level) return;
    std::lock_guard<std::mutex> lk(g_sink_mu);
    const auto now = g_clock ? g_clock() : std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (g_source_positions) line += fmt::format("{}:{}: ", base_name(loc.file_name()), loc.line());
    line += '[';
    line += LevelName(level);
    line += "] ";
    if (g_level >= INFO) line += fmt::format("pid[{}] ", getpid());
    line += text;
    if (line.empty() || line.back() != '\n') line += '\n';
    if (g_sink) {
        g_sink(line);
    } else {
        write_stderr(line);
    }
}

void FatalExit(std::string_view text, const std::source_location& loc) {
    Write(FATAL, text, loc);
    fflush(stderr);
    _exit(1);
}

}  // namespace ks::log
