/*
 * Formats durations, floats, local times, lists and maps as text, and parses durations. Duration
 * fills a fixed buffer from its right end using putFrac and putInt. ParseDuration reads
 * number-and-unit pairs into an unsigned 64-bit sum capped at 2^63, so the most negative duration
 * still fits. Quote walks the input one UTF-8 sequence at a time, with decodeRune and isPrint
 * deciding between copying bytes and escaping them. Float rewrites the shortest round-trip
 * scientific digits from to_chars, and Time formats local time with an offset computed from the
 * local fields.
 */
#include "core/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

namespace ks::gofmt {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the fraction of v / 10^prec (".125") before position w of buf, without
// trailing zeros and without the point when the fraction is zero; returns the new
// write position and v / 10^prec.
size_t putFrac(char* buf, size_t w, uint64_t& v, int prec) {
    // Digits are taken lowest first, and zeros are skipped until the first non-zero digit, which
    // drops trailing zeros. Example: v=1500000 with prec 6 writes "5" then ".", leaving v=1;
    // Duration then gives "1.5ms".
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        const auto digit = static_cast<char>(v % 10);
        print = print || digit != 0;
        if (print) buf[--w] = static_cast<char>('0' + digit);
        v /= 10;
    }
    if (print) buf[--w] = '.';
    return w;
}

