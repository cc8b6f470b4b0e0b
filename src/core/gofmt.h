#pragma once
// Text forms that peers, logs and users of this agent already know: durations as
// "1h0m0s", quoted strings with the usual escapes, shortest float text and bracketed
// lists. The formats are fixed by what existing consumers parse, so they are built by
// hand here rather than left to the defaults of {fmt}.
#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ks::gofmt {

// Duration text: "1h0m0s", "5s", "300ms", "1.5µs", "0s", "-2m3.5s".
std::string Duration(std::chrono::nanoseconds d);

// Parses a duration such as "300ms", "-1.5h", "2h45m" or "0". Units: ns, us, µs,
// ms, s, m, h. Errors read like `time: invalid duration "x"`,
// `time: missing unit in duration "1"`, `time: unknown unit "x" in duration "1x"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// A double-quoted string literal: \a \b \f \n \r \t \v \\ \" escapes, other control
// and non-printable characters as \xHH, \uHHHH or \UHHHHHHHH, bytes that are not
// valid UTF-8 as \xHH; printable non-ASCII characters are kept as they are.
std::string Quote(std::string_view s);

// Shortest text that reads back as exactly the same double; exponent form ("1e+06",
// "1.5e-05", at least two exponent digits) when the decimal exponent is below -4 or
// at least 6. NaN, +Inf and -Inf as such.
std::string Float(double f);

// A wall-clock time in local time as "2006-01-02 15:04:05.123456789 -0700 MST"
// (fraction without trailing zeros, left out when zero).
std::string Time(std::chrono::system_clock::time_point t);

// A list as "[a b c]".
std::string List(std::span<const std::string> items);
inline std::string List(const std::vector<std::string>& items) {
    return List(std::span<const std::string>(items.data(), items.size()));
}

// A map as "map[k1:v1 k2:v2]" with keys in sorted order.
std::string Map(const std::map<std::string, int64_t>& m);

}  // namespace ks::gofmt
