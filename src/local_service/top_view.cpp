/*
 * Renders the top-digests table as plain text and redraws it on a terminal. RunTopLoop queries the
 * view once per frame, trims the rows to the terminal height when clearing the screen, and hands
 * them to RenderTopTable. RenderTopTable sorts pointers to the rows, then builds a header, a
 * column line and one fixed-width line per row. Every digest text passes through TerminalText,
 * which decodes UTF-8, turns control and bidi characters into '?', and cuts the text by terminal
 * columns. The number formatters keep every fixed column within its width, and the sort-name table
 * links command-line names, enum values and header titles.
 */
#include "local_service/top_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace ks::local_service {
namespace {

// One entry of the lookup table: the enum value, its command-line name, and the phrase printed in
// the table header.
struct SortName {
    TopSort Sort;
    std::string_view Name;
    std::string_view Title;
};
// Scanned linearly by ParseTopSort, TopSortName and TopSortTitle. Each name and each enum value
// appears once, so the first match is the only match. The error text in ParseTopSort lists these
// names by hand, so it must be updated along with this table.
constexpr SortName kSortNames[] = {
    {TopSort::TotalTime, "time", "total time"},     {TopSort::Calls, "calls", "calls"},
    {TopSort::MeanLatency, "mean", "mean latency"}, {TopSort::P99Latency, "p99", "p99 latency"},
    {TopSort::Errors, "errors", "errors"},          {TopSort::Rows, "rows", "rows"},
};

// NaN sorts last; any other value as it is.
double SortValue(double v) { return std::isnan(v) ? -std::numeric_limits<double>::infinity() : v; }

// Gives the value a row is ranked by for the chosen sort. Every branch goes through SortValue, so
// a NaN field becomes -infinity and that row lands at the bottom of the descending order.
double KeyOf(const TopRow& r, TopSort s) {
    switch (s) {
        case TopSort::TotalTime: return SortValue(r.TotalTimeUs);
        case TopSort::Calls: return SortValue(r.Calls);
        case TopSort::MeanLatency: return SortValue(r.MeanLatencyUs);
        case TopSort::P99Latency: return SortValue(r.P99LatencyUs);
        case TopSort::Errors: return SortValue(r.Errors);
        case TopSort::Rows: return SortValue(r.Rows);
    }
    // Reached only for a TopSort value outside the listed cases; all such rows then compare equal
    // and fall back to the tie-breakers.
    return 0;
}

// Columns a code point takes on a terminal: 2 for the East Asian wide and emoji
// blocks, 1 otherwise (combining marks are rare in statements and counted as 1).
size_t CodePointWidth(uint32_t cp) {
    // Any code point outside every listed range, such as 'A' (0x41), counts as one column; 0x303F
    // is excluded from its otherwise wide block.
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF && cp != 0x303F) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
                      (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD);
    return wide ? 2 : 1;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when it is not valid
// (overlong forms, surrogates and values past U+10FFFF included).
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
    // The caller must pass i < s.size(); only the trailing bytes of a sequence are bounds-checked.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    // n is the full sequence length taken from the lead byte. min is the smallest code point that
    // needs n bytes, so an overlong form such as C0 80 (which decodes to 0, below 0x80) is
    // rejected.
    size_t n = 0;
    uint32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, cp = b0 & 0x1Fu, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0Fu, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, cp = b0 & 0x07u, min = 0x10000;
    } else {
        // A stray continuation byte (10xxxxxx) or a lead byte of five or more bytes is invalid.
        return 0;
    }
    // A sequence cut short by the end of the string is invalid, not read past the end.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        // Every byte after the lead must have the form 10xxxxxx; otherwise the sequence is invalid
        // and the caller resyncs one byte later.
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Covers the embedding and override range, the isolate range, and the two directional marks; any
// of them could reorder how the rest of the line is shown.
bool IsBidiControl(uint32_t cp) {
    return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F;
}

