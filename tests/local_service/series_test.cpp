/*
 * Checks SeriesStore, which keeps one point per second for each metric name: counts in the same
 * second are summed, gauges are replaced, and points older than a name's newest or holding NaN are
 * dropped and counted. The cases also cover the retention window and its pruning, the caps on
 * names and on points, and how the kept window shrinks when the point cap would otherwise be hit.
 */
#include "local_service/series.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace ks::local_service {
namespace {

// Builds an observation of the given name, value, second and type, count by default.
Observation obs(std::string name, double v, Ts ts, char type = specimen_type::Count) {
    return Observation{1, std::move(name), v, type, ts, 0};
}

std::vector<double> values(const std::vector<MetricPoint>& pts) {
    std::vector<double> out;
    for (const auto& p : pts) out.push_back(p.Value);
    return out;
}

TEST(SeriesStore, PointsPerSecondCountsAddGaugesReplace) {
    SeriesStore s;
    const std::vector<Observation> in = {
        obs("a", 1, 100),
        obs("a", 2, 100),  // same second: a count adds up
        obs("a", 5, 101),
        obs("g", 7, 100, specimen_type::Gauge),
        obs("g", 9, 100, specimen_type::Gauge),  // same second: a gauge is replaced
        obs("a", 4, 99),                         // older than the newest: dropped
        obs("nan", std::numeric_limits<double>::quiet_NaN(), 100),
    };
    // Trace: a at 100 is 1+2=3, a at 101 is 5, g ends at 9, and the a at 99 and the NaN are the
    // two dropped; three points are kept.
    s.Add(in);
    EXPECT_EQ(values(s.Get("a", 0)), (std::vector<double>{3, 5}));
    EXPECT_EQ(values(s.Get("a", 101)), (std::vector<double>{5}));
    EXPECT_EQ(values(s.Get("g", 0)), (std::vector<double>{9}));
    EXPECT_TRUE(s.Get("nan", 0).empty());
    EXPECT_TRUE(s.Get("none", 0).empty());
    // Names takes a prefix and a limit and returns names in sorted order; nan never became a name
    // because its only point was dropped.
    EXPECT_EQ(s.Names("", 10), (std::vector<std::string>{"a", "g"}));
    EXPECT_EQ(s.Names("g", 10), (std::vector<std::string>{"g"}));
    EXPECT_EQ(s.Names("", 1), (std::vector<std::string>{"a"}));
    const auto st = s.GetStats();
    EXPECT_EQ(st.Points, 3u);
    EXPECT_EQ(st.DroppedPoints, 2u);
}

TEST(SeriesStore, KeepsTheLastHourOnly) {
    // Room for 100 names and 100,000 points, keeping 3600 seconds; data arrives every ten seconds
    // over two hours.
    SeriesStore s(SeriesOptions{100, 100'000, 3600});
    for (Ts t = 1000; t < 1000 + 2 * 3600; t += 10) {
        const Observation o[] = {obs("a", 1, t), obs(t < 2000 ? "early" : "late", 1, t)};
        s.Add(o);
    }
    const auto pts = s.Get("a", 0);
    ASSERT_FALSE(pts.empty());
    const int64_t newest = pts.back().Ts;
    // Pruning runs every ten seconds of data: at most that much older than an hour.
    EXPECT_GE(pts.front().Ts, newest - 3600 - 10);
    // early's last point is at 1990, more than an hour before the newest at 8190.
    EXPECT_TRUE(s.Get("early", 0).empty()) << "a name without points in the last hour goes";
    // One second past an hour after the newest point removes every name and point.
    s.Prune(newest + 3600 + 1);
    EXPECT_EQ(s.GetStats().Names, 0u);
    EXPECT_EQ(s.GetStats().Points, 0u);
}

TEST(SeriesStore, CapsOnNamesAndPoints) {
    // Three names and ten points at most.
    SeriesStore s(SeriesOptions{3, 10, 3600});
    std::vector<Observation> in;
    for (int i = 0; i < 5; ++i) in.push_back(obs("n" + std::to_string(i), 1, 100));
    s.Add(in);
    EXPECT_EQ(s.GetStats().Names, 3u);
    EXPECT_EQ(s.GetStats().DroppedPoints, 2u);
    for (Ts t = 101; t < 120; ++t) {
        const Observation o[] = {obs("n0", 1, t)};
        s.Add(o);
    }
    EXPECT_EQ(s.GetStats().Points, 10u);
    // Trace: n3 and n4 are the two names refused; three points are stored, so of the 19 further n0
    // points only 7 fit under the cap of ten and 12 drop, 14 in all.
    EXPECT_EQ(s.GetStats().DroppedPoints, 2u + 19u - 7u);
}

TEST(SeriesStore, UnderThePointCapTheWindowShortensAndTheNewestStay) {
    // A cap of 100 points against 1001 seconds of data: no point is dropped; instead the kept
    // window shrinks, not below 60 seconds, and the newest second stays. In CapsOnNamesAndPoints
    // the points span under 20 seconds and new ones were dropped instead.
    SeriesStore s(SeriesOptions{10, 100, 3600});
    for (Ts t = 0; t <= 1000; ++t) {
        const Observation o[] = {obs("a", 1, t)};
        s.Add(o);
    }
    const auto st = s.GetStats();
    EXPECT_EQ(st.DroppedPoints, 0u);
    EXPECT_LE(st.Points, 100u);
    EXPECT_LT(st.KeptSeconds, 3600);
    EXPECT_GE(st.KeptSeconds, 60);
    const auto pts = s.Get("a", 0);
    ASSERT_FALSE(pts.empty());
    EXPECT_EQ(pts.back().Ts, 1000);
    EXPECT_GE(pts.front().Ts, 1000 - st.KeptSeconds - 10);
}

}  // namespace
}  // namespace ks::local_service
