/*
 * Parses and prints the text forms of option values: Go-style integers, booleans, floats,
 * durations and strings, plus the word-choice and comma-list kinds. The SetFromText overloads wrap
 * the parsers so that a failed parse never touches the target, and ToText gives the printed form
 * of each scalar. An integer passes through the sign check in ParseInt64, base detection in
 * parseMagnitude and digit accumulation in parseDigits. A syntax error anywhere in the digits wins
 * over overflow, because overflow is only noted while the scan goes on.
 */
#include "config/value.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/gofmt.h"

namespace ks::config {

namespace {

// Digits of `s` in `base`, "_" allowed between digits only when a base prefix was
// given (as the Go integer syntax does). Returns false on syntax errors; sets `range`
// when the value does not fit 64 unsigned bits.
bool parseDigits(std::string_view s, bool underscores, unsigned base, std::uint64_t& out, bool& range) {
    if (s.empty()) return false;
    std::uint64_t v = 0;
    bool lastUnderscore = !underscores;  // a base prefix counts as a digit before "_"
    bool any = false;
    for (char c : s) {
        if (c == '_') {
            if (!underscores || lastUnderscore) return false;
            lastUnderscore = true;
            continue;
        }
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'z') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'Z') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        if (d >= base) return false;
        // v*base+d exceeds the 64-bit maximum exactly when v > (max-d)/base; after that v wraps,
        // but the result is then discarded as out of range.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) range = true;
        v = v * base + d;
        lastUnderscore = false;
        any = true;
    }
    // "!any" rejects a prefix with no digits after it, such as "0x_"; the second test rejects a
    // trailing separator, as in "0x1_".
    if (!any || (lastUnderscore && s.back() == '_')) return false;
    out = v;
    return true;
}

// Unsigned magnitude with base detection; "parse error" / "value out of range".
Result<std::uint64_t> parseMagnitude(std::string_view s) {
    unsigned base = 10;
    bool prefixed = false;
    // OR-ing 0x20 folds "X", "O" and "B" to lower case. Any other second character means
    // leading-zero octal: "017" gives 15, and "09" fails because 9 >= 8. A lone "0" stays decimal.
    if (s.size() >= 2 && s[0] == '0') {
        const char p = static_cast<char>(s[1] | 0x20);
        if (p == 'x') {
            base = 16, prefixed = true, s.remove_prefix(2);
        } else if (p == 'o') {
            base = 8, prefixed = true, s.remove_prefix(2);
        } else if (p == 'b') {
            base = 2, prefixed = true, s.remove_prefix(2);
        } else {
            base = 8, prefixed = true, s.remove_prefix(1);
        }
    }
    std::uint64_t v = 0;
    bool range = false;
    if (!parseDigits(s, prefixed, base, v, range)) return Error("parse error");
    if (range) return Error("value out of range");
    return v;
}

}  // namespace

Result<std::uint64_t> ParseUint64(std::string_view s) {
    if (s.empty()) return Error("parse error");
    return parseMagnitude(s);
}

Result<std::int64_t> ParseInt64(std::string_view s) {
    if (s.empty()) return Error("parse error");
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        s.remove_prefix(1);
        if (s.empty()) return Error("parse error");
    }
    auto m = parseMagnitude(s);
    if (!m) return m.error();
    constexpr auto kMaxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (neg) {
        // A negative magnitude may reach 2^63. That exact value maps straight to INT64_MIN, since
        // casting 2^63 to int64 first would overflow, so "-9223372036854775808" parses and
        // "-9223372036854775809" does not.
        if (*m > kMaxPos + 1) return Error("value out of range");
        return *m == kMaxPos + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*m);
    }
    if (*m > kMaxPos) return Error("value out of range");
    return static_cast<std::int64_t>(*m);
}

Result<bool> ParseBool(std::string_view s) {
    // Only these exact spellings count, so "yes" or "tRuE" is a parse error.
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
    return Error("parse error");
}

