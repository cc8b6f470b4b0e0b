/*
 * Tests for MetricsSampler: each test feeds TestEvents to HandleEvent, then reads the Sample that
 * OnSecond returns for one second and checks its point names, values and types. OnMinute purges
 * idle families, and FamilyCount, Processed and Truncated expose the sampler's state. Helpers
 * build expected names from a prefix and a zero-padded hex query id, and give every sampler host
 * 42 and a clock fixed at kT0. The tag-rate tests run many seconds until the sampler's detector is
 * replaced or dropped. The last group runs SampleMetrics on real Channels, often on its own
 * thread, to check how closing the events, ticks or minute queues ends the loop and which final
 * sample is sent.
 */
#include "analytics/metrics.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "test_event.h"

namespace ks {
namespace {

using namespace std::chrono_literals;
using testing::EventData;
using testing::MakeEvent;
using testing::TestEvent;
using Points = std::map<std::string, double>;

// A whole second, so OnSecond(kT0 + 1s) yields Timestamp 1'700'000'001; every time in these tests
// is derived from it.
const TickTime kT0 = TickTime(std::chrono::seconds(1'700'000'000));

// The points whose names begin with `prefix`, keyed by the rest of the name.
Points under(const Sample& s, const std::string& prefix) {
    // The result is keyed by the rest of each name, so distinct names under one prefix give
    // distinct keys and no value is overwritten.
    Points out;
    for (const auto& [name, sp] : s.Points) {
        // rfind(prefix, 0) == 0 is a starts-with test. For example, with prefix qPrefix(4) + "."
        // the point "host.queries.q.0000000000000004.tput" becomes the key "tput".
        if (name.rfind(prefix, 0) == 0) out[name.substr(prefix.size())] = sp.Value;
    }
    return out;
}

// The id is written as 16 lowercase hex digits, zero-padded: qPrefix(9, 'e') is
// "host.queries.e.0000000000000009". The default action letter 'q' matches the "query" action.
std::string qPrefix(uint64_t id, char action = 'q') { return fmt::format("host.queries.{}.{:016x}", action, id); }

MetricsSettings baseSettings() {
    MetricsSettings s;
    s.hostId = 42;
    // A fixed clock keeps the timestamps that the loop tests derive from it exact.
    s.clock = [] { return kT0; };
    return s;
}

// Four query families, ids 1 to 4, are checked one by one. Only the close and the timed query
// count in the host totals, while the agents counter counts all four handled events.
TEST(MetricsSampler, TimedUntimedAndCloseEvents) {
    MetricsSampler m(baseSettings());
    // Untimed: duration 0. Rows, warnings and errors count; tput, time and histogram not.
    TestEvent untimed = EventData{
        .action = "query", .affectedRows = 3, .error = "1064", .examinedRows = 7, .queryId = 1, .warnings = 2};
    m.HandleEvent(untimed);
    // A cursor operation is untimed even with a duration.
    TestEvent cursor = EventData{.action = "query", .duration = 5ms, .cursorOp = true, .queryId = 2};
    m.HandleEvent(cursor);
    // A close is timed even with zero duration.
    TestEvent close = EventData{.action = "close", .queryId = 3};
    m.HandleEvent(close);
    TestEvent timed = EventData{.action = "q", .duration = 2500us, .lockTime = 1500ns, .queryId = 4};
    m.HandleEvent(timed);
    // The sample's Timestamp is the tick time in whole seconds.
    auto s = m.OnSecond(kT0 + 1s);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Host, 42u);
    EXPECT_EQ(s->Timestamp, 1'700'000'001u);
    // The error "1064" yields four counters: all errors, errors of the "mysql" kind, errors with
    // that code, and the kind and code together.
    EXPECT_EQ(under(*s, qPrefix(1) + "."), (Points{{"affected_rows.tput", 3},
                                                   {"rows_examined.tput", 7},
                                                   {"warnings.tput", 2},
                                                   {"errors.tput", 1},
                                                   {"errors.mysql.tput", 1},
                                                   {"errors.1064.tput", 1},
                                                   {"errors.mysql.1064.tput", 1}}));
    // The cursor event's duration still enters the p99 stream, but p99 is only written
    // with timed events.
    EXPECT_EQ(under(*s, qPrefix(2) + "."), Points{});
    // The close has zero duration, so it writes tput and a time of 0 but no p99 point.
    EXPECT_EQ(under(*s, qPrefix(3, 'c') + "."), (Points{{"tput", 1}, {"time_us", 0}}));
    // The lock time of 1500 ns comes out as 1 whole microsecond. The 2500 us duration is both the
    // time and the single p99 value.
    EXPECT_EQ(under(*s, qPrefix(4) + "."),
              (Points{{"tput", 1}, {"time_us", 2500}, {"p99_latency_us", 2500}, {"lock_time_us", 1}}));
    // The agents counter has type 'd', unlike the 'c' of the per-query points checked below.
    EXPECT_EQ(s->Points.at("agents.ks_mysql_query.queries.tput").Value, 4);
    EXPECT_EQ(s->Points.at("agents.ks_mysql_query.queries.tput").Type, 'd');
    EXPECT_EQ(s->Points.at("host.totals.queries.tput").Value, 2);
    EXPECT_EQ(s->Points.at("host.totals.queries.latency.band_0000000us_0000100us.count").Value, 0);
    // 2500 us falls in the band from 1000 to 5000 us. Bands with no events are still written, with
    // count 0.
    EXPECT_EQ(s->Points.at("host.totals.queries.latency.band_0001000us_0005000us.count").Value, 1);
    for (const auto& [name, sp] : s->Points) {
        if (name.rfind("host.queries.", 0) == 0) {
            EXPECT_EQ(sp.Type, 'c') << name;
        }
    }
}

// Each case is either an action that is not accepted, or the accepted "q" marked blacklisted.
// Matching is exact, so "Query" and "select" are rejected like "" and "x".
TEST(MetricsSampler, IgnoredEvents) {
    struct Case {
        std::string action;
        bool blacklisted;
    } cases[] = {{"", false}, {"x", false}, {"Query", false}, {"select", false}, {"q", true}};
    for (const auto& c : cases) {
        MetricsSampler m(baseSettings());
        TestEvent e = EventData{.action = c.action, .database = "db", .duration = 1ms, .blacklisted = c.blacklisted};
        // Set so that a rejected event would show up in Truncated if it were counted at all.
        e.digestTruncated = true;
        m.HandleEvent(e);
        EXPECT_EQ(m.Processed(), 0u) << c.action;
        EXPECT_EQ(m.Truncated(), 0u) << c.action;
        EXPECT_EQ(m.FamilyCount(), 0u) << c.action;
        EXPECT_FALSE(m.OnSecond(kT0).has_value()) << c.action;  // no action families: no sample
    }
    // Action letters pick their map; "f" is accepted though the decoder never makes it.
    MetricsSampler m(baseSettings());
    // Full action words map to single letters: query→q, prepare→p, execute→e, fetch→f, close→c.
    // All five share query id 9, so they form five families that differ only by letter.
    for (const char* a : {"query", "prepare", "execute", "fetch", "close"}) {
        TestEvent e = EventData{.action = a, .duration = 1ms, .queryId = 9};
        m.HandleEvent(e);
    }
    auto s = m.OnSecond(kT0);
    ASSERT_TRUE(s);
    for (char a : {'q', 'p', 'e', 'f', 'c'}) EXPECT_EQ(s->Points.at(qPrefix(9, a) + ".tput").Value, 1) << a;
}

// These cases show how names are formed. With digestMetrics, database names are trimmed and
// lowercased, and each digit run is folded to "?": "db12_3" becomes "db?_?". Without it, digits
// stay, as in "shop_01". A name with no letters or digits, like "---", forms no family. User names
// turn spaces into "_" and keep their digits. Callers lose the port and the IPv6 brackets, and
// each run of ':' or '.' becomes one "_".
TEST(MetricsSampler, DatabaseUserVerbAndCallerNames) {
    struct Case {
        std::string database, user, verb, origin;
        bool digestMetrics;
        std::vector<std::string> want;
    } cases[] = {
        {"  Shop_01 ", "", "", "", true, {"host.dbs.shop_?"}},
        {"Shop_01", "", "", "", false, {"host.dbs.shop_01"}},
        {"db12_3", "", "", "", true, {"host.dbs.db?_?"}},
        {"---", "", "", "", true, {}},
        {"", "App User1", "", "", true, {"host.users.app_user1"}},  // no digit folding for users
        {"", "", "SELECT", "", true, {"host.verbs.select"}},
        {"", "", "", "[fe80::1]:3306", true, {"host.callers.fe80_1"}},
        {"", "", "", "10.0.0.5:3306", true, {"host.callers.10_0_0_5"}},
        {"", "", "", "localhost", true, {"host.callers.localhost"}},
        {"", "", "", "[::1", true, {}},  // no ']': the text before the first ':' is "["
        {"", "", "", ":3306", true, {}},
    };
    for (const auto& c : cases) {
        auto st = baseSettings();
        st.digestMetrics = c.digestMetrics;
        MetricsSampler m(st);
        TestEvent e = EventData{
            .action = "q", .database = c.database, .duration = 1ms, .origin = c.origin, .user = c.user, .verb = c.verb};
        m.HandleEvent(e);
        auto s = m.OnSecond(kT0);
        ASSERT_TRUE(s);
        std::vector<std::string> got;
        for (const auto& [name, sp] : s->Points) {
            for (const char* p : {"host.dbs.", "host.users.", "host.verbs.", "host.callers."}) {
                // Five characters are cut to drop the ".tput" suffix, which leaves the family
                // name.
                if (name.rfind(p, 0) == 0 && name.ends_with(".tput")) got.push_back(name.substr(0, name.size() - 5));
            }
        }
        EXPECT_EQ(got, c.want) << c.database << "|" << c.user << "|" << c.verb << "|" << c.origin;
    }
}

TEST(MetricsSampler, DisabledFamilies) {
    auto st = baseSettings();
    // Only database, user and caller families can be switched off; the verb family below still
    // appears.
    st.disableDbMetrics = st.disableUserMetrics = st.disableCallerMetrics = true;
    MetricsSampler m(st);
    TestEvent e =
        EventData{.action = "q", .database = "d", .duration = 1ms, .origin = "h:1", .user = "u", .verb = "select"};
    m.HandleEvent(e);
    auto s = m.OnSecond(kT0);
    ASSERT_TRUE(s);
    EXPECT_TRUE(under(*s, "host.dbs.").empty());
    EXPECT_TRUE(under(*s, "host.users.").empty());
    EXPECT_TRUE(under(*s, "host.callers.").empty());
    EXPECT_FALSE(under(*s, "host.verbs.select.").empty());  // verbs have no switch
}

// The error codes repeat so that the per-code counts can be checked: two "1064" and one "HY-000",
// which becomes "hy_000" in point names.
TEST(MetricsSampler, ErrorKindOnlyForQueryAndTotals) {
    MetricsSampler m(baseSettings());
    for (const char* err : {"1064", "1064", "HY-000"}) {
        TestEvent e = EventData{.action = "q", .database = "shop", .duration = 1ms, .error = err, .queryId = 5};
        m.HandleEvent(e);
    }
    auto s = m.OnSecond(kT0);
    ASSERT_TRUE(s);
    const Points q = under(*s, qPrefix(5) + ".errors.");
    EXPECT_EQ(q, (Points{{"tput", 3},
                         {"mysql.tput", 3},
                         {"1064.tput", 2},
                         {"mysql.1064.tput", 2},
                         {"hy_000.tput", 1},
                         {"mysql.hy_000.tput", 1}}));
    // The host totals carry exactly the same error points as the query family.
    EXPECT_EQ(under(*s, "host.totals.queries.errors."), q);
    // The database family counts errors by code but has no "mysql" kind entries.
    EXPECT_EQ(under(*s, "host.dbs.shop.errors."), (Points{{"tput", 3}, {"1064.tput", 2}, {"hy_000.tput", 1}}));
}

// All three events share query id 8 and carry the 8-byte text "SELECT 1", but sql_bytes is written
// only for the q and p actions. That gives a host total of 16. The execute family still counts the
// slow, no-index and bad-index flags.
TEST(MetricsSampler, FlagsAndSqlBytes) {
    auto st = baseSettings();
    st.sendSqlBytes = true;
    MetricsSampler m(st);
    for (const char* a : {"q", "p", "e"}) {
        TestEvent e = EventData{.action = a,
                                .badIndex = true,
                                .duration = 1ms,
                                .noIndex = true,
                                .queryId = 8,
                                .slow = true,
                                .text = "SELECT 1"};
        m.HandleEvent(e);
    }
    auto s = m.OnSecond(kT0);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Points.at(qPrefix(8) + ".sql_bytes").Value, 8);
    EXPECT_EQ(s->Points.at(qPrefix(8, 'p') + ".sql_bytes").Value, 8);
    EXPECT_EQ(s->Points.count(qPrefix(8, 'e') + ".sql_bytes"), 0u);
    EXPECT_EQ(s->Points.at("host.totals.queries.sql_bytes").Value, 16);
    EXPECT_EQ(s->Points.at(qPrefix(8, 'e') + ".slow.tput").Value, 1);
    EXPECT_EQ(s->Points.at(qPrefix(8, 'e') + ".no_index.tput").Value, 1);
    EXPECT_EQ(s->Points.at(qPrefix(8, 'e') + ".no_good_index.tput").Value, 1);
}

// With the flag set, StatsScale(n) is 2^n, so 3 gives 8 and 0 gives 1; a shift of 64 gives 0.
// Without the flag it is always 1.
TEST(MetricsSampler, SubsamplingMultiplier) {
    EXPECT_EQ(StatsScale(0, true), 1u);
    EXPECT_EQ(StatsScale(3, true), 8u);
    EXPECT_EQ(StatsScale(64, true), 0u);
    EXPECT_EQ(StatsScale(3, false), 1u);
    auto st = baseSettings();
    // The scale is 4: each count, time and row total in this family is multiplied by 4, for
    // example 5 affected rows become 20.
    st.statsScale = StatsScale(2, true);
    MetricsSampler m(st);
    TestEvent e = EventData{.action = "q",
                            .affectedRows = 5,
                            .duration = 1001ns,
                            .error = "1",
                            .lockTime = 999ns,
                            .queryId = 6,
                            .warnings = 1};
    m.HandleEvent(e);
    auto s = m.OnSecond(kT0);
    ASSERT_TRUE(s);
    EXPECT_EQ(under(*s, qPrefix(6) + "."), (Points{{"tput", 4},
                                                   {"time_us", 4},             // 1001 * 4 / 1000
                                                   {"lock_time_us", 3},        // 999 * 4 / 1000
                                                   {"p99_latency_us", 1.001},  // not multiplied
                                                   {"warnings.tput", 4},
                                                   {"affected_rows.tput", 20},
                                                   {"errors.tput", 4},
                                                   {"errors.mysql.tput", 4},
                                                   {"errors.1.tput", 4},
                                                   {"errors.mysql.1.tput", 4}}));
    // The histogram counts what was seen, unscaled.
    EXPECT_EQ(s->Points.at("host.totals.queries.latency.band_0000000us_0000100us.count").Value, 1);
}

// Shows which band each duration lands in. A band includes its upper edge: 100 us counts in the
// first band, while 100001 ns moves to the next. Zero and 1 us land in no band, while 1001 ns
// does.
TEST(LatencyHistogram, BandEdges) {
    struct Case {
        std::chrono::nanoseconds d;
        std::string band;  // empty: counted nowhere
    } cases[] = {
        {1us, ""},
        {0ns, ""},
        {1001ns, "band_0000000us_0000100us"},
        {100us, "band_0000000us_0000100us"},
        {100001ns, "band_0000100us_0000500us"},
        {640ms, "band_0320000us_0640000us"},
        {1s, "band_0640000us_1000000us"},
        {2s, "band_1000000us_inf"},
    };
    for (const auto& c : cases) {
        MetricsSampler m(baseSettings());
        TestEvent e = EventData{.action = "q", .duration = c.d};
        m.HandleEvent(e);
        auto s = m.OnSecond(kT0);
        ASSERT_TRUE(s);
        const Points bands = under(*s, "host.totals.queries.latency.");
        // Every sample holds all 13 bands, whichever band the event filled.
        ASSERT_EQ(bands.size(), 13u);
        double total = 0;
        for (const auto& [name, v] : bands) total += v;
        if (c.band.empty()) {
            EXPECT_EQ(total, 0) << c.d.count();
        } else {
            EXPECT_EQ(total, 1) << c.d.count();
            EXPECT_EQ(bands.at(c.band + ".count"), 1) << c.d.count();
        }
    }
    LatencyHistogram h;
    ASSERT_EQ(h.Bands().size(), 13u);
    EXPECT_EQ(h.Bands().front().specimenName, "host.totals.queries.latency.band_0000000us_0000100us.count");
    // Index 10 is the band from 320000 to 640000 us, where the 640 ms case above lands.
    EXPECT_EQ(h.Bands()[10].specimenName, "host.totals.queries.latency.band_0320000us_0640000us.count");
    EXPECT_EQ(h.Bands().back().specimenName, "host.totals.queries.latency.band_1000000us_inf.count");
}

// The first second holds a timed event; the next has none, yet the family stays in place.
TEST(MetricsSampler, SecondsWithoutTimedEvents) {
    MetricsSampler m(baseSettings());
    TestEvent e = EventData{.action = "q", .affectedRows = 1, .duration = 1ms, .queryId = 1};
    m.HandleEvent(e);
    ASSERT_TRUE(m.OnSecond(kT0));
    // The family still exists with zero counts: the sample holds the bands and counters.
    auto s = m.OnSecond(kT0 + 1s);
    ASSERT_TRUE(s);
    // The 15 points are the 13 bands, the digest_truncated counter and the agents query counter.
    EXPECT_EQ(s->Points.size(), 15u);
    EXPECT_EQ(s->Points.at("host.totals.queries.digest_truncated.tput").Value, 0);
    // The agents counter still reads 1 in a second with no new events.
    EXPECT_EQ(s->Points.at("agents.ks_mysql_query.queries.tput").Value, 1);
    // Totals with zero Count are neither written nor reset: their rows carry over.
    TestEvent untimed = EventData{.action = "q", .affectedRows = 4, .queryId = 1};
    m.HandleEvent(untimed);
    s = m.OnSecond(kT0 + 2s);
    EXPECT_EQ(s->Points.count("host.totals.queries.affected_rows.tput"), 0u);
    m.HandleEvent(e);
    s = m.OnSecond(kT0 + 3s);
    // The 4 rows from the untimed event, held over at second 2, plus 1 from the timed event give
    // 5.
    EXPECT_EQ(s->Points.at("host.totals.queries.affected_rows.tput").Value, 5);
}

TEST(MetricsSampler, DryRunSamplesEvenWithoutFamilies) {
    auto st = baseSettings();
    st.dryRun = true;
    MetricsSampler m(st);
    auto s = m.OnSecond(kT0);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Points.size(), 15u);
    // Without dryRun, a sampler with no families gives no sample.
    EXPECT_FALSE(MetricsSampler(baseSettings()).OnSecond(kT0).has_value());
}

// Event a is timed in both seconds, b only before the OnSecond at kT0, and c is untimed. The first
// purge keeps only families that were timed after the last OnSecond. The second purge follows a
// second with no events, so it keeps none.
TEST(MetricsSampler, MinutePurgeKeepsOnlyFamiliesTimedSinceTheLastSecond) {
    MetricsSampler m(baseSettings());
    TestEvent a = EventData{.action = "q", .database = "a", .duration = 1ms, .queryId = 1, .user = "u"};
    TestEvent b = EventData{.action = "q", .database = "b", .duration = 1ms, .queryId = 2};
    TestEvent untimed = EventData{.action = "q", .database = "c", .queryId = 3};
    m.HandleEvent(a);
    m.HandleEvent(b);
    m.OnSecond(kT0);
    m.HandleEvent(a);
    m.HandleEvent(untimed);
    // Three query families, three database families and one user family; event b has no user.
    EXPECT_EQ(m.FamilyCount(), 7u);  // q:1,2,3  dbs:a,b,c  users:u
    m.OnMinute(kT0);
    EXPECT_EQ(m.FamilyCount(), 3u);  // q:1 db:a user:u
    auto s = m.OnSecond(kT0 + 1s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Points.at(qPrefix(1) + ".tput").Value, 1);
    EXPECT_EQ(s->Points.count(qPrefix(2) + ".tput"), 0u);
    m.OnMinute(kT0 + 60s);
    EXPECT_EQ(m.FamilyCount(), 0u);
}

TEST(MetricsSampler, RepeatedAndAlternatingNamesCountInTheirOwnFamilies) {
    // Runs of the same names and changes between them, across seconds and a purge that
    // forgets a family the last events used: each event counts once in its own families.
    MetricsSampler m(baseSettings());
    // Every event uses query id 1, so the query family is shared and only the name families
    // differ.
    auto ev = [](std::string db, std::string user, std::string origin, std::string verb) {
        return TestEvent(EventData{.action = "q",
                                   .database = std::move(db),
                                   .duration = 1ms,
                                   .origin = std::move(origin),
                                   .queryId = 1,
                                   .user = std::move(user),
                                   .verb = std::move(verb)});
    };
    auto handle = [&](const std::vector<TestEvent>& events) {
        for (TestEvent e : events) m.HandleEvent(e);
    };
    // Calls OnSecond, which ends the current second. If there is no sample it returns an empty
    // map, so the test records the failure and goes on.
    auto counts = [&](TickTime t) {
        Points got;
        auto s = m.OnSecond(t);
        EXPECT_TRUE(s);
        if (!s) return got;
        for (const auto& [name, sp] : s->Points) {
            for (const char* p : {"host.dbs.", "host.users.", "host.verbs.", "host.callers."}) {
                if (name.rfind(p, 0) == 0 && name.ends_with(".tput")) got[name.substr(0, name.size() - 5)] = sp.Value;
            }
        }
        return got;
    };
    // Database a, user u and verb select appear four times. Its callers differ only by port, so
    // they count together. The all-empty event counts in no name family.
    handle({ev("a", "u", "10.0.0.1:1", "select"), ev("a", "u", "10.0.0.1:2", "select"),
            ev("b", "v", "10.0.0.2:1", "insert"), ev("a", "u", "10.0.0.1:3", "select"),
            ev("", "", "", ""), ev("a", "u", "10.0.0.1:1", "select")});
    EXPECT_EQ(counts(kT0), (Points{{"host.dbs.a", 4},
                                   {"host.dbs.b", 1},
                                   {"host.users.u", 4},
                                   {"host.users.v", 1},
                                   {"host.callers.10_0_0_1", 4},
                                   {"host.callers.10_0_0_2", 1},
                                   {"host.verbs.select", 4},
                                   {"host.verbs.insert", 1}}));
    // A quiet second, then the purge forgets every family, the last event's included;
    // the same names come back.
    handle({ev("b", "v", "10.0.0.2:1", "insert")});
    // The event came before this tick, so nothing is timed after it, and the purge that follows
    // removes every family.
    counts(kT0 + 1s);
    m.OnMinute(kT0 + 1s);
    EXPECT_EQ(m.FamilyCount(), 0u);
    handle({ev("b", "v", "10.0.0.2:1", "insert"), ev("b", "v", "10.0.0.2:1", "insert")});
    EXPECT_EQ(counts(kT0 + 2s), (Points{{"host.dbs.b", 2},
                                        {"host.users.v", 2},
                                        {"host.callers.10_0_0_2", 2},
                                        {"host.verbs.insert", 2}}));
}

// Tag names and values are formed like other names: "Web-1" becomes "web_1" and "/x" becomes "x".
// A tag whose name or value ends up empty is dropped. The disable switch stops all tag families,
// and a "ksopts" tag with "sampleexplain" gives no tag families and no warning or error totals.
TEST(MetricsSampler, TagFamilies) {
    struct Case {
        std::vector<Tag> tags;
        bool disableTagging;
        Points want;  // under "host.queries.tagged."
        bool explain;
    } cases[] = {
        {{{"app", "Web-1"}, {"route", "/x"}}, false, {{"app.web_1.tput", 1}, {"route.x.tput", 1}}, false},
        {{{"", "v"}, {"n", "--"}, {"ok", "yes"}}, false, {{"ok.yes.tput", 1}}, false},
        {{{"app", "web"}}, true, {}, false},
        {{{"app", "web"}, {"ksopts", "sampleexplain"}}, false, {}, true},
    };
    for (const auto& c : cases) {
        auto st = baseSettings();
        // disableTagging is reached through a pointer to an atomic flag, so the setting set here
        // is the one the sampler reads.
        st.disableTagging->store(c.disableTagging);
        MetricsSampler m(st);
        TestEvent e = EventData{.action = "q", .duration = 1ms, .error = "1", .tags = c.tags, .warnings = 1};
        m.HandleEvent(e);
        auto s = m.OnSecond(kT0);
        ASSERT_TRUE(s);
        Points got;
        // Only the tput points of the tag families themselves are compared; their error and
        // warning points are skipped.
        for (const auto& [k, v] : under(*s, "host.queries.tagged.")) {
            if (k.ends_with(".tput") && k.find(".errors") == std::string::npos &&
                k.find(".warnings") == std::string::npos)
                got[k] = v;
        }
        EXPECT_EQ(got, c.want);
        const bool anyTag = !c.want.empty();
        // The tagged total and the agents average appear only when some tag family exists.
        EXPECT_EQ(s->Points.count("host.totals.queries.tagged.tput"), anyTag ? 1u : 0u);
        EXPECT_EQ(s->Points.count("agents.ks_mysql_query.tags.avg_tput"), anyTag ? 1u : 0u);
        if (anyTag) {
            // The average tag rate has gauge type 'g'.
            EXPECT_EQ(s->Points.at("agents.ks_mysql_query.tags.avg_tput").Type, 'g');
        }
        // An explain sample counts no warnings or errors anywhere.
        EXPECT_EQ(s->Points.count("host.totals.queries.warnings.tput"), c.explain ? 0u : 1u);
        EXPECT_EQ(s->Points.count("host.totals.queries.errors.tput"), c.explain ? 0u : 1u);
    }
}

TEST(MetricsSampler, TooManyTagsBeforePrimedDropsThem) {
    MetricsSampler m(baseSettings());  // max-avg-digest-rate 10
    // Ten distinct tag values in the first second.
    for (int i = 0; i < 10; ++i) {
        TestEvent e = EventData{.action = "q", .duration = 1ms, .tags = {{"t", std::to_string(i)}}};
        m.HandleEvent(e);
    }
    auto s = m.OnSecond(kT0 + 1s);
    ASSERT_TRUE(s);
    EXPECT_TRUE(under(*s, "host.queries.tagged.").empty());
    EXPECT_EQ(s->Points.count("host.totals.queries.tagged.tput"), 0u);
    // The one family left is the query family.
    EXPECT_EQ(m.FamilyCount(), 1u);  // the tag families were dropped, the query family stays
    // Nine tags fit under the limit.
    for (int i = 0; i < 9; ++i) {
        TestEvent e = EventData{.action = "q", .duration = 1ms, .tags = {{"t", std::to_string(i)}}};
        m.HandleEvent(e);
    }
    s = m.OnSecond(kT0 + 2s);
    // Each tag family writes three points, so 9 tags give 27.
    EXPECT_EQ(under(*s, "host.queries.tagged.").size(), 9u * 3);  // tput, time_us, p99_latency_us
}

// Collects what the sampler passes to the blacklistTag and postEvent callbacks.
struct Recorder {
    std::vector<std::string> blacklisted;
    std::vector<AgentEventRecord> events;
};

// Feeds 120 new tags per second for six 90-second buckets; returns the first second at
// which the detector alarm was handled (the tag-rate detector was replaced or dropped).
int driveHighTagRate(MetricsSampler& m, bool distinctNames) {
    // The detector is compared by address: the loop ends when a new one replaces it or it becomes
    // null.
    const TagRateDetector* first = m.TagDetector();
    // 6 × 90 = 540 seconds, with 120 events per second.
    for (int sec = 1; sec <= 6 * 90; ++sec) {
        for (int i = 0; i < 120; ++i) {
            TestEvent e = EventData{.action = "q", .duration = 1ms};
            const std::string v = std::to_string(sec) + "_" + std::to_string(i);
            // Each value is unique, such as "5_17". With distinctNames the tag name changes for
            // every event too; otherwise every tag is named "user".
            e.tags = {{distinctNames ? "n" + v : "user", v}};
            m.HandleEvent(e);
        }
        m.OnSecond(kT0 + std::chrono::seconds(sec));
        // Returns -1 if the detector never changes.
        if (m.TagDetector() != first) return sec;
    }
    return -1;
}

TEST(MetricsSampler, HighTagRateBlacklistsTheModeName) {
    Recorder rec;
    auto st = baseSettings();
    st.blacklistTag = [&](const std::string& n) { rec.blacklisted.push_back(n); };
    st.postEvent = [&](const AgentEventRecord& e) {
        rec.events.push_back(e);
        // The sampler goes on as usual even though the post failed.
        return Error("api down");  // a failed post is only logged
    };
    MetricsSampler m(st);
    // The clock starts 80 s into a 90 s bucket: buckets change at seconds 10, 100, 190
    // and 280; the third change at a high average raises the alarm. Events see the
    // previous tick's time, so the change at 280 is noticed in second 281.
    EXPECT_EQ(driveHighTagRate(m, false), 281);
    EXPECT_EQ(rec.blacklisted, std::vector<std::string>{"user"});
    EXPECT_FALSE(m.TaggingDisabled());
    // One tag name was blacklisted, so tagging stays on and detection starts again.
    EXPECT_NE(m.TagDetector(), nullptr);  // a fresh detector
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].Type, "High Distinct Tag Rate");
    EXPECT_EQ(rec.events[0].Level, "info");
    EXPECT_EQ(rec.events[0].Metric, "agents.ks_mysql_query.tags.avg_tput");
    EXPECT_EQ(rec.events[0].Message,
              "High distinct tag rate detected for \"user\". Tag metrics disabled for that particular tag.");
    EXPECT_EQ(rec.events[0].Host, 42u);
    // The UUID is checked only by its 36-character length.
    EXPECT_EQ(rec.events[0].UUID.size(), 36u);
}

