/*
 * Tests the sampling loop, which turns query events into outcome codes, samples and new-digest
 * offers, and also tests the task around it that runs until its event queue closes. Most tests
 * build a Rig with a manual clock, a deterministic filter chain and a scripted new-digest queue,
 * then feed events and read back the channels. Outcome codes arrive as counted pairs, so tests
 * compare them as sorted lists. The query log, log sink, TZ and SIGPIPE handling are process-wide,
 * and each test that changes them sets them back before it ends.
 */
#include "analytics/sampling.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ticker.h"
#include "log/log.h"
#include "sample_event.h"

using ks::QueueStatus;
using ks::SampleDigestState;
using ks::testing::InternalSampleEvent;
using ks::testing::SampleEvent;
using ks::testing::SampleEventData;
namespace s = ks::sampling;

namespace {

// Start time, in Unix seconds, for the manual clocks.
constexpr int64_t kT0 = 1'700'000'040;

// Converts whole Unix seconds to a wall time, so that at(kT0) and offsets from it can be used as
// clock readings.
ks::WallTime at(int64_t unixSeconds) { return ks::WallTime(std::chrono::seconds(unixSeconds)); }

// The codes handed over, one number per outcome, in code order (the loop hands them
// over counted, so the order of the events' outcomes is not kept).
std::vector<int> drain(ks::DroppedSamplesChannel& ch) {
    // Each code is repeated by its count, so a pair of state 3 with count 2 becomes {3, 3}.
    std::vector<int> out;
    ks::SampleDigestCount c;
    while (ch.try_receive(c) == ks::RecvStatus::Ok) out.insert(out.end(), c.count, static_cast<int>(c.state));
    // Sorting lets tests compare results even though the counts may arrive grouped in any order.
    std::sort(out.begin(), out.end());
    return out;
}

// A sampling loop with the default chain (deterministic draws), a manual clock, real
// channels and a new-digest queue stand-in that answers what the test says.
struct Rig {
    // Starts at kT0 and moves only when a test sets it, so the rate limits keyed on seconds are
    // fixed.
    ks::ManualClock clock{at(kT0)};
    s::FilterChain chain;
    ks::SamplesChannel samples{4};
    ks::DroppedSamplesChannel codes{256};
    // Status that the new-digest queue stub returns for every offer; tests can change it between
    // events.
    QueueStatus answer = QueueStatus::Nothing;
    // Every query offered to the new-digest queue, in the order it was offered.
    std::vector<ks::api::Query> offered;
    s::SampleStatsSettings settings;
    std::unique_ptr<s::SampleStatsLoop> loop;

