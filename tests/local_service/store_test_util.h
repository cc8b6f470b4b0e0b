#pragma once
// Helpers of the local service's tests: a temporary folder and observations spelled
// the way the agent sends them.
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "delivery/telemetry.h"

namespace ks::local_service::testing {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/ks-local-service-XXXXXX";
        path_ = ::mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct DigestSecond {
    uint64_t Id;
    char Action;
    Ts At;
    double Calls, TimeUs, P99Us, Errors = 0, Examined = 0, Affected = 0;
};

// One second of one digest, as the agent's per-second sample carries it (fields
// that are zero are left out, as the agent does).
inline void AppendDigestSecond(const DigestSecond& d, std::vector<Observation>& out) {
    const std::string prefix = fmt::format("host.queries.{}.{:016x}", d.Action, d.Id);
    auto put = [&](const char* field, double v) {
        if (v != 0) out.push_back(Observation{1, prefix + field, v, specimen_type::Count, d.At, 0});
    };
    put(".tput", d.Calls);
    put(".time_us", d.TimeUs);
    put(".p99_latency_us", d.P99Us);
    put(".errors.tput", d.Errors);
    put(".rows_examined.tput", d.Examined);
    put(".affected_rows.tput", d.Affected);
}

}  // namespace ks::local_service::testing
