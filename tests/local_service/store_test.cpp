/*
 * Checks Store, the SQLite-backed state folder: records go in through the Add calls, become
 * visible after Flush or the writer's own cadence, and come back out as per-minute rollups, top
 * lists, samples, agent state, bands and stored blobs. Each test gives the store a fixed or
 * controllable clock through StoreOptions::Now, so window ends, rates and first-seen stamps are
 * exact numbers. Besides the round trip, the tests reopen a folder for writing and read-only, feed
 * it bad folders and files, check rollup arithmetic and sort keys, trim bounded tables, overflow
 * the write queue, and read through a second handle while the first writes.
 */
#include "local_service/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "local_service/metric_names.h"
#include "store_test_util.h"

namespace ks::local_service {
namespace {

using testing::AppendDigestSecond;
using testing::DigestSecond;
using testing::TempDir;

// 1,800,000,000 is divisible by 60, so kT0 starts a minute and kT0+60 and kT0+120 start the next
// ones.
constexpr int64_t kT0 = 1'800'000'000;  // a whole minute

// Every read of the current time returns now, so window ends and first-seen stamps are fixed.
StoreOptions fixedClock(int64_t now) {
    StoreOptions o;
    o.Now = [now] { return now; };
    return o;
}

// Records an open failure without stopping the test and returns nullptr, so callers can
// ASSERT_TRUE on the result.
std::unique_ptr<Store> open(const std::string& dir, StoreOptions o) {
    auto s = Store::Open(dir, std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? std::move(*s) : nullptr;
}

// Fills every field, including raw bytes 0, 1, 0xff and an explain error, so a round trip shows
// each survives storage.
StoredSample sample(uint64_t digest, std::string db, std::string text, int64_t received) {
    StoredSample s;
    s.Received = received;
    s.Sample.Query = digest;
    s.Sample.Database = std::move(db);
    s.Sample.Text = std::move(text);
    s.Sample.User = "app";
    s.Sample.Latency = 0.0015;
    s.Sample.Ts = static_cast<uint32_t>(received);
    s.Sample.Internal["k"] = {0, 1, 0xff};
    s.Sample.ExplainErr = ExplainError{1, "E1", "no plan"};
    return s;
}

const TopRow* rowOf(const std::vector<TopRow>& rows, uint64_t id) {
    for (const TopRow& r : rows) {
        if (r.Id == id) return &r;
    }
    return nullptr;
}

// Writes in one scope and destroys the store, then checks the same data after reopening for
// writing and again read-only.
TEST(Store, RoundTripAndReopen) {
    TempDir dir;
    const std::string state = dir.path() + "/state";
    {
        auto s = open(state, fixedClock(kT0 + 120));
        ASSERT_TRUE(s);
        struct stat st {};
        ASSERT_EQ(::stat(state.c_str(), &st), 0);
        // The state folder is created with mode 0750.
        EXPECT_EQ(st.st_mode & 0777, 0750u);

        const DigestInfo digests[] = {{0xa1, "SELECT * FROM t WHERE id = ?", "query", kT0 - 5, 0},
                                      {0xb2, "update t set x = ?", "query", kT0, kT0 + 1}};
        s->AddDigests(digests);
        // Announced again without its text: the text stays.
        const DigestInfo again[] = {{0xa1, "", "", 0, 0}};
        s->AddDigests(again);
        std::vector<Observation> obs;
        // In these tests a digest-second's row count is the sum of its last two values, e.g. 30+0
        // here and 9,000+1,000 for digest 4 later.
        AppendDigestSecond({0xa1, 'q', kT0 + 1, 10, 1000, 200, 1, 30, 0}, obs);
        AppendDigestSecond({0xa1, 'q', kT0 + 61, 5, 2000, 900, 0, 0, 0}, obs);
        AppendDigestSecond({0xb2, 'q', kT0 + 2, 2, 500, 300, 0, 0, 4}, obs);
        // One observation in the first band and one in the last, read back by Bands at indexes 0
        // and kBandCount-1.
        obs.push_back({1, "host.totals.queries.latency.band_0000000us_0000100us.count", 3, 'c', kT0 + 1, 0});
        obs.push_back({1, "host.totals.queries.latency.band_1000000us_inf.count", 1, 'c', kT0 + 1, 0});
        s->AddObservations(obs);
        s->AddSample(sample(0xa1, "shop", "SELECT * FROM t WHERE id = 1", kT0 + 1));
        // The later sample's database, sales, is the one Top reports for 0xa1, and RecentSamples
        // lists it first.
        s->AddSample(sample(0xa1, "sales", "SELECT * FROM t WHERE id = 2", kT0 + 2));
        s->AddCheckin({kT0, 7, "ks-mysql-query", R"({"pid":1})"});
        s->AddCheckin({kT0 + 60, 7, "ks-mysql-query", R"({"pid":2})"});
        s->AddFeature({kT0, 7, "ks-mysql-query", "sampling", "off", "{}"});
        s->AddFeature({kT0 + 1, 7, "ks-mysql-query", "sampling", "on", "{}"});
        s->AddFeature({kT0 + 1, 7, "ks-mysql-query", "explain", "off", "{}"});
        s->AddEvent({kT0, "Agent Start", "info", "started", "{}"});
        s->AddConfigReport(7, "ks-mysql-query", R"({"a":"1"})");
        s->AddConfigReport(7, "ks-mysql-query", R"({"a":"2"})");
        // The length is passed so the leading NUL byte is stored as data.
        s->AddProfile(7, "ks-mysql-query", "cpu", std::string("\0\x01\x02", 3));
        // Flush returns a falsy value on success.
        ASSERT_FALSE(s->Flush());
    }
    auto check = [&](Store& s) {
        // Over two minutes 0xa1 leads with 1000+2000=3000 us against 500, so its share is
        // 3000/3500 and its mean 3000/15=200 us; its p99 is the worse second's 900, and its rate
        // divides 15 calls by 120 seconds.
        const auto top = s.Top({kT0, kT0 + 120, TopSort::TotalTime, 10});
        ASSERT_EQ(top.size(), 2u);
        const TopRow& a = top[0];
        EXPECT_EQ(a.Id, 0xa1u);
        EXPECT_EQ(a.Text, "SELECT * FROM t WHERE id = ?");
        EXPECT_EQ(a.Verb, "select");
        EXPECT_EQ(a.Database, "sales") << "the newest sample's database";
        EXPECT_EQ(a.Calls, 15);
        EXPECT_DOUBLE_EQ(a.CallsPerSec, 15.0 / 120);
        EXPECT_EQ(a.TotalTimeUs, 3000);
        EXPECT_EQ(a.MeanLatencyUs, 200);
        EXPECT_EQ(a.P99LatencyUs, 900);
        EXPECT_EQ(a.Errors, 1);
        EXPECT_EQ(a.Rows, 30);
        EXPECT_DOUBLE_EQ(a.TimeShare, 3000.0 / 3500);
        EXPECT_EQ(top[1].Id, 0xb2u);
        EXPECT_EQ(top[1].Verb, "update");
        EXPECT_EQ(top[1].Database, "");
        EXPECT_EQ(top[1].Rows, 4);

        // Series returns one row per minute from since onward; the second at kT0+61 falls in the
        // minute starting at kT0+60.
        const auto series = s.Series(0xa1, kT0);
        ASSERT_EQ(series.size(), 2u);
        EXPECT_EQ(series[0].Ts, kT0);
        EXPECT_EQ(series[0].Calls, 10);
        EXPECT_EQ(series[1].Ts, kT0 + 60);
        EXPECT_EQ(series[1].MaxP99Us, 900);
        EXPECT_EQ(s.Series(0xa1, kT0 + 60).size(), 1u);

        const auto samples = s.RecentSamples(10, std::nullopt);
        ASSERT_EQ(samples.size(), 2u);
        EXPECT_EQ(samples[0].Sample.Database, "sales");
        EXPECT_EQ(samples[0].Received, kT0 + 2);
        EXPECT_EQ(samples[1].Sample.Text, "SELECT * FROM t WHERE id = 1");
        EXPECT_EQ(samples[1].Sample.Query, 0xa1u);
        EXPECT_EQ(samples[1].Sample.User, "app");
        EXPECT_EQ(samples[1].Sample.Latency, 0.0015);
        EXPECT_EQ(samples[1].Sample.Internal.at("k"), (std::vector<uint8_t>{0, 1, 0xff}));
        ASSERT_TRUE(samples[1].Sample.ExplainErr);
        EXPECT_EQ(samples[1].Sample.ExplainErr->CodeStr, "E1");
        EXPECT_EQ(s.RecentSamples(10, 0xb2).size(), 0u);
        // The count argument limits the rows and the second filters by digest; 0xb2 had no
        // samples.
        EXPECT_EQ(s.RecentSamples(1, 0xa1).size(), 1u);

        const AgentState agent = s.Agent();
        ASSERT_TRUE(agent.LastCheckin);
        // Of two check-ins the later is kept; features give each name's latest state, sorted by
        // name.
        EXPECT_EQ(agent.LastCheckin->Json, R"({"pid":2})");
        EXPECT_EQ(agent.LastCheckin->Host, 7u);
        ASSERT_EQ(agent.Features.size(), 2u);
        EXPECT_EQ(agent.Features[0].Name, "explain");
        EXPECT_EQ(agent.Features[1].Name, "sampling");
        EXPECT_EQ(agent.Features[1].State, "on");
        ASSERT_EQ(agent.RecentEvents.size(), 1u);
        EXPECT_EQ(agent.RecentEvents[0].Type, "Agent Start");

        // Totals(1) keeps only the digest with most time; 3000 us is 0.003 seconds.
        const auto totals = s.Totals(1);
        ASSERT_EQ(totals.size(), 1u);
        EXPECT_EQ(totals[0].Id, 0xa1u);
        EXPECT_EQ(totals[0].Calls, 15);
        EXPECT_DOUBLE_EQ(totals[0].TimeSeconds, 0.003);
        EXPECT_EQ(totals[0].Verb, "select");
        EXPECT_EQ(totals[0].Database, "sales");

        const LatencyBands bands = s.Bands();
        ASSERT_EQ(bands.Counts.size(), kBandCount);
        EXPECT_EQ(bands.Counts[0], 3);
        EXPECT_EQ(bands.Counts[kBandCount - 1], 1);
        // The first band's upper bound, 0.0001 s, matches the 100 us in that band's observation
        // name.
        EXPECT_EQ(bands.UpperBoundsSeconds[0], 0.0001);

        EXPECT_EQ(s.ConfigReport(7, "ks-mysql-query"), std::optional<std::string>(R"({"a":"2"})"));
        EXPECT_EQ(s.ConfigReport(8, "ks-mysql-query"), std::nullopt);
        EXPECT_EQ(s.Profile(7, "ks-mysql-query", "cpu"), std::optional<std::string>(std::string("\0\x01\x02", 3)));
        const auto d = s.Digest(0xb2);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->FirstSeen, kT0 + 1);
        // 0xa1 was announced with FirstSeen 0, so the store stamped it with the clock, kT0+120;
        // its re-announcement changed neither that nor Created.
        EXPECT_EQ(s.Digest(0xa1)->FirstSeen, kT0 + 120) << "stamped when stored";
        EXPECT_EQ(s.Digest(0xa1)->Created, kT0 - 5);
    };
    {
        SCOPED_TRACE("reopened for writing");
        auto s = open(state, fixedClock(kT0 + 120));
        ASSERT_TRUE(s);
        check(*s);
        // The minute at kT0 goes on after the restart: it adds up.
        std::vector<Observation> obs;
        // Adds into the minute at kT0 already on disk: calls 2+3=5, time 500+100=600, p99
        // max(300,50)=300, errors 0+2=2, rows 4+1=5.
        AppendDigestSecond({0xb2, 'q', kT0 + 30, 3, 100, 50, 2, 0, 1}, obs);
        s->AddObservations(obs);
        ASSERT_FALSE(s->Flush());
        const auto series = s->Series(0xb2, kT0);
        ASSERT_EQ(series.size(), 1u);
        EXPECT_EQ(series[0].Calls, 5);
        EXPECT_EQ(series[0].TotalTimeUs, 600);
        EXPECT_EQ(series[0].MaxP99Us, 300);
        EXPECT_EQ(series[0].Errors, 2);
        EXPECT_EQ(series[0].Rows, 5);
    }
    {
        SCOPED_TRACE("reopened read-only");
        // A read-only store opens the folder the writer left.
        auto r = Store::OpenReadOnly(state, fixedClock(kT0 + 120));
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ((*r)->Series(0xb2, kT0)[0].Calls, 5);
        // A reader takes no writes.
        std::vector<Observation> obs;
        AppendDigestSecond({0xb2, 'q', kT0 + 30, 3, 100, 50}, obs);
        (*r)->AddObservations(obs);
        (*r)->AddEvent({kT0, "x", "info", "m", "{}"});
        EXPECT_FALSE((*r)->Flush());
        EXPECT_EQ((*r)->Series(0xb2, kT0)[0].Calls, 5);
        // The observations and the event are all dropped and counted; Flush still reports no error
        // and the stored minute keeps 5 calls.
        EXPECT_EQ((*r)->GetStats().DroppedRecords, obs.size() + 1);
    }
}

// Read-only open does not create a missing folder; a file in place of the folder, a non-SQLite
// database, and a database whose user_version is 99 all fail, the last with a message naming a
// newer layout.
TEST(Store, OpenErrors) {
    TempDir dir;
    EXPECT_FALSE(Store::OpenReadOnly(dir.path() + "/none").ok());
    // A state "folder" that is a file.
    const std::string file = dir.path() + "/file";
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not a database, not a folder", f);
    std::fclose(f);
    EXPECT_FALSE(Store::Open(file).ok());
    // A database file that is not SQLite.
    ASSERT_EQ(::mkdir((dir.path() + "/bad").c_str(), 0700), 0);
    // DbPath gives the database file's path inside a state folder.
    f = std::fopen(Store::DbPath(dir.path() + "/bad").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("garbage that is no SQLite header at all, long enough to be read as one......", f);
    std::fclose(f);
    const auto bad = Store::Open(dir.path() + "/bad");
    EXPECT_FALSE(bad.ok());
    EXPECT_FALSE(Store::OpenReadOnly(dir.path() + "/bad").ok());
    // A store written by a later layout is not touched.
    const std::string newer = dir.path() + "/newer";
    ASSERT_TRUE(Store::Open(newer).ok());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Store::DbPath(newer).c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    const auto opened = Store::Open(newer);
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().text().find("newer"), std::string::npos) << opened.error().text();
}

TEST(Store, RollupArithmeticAndSortKeys) {
    TempDir dir;
    auto s = open(dir.path(), fixedClock(kT0 + 300));
    ASSERT_TRUE(s);
    // Four digests, each first under one key; the p99 over the window is the worst
    // second's p99, and calls of all actions of one id add up.
    std::vector<Observation> obs;
    // The window kT0..kT0+180 takes the minutes at kT0, kT0+60 and kT0+120; digest 5 at kT0+240
    // lies outside it.
    AppendDigestSecond({1, 'q', kT0 + 0, 100, 10'000, 300, 0, 10, 0}, obs);  // most calls
    AppendDigestSecond({1, 'q', kT0 + 1, 100, 10'000, 150, 0, 10, 0}, obs);
    AppendDigestSecond({2, 'q', kT0 + 0, 2, 50'000, 40'000, 0, 0, 0}, obs);   // most time, slowest mean
    AppendDigestSecond({3, 'q', kT0 + 61, 10, 1'000, 90'000, 0, 0, 0}, obs);  // worst p99
    AppendDigestSecond({4, 'p', kT0 + 2, 1, 10, 10, 0, 0, 0}, obs);
    AppendDigestSecond({4, 'e', kT0 + 2, 5, 100, 30, 7, 9'000, 1'000}, obs);        // errors, rows
    AppendDigestSecond({5, 'q', kT0 + 240, 1000, 1'000'000, 5'000, 0, 0, 0}, obs);  // outside the window
    s->AddObservations(obs);
    ASSERT_FALSE(s->Flush());

    struct Case {
        TopSort sort;
        std::vector<uint64_t> order;
    } cases[] = {
        {TopSort::TotalTime, {2, 1, 3, 4}},  {TopSort::Calls, {1, 3, 4, 2}},  {TopSort::MeanLatency, {2, 1, 3, 4}},
        {TopSort::P99Latency, {3, 2, 1, 4}}, {TopSort::Errors, {4, 1, 2, 3}}, {TopSort::Rows, {4, 1, 2, 3}},
    };
    // Expected orders by key: time 50,000/20,000/1,000/110 us; calls 200/10/6/2; mean
    // 25,000/100/100/about 18 with digest 1 before 3 at the tie; p99 90,000/40,000/300/30; for
    // errors and rows digest 4 leads and digests tied at zero come in id order.
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.sort));
        const auto top = s->Top({kT0, kT0 + 180, c.sort, 10});
        std::vector<uint64_t> ids;
        for (const TopRow& r : top) ids.push_back(r.Id);
        EXPECT_EQ(ids, c.order);
        // The limit cuts every ordering to its first two rows.
        EXPECT_EQ(s->Top({kT0, kT0 + 180, c.sort, 2}).size(), 2u);
    }
    const auto top = s->Top({kT0, kT0 + 180, TopSort::TotalTime, 10});
    // 71,110 us in the window; the shares of the four rows sum to 1.
    const double windowTime = 20'000 + 50'000 + 1'000 + 110;
    double share = 0;
    for (const TopRow& r : top) share += r.TimeShare;
    EXPECT_DOUBLE_EQ(share, 1.0);
    const TopRow* one = rowOf(top, 1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->Calls, 200);
    // The rate is calls over the window length, 200 over 180 seconds; the mean is 20,000/200=100
    // us and the p99 the worse of 300 and 150.
    EXPECT_DOUBLE_EQ(one->CallsPerSec, 200.0 / 180);
    EXPECT_EQ(one->MeanLatencyUs, 100);
    EXPECT_EQ(one->P99LatencyUs, 300);
    EXPECT_EQ(one->Rows, 20);
    EXPECT_DOUBLE_EQ(one->TimeShare, 20'000 / windowTime);
    const TopRow* four = rowOf(top, 4);
    ASSERT_NE(four, nullptr);
    // Digest 4's two actions add up: 1+5 calls, 10+100 us, p99 max(10,30), rows 9,000+1,000.
    EXPECT_EQ(four->Calls, 6);
    EXPECT_EQ(four->TotalTimeUs, 110);
    EXPECT_EQ(four->P99LatencyUs, 30);
    EXPECT_EQ(four->Errors, 7);
    EXPECT_EQ(four->Rows, 10'000);
    // The window is taken in whole minutes: a window inside the second minute holds
    // only digest 3; the last minute only digest 5, and UntilTs 0 means now.
    const auto second = s->Top({kT0 + 65, kT0 + 70, TopSort::TotalTime, 10});
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].Id, 3u);
    const auto late = s->Top({kT0 + 200, 0, TopSort::TotalTime, 10});
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].Id, 5u);
    // With UntilTs 0 the end is the clock, kT0+300, and the rate divides by now+1 minus the
    // requested since: 1000/(301-200) = 1000/101.
    EXPECT_DOUBLE_EQ(late[0].CallsPerSec, 1000.0 / (300 + 1 - 200));
    EXPECT_TRUE(s->Top({kT0 + 600, kT0 + 700, TopSort::Calls, 10}).empty());
    // Totals since the start, most time first, capped.
    const auto totals = s->Totals(10);
    ASSERT_EQ(totals.size(), 5u);
    EXPECT_EQ(totals[0].Id, 5u);
    EXPECT_EQ(totals[1].Id, 2u);
    EXPECT_EQ(s->Totals(3).size(), 3u);
}

TEST(Store, BoundedTables) {
    TempDir dir;
    StoreOptions o = fixedClock(kT0);
    o.MaxSamples = 5;
    o.MaxEvents = 3;
    o.MaxCheckins = 2;
    o.MaxFeatureHistory = 2;
    o.MaxProfiles = 2;
    o.MaxBlobBytes = 16;
    auto s = open(dir.path(), o);
    ASSERT_TRUE(s);
    // Twelve of each record; i%3 spreads samples over three digests, and features use names f0 to
    // f3 then g from i=4 on.
    for (int i = 0; i < 12; ++i) {
        s->AddSample(sample(static_cast<uint64_t>(i % 3), "db", "q" + std::to_string(i), kT0 + i));
        s->AddEvent({kT0 + i, "e" + std::to_string(i), "info", "m", "{}"});
        s->AddCheckin({kT0 + i, 1, "a", "{}"});
        s->AddFeature({kT0 + i, 1, "a", i < 4 ? "f" + std::to_string(i) : "g", std::to_string(i), "{}"});
        s->AddProfile(1, "a", "p" + std::to_string(i), "x");
        // Flushing in between makes the trimming work over several transactions.
        if (i % 4 == 3) {
            // Flushes after i = 3, 7 and 11.
            ASSERT_FALSE(s->Flush());
        }
    }
    s->AddConfigReport(1, "a", std::string(100, 'j'));
    ASSERT_FALSE(s->Flush());
    const auto samples = s->RecentSamples(100, std::nullopt);
    ASSERT_EQ(samples.size(), 5u);
    // The five newest samples, newest first: q11 down to q7.
    EXPECT_EQ(samples.front().Sample.Text, "q11");
    EXPECT_EQ(samples.back().Sample.Text, "q7");
    const AgentState agent = s->Agent();
    ASSERT_EQ(agent.RecentEvents.size(), 3u);
    EXPECT_EQ(agent.RecentEvents[0].Type, "e11");
    // The latest state of every feature name stays however long the history is.
    ASSERT_EQ(agent.Features.size(), 5u);
    // f0 to f3 and g make five names although the history cap is 2; g holds its last state, 11.
    EXPECT_EQ(agent.Features[0].Name, "f0");
    EXPECT_EQ(agent.Features[4].Name, "g");
    EXPECT_EQ(agent.Features[4].State, "11");
    // Only the two newest profiles, p10 and p11, stay.
    EXPECT_EQ(s->Profile(1, "a", "p11"), std::optional<std::string>("x"));
    EXPECT_EQ(s->Profile(1, "a", "p10"), std::optional<std::string>("x"));
    EXPECT_EQ(s->Profile(1, "a", "p9"), std::nullopt);
    // The 100-byte report is cut to MaxBlobBytes, 16.
    EXPECT_EQ(s->ConfigReport(1, "a"), std::optional<std::string>(std::string(16, 'j')));
}

TEST(Store, QueueBudgetDropsAndCounts) {
    TempDir dir;
    StoreOptions o = fixedClock(kT0);
    // A 16 KiB budget against 200 events of over 1 KiB each, so some must drop, with a 60-second
    // FlushEvery far longer than the loop.
    o.QueueBytes = 16 * 1024;
    o.FlushEvery = std::chrono::seconds(60);
    auto s = open(dir.path(), o);
    ASSERT_TRUE(s);
    const int n = 200;
    for (int i = 0; i < n; ++i) s->AddEvent({kT0, "big", "info", std::string(1024, 'm'), "{}"});
    ASSERT_FALSE(s->Flush());
    const auto st = s->GetStats();
    EXPECT_GT(st.DroppedRecords, 0u);
    // Dropped and stored account for every record.
    sqlite3* db = nullptr;
    // Counts stored events straight from the database file, read-only, apart from the Store API.
    ASSERT_EQ(sqlite3_open_v2(Store::DbPath(dir.path()).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM events", -1, &q, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    const auto stored = static_cast<uint64_t>(sqlite3_column_int64(q, 0));
    sqlite3_finalize(q);
    sqlite3_close(db);
    EXPECT_GT(stored, 0u);
    // Every one of the 200 is either stored or dropped, and after Flush nothing stays queued.
    EXPECT_EQ(stored + st.DroppedRecords, static_cast<uint64_t>(n));
    EXPECT_EQ(st.QueuedBytes, 0u);
}

TEST(Store, ReaderSeesTheCurrentMinuteWhileTheWriterRuns) {
    TempDir dir;
    // Both handles read the clock through this one atomic.
    std::atomic<int64_t> now{kT0 + 10};
    StoreOptions o;
    o.Now = [&now] { return now.load(); };
    auto w = open(dir.path(), o);
    ASSERT_TRUE(w);
    // A second, read-only handle on the same folder while the writer stays open.
    auto r = Store::OpenReadOnly(dir.path(), o);
    ASSERT_TRUE(r.ok()) << r.error().text();
    auto callsSeen = [&] {
        // From kT0 up to now; returns the calls of the top row, or 0 while nothing is visible.
        const auto top = (*r)->Top({kT0, 0, TopSort::Calls, 10});
        return top.empty() ? 0.0 : top[0].Calls;
    };
    double seen = 0;
    for (int second = 0; second < 3; ++second) {
        std::vector<Observation> obs;
        AppendDigestSecond({9, 'q', static_cast<Ts>(kT0 + 10 + second), 4, 40, 10}, obs);
        w->AddObservations(obs);
        // No Flush: the writer's own cadence (at least every 5 s) must bring it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Polls every 50 ms for up to five seconds until the reader sees 4, then 8, then 12 calls,
        // one batch of 4 written per second.
        while ((seen = callsSeen()) < 4.0 * (second + 1) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(seen, 4.0 * (second + 1));
    }
}

}  // namespace
}  // namespace ks::local_service