size_t putInt(char* buf, size_t w, uint64_t v) {
    // A zero still writes one digit, so 60 s prints its seconds part as "0" and becomes "1m0s".
    if (v == 0) {
        buf[--w] = '0';
        return w;
    }
    while (v > 0) {
        buf[--w] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return w;
}

// Quoting of the duration parser's inputs in its messages: non-ASCII and control
// bytes as \xHH, quote and backslash escaped.
std::string quoteBytes(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // Every byte of 0x80 or above is escaped on its own, even inside valid UTF-8, unlike
        // Quote.
        if (c >= 0x80 || c < ' ') {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            if (c == '"' || c == '\\') out += '\\';
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets width, or
// returns -1 with width 1 for an invalid or truncated sequence (overlong forms,
// surrogates and values beyond U+10FFFF are invalid).
int32_t decodeRune(std::string_view s, size_t i, size_t& width) {
    width = 1;
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return b0;
    int need;
    int32_t r;
    int32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        need = 1, r = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2, r = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3, r = b0 & 0x07, min = 0x10000;
    } else {
        return -1;
    }
    // The need continuation bytes must all lie before the end, so a two-byte lead as the last byte
    // is rejected.
    if (i + static_cast<size_t>(need) >= s.size()) return -1;
    for (int k = 1; k <= need; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        if ((b & 0xC0) != 0x80) return -1;
        r = (r << 6) | (b & 0x3F);
    }
    // An overlong form decodes below its minimum; for example, C0 80 yields 0, which is under 0x80
    // and is rejected.
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
    width = static_cast<size_t>(need) + 1;
    return r;
}

// Printable means a letter, mark, number, punctuation, symbol or the ASCII space.
// Without the full character tables this rejects the controls, the other spaces,
// the format characters, private use and non-characters; an unassigned code point
// is taken as printable.
bool isPrint(int32_t r) {
    if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
    if (r < 0x7F) return true;
    switch (r) {
        case 0xA0:
        case 0xAD:
        case 0x61C:
        case 0x6DD:
        case 0x70F:
        case 0x180E:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
        case 0xFEFF:
        case 0x110BD:
        case 0xE0001: return false;
        default: break;
    }
    if (r >= 0x600 && r <= 0x605) return false;
    if (r >= 0x2000 && r <= 0x200F) return false;
    if (r >= 0x202A && r <= 0x202E) return false;
    if (r >= 0x2060 && r <= 0x206F) return false;
    if (r >= 0xFFF9 && r <= 0xFFFB) return false;
    if (r >= 0x1BCA0 && r <= 0x1BCA3) return false;
    if (r >= 0x1D173 && r <= 0x1D17A) return false;
    if (r >= 0xE0020 && r <= 0xE007F) return false;
    if (r >= 0xE000 && r <= 0xF8FF) return false;
    // This covers every code point from U+F0000 up, that is, planes 15 and 16.
    if (r >= 0xF0000) return false;
    if (r >= 0xFDD0 && r <= 0xFDEF) return false;
    // Masking off bit 0 catches any value whose low 16 bits are FFFE or FFFF, the last two code
    // points of every plane.
    if ((r & 0xFFFE) == 0xFFFE) return false;
    return true;
}

}  // namespace

std::string Duration(std::chrono::nanoseconds d) {
    char buf[32];
    size_t w = sizeof buf;
    const int64_t n = d.count();
    const bool neg = n < 0;
    // Negating in unsigned arithmetic handles the minimum int64_t, whose signed negation would
    // overflow: -2^63 becomes 2^63.
    uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    if (u < 1000000000ULL) {
        int prec = 0;
        buf[--w] = 's';
        // Zero returns early, so the unit prefixes below never print "0ns".
        if (u == 0) return "0s";
        if (u < 1000ULL) {
            prec = 0;
            buf[--w] = 'n';
        } else if (u < 1000000ULL) {
            prec = 3;
            // The bytes are stored last byte first because the buffer fills from the right; read
            // left to right they are C2 B5.
            buf[--w] = '\xB5';  // U+00B5, the micro sign
            buf[--w] = '\xC2';
        } else {
            prec = 6;
            buf[--w] = 'm';
        }
        w = putFrac(buf, w, u, prec);
        w = putInt(buf, w, u);
    } else {
        buf[--w] = 's';
        w = putFrac(buf, w, u, 9);
        // Example: 3723.5 s is 3723500000000 ns. The fraction gives ".5" with u=3723, the seconds
        // are 3723%60=3, the minutes are 62%60=2, and the hours are 1, giving "1h2m3.5s".
        w = putInt(buf, w, u % 60);
        u /= 60;
        if (u > 0) {
            buf[--w] = 'm';
            w = putInt(buf, w, u % 60);
            u /= 60;
            if (u > 0) {
                buf[--w] = 'h';
                w = putInt(buf, w, u);
            }
        }
    }
    if (neg) buf[--w] = '-';
    return std::string(buf + w, sizeof buf - w);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
    const std::string_view orig = s;
    const auto invalid = [&] { return Error("time: invalid duration " + quoteBytes(orig)); };
    // The sum may reach 2^63 so that -2^63 parses; a positive result is checked against 2^63-1 at
    // the end.
    constexpr uint64_t kLimit = uint64_t{1} << 63;
    uint64_t d = 0;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // A bare "0", with or without a sign, needs no unit, but "0.0" still does.
    if (s == "0") return std::chrono::nanoseconds(0);
    if (s.empty()) return invalid();
    while (!s.empty()) {
        uint64_t v = 0;
        uint64_t f = 0;
        double scale = 1;
        if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
        // Integer part.
        size_t i = 0;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            // This test runs before the multiply, so v*10 cannot wrap.
            if (v > kLimit / 10) return invalid();
            v = v * 10 + static_cast<uint64_t>(s[i] - '0');
            if (v > kLimit) return invalid();
        }
        const bool pre = i > 0;
        s.remove_prefix(i);
        // Fraction.
        bool post = false;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            size_t j = 0;
            bool overflow = false;
            for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
                // Once the fraction overflows, the remaining digits are consumed but ignored. They
                // lose precision rather than making the input invalid.
                if (overflow) continue;
                if (f > (kLimit - 1) / 10) {
                    overflow = true;
                    continue;
                }
                const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
                if (y > kLimit) {
                    overflow = true;
                    continue;
                }
                f = y;
                scale *= 10;
            }
            post = j > 0;
            s.remove_prefix(j);
        }
        // A point with no digits on either side, as in ".s", is invalid; ".5s" and "5.s" are both
        // accepted.
        if (!pre && !post) return invalid();
        // Unit.
        size_t k = 0;
        // A unit runs up to the next digit or point, so "1h30m" splits into "1h" and "30m", while
        // "1hx" gives the unknown unit "hx".
        for (; k < s.size(); ++k) {
            const char c = s[k];
            if (c == '.' || (c >= '0' && c <= '9')) break;
        }
        if (k == 0) return Error("time: missing unit in duration " + quoteBytes(orig));
        const std::string_view u = s.substr(0, k);
        s.remove_prefix(k);
        uint64_t unit = 0;
        if (u == "ns") {
            unit = 1;
        } else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") {
            unit = 1000;
        } else if (u == "ms") {
            unit = 1000000;
        } else if (u == "s") {
            unit = 1000000000ULL;
        } else if (u == "m") {
            unit = 60ULL * 1000000000ULL;
        } else if (u == "h") {
            unit = 3600ULL * 1000000000ULL;
        } else {
            return Error("time: unknown unit " + quoteBytes(u) + " in duration " + quoteBytes(orig));
        }
        if (v > kLimit / unit) return invalid();
        v *= unit;
        if (f > 0) {
            // The fraction is scaled in floating point. For 1.5h: v=3600e9, f=5 and scale 10, so
            // it adds 5*(3600e9/10)=1800e9 ns.
            v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
            if (v > kLimit) return invalid();
        }
        d += v;
        if (d > kLimit) return invalid();
    }
    // The negation is done in unsigned arithmetic, so d=2^63 converts to the minimum int64_t.
    if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
    if (d > kLimit - 1) return invalid();
    return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    const auto hexEscape = [&](char kind, uint32_t v, int digits) {
        out += '\\';
        out += kind;
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
    };
    for (size_t i = 0; i < s.size();) {
        size_t width = 1;
        const int32_t r = decodeRune(s, i, width);
        // An invalid byte is escaped and the walk moves on by one byte, so the next valid sequence
        // is still recognised.
        if (r < 0) {
            hexEscape('x', static_cast<unsigned char>(s[i]), 2);
            i += 1;
            continue;
        }
        if (r == '"' || r == '\\') {
            out += '\\';
            out += static_cast<char>(r);
        } else if (isPrint(r)) {
            out.append(s.substr(i, width));
        } else {
            switch (r) {
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    if (r < ' ' || r == 0x7F) {
                        hexEscape('x', static_cast<uint32_t>(r), 2);
                    } else if (r < 0x10000) {
                        hexEscape('u', static_cast<uint32_t>(r), 4);
                    } else {
                        hexEscape('U', static_cast<uint32_t>(r), 8);
                    }
            }
        }
        i += width;
    }
    out += '"';
    return out;
}