// One line of terminal-safe text from untrusted bytes, cut to `room` columns (0 = no
// limit) with "..." marking the cut. Whitespace runs (new lines, tabs) become one
// space; other control characters, bidirectional overrides and bytes that are not
// UTF-8 become '?', so nothing in a statement can move the cursor or recolour the
// screen.
std::string TerminalText(std::string_view s, size_t room) {
    // keep is the number of columns left for text once "..." is appended. For example, room 10
    // gives keep 7. Rooms of 1 to 3 are too small for the ellipsis, so the text is cut at room
    // itself.
    const size_t keep = room >= 4 ? room - 3 : room;
    std::string clean;
    // A UTF-8 character takes at most 4 bytes per column it fills, so room * 4 bytes covers a text
    // that is cut.
    clean.reserve(room == 0 ? s.size() : std::min(s.size(), room * 4));
    size_t width = 0;
    size_t endAtKeep = 0;       // bytes of `clean` that fit in `keep` columns
    bool pendingSpace = false;  // a whitespace run waits for the next visible character
    bool cut = false;
    // Appends one character; false once it no longer fits (the rest is not read).
    auto push = [&](std::string_view bytes, size_t w) {
        // The first character that would pass room sets cut and stops the loop. A text that
        // exactly fills room is kept whole, even past keep, with no ellipsis.
        if (room != 0 && width + w > room) {
            cut = true;
            return false;
        }
        clean.append(bytes);
        width += w;
        // endAtKeep only moves to a character boundary, so the later resize never splits a
        // multibyte sequence or half of a wide character.
        if (width <= keep) endAtKeep = clean.size();
        return true;
    };
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        const size_t n = DecodeUtf8(s, i, cp);
        std::string_view bytes = "?";
        size_t w = 1;
        // An invalid byte is skipped on its own and shown as one '?', so decoding resumes at the
        // next byte.
        if (n == 0) {
            i += 1;
        } else {
            if (cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || cp == '\v' || cp == '\f') {
                // Leading whitespace is dropped because clean is still empty. Trailing whitespace
                // is dropped too, because a pending space is only written before a following
                // visible character.
                pendingSpace = !clean.empty();
                i += n;
                continue;
            }
            // C0 controls, DEL, C1 controls and bidi controls keep the default '?' of width 1;
            // everything else is copied as its original bytes.
            if (!(cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || IsBidiControl(cp))) {
                bytes = s.substr(i, n);
                w = CodePointWidth(cp);
            }
            i += n;
        }
        // The pending space can itself be the character that overflows, which ends the text at the
        // last visible character.
        if (pendingSpace) {
            if (!push(" ", 1)) break;
            pendingSpace = false;
        }
        if (!push(bytes, w)) break;
    }
    // Not cut means every character fitted within room, so no ellipsis is needed.
    if (!cut) return clean;
    // Example with room 10: "SELECT * FROM t" fills 10 columns through 'F' and is cut at 'R'.
    // endAtKeep points after "SELECT " (7 columns), the trailing space is stripped, and the result
    // is "SELECT..." in 9 columns.
    clean.resize(endAtKeep);
    while (!clean.empty() && clean.back() == ' ') clean.pop_back();
    if (room >= 4) clean += "...";
    return clean;
}

// Uses the largest unit that divides evenly: 3600 gives "1h", 300 gives "5m", 90 gives "90s", and
// 0 or a negative value stays in seconds.
std::string WindowText(int64_t seconds) {
    if (seconds > 0 && seconds % 3600 == 0) return fmt::format("{}h", seconds / 3600);
    if (seconds > 0 && seconds % 60 == 0) return fmt::format("{}m", seconds / 60);
    return fmt::format("{}s", seconds);
}

// strftime returns 0 when the text does not fit in buf, and that yields an empty string.
std::string UtcTime(int64_t ts) {
    const std::time_t t = static_cast<std::time_t>(ts);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return std::string(buf, n);
}

