#pragma once
// The process-wide leveled logger. Every diagnostic line of the agent goes through it.
// Formatting uses {fmt}: Printf("checkin {}", status).
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.h"

namespace ks::log {

// Where a log call was written. Built on the compiler builtins that GCC and clang
// share, so every compiler the project uses (clang builds the fuzz targets) has it.
struct SourceLoc {
    static constexpr SourceLoc current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
        SourceLoc s;
        s.file_ = file;
        s.line_ = line;
        return s;
    }
    constexpr const char* file_name() const { return file_; }
    constexpr unsigned line() const { return line_; }

private:
    const char* file_ = "";
    unsigned line_ = 0;
};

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
// The level is read without locking on every call; an atomic keeps that cheap and
// well-defined.
extern std::atomic<int> g_level;
inline bool Enabled(int level) { return g_level.load(std::memory_order_relaxed) >= level; }

// Where finished lines go (standard error by default; the rotating log file once
// UseLogfile succeeds). The sink receives whole lines ending in a newline.
using LineSink = std::function<void(std::string_view line)>;
void SetSink(LineSink sink);
void ResetSink();

// Clock for the date-and-time prefix; tests inject a fixed one.
using Clock = std::function<std::chrono::system_clock::time_point()>;
void SetClock(Clock clock);

// Writes one line at `level` (if enabled) with the caller's position for SOURCE level.
void Write(int level, std::string_view text, const SourceLoc& loc = SourceLoc::current());

// Writes a finished line text (level tag and all) through the line writer, which adds
// the date, the source position at SOURCE level and the final newline.
void WriteLine(std::string_view lineText, const SourceLoc& loc = SourceLoc::current());

// Ends the process with code 1 after writing (whether or not FATAL is enabled).
[[noreturn]] void FatalExit(std::string_view text, const SourceLoc& loc);

// Ends the process with `code`: writes "[FATAL] pid[N] text" (with the process id
// whatever the level, nothing at level 0) and exits. A guard thread exits with the
// same code after 5 seconds should the write hang.
[[noreturn]] void FatalExitCode(int code, std::string_view text, const SourceLoc& loc = SourceLoc::current());

// The panic of the Panic forms: a programming fault carrying the text.
[[noreturn]] void PanicWith(std::string text, const SourceLoc& loc);

// Go-style joining of values. Sprint puts a blank between two values only when
// neither is a string; Sprintln puts blanks between all and ends with a newline.
namespace detail {
template <class T>
constexpr bool isText = std::is_convertible_v<const T&, std::string_view>;
template <class T>
void append(std::string& out, const T& v) {
    if constexpr (isText<T>) {
        out += std::string_view(v);
    } else {
        fmt::format_to(std::back_inserter(out), "{}", v);
    }
}
}  // namespace detail

template <class... A>
std::string Sprint(const A&... args) {
    std::string out;
    [[maybe_unused]] bool prevText = true;
    [[maybe_unused]] bool first = true;
    (
        [&] {
            constexpr bool text = detail::isText<A>;
            if (!first && !text && !prevText) out += ' ';
            detail::append(out, args);
            prevText = text;
            first = false;
        }(),
        ...);
    return out;
}

template <class... A>
std::string Sprintln(const A&... args) {
    std::string out;
    [[maybe_unused]] bool first = true;
    (
        [&] {
            if (!first) out += ' ';
            detail::append(out, args);
            first = false;
        }(),
        ...);
    out += '\n';
    return out;
}

// Rotating log file settings (sizes in bytes; MaxSize <= 0: no rotation; MaxBackups
// < 1: keep every backup).
struct LogfileOptions {
    std::int64_t MaxSize = 0;
    int MaxBackups = 0;
    bool CaptureStderr = false;
    bool CaptureStdout = false;
};

// Makes the rotating log file at `path` the output. On error the output is unchanged.
Error UseLogfile(const std::string& path, const LogfileOptions& options);
// Always fails: "syslog unsupported".
Error UseSyslog(std::string_view tag);

// A format string that also remembers where it was written.
template <class... A>
struct FmtLoc {
    fmt::format_string<A...> fmt;
    SourceLoc loc;
    template <class S>
    consteval FmtLoc(const S& s, SourceLoc l = SourceLoc::current())  // NOLINT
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

// The "ln" and plain forms. Each is a type whose constructor writes the line, so that
// the caller's source position can follow the arguments as a defaulted parameter (a
// function template cannot put one after its argument pack); the deduction guides let
// them be called like functions: log::Println("a", 1).
template <class... A>
struct Writeln {
    explicit Writeln(int level, const A&... args, SourceLoc loc = SourceLoc::current()) {
        if (Enabled(level)) Write(level, Sprintln(args...), loc);
    }
};
template <class... A>
Writeln(int, const A&...) -> Writeln<A...>;

#define KS_LOG_PLAIN_FORM(Name, level, join)                                    \
    template <class... A>                                                       \
    struct Name {                                                               \
        explicit Name(const A&... args, SourceLoc loc = SourceLoc::current()) { \
            if (Enabled(level)) Write(level, join(args...), loc);               \
        }                                                                       \
    };                                                                          \
    template <class... A>                                                       \
    Name(const A&...) -> Name<A...>;

KS_LOG_PLAIN_FORM(Debugln, DEBUG, Sprintln)
KS_LOG_PLAIN_FORM(Debug, DEBUG, Sprint)
KS_LOG_PLAIN_FORM(Println, INFO, Sprintln)
KS_LOG_PLAIN_FORM(Print, INFO, Sprint)
KS_LOG_PLAIN_FORM(Warnln, WARN, Sprintln)
KS_LOG_PLAIN_FORM(Warn, WARN, Sprint)
#undef KS_LOG_PLAIN_FORM

// Fatal and panic forms never return (the constructor ends the process or throws).
template <class... A>
struct Fatalln {
    [[noreturn]] explicit Fatalln(const A&... args, SourceLoc loc = SourceLoc::current()) {
        FatalExit(Sprintln(args...), loc);
    }
};
template <class... A>
Fatalln(const A&...) -> Fatalln<A...>;
template <class... A>
struct Fatal {
    [[noreturn]] explicit Fatal(const A&... args, SourceLoc loc = SourceLoc::current()) {
        FatalExit(Sprint(args...), loc);
    }
};
template <class... A>
Fatal(const A&...) -> Fatal<A...>;
template <class... A>
[[noreturn]] void Panicf(Fmt<A...> f, A&&... args) {
    PanicWith(fmt::format(f.fmt, std::forward<A>(args)...), f.loc);
}
template <class... A>
struct Panicln {
    [[noreturn]] explicit Panicln(const A&... args, SourceLoc loc = SourceLoc::current()) {
        PanicWith(Sprintln(args...), loc);
    }
};
template <class... A>
Panicln(const A&...) -> Panicln<A...>;
template <class... A>
struct Panic {
    [[noreturn]] explicit Panic(const A&... args, SourceLoc loc = SourceLoc::current()) {
        PanicWith(Sprint(args...), loc);
    }
};
template <class... A>
Panic(const A&...) -> Panic<A...>;

}  // namespace ks::log