std::string Float(double f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
    // Shortest round-trip digits in scientific form: "-1.2345e-07".
    char sci[64];
    // With no precision given, to_chars writes the shortest digits that read back to the same
    // double.
    const auto res = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific);
    std::string_view t(sci, static_cast<size_t>(res.ptr - sci));
    const bool neg = !t.empty() && t[0] == '-';
    if (neg) t.remove_prefix(1);
    const size_t e = t.find('e');
    std::string digits;
    for (char c : t.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exp = 0;
    // The exponent text may begin with '+', which from_chars does not accept, so it is skipped; a
    // '-' is parsed as the sign.
    std::from_chars(t.data() + e + 1 + (t[e + 1] == '+' ? 1 : 0), t.data() + t.size(), exp);
    // Zero has one digit and exponent 0.
    std::string out;
    if (neg) out += '-';
    // Example: 1234567 stays "1.234567e+06" and 0.00001 stays "1e-05", while 0.0001 (exponent -4)
    // falls through to "0.0001".
    if (exp < -4 || exp >= 6) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += exp < 0 ? '-' : '+';
        const int a = exp < 0 ? -exp : exp;
        if (a < 10) out += '0';
        out += std::to_string(a);
        return out;
    }
    if (exp < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-exp - 1), '0');
        out += digits;
        return out;
    }
    // Example: 1500 has digits "15" and exponent 3, so it is padded to "1500"; 12.5 has digits
    // "125" and exponent 1, giving "12.5".
    const auto intDigits = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intDigits) {
        out += digits;
        out.append(intDigits - digits.size(), '0');
    } else {
        out.append(digits, 0, intDigits);
        out += '.';
        out.append(digits, intDigits);
    }
    return out;
}

std::string Time(std::chrono::system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    int64_t secs = ns / 1000000000;
    int64_t frac = ns % 1000000000;
    // Instants before the epoch are floored, so -0.5 s becomes secs -1 with frac 500000000.
    if (frac < 0) {
        frac += 1000000000;
        --secs;
    }
    const auto tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    std::string out = date;
    if (frac != 0) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
        std::string f = digits;
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += '.';
        out += f;
    }
    // The offset from UTC comes from the local fields themselves: the Windows C runtime
    // prints the zone's name for %z, not its offset.
    using namespace std::chrono;
    const auto local = sys_days{year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday} + hours{tm.tm_hour} +
                       minutes{tm.tm_min} + seconds{tm.tm_sec};
    // The local fields read as if they were UTC, minus the true seconds, give the zone offset.
    // Example: at UTC+2 the difference is 7200, printed as "+0200".
    const int64_t offset = static_cast<int64_t>(local.time_since_epoch().count()) - secs;
    const int64_t offsetMinutes = (offset < 0 ? -offset : offset) / 60;
    char zone[80];
    std::snprintf(zone, sizeof zone, " %c%02lld%02lld ", offset < 0 ? '-' : '+',
                  static_cast<long long>(offsetMinutes / 60), static_cast<long long>(offsetMinutes % 60));
    out += zone;
    std::strftime(zone, sizeof zone, "%Z", &tm);
    out += zone;
    return out;
}

// Items are joined with single spaces and no quoting: {"a","b"} gives "[a b]".
std::string List(std::span<const std::string> items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ' ';
        out += items[i];
    }
    out += ']';
    return out;
}

std::string Map(const std::map<std::string, int64_t>& m) {
    std::string out = "map[";
    bool first = true;
    // std::map iterates in key order, so {b:2, a:1} prints "map[a:1 b:2]".
    for (const auto& [k, v] : m) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        out += std::to_string(v);
    }
    out += ']';
    return out;
}

}  // namespace ks::gofmt