// Rates below 10000 keep one decimal, such as "12.5". Larger rates switch to FormatCount, so 12345
// becomes "12.3k" and fits the 9-column field.
std::string FormatRate(double perSec) {
    if (std::isnan(perSec) || perSec < 0) return "-";
    if (perSec < 10000) return fmt::format("{:.1f}", perSec);
    return FormatCount(perSec);
}

std::string FormatShare(double share) {
    if (std::isnan(share) || share < 0) return "-";
    return fmt::format("{:.1f}%", std::min(share, 1.0) * 100);
}

// Column widths of the fixed part; the text takes what is left of the line.
constexpr size_t kRankW = 4, kIdW = 16, kRateW = 9, kLatW = 8, kCountW = 7, kShareW = 6;
// 65 columns of fields plus 8 separating spaces gives 73. A width of 120 therefore leaves 47
// columns for the digest text.
constexpr size_t kFixedWidth =
    kRankW + 1 + kIdW + 1 + kRateW + 1 + kLatW + 1 + kLatW + 1 + kCountW + 1 + kCountW + 1 + kShareW + 1;

// Counts bytes, not columns. Every line it actually shortens is ASCII: when room is 0 the text
// column is either hidden or unlimited, and the placeholder text is ASCII.
std::string CutLine(std::string line, size_t width) {
    if (width > 0 && line.size() > width) line.resize(width);
    return line;
}

// Returns false on a short write or a failed flush, leaving errno for the caller's message. An
// empty string writes nothing but still flushes.
bool WriteAll(std::FILE* out, std::string_view s) {
    if (!s.empty() && std::fwrite(s.data(), 1, s.size(), out) != s.size()) return false;
    return std::fflush(out) == 0;
}

}  // namespace

// The match is exact and case-sensitive. The rejected name is passed through TerminalText, cut to
// 40 columns, before it is echoed in the error.
Result<TopSort> ParseTopSort(std::string_view name) {
    for (const auto& s : kSortNames) {
        if (s.Name == name) return s.Sort;
    }
    return Error(
        fmt::format("unknown sort key \"{}\" (want time, calls, mean, p99, errors or rows)", TerminalText(name, 40)));
}

// Falls back to the default key's name for a value missing from the table.
std::string_view TopSortName(TopSort sort) {
    for (const auto& s : kSortNames) {
        if (s.Sort == sort) return s.Name;
    }
    return "time";
}

// Falls back to the default key's title for a value missing from the table.
std::string_view TopSortTitle(TopSort sort) {
    for (const auto& s : kSortNames) {
        if (s.Sort == sort) return s.Title;
    }
    return "total time";
}

// Each threshold sits half a unit below the next step, so rounding never prints an overflowing
// value. For example, 999.6us becomes "1.00ms", not "1000us". From 59.95 s up, the value is
// rounded to whole seconds: 125.4 s gives "2m05s", and 3725 s gives "1h02m".
std::string FormatLatency(double us) {
    if (std::isnan(us) || us < 0) return "-";
    if (std::isinf(us)) return "inf";
    if (us < 999.5) return fmt::format("{:.0f}us", us);
    const double ms = us / 1000;
    if (ms < 9.995) return fmt::format("{:.2f}ms", ms);
    if (ms < 99.95) return fmt::format("{:.1f}ms", ms);
    if (ms < 999.5) return fmt::format("{:.0f}ms", ms);
    const double s = ms / 1000;
    if (s < 9.995) return fmt::format("{:.2f}s", s);
    if (s < 59.95) return fmt::format("{:.1f}s", s);
    const auto whole = static_cast<int64_t>(std::llround(s));
    if (whole < 3600) return fmt::format("{}m{:02}s", whole / 60, whole % 60);
    return fmt::format("{}h{:02}m", whole / 3600, (whole % 3600) / 60);
}