Result<double> ParseFloat(std::string_view s) {
    // strtod would skip blanks and accept a trailing tail; neither is a number here.
    if (s.empty() || s.front() == ' ' || s.front() == '\t' || s.front() == '\n') return Error("parse error");
    std::string buf;
    buf.reserve(s.size());
    for (char c : s) {
        // Separators are dropped wherever they stand, so "1_000.5" gives 1000.5.
        if (c != '_') buf += c;  // digit separators
    }
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(buf.c_str(), &end);
    // Trailing text such as "1.5x" stops strtod before the end, so it is refused.
    if (end != buf.c_str() + buf.size()) return Error("parse error");
    // Only overflow to infinity is an error; underflow also sets ERANGE, but its tiny or zero
    // result is returned.
    if (errno == ERANGE && std::isinf(v)) return Error("value out of range");
    return v;
}

namespace {
template <class T>
Error assignParsed(T& v, Result<T> r) {
    // The early return on error means the variable keeps its old value.
    if (!r) return r.error();
    v = *r;
    return {};
}
}  // namespace

Error SetFromText(bool& v, std::string_view text) { return assignParsed(v, ParseBool(text)); }
Error SetFromText(std::int64_t& v, std::string_view text) { return assignParsed(v, ParseInt64(text)); }
Error SetFromText(std::uint64_t& v, std::string_view text) { return assignParsed(v, ParseUint64(text)); }
Error SetFromText(double& v, std::string_view text) { return assignParsed(v, ParseFloat(text)); }
Error SetFromText(Duration& v, std::string_view text) {
    auto r = gofmt::ParseDuration(text);
    // Every duration error is reported as a plain "parse error", without the parser's own message.
    if (!r) return Error("parse error");
    v = *r;
    return {};
}
Error SetFromText(std::string& v, std::string_view text) {
    v.assign(text);
    return {};
}
std::string ToText(bool v) { return v ? "true" : "false"; }
std::string ToText(std::int64_t v) { return std::to_string(v); }
std::string ToText(std::uint64_t v) { return std::to_string(v); }
std::string ToText(double v) { return gofmt::Float(v); }
std::string ToText(Duration v) { return gofmt::Duration(v); }
std::string ToText(const std::string& v) { return v; }

StringChoose::StringChoose(std::string def, std::vector<std::string> others) : choice_(def) {
    // The default is inserted first and emplace never overwrites, so a repeated word collapses
    // into one key mapped to 0.
    choices_[def] = 0;
    for (auto& w : others) choices_.emplace(std::move(w), 0);
}

StringChoose::StringChoose(std::map<std::string, int> choices, std::string def)
    : choices_(std::move(choices)), choice_(std::move(def)) {
    if (!choices_.contains(choice_)) {
        throw ProgrammingFault("Invalid StringChoose map default option [" + choice_ + "]");
    }
}

Error StringChoose::Set(std::string_view text) {
    // The match is exact and case-sensitive, so an unknown word leaves the current choice as it
    // was.
    auto it = choices_.find(std::string(text));
    if (it == choices_.end()) return Error("value not allowed");
    choice_ = it->first;
    return {};
}

int StringChoose::Int() const {
    auto it = choices_.find(choice_);
    return it == choices_.end() ? 0 : it->second;
}

Error StringSlice::Set(std::string_view text) {
    // Items are split on commas and empty ones are skipped: "a,,b," gives ["a","b"], while "," or
    // "" leaves no item and fails. The loop condition `start <= size` lets a trailing comma end
    // the scan cleanly.
    items_.clear();
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const auto end = comma == std::string_view::npos ? text.size() : comma;
        if (end > start) items_.emplace_back(text.substr(start, end - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (items_.empty()) return Error("empty list");
    return {};
}

std::string StringSlice::String() const {
    std::string out;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (i) out += ',';
        out += items_[i];
    }
    return out;
}

}  // namespace ks::config
