#pragma once
// The process-wide leveled logger. Every diagnostic line of the agent goes through it.
// Formatting uses {fmt}: Printf("checkin {}", status).
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

namespace ks::log {

enum LogLevel : int {
    DISABLED = 0,
    FATAL = 1,
    ERROR = 2,
    WARN = 3,
    INFO = 4,
    VERBOSE = 5,
    DEBUG = 6,
    SOURCE = 7,
};

// "DISABLED", "FATAL", ... "SOURCE".
std::string_view LevelName(int level);

// Clamps to 0..7; SOURCE is stored as DEBUG with source positions switched on.
void SetLevel(int level);
int GetLevel();
inline bool Enabled(int level) { extern int g_level; return g_level >= level; }

// Where finished lines go (standard error by default; the rotating log file once
// UseLogfile succeeds). The sink receives whole lines ending in a newline.
using LineSink = std::function<void(std::string_view line)>;
void SetSink(LineSink sink);
void ResetSink();

// Clock for the date-and-time prefix; tests inject a fixed one.
using Clock = std::function<std::chrono::system_clock::time_point()>;
void SetClock(Clock clock);

// Writes one line at `level` (if enabled) with the caller's position for SOURCE level.
void Write(int level, std::string_view text, const std::source_location& loc = std::source_location::current());

// Ends the process with code 1 after writing (whether or not FATAL is enabled).
[[noreturn]] void FatalExit(std::string_view text, const std::source_location& loc);

// A format string that also remembers where it was written.
template <class... A>
struct FmtLoc {
    fmt::format_string<A...> fmt;
    std::source_location loc;
    template <class S>
    consteval FmtLoc(const S& s, std::source_location l = std::source_location::current())  // NOLINT
        : fmt(s), loc(l) {}
};

template <class... A>
using Fmt = FmtLoc<std::type_identity_t<A>...>;

template <class... A>
void Writef(int level, Fmt<A...> f, A&&... args) {
    if (Enabled(level)) Write(level, fmt::format(f.fmt, std::forward<A>(args)...), f.loc);
}
template <class... A>
void Debugf(Fmt<A...> f, A&&... args) {
    if (Enabled(DEBUG)) Write(DEBUG, fmt::format(f.fmt, std::forward<A>(args)...), f.loc);
}
template <class... A>
void Verbosef(Fmt<A...> f, A&&... args) {
    if (Enabled(VERBOSE)) Write(VERBOSE, fmt::format(f.fmt, std::forward<A>(args)...), f.loc);
}
template <class... A>
void Printf(Fmt<A...> f, A&&... args) {
    if (Enabled(INFO)) Write(INFO, fmt::format(f.fmt, std::forward<A>(args)...), f.loc);
}
template <class... A>
void Warnf(Fmt<A...> f, A&&... args) {
    if (Enabled(WARN)) Write(WARN, fmt::format(f.fmt, std::forward<A>(args)...), f.loc);
}
template <class... A>
void Errorf(Fmt<A...> f, A&&... args) {
    if (Enabled(ERROR)) Write(ERROR, fmt::format(f.fmt, std::forward<A>(args)...), f.loc);
}
template <class... A>
[[noreturn]] void Fatalf(Fmt<A...> f, A&&... args) {
    FatalExit(fmt::format(f.fmt, std::forward<A>(args)...), f.loc);
}

}  // namespace ks::log
