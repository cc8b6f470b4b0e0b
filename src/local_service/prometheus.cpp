/*
 * Writes digest totals and host latency bands in the Prometheus text format. Label values have
 * invalid UTF-8 replaced and are then escaped, and counter values are clamped to finite
 * non-negative numbers. Digests are sorted by time, deduplicated by id and capped before any line
 * is written. Each digest family then gets its HELP and TYPE lines and one line per digest,
 * followed by a cumulative histogram of the bands and two gauges describing the export.
 */
#include "local_service/prometheus.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/gofmt.h"

namespace ks::local_service {
namespace {

// Appends s with invalid UTF-8 replaced by U+FFFD, through `esc` for each valid
// code point's bytes.
template <class Esc>
void AppendUtf8(std::string& out, std::string_view s, Esc esc) {
    // The lead byte gives the sequence length. Continuation bytes (0x80–0xBF) and 0xF8 or above
    // leave n at 0, which is then replaced.
    for (size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        uint32_t cp = 0, min = 0;
        if (b0 < 0x80) {
            n = 1, cp = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            n = 2, cp = b0 & 0x1Fu, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            n = 3, cp = b0 & 0x0Fu, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            n = 4, cp = b0 & 0x07u, min = 0x10000;
        }
        // A sequence cut off by the end of the string fails.
        bool ok = n > 0 && i + n <= s.size();
        for (size_t k = 1; ok && k < n; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            ok = (b & 0xC0) == 0x80;
            cp = (cp << 6) | (b & 0x3Fu);
        }
        // Rejects overlong forms, values above U+10FFFF, and surrogates. For example, "\xC0\xAF"
        // decodes to 0x2F, below its minimum of 0x80, so it fails.
        if (ok && n > 1) ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (!ok) {
            out += "\xEF\xBF\xBD";
            // Advancing one byte resynchronises on the next byte. The "\xC0\xAF" example therefore
            // yields two U+FFFD, because 0xAF fails again as a lead byte.
            ++i;
            continue;
        }
        // Only single bytes go through `esc`. That is enough because every character it escapes is
        // ASCII; multibyte sequences are copied unchanged.
        if (n == 1) {
            esc(out, static_cast<char>(b0));
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
}

struct Family {
    std::string_view Name;
    std::string_view Help;
    // A member pointer, so a single loop can print all four families from the same DigestTotals
    // entries.
    double DigestTotals::*Field;
};
constexpr Family kDigestFamilies[] = {
    {"ks_query_calls_total", "Statements of this digest the agent saw.", &DigestTotals::Calls},
    {"ks_query_errors_total", "Statements of this digest that ended in an error.", &DigestTotals::Errors},
    {"ks_query_rows_total", "Rows examined plus rows affected by statements of this digest.", &DigestTotals::Rows},
    {"ks_query_time_seconds_total", "Time the server spent on statements of this digest.", &DigestTotals::TimeSeconds},
};

// A counter never goes below zero nor is NaN in a well-formed exposition; a value
// the store could not know is written as 0 rather than breaking the scrape.
double CounterValue(double v) { return std::isfinite(v) && v > 0 ? v : 0; }

}  // namespace

std::string EscapeLabelValue(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    // Only backslash, double quote and line feed are escaped; other control bytes pass through as
    // they are.
    AppendUtf8(out, v, [](std::string& o, char c) {
        switch (c) {
            case '\\': o += "\\\\"; break;
            case '"': o += "\\\""; break;
            case '\n': o += "\\n"; break;
            default: o.push_back(c);
        }
    });
    return out;
}

std::string FormatSampleValue(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    return gofmt::Float(v);
}

std::string RenderExposition(std::span<const DigestTotals> totals, const LatencyBands& bands,
                             const ExpositionOptions& options) {
    std::vector<const DigestTotals*> order;
    order.reserve(totals.size());
    for (const auto& t : totals) order.push_back(&t);
    // Sorts by clamped time descending, with ties broken by ascending id for a stable output.
    // Clamping keeps NaN out of the comparison, so the ordering stays strict and weak.
    std::sort(order.begin(), order.end(), [](const DigestTotals* a, const DigestTotals* b) {
        const double ta = CounterValue(a->TimeSeconds), tb = CounterValue(b->TimeSeconds);
        if (ta != tb) return ta > tb;
        return a->Id < b->Id;
    });
    // One series per digest id: the store gives one, but a duplicate here would make
    // the whole scrape fail, so only the entry with the most time is kept.
    std::unordered_set<uint64_t> seen;
    // After the sort, the first entry seen for an id has that id's most time; later duplicates are
    // erased.
    std::erase_if(order, [&seen](const DigestTotals* t) { return !seen.insert(t->Id).second; });
    // `capped` counts unique digests only. A MaxDigests of 0 exports none and reports capped
    // whenever any digest exists.
    const bool capped = order.size() > options.MaxDigests;
    if (capped) order.resize(options.MaxDigests);

    // Built once and reused by all four families, so the escaping runs once per digest.
    std::vector<std::string> labels;
    labels.reserve(order.size());
    for (const auto* t : order) {
        labels.push_back(fmt::format("digest=\"{:016x}\",verb=\"{}\",db=\"{}\"", t->Id, EscapeLabelValue(t->Verb),
                                     EscapeLabelValue(t->Database)));
    }

    std::string out;
    out.reserve(256 + order.size() * 4 * 96);
    for (const auto& f : kDigestFamilies) {
        out += fmt::format("# HELP {} {}\n# TYPE {} counter\n", f.Name, f.Help, f.Name);
        for (size_t i = 0; i < order.size(); ++i) {
            out += fmt::format("{}{{{}}} {}\n", f.Name, labels[i], FormatSampleValue(CounterValue(order[i]->*f.Field)));
        }
    }

    // Extra entries in the longer vector are ignored.
    const size_t n = std::min(bands.UpperBoundsSeconds.size(), bands.Counts.size());
    if (n > 0) {
        out +=
            "# HELP ks_query_latency_seconds Latency of the host's statements in the agent's bands (all digests; "
            "the agent sends band counts only, so there is no _sum).\n"
            "# TYPE ks_query_latency_seconds histogram\n";
        // Bounds must rise; a band out of order or a NaN bound is folded into the
        // next valid one rather than written as a decreasing bucket.
        double cumulative = 0;
        double lastBound = -std::numeric_limits<double>::infinity();
        bool wroteInf = false;
        for (size_t i = 0; i < n; ++i) {
            // The count of a skipped band is still added, so it appears in the next bucket that is
            // written. For example, bounds {0.1, 0.05, 0.2} with counts {1, 2, 3} write le 0.1 as
            // 1, skip 0.05, and write le 0.2 as 6 and +Inf as 6.
            cumulative += CounterValue(bands.Counts[i]);
            const double le = bands.UpperBoundsSeconds[i];
            if (std::isnan(le) || le <= lastBound) continue;
            // A +Inf bound that is not last is skipped, and its count carries into later buckets.
            if (std::isinf(le) && i + 1 < n) continue;  // +Inf is written once, last
            lastBound = le;
            wroteInf = wroteInf || std::isinf(le);
            out += fmt::format("ks_query_latency_seconds_bucket{{le=\"{}\"}} {}\n", FormatSampleValue(le),
                               FormatSampleValue(cumulative));
        }
        // The +Inf bucket is always present and always equals _count.
        if (!wroteInf) {
            out += fmt::format("ks_query_latency_seconds_bucket{{le=\"+Inf\"}} {}\n", FormatSampleValue(cumulative));
        }
        out += fmt::format("ks_query_latency_seconds_count {}\n", FormatSampleValue(cumulative));
    }

    out += fmt::format(
        "# HELP ks_exported_digests Digests exported in this scrape.\n# TYPE ks_exported_digests gauge\n"
        "ks_exported_digests {}\n"
        "# HELP ks_exported_digests_capped 1 when more digests exist than the export cap ({}) lets through.\n"
        "# TYPE ks_exported_digests_capped gauge\nks_exported_digests_capped {}\n",
        order.size(), options.MaxDigests, capped ? 1 : 0);
    return out;
}

}  // namespace ks::local_service