// Whole numbers below 999.5 print as they are. Fractions get one decimal unless they are 99.95 or
// more, where one decimal would print "100.0". Larger values go to the first unit whose scaled
// value is below 999.5: 12345 gives "12.3k", and 999600 skips k (999.6) and gives "1.00M". The
// last unit takes any size.
std::string FormatCount(double n) {
    if (std::isnan(n)) return "-";
    if (std::isinf(n)) return n > 0 ? "inf" : "-inf";
    // A negative count is formatted as its absolute value with a leading minus sign.
    if (n < 0) return "-" + FormatCount(-n);
    if (n < 999.5) {
        if (n == std::floor(n) || n >= 99.95) return fmt::format("{:.0f}", n);
        return fmt::format("{:.1f}", n);
    }
    constexpr std::pair<double, char> units[] = {{1e3, 'k'}, {1e6, 'M'}, {1e9, 'G'}, {1e12, 'T'}, {1e15, 'P'}};
    for (size_t i = 0; i < std::size(units); ++i) {
        const double v = n / units[i].first;
        const bool last = i + 1 == std::size(units);
        if (v >= 999.5 && !last) continue;
        if (v < 9.995) return fmt::format("{:.2f}{}", v, units[i].second);
        if (v < 99.95) return fmt::format("{:.1f}{}", v, units[i].second);
        return fmt::format("{:.0f}{}", v, units[i].second);
    }
    return fmt::format("{:.0f}", n);
}

// Sorts pointers into rows, so rows itself is left untouched and must outlive this call. The order
// is descending by key; ties go to larger total time, then to the smaller id, which makes the
// order deterministic.
std::string RenderTopTable(std::span<const TopRow> rows, const TopTableOptions& options) {
    std::vector<const TopRow*> order;
    order.reserve(rows.size());
    for (const auto& r : rows) order.push_back(&r);
    const TopSort sort = options.Sort;
    std::stable_sort(order.begin(), order.end(), [sort](const TopRow* a, const TopRow* b) {
        const double ka = KeyOf(*a, sort), kb = KeyOf(*b, sort);
        if (ka != kb) return ka > kb;
        const double ta = SortValue(a->TotalTimeUs), tb = SortValue(b->TotalTimeUs);
        if (ta != tb) return ta > tb;
        return a->Id < b->Id;
    });

    // The header rate is the sum over the shown rows; rows with a NaN rate are left out instead of
    // turning the sum into NaN.
    double callsPerSec = 0;
    for (const auto* r : order) {
        if (!std::isnan(r->CallsPerSec)) callsPerSec += r->CallsPerSec;
    }
    std::string out;
    // A rough capacity estimate: the rows plus header lines times the line width, with 160 used
    // when there is no width limit.
    out.reserve((order.size() + 3) * (options.Width == 0 ? 160 : options.Width + 8));
    std::string head =
        fmt::format("top digests: last {}, sorted by {}, {} shown, {} calls/s", WindowText(options.WindowSeconds),
                    TopSortTitle(sort), order.size(), FormatRate(callsPerSec));
    if (options.Now > 0) head += ", at " + UtcTime(options.Now);
    out += CutLine(std::move(head), options.Width) + "\n";

    // A width of 0 means the text is unlimited. A width at or below 73 leaves room 0, which hides
    // the text column; a width of 120 leaves 47 columns.
    const size_t room = options.Width == 0 ? 0 : (options.Width > kFixedWidth ? options.Width - kFixedWidth : 0);
    const bool showText = options.Width == 0 || room > 0;
    std::string cols =
        fmt::format("{:>{}} {:<{}} {:>{}} {:>{}} {:>{}} {:>{}} {:>{}} {:>{}}", "#", kRankW, "digest", kIdW, "calls/s",
                    kRateW, "mean", kLatW, "p99", kLatW, "errors", kCountW, "rows", kCountW, "time%", kShareW);
    if (showText) cols += " text";
    out += CutLine(std::move(cols), options.Width) + "\n";
    // With no rows, the header and column line are still printed, followed by a placeholder line.
    if (order.empty()) {
        out += "(no queries in this window)\n";
        return out;
    }
    size_t rank = 0;
    for (const auto* r : order) {
        ++rank;
        // The id is printed as 16 zero-padded hex digits, which exactly fills the 16-column digest
        // field.
        std::string line = fmt::format("{:>{}} {:016x} {:>{}} {:>{}} {:>{}} {:>{}} {:>{}} {:>{}}", rank, kRankW, r->Id,
                                       FormatRate(r->CallsPerSec), kRateW, FormatLatency(r->MeanLatencyUs), kLatW,
                                       FormatLatency(r->P99LatencyUs), kLatW, FormatCount(r->Errors), kCountW,
                                       FormatCount(r->Rows), kCountW, FormatShare(r->TimeShare), kShareW);
        if (showText) {
            line += ' ';
            line += r->Text.empty() ? std::string("(text not known yet)") : TerminalText(r->Text, room);
        }
        // The text already fits its room; this only cuts the fixed columns of a
        // terminal too narrow for them, which are ASCII.
        if (room == 0 || r->Text.empty()) line = CutLine(std::move(line), options.Width);
        out += line;
        out += '\n';
    }
    return out;
}

