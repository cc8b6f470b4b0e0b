#include "log/log.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/sys.h"
#include "log/logfile.h"

namespace ks::log {

std::atomic<int> g_level{INFO};

namespace {

std::mutex g_level_mu;  // serialises writers of g_level and g_source_positions (readers use the atomics)
std::atomic<bool> g_source_positions{false};

std::mutex g_sink_mu;  // guards g_sink and g_clock, and keeps whole lines from interleaving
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
    static constexpr std::string_view names[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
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

namespace {

// The line writer: date and time, source position at SOURCE level, the line text and
// a final newline unless the text has one. Whole lines are written under the lock.
void emit(std::string_view lineText, const SourceLoc& loc) {
    std::lock_guard<std::mutex> lk(g_sink_mu);
    const auto now = g_clock ? g_clock() : std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                   tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (g_source_positions) line += fmt::format("{}:{}: ", base_name(loc.file_name()), loc.line());
    line += lineText;
    if (line.back() != '\n') line += '\n';
    if (g_sink) {
        g_sink(line);
    } else {
        write_stderr(line);
    }
}

std::string lineText(int level, std::string_view text, bool withPid) {
    std::string line;
    line.reserve(text.size() + 24);
    line += '[';
    line += LevelName(level);
    line += "] ";
    if (withPid) line += fmt::format("pid[{}] ", getpid());
    line += text;
    return line;
}

}  // namespace

void Write(int level, std::string_view text, const SourceLoc& loc) {
    if (g_level < level) return;
    emit(lineText(level, text, g_level >= INFO), loc);
}

void WriteLine(std::string_view text, const SourceLoc& loc) { emit(text, loc); }

void FatalExit(std::string_view text, const SourceLoc& loc) {
    Write(FATAL, text, loc);
    fflush(stderr);
    _exit(1);
}

void FatalExitCode(int code, std::string_view text, const SourceLoc& loc) {
    // A hung output must not keep the process alive: five seconds from now the process
    // ends with the same code.
    sys::ExitAfter(code, 5);
    if (g_level >= FATAL) emit(lineText(FATAL, text, true), loc);
    fflush(stderr);
    _exit(code);
}

void PanicWith(std::string text, const SourceLoc& loc) {
    if (g_level >= ERROR) emit(lineText(FATAL, text, g_level >= INFO), loc);
    throw ProgrammingFault(text);
}

Error UseLogfile(const std::string& path, const LogfileOptions& options) {
    auto w =
        LogFileWriter::New(path, options.MaxSize, options.MaxBackups, options.CaptureStderr, options.CaptureStdout);
    if (!w) return w.error();
    std::shared_ptr<LogFileWriter> writer = std::move(*w);
    // Lines that could not be written (a full file system, say) are counted; the first
    // line written after that is preceded by a note saying how many were lost and why.
    struct Lost {
        std::uint64_t lines = 0;
        std::string reason;
    };
    // The sink runs under the line writer's lock, which serialises the file's writes and
    // guards `lost`.
    SetSink([writer, lost = std::make_shared<Lost>()](std::string_view line) {
        if (lost->lines > 0) {
            constexpr size_t kDateLen = 20;  // "YYYY/MM/DD HH:MM:SS "
            std::string note(line.substr(0, std::min(kDateLen, line.size())));
            note +=
                lineText(WARN, fmt::format("{} log lines were lost: {}", lost->lines, lost->reason), g_level >= INFO);
            note += '\n';
            if (!writer->Write(note)) {
                ++lost->lines;
                return;
            }
            lost->lines = 0;
        }
        if (auto r = writer->Write(line); !r) {
            ++lost->lines;
            lost->reason = r.error().text();
        }
    });
    return {};
}

Error UseSyslog(std::string_view) { return Error("syslog unsupported"); }

}  // namespace ks::log