TEST(MetricsSampler, HighTagRateWithManyNamesDisablesTagging) {
    Recorder rec;
    auto st = baseSettings();
    st.blacklistTag = [&](const std::string& n) { rec.blacklisted.push_back(n); };
    st.postEvent = [&](const AgentEventRecord& e) {
        rec.events.push_back(e);
        return Error();
    };
    MetricsSampler m(st);
    // With a different tag name on every event, no single name is blacklisted; tagging as a whole
    // is turned off instead.
    EXPECT_GT(driveHighTagRate(m, true), 0);
    EXPECT_TRUE(rec.blacklisted.empty());
    EXPECT_TRUE(m.TaggingDisabled());
    EXPECT_TRUE(st.disableTagging->load());  // the shared switch
    EXPECT_EQ(m.TagDetector(), nullptr);
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].Level, "warn");
    EXPECT_EQ(rec.events[0].Message,
              "High distinct tag rate detected. Tag metrics disabled. Please contact Kestrune for support.");
    // From now on no tag families are built.
    TestEvent e = EventData{.action = "q", .duration = 1ms, .tags = {{"a", "b"}}};
    const size_t before = m.FamilyCount();
    m.HandleEvent(e);
    // With tagging off, an event with a tag adds no family, because the query family with id 0
    // already exists.
    EXPECT_EQ(m.FamilyCount(), before);
}

