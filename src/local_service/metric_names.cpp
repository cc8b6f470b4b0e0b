/*
 * Turns the agent's metric names into a ParsedMetric for the store's rollups. Names under
 * "host.queries." become Digest entries carrying an action letter, a 64-bit id read from 16
 * lowercase hex digits, and a field. Latency band counter names become a Band index into
 * kBandUpperSeconds. Any other name, including one that is malformed anywhere, comes back as
 * Other. Band matching depends on kBandUpperMicros and kBandUpperSeconds listing the same bounds
 * in the same order, with +Inf last.
 */
#include "local_service/metric_names.h"

#include <charconv>
#include <limits>

namespace ks::local_service {

// Twelve finite bounds, then +Inf. For i below 12, entry i must equal kBandUpperMicros[i]
// converted to seconds, because bandIndex matches on the microsecond table and callers read this
// one.
const double kBandUpperSeconds[kBandCount] = {0.0001,
                                              0.0005,
                                              0.001,
                                              0.005,
                                              0.01,
                                              0.02,
                                              0.04,
                                              0.08,
                                              0.16,
                                              0.32,
                                              0.64,
                                              1.0,
                                              std::numeric_limits<double>::infinity()};

namespace {

constexpr std::string_view kQueriesPrefix = "host.queries.";
constexpr std::string_view kBandPrefix = "host.totals.queries.latency.band_";
constexpr std::string_view kBandSuffix = ".count";
// The bands' upper bounds in microseconds, as the names spell them.
constexpr uint64_t kBandUpperMicros[kBandCount - 1] = {100,   500,   1000,   5000,   10000,  20000,
                                                       40000, 80000, 160000, 320000, 640000, 1000000};

// Accepts exactly 16 lowercase hex digits, and `out` is written only on success. Uppercase or any
// other character fails. Sixteen 4-bit digits fill 64 bits exactly, so no shift loses a digit. For
// example, "00000000000000ff" gives 255.
bool parseHex16(std::string_view s, uint64_t& out) {
    if (s.size() != 16) return false;
    uint64_t v = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else {
            return false;
        }
        v = (v << 4) | d;
    }
    out = v;
    return true;
}

// Compares the whole remaining text. "errors.tput" and similar fields contain a dot, which is why
// the caller passes everything after position 19 rather than stopping at the next dot.
bool digestField(std::string_view s, DigestField& f) {
    if (s == "tput") {
        f = DigestField::Calls;
    } else if (s == "time_us") {
        f = DigestField::TimeUs;
    } else if (s == "p99_latency_us") {
        f = DigestField::P99Us;
    } else if (s == "errors.tput") {
        f = DigestField::Errors;
    } else if (s == "rows_examined.tput") {
        f = DigestField::RowsExamined;
    } else if (s == "affected_rows.tput") {
        f = DigestField::AffectedRows;
    } else {
        return false;
    }
    return true;
}

// "<digits>us" (leading zeros allowed) or "inf" to a band index.
bool bandIndex(std::string_view hi, size_t& idx) {
    // "inf" is the only way to reach the last index, 12, because the loop below stops before it.
    if (hi == "inf") {
        idx = kBandCount - 1;
        return true;
    }
    // Needs at least one character before "us", so a bare "us" is rejected.
    if (hi.size() < 3 || hi.substr(hi.size() - 2) != "us") return false;
    hi.remove_suffix(2);
    uint64_t micros = 0;
    // from_chars accepts only digits here: a sign or a space fails, and an overflow gives
    // result_out_of_range. The pointer check rejects trailing text such as "100xus". For example,
    // "0100us" parses as 100 and gives band 0, while "200us" parses but matches no bound and
    // fails.
    const auto [ptr, ec] = std::from_chars(hi.data(), hi.data() + hi.size(), micros);
    if (ec != std::errc() || ptr != hi.data() + hi.size()) return false;
    for (size_t i = 0; i + 1 < kBandCount; ++i) {
        if (kBandUpperMicros[i] == micros) {
            idx = i;
            return true;
        }
    }
    return false;
}

}  // namespace

// Only the upper bound of a band name picks the index; the lower bound is never checked.
ParsedMetric ParseMetricName(std::string_view name) {
    ParsedMetric out;
    if (name.starts_with(kQueriesPrefix)) {
        std::string_view rest = name.substr(kQueriesPrefix.size());
        // "<action>.<16 hex>.<field>"
        if (rest.size() < 2 + 16 + 2 || rest[1] != '.' || rest[18] != '.') return out;
        const char action = rest[0];
        if (action != 'q' && action != 'f' && action != 'e' && action != 'p' && action != 'c') return out;
        uint64_t id = 0;
        DigestField field;
        if (!parseHex16(rest.substr(2, 16), id) || !digestField(rest.substr(19), field)) return out;
        out.What = ParsedMetric::Kind::Digest;
        out.Action = action;
        out.Digest = id;
        out.Field = field;
        return out;
    }
    // For a name such as "host.totals.queries.latency.band_0us_100us.count", bounds is
    // "0us_100us", the text after the first '_' is "100us", and the result is band 0.
    if (name.starts_with(kBandPrefix) && name.ends_with(kBandSuffix)) {
        std::string_view bounds =
            name.substr(kBandPrefix.size(), name.size() - kBandPrefix.size() - kBandSuffix.size());
        const size_t sep = bounds.find('_');
        if (sep == std::string_view::npos) return out;
        size_t idx = 0;
        if (!bandIndex(bounds.substr(sep + 1), idx)) return out;
        out.What = ParsedMetric::Kind::Band;
        out.Band = idx;
    }
    return out;
}

}  // namespace ks::local_service
