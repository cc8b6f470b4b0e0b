#include "local_service/metric_names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "analytics/metrics.h"

namespace ks::local_service {
namespace {

using Kind = ParsedMetric::Kind;

TEST(ParseMetricName, DigestFieldsAndOthers) {
    struct Case {
        std::string name;
        Kind kind;
        char action = 0;
        uint64_t digest = 0;
        DigestField field = DigestField::Calls;
    } cases[] = {
        {"host.queries.q.74f34faaab403184.tput", Kind::Digest, 'q', 0x74f34faaab403184, DigestField::Calls},
        {"host.queries.e.00000000000000ff.time_us", Kind::Digest, 'e', 0xff, DigestField::TimeUs},
        {"host.queries.p.ffffffffffffffff.p99_latency_us", Kind::Digest, 'p', ~uint64_t{0}, DigestField::P99Us},
        {"host.queries.c.0123456789abcdef.errors.tput", Kind::Digest, 'c', 0x0123456789abcdef, DigestField::Errors},
        {"host.queries.f.0000000000000001.rows_examined.tput", Kind::Digest, 'f', 1, DigestField::RowsExamined},
        {"host.queries.q.0000000000000001.affected_rows.tput", Kind::Digest, 'q', 1, DigestField::AffectedRows},
        // Fields the rollups do not keep, and names that only look like digests.
        {"host.queries.q.0000000000000001.lock_time_us", Kind::Other},
        {"host.queries.q.0000000000000001.errors.mysql.tput", Kind::Other},
        {"host.queries.q.0000000000000001.errors.er_dup_entry.tput", Kind::Other},
        {"host.queries.q.0000000000000001.warnings.tput", Kind::Other},
        {"host.queries.x.0000000000000001.tput", Kind::Other},   // unknown action
        {"host.queries.q.000000000000001.tput", Kind::Other},    // 15 hex digits
        {"host.queries.q.00000000000000001.tput", Kind::Other},  // 17 hex digits
        {"host.queries.q.000000000000000G.tput", Kind::Other},   // not hex
        {"host.queries.q.00000000000000AB.tput", Kind::Other},   // the agent writes lower case
        {"host.queries.q.0000000000000001", Kind::Other},        // no field
        {"host.queries.tagged.app.shop.tput", Kind::Other},
        {"host.totals.queries.tput", Kind::Other},
        {"host.verbs.select.tput", Kind::Other},
        {"host.dbs.shop.time_us", Kind::Other},
        {"agents.ks_mysql_query.queries.tput", Kind::Other},
        {"", Kind::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedMetric m = ParseMetricName(c.name);
        EXPECT_EQ(m.What, c.kind);
        if (c.kind != Kind::Digest) continue;
        EXPECT_EQ(m.Action, c.action);
        EXPECT_EQ(m.Digest, c.digest);
        EXPECT_EQ(m.Field, c.field);
    }
}

// The band names come from the agent's own histogram, so a change of their spelling
// there shows here.
TEST(ParseMetricName, TheAgentsLatencyBands) {
    const LatencyHistogram h;
    ASSERT_EQ(h.Bands().size(), kBandCount);
    for (size_t i = 0; i < kBandCount; ++i) {
        const LatencyHistogram::Band& b = h.Bands()[i];
        SCOPED_TRACE(b.specimenName);
        const ParsedMetric m = ParseMetricName(b.specimenName);
        ASSERT_EQ(m.What, Kind::Band);
        EXPECT_EQ(m.Band, i);
        EXPECT_EQ(kBandUpperSeconds[i], b.max);
    }
    EXPECT_TRUE(std::isinf(kBandUpperSeconds[kBandCount - 1]));
    for (const char* name :
         {"host.totals.queries.latency.band_0000000us_0000200us.count",
          "host.totals.queries.latency.band_0000000us.count", "host.totals.queries.latency.band_1000000us_inf.tput"}) {
        EXPECT_EQ(ParseMetricName(name).What, Kind::Other) << name;
    }
}

}  // namespace
}  // namespace ks::local_service
