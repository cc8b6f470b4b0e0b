#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <fstream>

#include <random>

#include "analytics/quantile.h"
#include "analytics/rate_detector.h"
#include "analytics/sketch.h"
#include "core/error.h"

namespace ks {
namespace {

TEST(GetPrimesFrom, Table) {
    struct Case {
        uint64_t start;
        size_t count;
        std::vector<uint64_t> want;
    } cases[] = {
        {10, 3, {11, 13, 17}}, {1, 2, {2, 3}},
        {0, 3, {2, 3, 5}},     {2, 1, {2}},
        {3, 2, {3, 5}},        {11, 1, {11}},  // the start itself when prime
        {100, 0, {}},          {1498000, 10, {1498001, 1498009, 1498027, 1498073, 1498097}},  // the table runs out
        {1498110, 5, {}},                                                                     // beyond the table
    };
    for (const auto& c : cases) EXPECT_EQ(GetPrimesFrom(c.start, c.count), c.want) << c.start << " " << c.count;
}

TEST(SketchModuli, SizesAndLimit) {
    EXPECT_EQ(SketchModuli(7), (std::array<uint64_t, 7>{11, 13, 17, 19, 23, 29, 31}));
    EXPECT_EQ(VerifiedSketch(7).Capacity(), (11u * 7 + 9) / 10);
    EXPECT_EQ(PlainSketch(7).Capacity(), 8u);
    // 7500 slots: seven primes from 10715 upward.
    EXPECT_EQ(SketchModuli(7500)[0], 10723u);
    EXPECT_NO_THROW(SketchModuli(1000000));
    EXPECT_THROW(SketchModuli(1048600), ProgrammingFault);  // needs primes past the table
    try {
        SketchModuli(2000000);
        FAIL() << "an unsupported size must be refused";
    } catch (const ProgrammingFault& e) {
        EXPECT_STREQ(e.what(), "NewSketch unsupported size");
    }
}

TEST(Crc64Xz, CheckValueAndIncremental) {
    EXPECT_EQ(Crc64Xz("123456789"), 0x995DC9BBDF1939FAull);
    EXPECT_EQ(Crc64Xz(""), 0u);
    EXPECT_EQ(Crc64XzUpdate(Crc64XzUpdate(Crc64XzUpdate(0, "app"), "="), "web"), Crc64Xz("app=web"));
}

TEST(VerifiedSketch, Certainties) {
    VerifiedSketch s(7);
    auto [t0, c0] = s.LookupAndUpdate(12345, 100);
    EXPECT_EQ(c0, SeenCertainty::NotSeen);
    EXPECT_EQ(t0, 0u);
    auto [t1, c1] = s.LookupAndUpdate(12345, 105);
    EXPECT_EQ(c1, SeenCertainty::Seen);
    EXPECT_EQ(t1, 100u);
    EXPECT_EQ(s.UsedLower(), 1u);
    EXPECT_EQ(s.UsedUpper(), 1u);

    // Overwrite every slot of key K with other keys: K then is only possibly seen, with
    // the oldest of the overwriting times.
    const uint64_t K = 1'000'003;
    VerifiedSketch t(7);
    t.LookupAndUpdate(K, 10);
    const uint64_t moduli[7] = {11, 13, 17, 19, 23, 29, 31};
    uint64_t prod = 1;
    for (uint64_t m : moduli) prod *= m;
    // K + prod hits the same seven slots with different low 32 bits.
    auto [tp, cp] = t.LookupAndUpdate(K + prod, 20);
    EXPECT_EQ(cp, SeenCertainty::PossiblySeen);
    EXPECT_EQ(tp, 10u);
    auto [tk, ck] = t.LookupAndUpdate(K, 30);
    EXPECT_EQ(ck, SeenCertainty::PossiblySeen);
    EXPECT_EQ(tk, 20u);
    EXPECT_EQ(t.UsedUpper(), 3u);
    EXPECT_EQ(t.UsedLower(), 1u);
}

TEST(VerifiedSketch, TimesNeverGoBackAndZeroIsOne) {
    VerifiedSketch s(100);
    s.LookupAndUpdate(1, 0);  // first time 0 is taken as 1
    EXPECT_EQ(s.LookupAndUpdate(1, 50).first, 1u);
    s.LookupAndUpdate(2, 40);  // earlier than the last time: stored as 50
    EXPECT_EQ(s.LookupAndUpdate(2, 60).first, 50u);
    s.Reset();
    EXPECT_EQ(s.LookupAndUpdate(1, 70).second, SeenCertainty::NotSeen);
    EXPECT_EQ(s.UsedLower(), 1u);
    EXPECT_NE(s.String().find("Modulus 149: ["), std::string::npos);
}

TEST(PlainSketch, LookupAndUpdate) {
    PlainSketch s(7);
    EXPECT_EQ(s.Lookup(5), 0u);
    EXPECT_EQ(s.LookupAndUpdate(5, 100), 0u);
    EXPECT_EQ(s.Lookup(5), 100u);
    EXPECT_EQ(s.LookupAndUpdate(5, 200), 100u);
    // A key sharing only some slots still answers 0 while any of its slots is empty.
    EXPECT_EQ(s.Lookup(5 + 11), 0u);
    s.Update(5 + 11, 300);  // shares slot 0 with key 5, lowers nothing for it
    EXPECT_EQ(s.Lookup(5), 200u);
    s.Reset();
    EXPECT_EQ(s.Lookup(5), 0u);
    EXPECT_EQ(s.String().substr(0, 12), "Modulus 11: ");
}

TEST(RateDetector, HighOnlyInTheFifthBucket) {
    const int64_t t0 = 900;  // a bucket boundary
    RateDetector d(10, t0);
    std::vector<int> highFromBucket;
    for (int64_t s = t0; s < t0 + 6 * 90; ++s) {
        d.Inc(20, s);
        if (d.HighRate() && highFromBucket.empty()) highFromBucket.push_back(static_cast<int>((s - t0) / 90));
    }
    ASSERT_EQ(highFromBucket.size(), 1u);
    EXPECT_EQ(highFromBucket[0], 4);  // buckets counted from 0: the fifth bucket
    EXPECT_EQ(d.RealRate(), 20);
    EXPECT_EQ(d.Rate(), 20);
    EXPECT_EQ(d.String(), "20.00\t0.00\t4\ttrue");  // after the sixth bucket began
}

TEST(RateDetector, FallingRateIsNotHigh) {
    RateDetector d(10, 0);
    double rate = 40;
    for (int64_t s = 0; s < 6 * 90; ++s) {
        if (s % 90 == 0) rate -= 5;  // the average falls by 5 per bucket
        d.Inc(rate, s);
    }
    EXPECT_GE(d.IterationsOverThreshold(), 3);
    EXPECT_LT(d.Decay(), -0.5);
    EXPECT_FALSE(d.HighRate());
}

TEST(RateDetector, RateIsCappedBelowThresholdUntilHigh) {
    RateDetector d(10, 90);
    for (int64_t s = 90; s < 180; ++s) d.Inc(12, s);
    d.Inc(0, 180);  // bucket change: previous average 12
    EXPECT_EQ(d.RealRate(), 12);
    EXPECT_FALSE(d.HighRate());
    EXPECT_EQ(d.Rate(), 9);
}

TEST(RateDetector, AverageIsPerActiveSecond) {
    RateDetector d(100, 0);
    d.Inc(30, 10);
    d.Inc(30, 10);  // same second: one active second
    d.Inc(60, 50);
    d.Inc(0, 95);
    EXPECT_EQ(d.RealRate(), 60);  // 120 over 2 active seconds
}

TEST(RateDetector, Primed) {
    struct Case {
        int64_t age;
        bool high;
        bool want;
    } cases[] = {
        {0, false, false},  {179, false, false}, {180, false, true},
        {180, true, false}, {359, true, false},  {360, true, true},
    };
    for (const auto& c : cases) {
        RateDetector d(10, 1000);
        if (c.high) {
            for (int64_t s = 1000; s < 1000 + 2 * 90 + 1; ++s) d.Inc(50, s);
            ASSERT_GT(d.IterationsOverThreshold(), 0);
        }
        EXPECT_EQ(d.Primed(1000 + c.age), c.want) << c.age << " " << c.high;
    }
}

TEST(TagRateDetector, CountsNewPairsOnce) {
    TagRateDetector d(7500, 60, 10, 0);
    // 20 new pairs per second for six buckets, each pair appearing three times.
    int64_t s = 0;
    for (; s < 5 * 90; ++s) {
        for (int i = 0; i < 20; ++i) {
            const std::string v = std::to_string(s) + "-" + std::to_string(i);
            for (int k = 0; k < 3; ++k) d.AddTag("user", v, static_cast<Ts>(s));
        }
    }
    EXPECT_EQ(d.RealRate(), 20);
    EXPECT_TRUE(d.HighRate());

    // The same pair every second is new only once a minute has passed since it was seen.
    TagRateDetector quiet(7500, 60, 10, 0);
    for (int64_t t = 0; t < 3 * 90; ++t) quiet.AddTag("app", "web", static_cast<Ts>(t));
    EXPECT_LT(quiet.RealRate(), 1);
    EXPECT_FALSE(quiet.HighRate());
}

TEST(QuantileStream, BufferedQuery) {
    QuantileStream q({0.99});
    EXPECT_EQ(q.Query(0.99), 0);
    for (int i = 100; i >= 1; --i) q.Insert(i);
    EXPECT_EQ(q.Query(0.99), 99);
    EXPECT_EQ(q.Query(0.5), 50);
    EXPECT_EQ(q.Query(0.001), 1);  // rank ceil(100 * 0.001) = 1
    q.Reset();
    EXPECT_EQ(q.Query(0.99), 0);
    q.Insert(7);
    EXPECT_EQ(q.Query(0.99), 7);
}

// Below 500 values every answer is exact: the value at the nearest rank of the values in
// order, whatever their signs and magnitudes (the buffer is sorted by bit patterns).
TEST(QuantileStream, ExactAnswersForEveryRankOfMixedValues) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> wide(-1e300, 1e300);
    std::lognormal_distribution<double> small(-20, 5);
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<std::string, std::vector<double>>> inputs = {
        {"signs and magnitudes", {3.5, -2, 0, 1e-310, -1e-310, 7e200, -7e200, inf, -inf, 0.25, -0.25, 42, 42, 1}},
        {"one value", {-3}},
        {"random", [&] {
             std::vector<double> v(499);
             for (size_t i = 0; i < v.size(); ++i) v[i] = i % 3 == 0 ? wide(rng) : i % 3 == 1 ? small(rng) : -small(rng);
             return v;
         }()},
        {"neighbours, one unit in the last place apart", [&] {
             std::vector<double> v;
             for (double x = 0.001; v.size() < 400;) v.push_back(x = std::nextafter(x, 1.0));
             std::shuffle(v.begin(), v.end(), rng);
             return v;
         }()},
        {"few distinct", [&] {
             std::vector<double> v(300);
             for (double& x : v) x = static_cast<double>(rng() % 4) - 1.5;
             return v;
         }()},
    };
    for (const auto& [name, values] : inputs) {
        SCOPED_TRACE(name);
        QuantileStream q({0.99});
        for (double v : values) q.Insert(v);
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        const size_t n = sorted.size();
        for (size_t rank = 1; rank <= n; ++rank) {
            const double phi = (static_cast<double>(rank) - 0.5) / static_cast<double>(n);
            const auto want = static_cast<size_t>(std::ceil(phi * static_cast<double>(n)));
            EXPECT_EQ(q.Query(phi), sorted[want - 1]) << "rank " << rank;
        }
    }
}

// The rank of the answer, as far as the data can tell (values may repeat), lies within
// eps * n of the nearest rank ceil(0.99 * n), for every count and every shape of input
// (the answer was about the 1st percentile, or the maximum at multiples of 500, when the
// summary collapsed), and the summary stays small.
TEST(QuantileStream, NinetyNinthWithinItsRankErrorForAnyCountAndShape) {
    std::vector<double> real;
    {
        std::ifstream in(std::string(KS_TEST_DATA) + "/analytics/real_latencies_ns.txt");
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] != '#') real.push_back(std::stod(line));
        }
    }
    ASSERT_EQ(real.size(), 20000u);
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> uniform(0, 1e6);
    std::lognormal_distribution<double> lognormal(12, 1.2);
    const std::vector<std::pair<std::string, std::function<double(size_t, size_t)>>> shapes = {
        {"uniform", [&](size_t, size_t) { return uniform(rng); }},
        {"lognormal", [&](size_t, size_t) { return lognormal(rng); }},
        {"bimodal",
         [&](size_t, size_t) { return rng() % 100 < 97 ? 20'000 + uniform(rng) / 100 : 5e6 + uniform(rng); }},
        {"constant", [](size_t, size_t) { return 1500.0; }},
        {"sorted", [](size_t i, size_t) { return static_cast<double>(i); }},
        {"reverse sorted", [](size_t i, size_t n) { return static_cast<double>(n - i); }},
        {"real", [&](size_t i, size_t) { return real[i % real.size()]; }},
    };
    const size_t counts[] = {1, 2, 3, 10, 99, 100, 101, 499, 500, 501, 999, 1000, 1001, 2500, 12345, 100000, 1000000};
    for (double eps : {0.01, 0.001}) {
        for (const auto& [name, next] : shapes) {
            for (size_t n : counts) {
                if (n == 1000000 && name != "lognormal" && name != "sorted" && name != "real") continue;
                SCOPED_TRACE(name + " n=" + std::to_string(n) + " eps=" + std::to_string(eps));
                QuantileStream q({0.99});
                q.SetEpsilon(eps);
                std::vector<double> all(n);
                size_t largestSummary = 0;
                for (size_t i = 0; i < n; ++i) {
                    all[i] = next(i, n);
                    q.Insert(all[i]);
                    largestSummary = std::max(largestSummary, q.SummarySize());
                }
                const double got = q.Query(0.99);
                std::sort(all.begin(), all.end());
                const double want = std::ceil(0.99 * static_cast<double>(n));
                const auto lowest =
                    static_cast<double>(std::lower_bound(all.begin(), all.end(), got) - all.begin()) + 1;
                const auto highest = static_cast<double>(std::upper_bound(all.begin(), all.end(), got) - all.begin());
                ASSERT_GE(highest, lowest) << "the answer " << got << " is not one of the values";
                const double off = want < lowest ? lowest - want : want > highest ? want - highest : 0;
                EXPECT_LE(off, eps * static_cast<double>(n))
                    << "answer " << got << " exact " << all[static_cast<size_t>(want) - 1];
                EXPECT_LE(largestSummary, 600u);
                EXPECT_EQ(q.Count(), static_cast<double>(n));
            }
        }
    }
}

}  // namespace
}  // namespace ks
