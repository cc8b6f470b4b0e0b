#pragma once
// One sampled query on its way to the sibling metrics agent, which forwards it to the
// service. Written by the sampling loop, encoded onto the local connection.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ks {

// A rule a query failed (filled by other agents; this one never sets it).
struct RuleResult {
    std::string Id;
    std::string Message;
};

// Why a plan could not be produced (filled by other agents; this one never sets it).
struct ExplainError {
    int64_t Code = 0;
    std::string CodeStr;
    std::string Message;
};

struct QuerySample {
    uint64_t Query = 0;  // the query identifier
    std::string Database;
    std::string User;
    std::string Origin;
    std::string ApplicationName;
    uint64_t Host = 0;
    uint32_t Ts = 0;       // Unix seconds of the query
    double Latency = 0;    // seconds
    std::string Text;      // bytes; may be cut to the sample length limits
    bool Truncated = false;
    std::string SampleError;
    uint32_t SampleWarnings = 0;
    std::vector<RuleResult> FailedRules;
    std::optional<ExplainError> ExplainErr;
    std::string ConnectionId;
    std::map<std::string, std::vector<uint8_t>> Internal;
    std::string TextEmptyReason;
};

}  // namespace ks
