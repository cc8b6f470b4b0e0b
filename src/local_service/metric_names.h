#pragma once
// Reading the agent's metric names back into what the store's rollups need. Names the
// rollups do not use parse as Other and only feed the per-metric series.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ks::local_service {

// The per-digest fields the rollups keep.
enum class DigestField { Calls, TimeUs, P99Us, Errors, RowsExamined, AffectedRows };

struct ParsedMetric {
    enum class Kind { Other, Digest, Band };
    Kind What = Kind::Other;
    // Digest: "host.queries.<action>.<16 hex id>.<field>"
    char Action = 0;  // q, f, e, p or c
    uint64_t Digest = 0;
    DigestField Field = DigestField::Calls;
    // Band: "host.totals.queries.latency.band_<lo>_<hi>.count"
    size_t Band = 0;  // index into kBandUpperSeconds
};

// The agent's 13 latency bands, by upper bound in seconds (the last is +Inf).
inline constexpr size_t kBandCount = 13;
extern const double kBandUpperSeconds[kBandCount];

ParsedMetric ParseMetricName(std::string_view name);

}  // namespace ks::local_service
