/*
 * Checks the Prometheus text rendering of per-digest counters and of the host latency histogram:
 * each case builds DigestTotals or LatencyBands by hand, renders them with RenderExposition and
 * looks for exact whole lines in the result. The cases cover the label layout, the cap on exported
 * digests with its two gauges, cumulative buckets built from per-band counts, repair of unordered
 * or bad bands, label escaping, and sample values that are not finite. A final case hands a
 * rendering full of odd labels to promtool when it is installed.
 */
#include "local_service/prometheus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "outside_programs.h"

namespace ks::local_service {
namespace {

// Builds one DigestTotals in the argument order id, verb, database, calls, errors, rows, seconds.
DigestTotals T(uint64_t id, std::string verb, std::string db, double calls, double errors, double rows, double secs) {
    DigestTotals t;
    t.Id = id;
    t.Verb = std::move(verb);
    t.Database = std::move(db);
    t.Calls = calls;
    t.Errors = errors;
    t.Rows = rows;
    t.TimeSeconds = secs;
    return t;
}

// Thirteen bands, the last open at +Inf; counts are per band, not cumulative, and sum to 39.
LatencyBands AgentBands() {
    LatencyBands b;
    b.UpperBoundsSeconds = {0.0001,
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
    b.Counts = {5, 10, 20, 0, 0, 1, 0, 0, 0, 0, 0, 2, 1};
    return b;
}

// Matches a whole line by requiring a newline on both sides; callers prepend one newline so the
// first line can match, and the last line relies on the rendering's own trailing newline.
bool Has(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(Exposition, CountersPerDigest) {
    const std::vector<DigestTotals> totals = {T(0xabc, "select", "shop", 100, 2, 340, 1.5),
                                              T(0x0123456789abcdef, "update", "", 7, 0, 7, 0.25)};
    // Empty bands, so only the counters and the digest gauges appear.
    const std::string text = "\n" + RenderExposition(totals, {});
    EXPECT_TRUE(Has(text, "# TYPE ks_query_calls_total counter"));
    // Digest ids print as sixteen lowercase hex digits with leading zeros, e.g. 0xabc as
    // 0000000000000abc; an empty database prints as db="".
    EXPECT_TRUE(Has(text, "ks_query_calls_total{digest=\"0000000000000abc\",verb=\"select\",db=\"shop\"} 100"));
    EXPECT_TRUE(Has(text, "ks_query_errors_total{digest=\"0000000000000abc\",verb=\"select\",db=\"shop\"} 2"));
    EXPECT_TRUE(Has(text, "ks_query_rows_total{digest=\"0000000000000abc\",verb=\"select\",db=\"shop\"} 340"));
    EXPECT_TRUE(Has(text, "ks_query_time_seconds_total{digest=\"0000000000000abc\",verb=\"select\",db=\"shop\"} 1.5"));
    EXPECT_TRUE(Has(text, "ks_query_time_seconds_total{digest=\"0123456789abcdef\",verb=\"update\",db=\"\"} 0.25"));
    EXPECT_TRUE(Has(text, "ks_exported_digests 2"));
    EXPECT_TRUE(Has(text, "ks_exported_digests_capped 0"));
    EXPECT_EQ(text.find("ks_query_latency_seconds"), std::string::npos);  // no bands, no histogram
}

TEST(Exposition, CapKeepsTheDigestsWithTheMostTime) {
    std::vector<DigestTotals> totals;
    // Digest i spends i seconds, so with a cap of 3 the ones kept are 8, 9 and 10; id 10 prints
    // ending in a, which the line built below allows for.
    for (uint64_t i = 1; i <= 10; ++i) totals.push_back(T(i, "select", "d", 1, 0, 0, static_cast<double>(i)));
    totals.push_back(T(3, "select", "d", 1, 0, 0, 0.5));  // a duplicate id is written once
    ExpositionOptions o;
    o.MaxDigests = 3;
    const std::string text = "\n" + RenderExposition(totals, {}, o);
    for (uint64_t i = 1; i <= 10; ++i) {
        const std::string line =
            "ks_query_calls_total{digest=\"" + std::string(15, '0') + (i == 10 ? "a" : std::to_string(i)) + "\"";
        EXPECT_EQ(text.find(line) != std::string::npos, i >= 8) << i;
    }
    EXPECT_TRUE(Has(text, "ks_exported_digests 3"));
    // The capped gauge is expected to read 1 here although seven ids were left out, and 0 in the
    // uncapped case above.
    EXPECT_TRUE(Has(text, "ks_exported_digests_capped 1"));

    o.MaxDigests = 100;
    // With room for all, id 3 still appears once, carrying the time 3 of its first entry rather
    // than 0.5 or the sum 3.5.
    const std::string all = "\n" + RenderExposition(totals, {}, o);
    size_t n = 0;
    // Counts matches by restarting each search one byte past the last hit.
    for (size_t p = 0; (p = all.find("\nks_query_calls_total{digest=\"0000000000000003\"", p)) != std::string::npos;
         ++p)
        ++n;
    EXPECT_EQ(n, 1u);
    EXPECT_TRUE(Has(all, "ks_query_time_seconds_total{digest=\"0000000000000003\",verb=\"select\",db=\"d\"} 3"));
    // The default options cap at kDefaultExportedDigests.
    EXPECT_EQ(kDefaultExportedDigests, ExpositionOptions{}.MaxDigests);
}

TEST(Exposition, HostHistogramIsCumulative) {
    // No digests, only bands.
    const std::string text = "\n" + RenderExposition({}, AgentBands());
    EXPECT_TRUE(Has(text, "# TYPE ks_query_latency_seconds histogram"));
    // Each bucket holds its band plus all below it: 5, 5+10=15, 15+20=35, flat until 0.02 where it
    // becomes 36, then 38 at 1 and 39 at +Inf; the bound 1.0 prints as 1.
    const std::pair<const char*, const char*> want[] = {
        {"0.0001", "5"}, {"0.0005", "15"}, {"0.001", "35"}, {"0.005", "35"}, {"0.01", "35"},
        {"0.02", "36"},  {"0.04", "36"},   {"0.08", "36"},  {"0.16", "36"},  {"0.32", "36"},
        {"0.64", "36"},  {"1", "38"},      {"+Inf", "39"},
    };
    for (const auto& [le, v] : want) {
        EXPECT_TRUE(Has(text, std::string("ks_query_latency_seconds_bucket{le=\"") + le + "\"} " + v)) << le;
    }
    // The count equals the +Inf bucket, and no _sum line is written since the bands carry no sum.
    EXPECT_TRUE(Has(text, "ks_query_latency_seconds_count 39"));
    EXPECT_EQ(text.find("ks_query_latency_seconds_sum"), std::string::npos);
}

TEST(Exposition, OddBandsStillMakeAValidHistogram) {
    LatencyBands b;
    b.UpperBoundsSeconds = {0.1, 0.05, std::nan(""), 1};  // out of order, NaN, no +Inf
    b.Counts = {1, 2, 3, -4};
    // Expected trace: 0.05 is below the bound before it and NaN is no bound, so both are dropped
    // and their counts 2 and 3 carry into the next valid bucket, giving 1+2+3=6 at le="1"; the -4
    // adds nothing, and a +Inf bucket is added holding the same 6.
    const std::string text = "\n" + RenderExposition({}, b);
    EXPECT_TRUE(Has(text, "ks_query_latency_seconds_bucket{le=\"0.1\"} 1"));
    EXPECT_TRUE(Has(text, "ks_query_latency_seconds_bucket{le=\"1\"} 6"));
    EXPECT_TRUE(Has(text, "ks_query_latency_seconds_bucket{le=\"+Inf\"} 6"));
    EXPECT_TRUE(Has(text, "ks_query_latency_seconds_count 6"));
    EXPECT_EQ(text.find("le=\"0.05\""), std::string::npos);
}

// Quotes, backslashes and newlines get backslash escapes; each byte that is not part of valid
// UTF-8 becomes the three-byte replacement character, so a three-byte surrogate turns into three
// of them, while a valid two-byte sequence passes through unchanged.
TEST(Exposition, LabelValuesAreEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a\"b", "a\\\"b"},
        {"back\\slash", "back\\\\slash"},
        {"new\nline", "new\\nline"},
        {"bad\xff", "bad\xef\xbf\xbd"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate is not UTF-8
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(EscapeLabelValue(in), want) << in;
}

TEST(Exposition, BadCounterValuesBecomeZero) {
    // NaN, negative and infinite counter values must all be written as 0.
    const std::vector<DigestTotals> totals = {
        T(1, "select", "d", std::nan(""), -1, std::numeric_limits<double>::infinity(), 2)};
    const std::string text = "\n" + RenderExposition(totals, {});
    EXPECT_TRUE(Has(text, "ks_query_calls_total{digest=\"0000000000000001\",verb=\"select\",db=\"d\"} 0"));
    EXPECT_TRUE(Has(text, "ks_query_errors_total{digest=\"0000000000000001\",verb=\"select\",db=\"d\"} 0"));
    EXPECT_TRUE(Has(text, "ks_query_rows_total{digest=\"0000000000000001\",verb=\"select\",db=\"d\"} 0"));
    // Small values use exponent form with a two-digit exponent, and negative infinity is spelled
    // -Inf.
    EXPECT_EQ(FormatSampleValue(1e-7), "1e-07");
    EXPECT_EQ(FormatSampleValue(-std::numeric_limits<double>::infinity()), "-Inf");
}

// The real checker of the format, on an exposition with every kind of odd label.
TEST(Exposition, PromtoolAcceptsIt) {
    // An empty path means promtool was not found, and the test is skipped rather than failed.
    const std::string promtool = test::FindProgram("promtool");
    if (promtool.empty()) GTEST_SKIP() << "promtool not installed (Debian package prometheus); skipping the check";
    // The second digest has an empty verb and a database with a quote, backslash, newline and a
    // stray byte, all of which must come out as valid label values.
    std::vector<DigestTotals> totals = {T(0xabc, "select", "shop", 100, 2, 340, 1.5),
                                        T(0xdef, "", "we\"ird\\db\nname\xff", 1, 0, 0, 0.001),
                                        T(0x123, "insert", "caf\xc3\xa9", 3, 0, 3, 1e-7)};
    // Passes only with exit status 0 and no output at all, so lint warnings count as failures.
    const auto r = test::PromtoolCheck(promtool, RenderExposition(totals, AgentBands()));
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(r.Output, "") << "promtool's lint found something";
}

}  // namespace
}  // namespace ks::local_service