    // withSamples false gives the loop a null sample channel; dryRun goes into the settings.
    explicit Rig(s::FilterSettings fs = {}, bool withSamples = true, bool dryRun = false) {
        // A uniform draw that always returns 0.0, so each probabilistic filter takes the same
        // branch on every run.
        fs.uniform = [] { return 0.0; };
        auto c = s::NewSampleFilterChain(fs);
        EXPECT_TRUE(c) << c.error().text();
        chain = std::move(*c);
        // Host id 99 is copied into each sample's Host field, as the first test checks.
        settings.hostId = 99;
        settings.dryRun = dryRun;
        settings.clock = &clock;
        // The lambda captures this, so the Rig must not be moved or copied after construction.
        loop = std::make_unique<s::SampleStatsLoop>(
            chain,
            [this](ks::api::Query q) {
                offered.push_back(std::move(q));
                return answer;
            },
            withSamples ? &samples : nullptr, &codes, settings);
    }
    void Handle(SampleEventData d) {
        SampleEvent e(std::move(d));
        loop->HandleEvent(e);
    }
    // Drains the sample channel without blocking and returns what was queued, which empties the
    // channel.
    std::vector<std::shared_ptr<ks::QuerySample>> Samples() {
        std::vector<std::shared_ptr<ks::QuerySample>> out;
        std::shared_ptr<ks::QuerySample> x;
        while (samples.try_receive(x) == ks::RecvStatus::Ok) out.push_back(x);
        return out;
    }
};

// Sends every log line into a list and raises the level to DEBUG so debug messages can be checked
// too.
struct LogCapture {
    std::mutex mu;
    std::vector<std::string> lines;
    int oldLevel;
    LogCapture() : oldLevel(ks::log::GetLevel()) {
        ks::log::SetLevel(ks::log::DEBUG);
        ks::log::SetSink([this](std::string_view l) {
            // The mutex is needed because the sink may run on the loop or task thread while the
            // test reads the list.
            std::lock_guard<std::mutex> lk(mu);
            lines.emplace_back(l);
        });
    }
    // Restores the default sink and the saved level, so later tests log as before.
    ~LogCapture() {
        ks::log::ResetSink();
        ks::log::SetLevel(oldLevel);
    }
    // Returns true if any captured line contains the text as a substring.
    bool Has(std::string_view text) {
        std::lock_guard<std::mutex> lk(mu);
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

}  // namespace

// An important event that queues a new digest should yield one sample carrying every field of the
// event, plus one offer built from its id and digest.
TEST(SampleStats, ImportantSampleCarriesTheEvent) {
    Rig rig;
    rig.answer = QueueStatus::Queued;
    InternalSampleEvent e(
        {
            .applicationName = "",
            .connectionId = "17",
            .database = "shop",
            .digest = "select * from t where a = ?",
            .duration = std::chrono::microseconds(2500),
            .error = "1205",
            .origin = "10.0.0.1:5000",
            .queryId = 0xabcdef,
            .text = "select * from t where a = 1",
            .textEmptyReason = "",
            .timestamp = ks::CaptureTime(std::chrono::nanoseconds(1'700'000'000'900'000'000)),
            .user = "app",
            .warnings = 3,
        },
        {{"k", {1, 2}}});
    rig.loop->HandleEvent(e);
    // Codes 0 and 3 come from the chain and 6 comes from the Queued answer.
    EXPECT_EQ(drain(rig.codes), (std::vector<int>{0, 3, 6}));
    ASSERT_EQ(rig.offered.size(), 1u);
    EXPECT_EQ(rig.offered[0].Id, 0xabcdefu);
    EXPECT_EQ(rig.offered[0].Digest, "select * from t where a = ?");
    // The offered query has no creation time and no type.
    EXPECT_EQ(rig.offered[0].Created, 0u);
    EXPECT_EQ(rig.offered[0].Type, "");
    const auto got = rig.Samples();
    ASSERT_EQ(got.size(), 1u);
    const ks::QuerySample& q = *got[0];
    EXPECT_EQ(q.Query, 0xabcdefu);
    EXPECT_EQ(q.Database, "shop");
    EXPECT_EQ(q.User, "app");
    EXPECT_EQ(q.Origin, "10.0.0.1:5000");
    EXPECT_EQ(q.Host, 99u);
    // The timestamp of 1'700'000'000'900'000'000 ns is reduced to whole seconds, so the 0.9 s is
    // dropped.
    EXPECT_EQ(q.Ts, 1'700'000'000u);
    // A duration of 2500 µs becomes 0.0025 s of latency.
    EXPECT_DOUBLE_EQ(q.Latency, 0.0025);
    EXPECT_EQ(q.Text, "select * from t where a = 1");
    EXPECT_FALSE(q.Truncated);
    EXPECT_EQ(q.SampleError, "1205");
    EXPECT_EQ(q.SampleWarnings, 3u);
    EXPECT_EQ(q.ConnectionId, "17");
    EXPECT_EQ(q.Internal, (std::map<std::string, std::vector<uint8_t>>{{"k", {1, 2}}}));
    // textCalls counts how many times the event produced its text.
    EXPECT_EQ(e.textCalls, 1) << "the text is produced once for the filters and the sample";
}

// An empty internal map gives an empty Internal field, and the reason the text is empty is still
// passed through.
TEST(SampleStats, EmptyInternalDataIsLeftOut) {
    Rig rig;
    InternalSampleEvent e({.textEmptyReason = "payload-too-long"}, {});
    rig.loop->HandleEvent(e);
    const auto got = rig.Samples();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0]->Internal.empty());
    EXPECT_EQ(got[0]->TextEmptyReason, "payload-too-long");
}

// Each case uses a new Rig, gives the queue stub one answer, and checks the sorted codes and the
// number of offers.
TEST(SampleStats, OutcomeCodes) {
    using namespace std::chrono;
    const struct {
        const char* name;
        QueueStatus answer;
        std::vector<SampleEventData> events;
        std::vector<int> codes;
        size_t offers;
    } cases[] = {
        {"prepare", QueueStatus::Nothing, {{.action = "prepare", .digest = "d"}}, {5}, 1},
        {"close", QueueStatus::Queued, {{.action = "close", .digest = "d"}}, {5, 6}, 1},
        {"blacklisted", QueueStatus::Queued, {{.digest = "d", .blacklisted = true}}, {}, 0},
        {"new digest, queue full", QueueStatus::Full, {{.digest = "d"}}, {0, 7}, 1},
        {"known digest", QueueStatus::Nothing, {{.digest = "d"}}, {0}, 1},
        {"no digest", QueueStatus::Queued, {{.digest = ""}}, {0}, 0},
        {"id 0 is never sampled", QueueStatus::Nothing, {{.digest = "d", .queryId = 0}}, {}, 1},
        {"seen this second", QueueStatus::Nothing, {{.digest = "d"}, {.digest = "d"}}, {0, 5}, 2},
        {"error twice in a minute", QueueStatus::Nothing, {{.error = "1064"}, {.error = "1064"}}, {0, 3, 3, 4, 5}, 0},
        {"slow query", QueueStatus::Nothing, {{.duration = seconds(2)}}, {0, 3}, 0},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.answer = c.answer;
        for (const auto& d : c.events) rig.Handle(d);
        EXPECT_EQ(drain(rig.codes), c.codes) << c.name;
        EXPECT_EQ(rig.offered.size(), c.offers) << c.name;
    }
}

// With an audit pattern set, text matching it adds audit codes (2) beside the normal ones.
TEST(SampleStats, AuditCodes) {
    s::FilterSettings fs;
    fs.queryAuditPattern = "secret";
    Rig rig(fs);
    // Both events come at the same clock second, because the manual clock does not move between
    // them.
    rig.Handle({.queryId = 5, .text = "select secret"});
    rig.Handle({.queryId = 5, .text = "select secret"});
    // Sampled once; the second in the same second is rate limited by the audit filter.
    EXPECT_EQ(drain(rig.codes), (std::vector<int>{0, 2, 2, 3, 3, 4, 5}));
}

TEST(SampleStats, UnknownDigestStatusIsLogged) {
    Rig rig(s::FilterSettings{}, false);
    // 9 is outside the named QueueStatus values and tests the loop's fallback branch; without a
    // sample channel no code is recorded.
    rig.answer = static_cast<QueueStatus>(9);
    LogCapture log;
    rig.Handle({.digest = "d"});
    EXPECT_TRUE(drain(rig.codes).empty());
    EXPECT_TRUE(log.Has("Unknown status queueing digest: 9"));
}

TEST(SampleStats, FullSampleQueueLosesTheSampleWithoutWaiting) {
    Rig rig;
    // Fills every slot with nullptr so the next try_send fails.
    for (size_t i = 0; i < rig.samples.capacity(); ++i) ASSERT_TRUE(rig.samples.try_send(nullptr));
    LogCapture log;
    // Runs on another thread so that a blocking send would show up as a timeout and not hang the
    // test.
    auto done = std::async(std::launch::async, [&] { rig.Handle({.queryId = 0x12}); });
    // Ten seconds only bounds a hang; a non-blocking loop returns at once.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the loop waited";
    EXPECT_EQ(drain(rig.codes), (std::vector<int>{1}));
    EXPECT_TRUE(log.Has("unable to send sample for 0000000000000012/query"));
}

// In dry-run mode the new-digest queue is never called, even though its answer is Queued.
TEST(SampleStats, DryRunOffersNoDigest) {
    Rig rig(s::FilterSettings{}, true, true);
    rig.answer = QueueStatus::Queued;
    rig.Handle({.digest = "d"});
    EXPECT_TRUE(rig.offered.empty());
    EXPECT_EQ(drain(rig.codes), (std::vector<int>{0}));
}

// Without a sample channel the filter chain is skipped, so the only code is 6, from queueing the
// digest.
TEST(SampleStats, WithoutSampleQueueOnlyDigestsAreTracked) {
    Rig rig(s::FilterSettings{}, false);
    rig.answer = QueueStatus::Queued;
    SampleEvent e(SampleEventData{.digest = "d", .error = "1064"});
    rig.loop->HandleEvent(e);
    EXPECT_EQ(drain(rig.codes), (std::vector<int>{6}));
    EXPECT_EQ(rig.offered.size(), 1u);
    EXPECT_EQ(e.textCalls, 0) << "no chain ran";
}

// A query the new-digest queue knows is asked about once a second, not at every
// sighting, and its digest is not offered; an unknown one is offered at every sighting.
TEST(SampleStats, KnownQueriesAreAskedAboutOnceASecond) {
    using namespace std::chrono_literals;
    // Builds its own loop on the Rig's chain with the extra known-query function, which records
    // the ids it is asked about.
    Rig rig;
    std::vector<uint64_t> asked;
    s::SampleStatsLoop loop(
        rig.chain,
        [&](ks::api::Query q) {
            rig.offered.push_back(std::move(q));
            return QueueStatus::Nothing;
        },
        nullptr, nullptr, rig.settings,
        [&](uint64_t id) {
            asked.push_back(id);
            return id == 7;
        });
    // Trace: id 7 at t is asked about and known; 7 at t+500ms falls in the same second and is not
    // asked about; 8 at t+600ms and t+700ms is unknown, asked about each time and offered each
    // time; 7 at t+1s is in a new second and is asked about again.
    const ks::WallTime t = at(kT0);
    for (const auto& [id, when] : std::vector<std::pair<uint64_t, ks::WallTime>>{
             {7, t}, {7, t + 500ms}, {8, t + 600ms}, {8, t + 700ms}, {7, t + 1s}}) {
        SampleEvent e(SampleEventData{.digest = "d", .queryId = id});
        // Handle takes the event time directly, so the clock does not have to be moved.
        loop.Handle(e, when);
    }
    EXPECT_EQ(asked, (std::vector<uint64_t>{7, 8, 8, 7}));
    ASSERT_EQ(rig.offered.size(), 2u);
    EXPECT_EQ(rig.offered[0].Id, 8u);
    EXPECT_EQ(rig.offered[1].Id, 8u);
}

// A null code channel and an empty queue function still let the sample through.
TEST(SampleStats, WithoutCodeQueue) {
    Rig rig;
    s::SampleStatsLoop loop(rig.chain, {}, &rig.samples, nullptr, rig.settings);
    SampleEvent e(SampleEventData{.digest = "d"});
    loop.HandleEvent(e);
    EXPECT_EQ(rig.Samples().size(), 1u);
}

// Ordinary text is cut at 4096 characters and important text at 16384, and each case checks the
// log line it writes.
TEST(SampleStats, TextLimits) {
    using namespace std::chrono;
    const struct {
        const char* name;
        size_t length;
        bool important;
        size_t want;
        const char* log;
    } cases[] = {
        {"ordinary, long", 5000, false, 4096, "Sample text for query 0000000000000001/query is too long"},
        {"ordinary, at the limit", 4096, false, 4096, "capturing sample for 0000000000000001/query"},
        {"important, long", 5000, true, 5000, "capturing sample for"},
        {"important, too long", 20000, true, 16384, "Sample text for important query 0000000000000001/query"},
    };
    for (const auto& c : cases) {
        Rig rig;
        LogCapture log;
        std::string text(c.length, 'x');
        // An 's' at the start gives the text a first character other than 'x'.
        text[0] = 's';
        // Error text makes the event important; an empty error leaves it ordinary.
        rig.Handle({.error = c.important ? "1064" : "", .text = text});
        const auto got = rig.Samples();
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0]->Text, text.substr(0, c.want)) << c.name;
        EXPECT_EQ(got[0]->Truncated, c.want < c.length) << c.name;
        EXPECT_TRUE(log.Has(c.log)) << c.name;
    }
}