// With no blacklistTag callback, even a single busy tag name turns tagging off.
TEST(MetricsSampler, HighTagRateWithoutBlacklistFallsBackToDisabling) {
    MetricsSampler m(baseSettings());
    EXPECT_GT(driveHighTagRate(m, false), 0);
    EXPECT_TRUE(m.TaggingDisabled());
}

// ---- the loop on real channels ----

struct StatusLog : TaskStatusRecorder {
    std::mutex mu;
    std::vector<std::string> log;
    // Called from the loop thread; each entry is "task:state" with the state as an integer, and
    // the mutex guards the log.
    void Update(std::string_view task, TaskState st) override {
        std::lock_guard<std::mutex> lk(mu);
        log.push_back(std::string(task) + ":" + std::to_string(static_cast<int>(st)));
    }
};

// The events queue closes without any tick. The loop then sends one sample, stamped with the clock
// time, that holds all 1000 events, and calls touchLiveness once.
TEST(SampleMetrics, ClosingTheEventQueueSendsWhatWasCounted) {
    Channel<QueryEventPtr> events(1024);
    Channel<Sample> samples(400);
    Channel<TickTime> ticks(1), minute(1);
    auto st = baseSettings();
    st.clock = [] { return kT0 + 5s; };
    int touched = 0;
    st.touchLiveness = [&] { ++touched; };
    // SampleMetrics blocks on its queues until they end, so it runs on its own thread.
    std::thread loop([&] { SampleMetrics(events, samples, ticks, &minute, st); });
    // The queue holds 1024, so all 1000 sends finish before close.
    for (int i = 0; i < 1000; ++i) events.send(MakeEvent({.action = "q", .duration = 1ms, .queryId = 77}));
    events.close();
    loop.join();  // ends without any tick
    Sample s;
    ASSERT_EQ(samples.try_receive(s), RecvStatus::Ok);
    EXPECT_EQ(s.Timestamp, 1'700'000'005u);
    EXPECT_EQ(s.Points.at(qPrefix(77) + ".tput").Value, 1000);
    EXPECT_EQ(s.Points.at("agents.ks_mysql_query.queries.tput").Value, 1000);
    EXPECT_EQ(touched, 1);
}

TEST(SampleMetrics, TicksDriveSamplesAndClosingTicksEnds) {
    // A rendezvous queue: the send returns once the loop has taken the event, so it
    // belongs to the second the tick then ends.
    Channel<QueryEventPtr> events(0);
    Channel<Sample> samples(400);
    Channel<TickTime> ticks(1), minute(1);
    StatusLog status;
    auto st = baseSettings();
    st.status = &status;
    std::thread loop([&] { SampleMetrics(events, samples, ticks, &minute, st); });
    events.send(MakeEvent({.action = "q", .duration = 1ms, .queryId = 1}));
    ticks.send(kT0 + 1s);
    auto s = samples.receive();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Timestamp, 1'700'000'001u);
    EXPECT_EQ(s->Points.at(qPrefix(1) + ".tput").Value, 1);
    // Nothing was timed after the tick at second 1, so the minute purge removes query family 1.
    minute.send(kT0 + 2s);  // purges the now idle family
    ticks.send(kT0 + 3s);   // no action family left: no sample
    ticks.close();
    loop.join();
    Sample none;
    EXPECT_NE(samples.try_receive(none), RecvStatus::Ok);
    // The first status entry is SampleMetrics with state 1, written for a tick.
    EXPECT_EQ(status.log.at(0), "SampleMetrics:1");  // OK on every tick
}

// The report written when the events close falls in the second a tick already reported:
// it takes the next second, so an aggregator keyed by host, name and second keeps both.
TEST(SampleMetrics, LastReportNeverReusesAReportedSecond) {
    Channel<QueryEventPtr> events(0);  // rendezvous: each event is taken before the next step
    Channel<Sample> samples(400);
    Channel<TickTime> ticks(1);
    auto st = baseSettings();
    // The clock is 1.4 s past kT0, which would give the already reported second 1, so the last
    // report is stamped second 2.
    st.clock = [] { return kT0 + 1400ms; };  // shutdown 0.4 s after the tick of second 1
    std::thread loop([&] { SampleMetrics(events, samples, ticks, nullptr, st); });
    events.send(MakeEvent({.action = "q", .duration = 1ms, .queryId = 3}));
    ticks.send(kT0 + 1s);
    auto first = samples.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Timestamp, 1'700'000'001u);
    events.send(MakeEvent({.action = "q", .duration = 1ms, .queryId = 3}));
    events.close();
    loop.join();
    Sample last;
    ASSERT_EQ(samples.try_receive(last), RecvStatus::Ok);
    EXPECT_EQ(last.Timestamp, 1'700'000'002u);
    EXPECT_EQ(last.Points.at(qPrefix(3) + ".tput").Value, 1);
}

// At shutdown the ticker may stop before the loop has seen the end of its events:
// what was counted since the last tick, and what is still queued, is reported once more.
TEST(SampleMetrics, TicksEndingFirstStillReportWhatWasCounted) {
    Channel<QueryEventPtr> events(1024);
    Channel<Sample> samples(400);
    Channel<TickTime> ticks(1);
    auto st = baseSettings();
    st.clock = [] { return kT0 + 5s; };
    // The three events are queued before the loop starts and are still counted.
    for (int i = 0; i < 3; ++i) events.send(MakeEvent({.action = "q", .duration = 1ms, .queryId = 6}));
    ticks.close();
    // Called on this thread: the ticks are already closed, so the loop drains the events and
    // returns.
    SampleMetrics(events, samples, ticks, nullptr, st);  // returns once the ticks are over
    Sample s;
    ASSERT_EQ(samples.try_receive(s), RecvStatus::Ok);
    EXPECT_EQ(s.Timestamp, 1'700'000'005u);
    EXPECT_EQ(s.Points.at(qPrefix(6) + ".tput").Value, 3);
    EXPECT_NE(samples.try_receive(s), RecvStatus::Ok) << "one final report";
}

// In dry run the loop still serves ticks after the events close, and a default TickTime{} asks for
// the final report and ends the loop.
TEST(SampleMetrics, DryRunServesTicksAfterEventsCloseAndEndsOnZeroTick) {
    Channel<QueryEventPtr> events(1024);
    Channel<Sample> samples(400);
    Channel<TickTime> ticks(1);
    auto st = baseSettings();
    st.dryRun = true;
    std::thread loop([&] { SampleMetrics(events, samples, ticks, nullptr, st); });
    events.send(MakeEvent({.action = "q", .duration = 1ms, .queryId = 3}));
    events.close();
    ticks.send(kT0 + 1s);
    auto s = samples.receive();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Points.at(qPrefix(3) + ".tput").Value, 1);
    ticks.send(TickTime{});  // the final report
    auto last = samples.receive();
    ASSERT_TRUE(last);
    // The final report takes its timestamp from the zero tick, so it reads 0.
    EXPECT_EQ(last->Timestamp, 0u);
    EXPECT_EQ(last->Points.size(), 15u);  // the idle family writes nothing: bands and counters only
    // The agents counter still reads 1 in the final report, which has no new events.
    EXPECT_EQ(last->Points.at("agents.ks_mysql_query.queries.tput").Value, 1);
    loop.join();
}

// Both queues are closed before any tick, so the loop's one report is stamped with the clock time,
// 9 s past kT0.
TEST(SampleMetrics, DryRunReportsOnceMoreWhenTheTicksEnd) {
    Channel<QueryEventPtr> events(0);  // rendezvous: taken before the queues close
    Channel<Sample> samples(400);
    Channel<TickTime> ticks(1);
    auto st = baseSettings();
    st.dryRun = true;
    st.clock = [] { return kT0 + 9s; };
    std::thread loop([&] { SampleMetrics(events, samples, ticks, nullptr, st); });
    events.send(MakeEvent({.action = "q", .duration = 1ms, .queryId = 4}));
    events.close();
    ticks.close();  // the ticker stopped at shutdown
    loop.join();
    Sample s;
    ASSERT_EQ(samples.try_receive(s), RecvStatus::Ok);
    EXPECT_EQ(s.Timestamp, 1'700'000'009u);
    EXPECT_EQ(s.Points.at(qPrefix(4) + ".tput").Value, 1);
}

}  // namespace
}  // namespace ks