namespace {
// Returns 0 when the stream is not a terminal or the size query fails, which turns off row
// trimming. TerminalWidth instead falls back to 80 columns.
size_t TerminalRows(std::FILE* f) {
    if (f == nullptr) return 0;
    const int fd = fileno(f);
    if (fd < 0 || !isatty(fd)) return 0;
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_row;
}
}  // namespace

// Returns 0 for a non-terminal, which means no width limit. A terminal whose size cannot be read,
// or that reports 0 columns, is treated as 80 wide.
size_t TerminalWidth(std::FILE* f) {
    if (f == nullptr) return 0;
    const int fd = fileno(f);
    if (fd < 0 || !isatty(fd)) return 0;
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 80;
    return ws.ws_col;
}

Result<bool> RunTopLoop(ServiceView& view, const TopLoopOptions& options, const std::atomic<bool>& stop,
                        std::FILE* out) {
    // Builds one frame: it reads the clock, queries the last WindowSeconds up to now with the
    // configured sort and limit, and renders the result. It returns false only when writing the
    // frame fails.
    auto draw = [&](bool clear) -> bool {
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        TopQuery q;
        q.SinceTs = now - options.WindowSeconds;
        q.UntilTs = 0;
        q.Sort = options.Sort;
        q.Limit = options.Limit;
        std::vector<TopRow> rows = view.Top(q);
        // A redraw taller than the terminal would scroll the header away.
        if (clear) {
            // Keeps the header, the column line and the final newline on screen. For example, 24
            // terminal rows allow 21 table rows. Terminals of 3 rows or fewer, and non-terminals,
            // are not trimmed.
            if (const size_t h = TerminalRows(out); h > 3 && rows.size() > h - 3) rows.resize(h - 3);
        }
        TopTableOptions t;
        // An explicit width wins; otherwise a terminal's own width is used, or no limit when out
        // is not a terminal.
        t.Width = options.Width != 0 ? options.Width : TerminalWidth(out);
        t.WindowSeconds = options.WindowSeconds;
        t.Sort = options.Sort;
        t.Now = now;
        std::string text = RenderTopTable(rows, t);
        // Home and clear in one write with the table, so the screen never shows a
        // half-drawn frame for long.
        if (clear) text.insert(0, "\x1b[H\x1b[2J");
        return WriteAll(out, text);
    };
    // Reads errno as WriteAll left it, so it must be called right after the failed draw.
    auto fail = [] { return Error(fmt::format("top: writing the table: {}", std::strerror(errno))); };
    // Once mode draws a single frame with no clear codes and no row trimming, so its output can be
    // piped.
    if (options.Once) {
        if (!draw(false)) return fail();
        return true;
    }
    // Sleeping in 100 ms steps lets a raised stop flag end the loop within about one step. Each
    // interval is counted from the end of the previous draw.
    const auto step = std::chrono::milliseconds(100);
    while (!stop.load()) {
        if (!draw(true)) return fail();
        const auto until = std::chrono::steady_clock::now() + options.Interval;
        while (!stop.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace ks::local_service