// ClampSampleLengths adjusts both limits in place; cases pair the inputs with the expected
// outputs.
TEST(SampleStats, LengthClamps) {
    const struct {
        int64_t normal, important, wantNormal, wantImportant;
    } cases[] = {
        {4096, 16384, 4096, 16384},    {0, 16384, 63488, 63488},  // raised to the normal limit
        {100000, 70000, 63488, 63488}, {-1, 10, 63488, 63488},   {500, 100, 500, 500}, {1, 63488, 1, 63488},
    };
    for (const auto& c : cases) {
        int64_t n = c.normal, i = c.important;
        s::ClampSampleLengths(n, i);
        EXPECT_EQ(n, c.wantNormal) << c.normal << "/" << c.important;
        EXPECT_EQ(i, c.wantImportant) << c.normal << "/" << c.important;
    }
}

namespace {

// Splits CSV text into rows of fields (quoted fields may hold separators, doubled
// quotes and line breaks).
std::vector<std::vector<std::string>> parseCsv(const std::string& in) {
    // Rows are closed only at a newline; fields are closed at a comma or a newline, and only
    // outside quotes.
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string f;
    bool quoted = false;
    for (size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (quoted) {
            // Inside quotes, two quotes in a row stand for one literal quote and the index skips
            // past the second.
            if (c == '"' && i + 1 < in.size() && in[i + 1] == '"') {
                f += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                f += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row.push_back(std::move(f));
            f.clear();
        } else if (c == '\n') {
            row.push_back(std::move(f));
            f.clear();
            rows.push_back(std::move(row));
            row.clear();
        } else {
            f += c;
        }
    }
    return rows;
}

// A directory made by mkdtemp and removed recursively with its contents when the object goes out
// of scope.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char tmpl[] = "/tmp/ks-sampling-XXXXXX";
        // mkdtemp replaces the XXXXXX in the buffer, which is why the template must be a writable
        // array.
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// Sets TZ for the test's lifetime so that the time text is fixed.
struct Zone {
    // The previous TZ value, used only when had is true.
    std::string old;
    bool had;
    explicit Zone(const char* tz) {
        const char* o = getenv("TZ");
        had = o != nullptr;
        if (had) old = o;
        setenv("TZ", tz, 1);
        // tzset makes the C library read TZ again, so time formatting picks up the new zone.
        tzset();
    }
    // Puts TZ back as it was, unsetting it if it was unset, and reloads the zone.
    ~Zone() {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

}  // namespace

// Only events whose digest the queue answers Queued for are written as CSV rows: time, id, digest
// and text.
TEST(SampleStats, QueryLogRowsForFirstSeenDigests) {
    Zone zone("UTC");
    TempDir dir;
    const auto file = dir.path / "queries.csv";
    // O_APPEND with a 4096-byte writer buffer; rows reach the file only when the writer flushes.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
    ASSERT_GE(fd, 0);
    auto writer = std::make_shared<ks::CsvWriter>(fd, 4096);
    ks::SetQueryLogWriter(writer);
    {
        Rig rig;
        rig.answer = QueueStatus::Queued;
        rig.Handle({.digest = "select ?",
                    .queryId = 42,
                    .text = "select 1",
                    .timestamp = ks::CaptureTime(std::chrono::nanoseconds(1'765'843'684'500'000'000))});
        // The same id and digest sent again with a Nothing answer must add no row.
        rig.answer = QueueStatus::Nothing;  // known: no row
        rig.Handle({.digest = "select ?", .queryId = 42, .text = "select 2"});
        rig.answer = QueueStatus::Full;  // not queued: no row
        rig.Handle({.digest = "update ?", .queryId = 43, .text = "update 1"});
        rig.answer = QueueStatus::Queued;
        // The largest uint64 id and text with a comma, quotes and a newline check that numbers
        // print in full and that fields are quoted.
        rig.Handle({.digest = "insert into t values (?)",
                    .queryId = 18'446'744'073'709'551'615ull,
                    .text = "insert into t values ('a,\"b\"\nc')",
                    .timestamp = ks::CaptureTime(std::chrono::seconds(1'765'843'685))});
    }
    // Flush returns a falsy value on success here.
    ASSERT_FALSE(writer->Flush());
    ks::SetQueryLogWriter(nullptr);
    ::close(fd);

    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    // The text field holds a newline inside quotes, so the rows are split with the quote-aware
    // parser and not line by line.
    const auto rows = parseCsv(ss.str());
    const std::vector<std::vector<std::string>> want = {
        {"2025-12-16 00:08:04.5 +0000 UTC", "42", "select ?", "select 1"},
        {"2025-12-16 00:08:05 +0000 UTC", "18446744073709551615", "insert into t values (?)",
         "insert into t values ('a,\"b\"\nc')"},
    };
    EXPECT_EQ(rows, want) << ss.str();
}

TEST(SampleStats, QueryLogWriteFailureIsLogged) {
    // A pipe whose reading end is closed, so any write to it fails.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    // Ignoring SIGPIPE turns the failed write into an error return and keeps the process alive.
    signal(SIGPIPE, SIG_IGN);
    // A one-byte buffer: every row goes to the (broken) pipe at once.
    ks::SetQueryLogWriter(std::make_shared<ks::CsvWriter>(fds[1], 1));
    LogCapture log;
    Rig rig;
    rig.answer = QueueStatus::Queued;
    rig.Handle({.digest = "d", .queryId = 77});
    ks::SetQueryLogWriter(nullptr);
    // A failed write is logged with the query id, and the loop still records the codes for the
    // event.
    close(fds[1]);
    EXPECT_TRUE(log.Has("Couldn't log query 77"));
    EXPECT_EQ(drain(rig.codes), (std::vector<int>{0, 6})) << "the loop goes on";
}

namespace {

// Records each task state update, under a lock because the task thread calls it.
struct StatusLog final : ks::TaskStatusRecorder {
    std::mutex mu;
    std::vector<std::pair<std::string, ks::TaskState>> got;
    void Update(std::string_view task, ks::TaskState st) override {
        std::lock_guard<std::mutex> lk(mu);
        got.emplace_back(std::string(task), st);
    }
};

}  // namespace

// The task subscribes the digest queue to the ticker before creating it, handles every event, then
// unsubscribes, closes the queue and quit, and reports Started then Exited.
TEST(SampleStats, TaskRunsUntilTheEventQueueCloses) {
    ks::ManualClock clock(at(kT0));
    auto ticker = ks::NewTicker(std::chrono::seconds(1), std::chrono::seconds(1), clock);
    StatusLog status;
    auto made = s::NewSampleFilterChain({});
    ASSERT_TRUE(made);
    ks::Channel<ks::QueryEventPtr> events(16);
    ks::SamplesChannel samples(8);
    ks::DroppedSamplesChannel codes(64);
    ks::Channel<ks::Unit> quit(1);
    s::SampleStatsSettings st;
    st.clock = &clock;
    st.status = &status;

    bool subscribedWhenMade = false, closed = false;
    std::vector<uint64_t> offered;
    // The factory checks the subscription at the moment it runs, proving the subscription came
    // first.
    s::DigestQueueFactory factory = [&](ks::Channel<ks::TickTime>&) {
        subscribedWhenMade = ticker->IsSubscribed("DigestQueue");
        return s::DigestQueueHandle{[&](ks::api::Query q) {
                                        offered.push_back(q.Id);
                                        return QueueStatus::Queued;
                                    },
                                    [&] { closed = true; },
                                    // Id 2 was reported before: it is not offered again.
                                    [](uint64_t id) { return id == 2; }};
    };
    // Runs until the event channel is closed and empty, so join returns only after all three
    // events are handled.
    std::thread task([&] { s::RunSampleStatsTask(*ticker, events, *made, factory, &samples, &codes, st, &quit); });
    for (uint64_t id = 1; id <= 3; ++id) {
        ASSERT_TRUE(events.send(std::make_shared<SampleEvent>(SampleEventData{.digest = "d", .queryId = id})));
    }
    // Closing after all sends means the task sees each event before it sees the close.
    events.close();
    task.join();

    EXPECT_TRUE(subscribedWhenMade);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(ticker->IsSubscribed("DigestQueue"));
    EXPECT_TRUE(quit.closed());
    EXPECT_EQ(offered, (std::vector<uint64_t>{1, 3}));
    // Three chain outcomes (0) and two Queued offers (6), because id 2 was reported as known and
    // was not offered.
    EXPECT_EQ(drain(codes), (std::vector<int>{0, 0, 0, 6, 6}));
    EXPECT_EQ(samples.size(), 3u);
    // Exactly two status updates, one at start and one at exit.
    ASSERT_EQ(status.got.size(), 2u);
    EXPECT_EQ(status.got[0], std::make_pair(std::string("SampleStats"), ks::TaskState::Started));
    EXPECT_EQ(status.got[1], std::make_pair(std::string("SampleStats"), ks::TaskState::Exited));
    ticker->Stop();
}

// Codes are held only while events keep coming: once the event queue runs empty they
// reach digest tracking, without waiting for more events or for the queue to close.
TEST(SampleStats, CodesArriveWhileTheLoopWaits) {
    // The loop is given no new-digest queue, so only chain outcomes are produced.
    ks::ManualClock clock(at(kT0));
    auto made = s::NewSampleFilterChain({});
    ASSERT_TRUE(made);
    ks::Channel<ks::QueryEventPtr> events(16);
    ks::SamplesChannel samples(8);
    ks::DroppedSamplesChannel codes(64);
    s::SampleStatsSettings st;
    st.clock = &clock;
    // One prepare event gives one SampleDropped code; receive_for fails the test if it does not
    // come within ten seconds.
    std::thread loop([&] { s::SampleStats(events, *made, {}, &samples, &codes, st); });
    ASSERT_TRUE(events.send(std::make_shared<SampleEvent>(SampleEventData{.action = "prepare"})));
    ks::SampleDigestCount c;
    EXPECT_EQ(codes.receive_for(c, std::chrono::seconds(10)), ks::RecvStatus::Ok);
    EXPECT_EQ(c, (ks::SampleDigestCount{SampleDigestState::SampleDropped, 1}));
    // Closing the events ends the loop so the thread can be joined.
    events.close();
    loop.join();
}

// While events keep coming the codes go out counted, a few times a second, not once
// per batch of events: the first counts arrive while the events still come, and all
// of them add up to one outcome per event.
TEST(SampleStats, CodesGoOutCountedWhileEventsKeepComing) {
    auto made = s::NewSampleFilterChain({});
    ASSERT_TRUE(made);
    ks::Channel<ks::QueryEventPtr> events(16);
    ks::SamplesChannel samples(8);
    ks::DroppedSamplesChannel codes(64);
    // Default settings, so the loop uses its own clock and not a manual one.
    std::thread loop([&] { s::SampleStats(events, *made, {}, &samples, &codes, {}); });
    // Prepares: each one's outcome is "dropped", and none becomes a sample.
    constexpr int kEvents = 80;
    std::atomic<bool> sending{true};
    // 80 events spaced 10 ms apart keep events arriving for about 0.8 s.
    std::thread producer([&] {
        for (int i = 0; i < kEvents; ++i) {
            EXPECT_TRUE(events.send(std::make_shared<SampleEvent>(SampleEventData{.action = "prepare"})));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        sending = false;
        events.close();
    });
    ks::SampleDigestCount first;
    // The first count must arrive while sending is still true, that is, before the producer has
    // finished.
    ASSERT_EQ(codes.receive_for(first, std::chrono::seconds(30)), ks::RecvStatus::Ok);
    EXPECT_TRUE(sending.load()) << "the first codes waited for the end of the events";
    producer.join();
    loop.join();
    // Adds the first count to all later ones; the total must equal the number of events, so no
    // outcome is lost or counted twice.
    uint64_t total = first.count;
    int messages = 1;
    for (ks::SampleDigestCount c; codes.try_receive(c) == ks::RecvStatus::Ok; ++messages) {
        EXPECT_EQ(c.state, SampleDigestState::SampleDropped);
        total += c.count;
    }
    EXPECT_EQ(first.state, SampleDigestState::SampleDropped);
    // Each prepare yields exactly one dropped outcome.
    EXPECT_EQ(total, uint64_t(kEvents));
    // One hand-over per queue emptying would be one per event here.
    EXPECT_LT(messages, kEvents / 4);
}
