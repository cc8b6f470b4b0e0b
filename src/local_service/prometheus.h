#pragma once
// What the service holds, in the Prometheus text exposition format (version 0.0.4),
// so a team's existing Prometheus can scrape every host.
//
// Per digest (labels digest = 16 hex id, verb, db), counters since the store began:
//   ks_query_calls_total, ks_query_errors_total, ks_query_rows_total,
//   ks_query_time_seconds_total
// For the host (the agent reports latency bands for all of its queries, not per
// digest): ks_query_latency_seconds, a histogram with the band bounds as `le`, its
// +Inf bucket and _count. It has no _sum: the agent sends counts per band, not the
// latencies in them, and a sum made up from the band bounds would be a guess. Time
// spent is in ks_query_time_seconds_total, per exported digest.
// Also: ks_exported_digests (gauge) and ks_exported_digests_capped (1 when more
// digests existed than the cap let through).
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "local_service/records.h"

namespace ks::local_service {

inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";
// How many digests /metrics exports by default: the ones with the most total time.
inline constexpr size_t kDefaultExportedDigests = 500;

struct ExpositionOptions {
    size_t MaxDigests = kDefaultExportedDigests;
};

// The exposition text. `totals` may hold more than MaxDigests entries (then the
// capped gauge is 1 and only the MaxDigests with the most time are written) and may be
// in any order; `bands` may be empty (then no histogram is written).
std::string RenderExposition(std::span<const DigestTotals> totals, const LatencyBands& bands,
                             const ExpositionOptions& options = {});

// A label value escaped per the format (backslash, double quote, line feed); bytes that
// are not valid UTF-8 become U+FFFD, since Prometheus rejects such a scrape whole.
std::string EscapeLabelValue(std::string_view v);

// A sample value as the format writes it: shortest round-trip text, +Inf, -Inf, NaN.
std::string FormatSampleValue(double v);

}  // namespace ks::local_service
