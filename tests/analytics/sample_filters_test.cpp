/*
 * Tests of the sampling filters and the chain that runs them. Each filter's Check gets a wall
 * time, an event wrapped in s::Event and the Result so far, and returns a new Result; the check
 * helper builds a fresh SampleEvent for every call, so only the filter's own state carries over
 * between calls. The stateful filters (probability, limit, audit, audit-first) are fed sequences
 * of times around kT0 to exercise their per-second, per-minute and per-hour windows. The chain
 * tests cover skipping absent filters, stopping at a drop, the order built from FilterSettings,
 * pattern errors and the outcomes under default settings. LogCapture swaps in a log sink so that
 * warnings can be checked.
 */
#include "analytics/sample_filters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "sample_event.h"

using ks::WallTime;
using ks::sampling::Result;
using ks::testing::SampleEvent;
using ks::testing::SampleEventData;
namespace s = ks::sampling;

namespace {

// A whole minute, so that the limit filter's minute starts here.
constexpr int64_t kT0 = 1'700'000'040;
// kT0 lies on a minute boundary, so kT0 + 59 is still in the same limit minute and kT0 + 60 starts
// the next one.
static_assert(kT0 % 60 == 0);

WallTime at(int64_t unixSeconds) { return WallTime(std::chrono::seconds(unixSeconds)); }

// The pair a filter returns when it both offers an event for sampling and marks it as important.
constexpr uint8_t kSI = Result::kSample | Result::kImportant;

// The default r is an empty Result, which prints as PASSTHROUGH; pass a Result to test how a
// filter combines with bits set by earlier filters.
Result check(s::Filter& f, SampleEventData d, int64_t t = kT0, Result r = Result()) {
    SampleEvent e(std::move(d));
    s::Event v(e);
    return f.Check(at(t), v, r);
}

// Collects warning and debug lines while it lives.
struct LogCapture {
    std::vector<std::string> lines;
    int oldLevel;
    // DEBUG is set so that debug lines reach the sink as well as warnings.
    LogCapture() : oldLevel(ks::log::GetLevel()) {
        ks::log::SetLevel(ks::log::DEBUG);
        ks::log::SetSink([this](std::string_view l) { lines.emplace_back(l); });
    }
    ~LogCapture() {
        ks::log::ResetSink();
        ks::log::SetLevel(oldLevel);
    }
    // Substring search over every captured line, so a test can match part of a line without its
    // prefix.
    bool Has(std::string_view text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

}  // namespace

// The expected strings show the rendering rules: no bits print as [PASSTHROUGH], the audit bit
// alone prints as [], and important suppresses UNIMPORTANT.
TEST(SampleFilterResult, String) {
    const struct {
        uint8_t bits;
        const char* want;
    } cases[] = {
        {0, "[PASSTHROUGH]"},
        {Result::kDrop, "[DROP]"},
        {kSI, "[SAMPLE|IMPORTANT]"},
        {Result::kUnimportant, "[UNIMPORTANT]"},
        // Important outweighs unimportant.
        {Result::kUnimportant | Result::kImportant, "[IMPORTANT]"},
        // The audit bit counts only together with important.
        {Result::kAudit, "[]"},
        {kSI | Result::kAudit, "[SAMPLE|IMPORTANT|AUDIT]"},
        {Result::kImportant | Result::kRateLimited, "[IMPORTANT|RATELIMITED]"},
        {0x3f, "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
        {Result::kDrop | Result::kUnimportant, "[DROP|UNIMPORTANT]"},
    };
    // Bits are streamed as int so that a failure shows the number rather than a raw character.
    for (const auto& c : cases) EXPECT_EQ(Result(c.bits).String(), c.want) << int(c.bits);
}

// Only query and execute actions pass, and only when they are not cursor operations. Empty text
// downgrades an event to unimportant and wins over the sampleexplain drop. The drop applies only
// when the key is ksopts with value sampleexplain, not when the value sits under another key.
TEST(SampleFilters, Eligible) {
    const struct {
        const char* name;
        SampleEventData d;
        uint8_t want;
    } cases[] = {
        {"query", {.action = "query"}, 0},
        {"execute", {.action = "execute"}, 0},
        {"prepare", {.action = "prepare"}, Result::kDrop},
        {"close", {.action = "close"}, Result::kDrop},
        {"cursor", {.action = "execute", .cursorOp = true}, Result::kDrop},
        {"no text", {.action = "query", .text = ""}, Result::kUnimportant},
        {"explain of the agent", {.tags = {{"ksopts", "sampleexplain"}}}, Result::kDrop},
        {"explain tag without text", {.tags = {{"ksopts", "sampleexplain"}}, .text = ""}, Result::kUnimportant},
        {"other ksopts", {.tags = {{"ksopts", "other"}, {"app", "sampleexplain"}}}, 0},
    };
    s::EligibleFilter f;
    for (const auto& c : cases) EXPECT_EQ(check(f, c.d), Result(c.want)) << c.name;
}

TEST(SampleFilters, LongRunning) {
    using namespace std::chrono;
    const struct {
        nanoseconds d;
        uint8_t want;
    } cases[] = {
        {seconds(2), kSI},
        {milliseconds(1001), kSI},
        {seconds(1), 0},  // not above the threshold
        {nanoseconds(0), Result::kUnimportant},
        {microseconds(1), Result::kUnimportant},  // an unmeasured response time
        {microseconds(2), 0},
    };
    // The threshold is 1.0 second and the test checks that it is strict: 1001 ms is important,
    // exactly 1 s passes through. 0 and 1 µs count as unmeasured and become unimportant, while 2
    // µs passes through.
    s::LongRunningFilter f(1.0);
    for (const auto& c : cases) EXPECT_EQ(check(f, {.duration = c.d}), Result(c.want)) << c.d.count();
}

TEST(SampleFilters, QueryError) {
    s::ErrorFilter f;
    // An error text or a nonzero warning count is enough to make the event an important sample.
    EXPECT_EQ(check(f, {.error = "1205"}), Result(kSI));
    EXPECT_EQ(check(f, {.warnings = 2}), Result(kSI));
    EXPECT_EQ(check(f, {}), Result());
    // Bits set earlier are kept: the unimportant bit survives next to the ones this filter adds.
    EXPECT_EQ(check(f, {.error = "1205"}, kT0, Result(Result::kUnimportant)), Result(kSI | Result::kUnimportant));
}

TEST(SampleFilters, ProbabilityNeverSeenAndSameSecond) {
    // Traced with u = 0, so 1 - u = 1 and a draw wins only when gap / 360 reaches 1. At kT0 + 360
    // the gap is 360 and it wins; at kT0 + 361 the gap counts from the win stored at kT0 + 360, so
    // it is 1 and loses.
    double u = 0;  // the least likely draw: only certain wins win
    s::ProbabilityFilter f(360, 7500, [&] { return u; });
    EXPECT_EQ(check(f, {.queryId = 7}), Result(Result::kSample));  // never seen: certain
    EXPECT_EQ(check(f, {.queryId = 7}), Result());                 // same second: nothing
    EXPECT_EQ(check(f, {.queryId = 7}, kT0 + 360), Result(Result::kSample));
    EXPECT_EQ(check(f, {.queryId = 7}, kT0 + 361), Result());  // gap 1 of 360 with u = 0
}

TEST(SampleFilters, ProbabilityFivePerSecond) {
    // With the draw fixed at 0, every never-seen id wins outright, which isolates the per-second
    // budget of five.
    s::ProbabilityFilter f(360, 7500, [] { return 0.0; });
    for (uint64_t id = 1; id <= 5; ++id) EXPECT_EQ(check(f, {.queryId = id}), Result(Result::kSample)) << id;
    EXPECT_EQ(check(f, {.queryId = 6}), Result()) << "sixth winner in one second";
    // The lost sixth draw was still stored, so the same id later in that second counts as already
    // seen.
    EXPECT_EQ(check(f, {.queryId = 6}), Result()) << "stored although it lost the budget";
    // Id 8 was never seen, and kT0 + 1 opens a new budget.
    EXPECT_EQ(check(f, {.queryId = 8}, kT0 + 1), Result(Result::kSample)) << "a new second, a new budget";
}

TEST(SampleFilters, ProbabilityDraw) {
    double u = 0;
    s::ProbabilityFilter f(360, 7500, [&] { return u; });
    ASSERT_EQ(check(f, {}), Result(Result::kSample));
    // Gap 100 of 360 (0.277...): wins when 1 - u is at most that.
    u = 0.7;
    // 1 - 0.7 = 0.3 is above 0.277, so the draw loses.
    EXPECT_EQ(check(f, {}, kT0 + 100), Result());
    // The lost draw was stored: the gap is 100 again, not 200.
    u = 0.6;
    // 1 - 0.6 = 0.4 is still above 100 / 360, so it loses again.
    EXPECT_EQ(check(f, {}, kT0 + 200), Result());
    u = 0.75;
    // 1 - 0.75 = 0.25 is at most 0.277, so the draw wins.
    EXPECT_EQ(check(f, {}, kT0 + 300), Result(Result::kSample));
}

TEST(SampleFilters, ProbabilityUnimportant) {
    // 1 - u = 0.2 throughout, which is below 100 / 360 = 0.277, so only the gap decides the
    // outcomes below.
    double u = 0.8;
    s::ProbabilityFilter f(360, 7500, [&] { return u; });
    const Result unimportant(Result::kUnimportant);
    // Never seen: the gap is larger than the interval, so even an unimportant one wins.
    EXPECT_EQ(check(f, {}, kT0, unimportant), Result(Result::kSample | Result::kUnimportant));
    // Within the interval an unimportant event is passed over and not stored ...
    EXPECT_EQ(check(f, {}, kT0 + 100, unimportant), unimportant);
    // ... so the next ordinary event of that second still draws (gap 100, 1 - u = 0.2).
    EXPECT_EQ(check(f, {}, kT0 + 100), Result(Result::kSample));
}

TEST(SampleFilters, LimitPerMinute) {
    // 120 important samples a minute in all; the loop below uses 120 distinct ids, so the
    // per-digest limit never triggers.
    s::LimitFilter f(120);
    const Result si(kSI);
    for (uint64_t id = 1; id <= 120; ++id) ASSERT_EQ(check(f, {.queryId = id}, kT0 + 1, si), si) << id;
    LogCapture log;
    // The 121st in the same minute loses its sample bit and gains RATELIMITED. The log line shows
    // id 121 as sixteen hex digits (0x79), followed by the default action.
    EXPECT_EQ(check(f, {.queryId = 121}, kT0 + 59, si), Result(Result::kImportant | Result::kRateLimited));
    EXPECT_TRUE(log.Has("rate limiting sample for 0000000000000079/query"));
    // Audit samples have their own budget and no per-digest limit.
    const Result audit(kSI | Result::kAudit);
    EXPECT_EQ(check(f, {.queryId = 1}, kT0 + 59, audit), audit);
    EXPECT_EQ(check(f, {.queryId = 1}, kT0 + 59, audit), audit);
    // A new minute renews both budgets.
    EXPECT_EQ(check(f, {.queryId = 121}, kT0 + 60, si), si);
    // Results that are not important samples pass untouched.
    EXPECT_EQ(check(f, {.queryId = 122}, kT0 + 60, Result(Result::kSample)), Result(Result::kSample));
    // Neither a plain sample nor a bare important bit is counted against the budget.
    EXPECT_EQ(check(f, {.queryId = 122}, kT0 + 60, Result(Result::kImportant)), Result(Result::kImportant));
}

// One important sample per digest per minute: digest 5 is limited at kT0 + 30, digest 6 in the
// same second is not, and digest 5 is allowed again at kT0 + 60.
TEST(SampleFilters, LimitOncePerDigestPerMinute) {
    s::LimitFilter f(120);
    const Result si(kSI), limited(Result::kImportant | Result::kRateLimited);
    EXPECT_EQ(check(f, {.queryId = 5}, kT0, si), si);
    EXPECT_EQ(check(f, {.queryId = 5}, kT0 + 30, si), limited);
    EXPECT_EQ(check(f, {.queryId = 6}, kT0 + 30, si), si);
    EXPECT_EQ(check(f, {.queryId = 5}, kT0 + 60, si), si);
}

TEST(SampleFilters, Audit) {
    // New compiles the pattern and returns an error object instead of a filter when the pattern is
    // invalid.
    auto made = s::AuditFilter::New("secret_[a-z]+");
    ASSERT_TRUE(made) << made.error().text();
    s::AuditFilter& f = **made;
    const Result sampled(kSI | Result::kAudit), limited(Result::kImportant | Result::kAudit | Result::kRateLimited);
    EXPECT_EQ(check(f, {.queryId = 1, .text = "select secret_x from t"}), sampled);
    // A rate-limited audit keeps its important and audit bits but loses the sample bit.
    EXPECT_EQ(check(f, {.queryId = 1, .text = "select secret_x from t"}), limited) << "once per digest per second";
    // Once matched, the digest stays audited whatever its text.
    EXPECT_EQ(check(f, {.queryId = 1, .text = "other"}, kT0 + 1), sampled);
    // A digest that never matched passes through untouched.
    EXPECT_EQ(check(f, {.queryId = 2, .text = "other"}, kT0 + 1), Result());
    // The pattern matches anywhere in the text, not only at its start.
    EXPECT_EQ(check(f, {.queryId = 3, .text = "x secret_y"}, kT0 + 1), sampled);
}

TEST(SampleFilters, AuditFirstKey) {
    // MD5 of the bytes 01..08 followed by "bob", first eight bytes big-endian.
    EXPECT_EQ(s::AuditFirst::Key(0x0102030405060708ull, "bob"), 0x01cebe0b8e95629aull);
}

TEST(SampleFilters, AuditFirstOncePerHourPerUser) {
    // Traced per pair of digest and user: a pair is sampled as an audit the first time it is seen,
    // and repeats are dropped to nothing until an hour has passed since the pair's latest
    // sighting.
    s::AuditFirst f(7500);
    const Result sampled(kSI | Result::kAudit);
    EXPECT_EQ(check(f, {.queryId = 1, .user = "a"}), sampled);
    EXPECT_EQ(check(f, {.queryId = 1, .user = "a"}, kT0 + 10), Result());
    EXPECT_EQ(check(f, {.queryId = 1, .user = "b"}, kT0 + 10), sampled);
    EXPECT_EQ(check(f, {.queryId = 2, .user = "a"}, kT0 + 10), sampled);
    // The hour counts from the latest sighting.
    EXPECT_EQ(check(f, {.queryId = 1, .user = "a"}, kT0 + 3609), Result());
    // The gap is exactly 3600 s, which already counts as a new hour.
    EXPECT_EQ(check(f, {.queryId = 1, .user = "a"}, kT0 + 3609 + 3600), sampled);
}

// Items are split on spaces and tabs, and empty items are skipped. Each item is read as decimal
// first and then as sixteen hex digits, so "0000000000000010" gives 10 while "00000000000000ff"
// gives 255. Zero is rejected with a warning, and so is a value that fits neither reading. Other
// items in the same option still count.
TEST(SampleFilters, DebugQueriesParsing) {
    const struct {
        const char* option;
        std::set<uint64_t> want;
        std::vector<std::string> warnings;
    } cases[] = {
        {"", {}, {}},
        {"1 2", {1, 2}, {}},
        {"12  34", {12, 34}, {}},  // an empty item between two spaces is skipped
        {"00000000000000ff", {255}, {}},
        {"0000000000000010", {10}, {}},  // read as decimal first
        {"ffffffffffffffff 7\t", {0xffffffffffffffffull, 7}, {}},
        {"abc 5",
         {5},
         {"debugQueries(abc 5) parsing error for [abc]: strconv.ParseUint: parsing \"abc\": invalid syntax"}},
        {"0", {}, {"debugQueries(0) parsing error for [0]: <nil>"}},
        {"0000000000000000", {}, {"debugQueries(0000000000000000) parsing error for [0000000000000000]: <nil>"}},
        {"18446744073709551616",
         {},
         {"parsing error for [18446744073709551616]: strconv.ParseUint: parsing \"18446744073709551616\": value out "
          "of range"}},
        {"000000000000000g",
         {},
         {"parsing error for [000000000000000g]: strconv.ParseUint: parsing \"000000000000000g\": invalid syntax"}},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so warnings from one option are not counted for the next.
        LogCapture log;
        EXPECT_EQ(s::ParseDebugQueries(c.option), c.want) << c.option;
        size_t warnings = 0;
        // Only lines containing [WARN] are counted, so the debug lines also captured do not change
        // the count.
        for (const auto& l : log.lines) warnings += l.find("[WARN]") != std::string::npos;
        EXPECT_EQ(warnings, c.warnings.size()) << c.option;
        for (const auto& w : c.warnings) EXPECT_TRUE(log.Has(w)) << c.option << ": " << w;
    }
}

TEST(SampleFilters, DebugQueriesAndDropUnsampled) {
    s::DebugQueriesFilter d({42});
    // Only the listed id becomes an important sample; any other id passes through.
    EXPECT_EQ(check(d, {.queryId = 42}), Result(kSI));
    EXPECT_EQ(check(d, {.queryId = 43}), Result());
    s::DropUnsampledFilter u;
    EXPECT_EQ(check(u, {}), Result(Result::kDrop));
    // The drop is added to every result that lacks the sample bit, even an important one.
    EXPECT_EQ(check(u, {}, kT0, Result(Result::kImportant)), Result(Result::kDrop | Result::kImportant));
    EXPECT_EQ(check(u, {}, kT0, Result(Result::kSample)), Result(Result::kSample));
}

TEST(SampleFilters, PatternCanSample) {
    const struct {
        const char* white;
        const char* black;
        const char* text;
        bool want;
    } cases[] = {
        {"^select", "", "select 1", true},
        {"^select", "", "update t set a=1", false},
        {"", "password", "select password from users", false},
        {"", "password", "select 1", true},
        {"^select", "password", "select password from users", false},  // the blacklist wins
        {"from", "", "select a from t", true},                         // matches anywhere
    };
    // Each case checks both CanSample and Check. Whitelist and blacklist are searched anywhere in
    // the text, the blacklist overrides the whitelist, and a rejected sample gets the drop bit
    // added to its sample bit.
    for (const auto& c : cases) {
        auto f = s::PatternFilter::New(c.white, c.black);
        ASSERT_TRUE(f) << f.error().text();
        EXPECT_EQ((*f)->CanSample(c.text), c.want) << c.white << " / " << c.black << " / " << c.text;
        EXPECT_EQ(check(**f, {.text = c.text}, kT0, Result(Result::kSample)),
                  Result(c.want ? Result::kSample : Result::kSample | Result::kDrop));
    }
}

namespace {

// Records that it ran.
struct Recorder final : s::Filter {
    int* calls;
    uint8_t add;
    Recorder(int* c, uint8_t a) : calls(c), add(a) {}
    Result Check(WallTime, s::Event&, Result r) override {
        ++*calls;
        return r.With(add);
    }
};

// True only when f's dynamic type is T or derives from T.
template <class T>
bool is(const s::Filter& f) {
    return dynamic_cast<const T*>(&f) != nullptr;
}

}  // namespace

// A null entry and a DummyFilter are both left out, so the chain holds only the three recorders.
// The chain stops after the recorder that adds drop, so the third never runs and the result holds
// only the bits of the first two.
TEST(SampleFilterChain, LeavesOutAbsentFiltersAndStopsAtDrop) {
    int first = 0, second = 0, third = 0;
    std::vector<std::unique_ptr<s::Filter>> fs;
    fs.push_back(std::make_unique<Recorder>(&first, Result::kSample));
    fs.push_back(nullptr);
    fs.push_back(std::make_unique<s::DummyFilter>());
    fs.push_back(std::make_unique<Recorder>(&second, Result::kDrop));
    fs.push_back(std::make_unique<Recorder>(&third, Result::kImportant));
    s::FilterChain chain(std::move(fs));
    EXPECT_EQ(chain.Size(), 3u);
    SampleEvent e(SampleEventData{});
    s::Event v(e);
    EXPECT_EQ(chain.Check(at(kT0), v), Result(Result::kSample | Result::kDrop));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(third, 0);
}

// With every optional setting on, the chain holds ten filters in a fixed order. That leaves six
// under the defaults: the audit, audit-first, debug-query and pattern filters are absent. Each
// zeroed numeric setting removes one filter. A debug list with no valid id adds nothing. A
// blacklist alone adds the pattern filter.
TEST(SampleFilterChain, BuiltFromSettings) {
    s::FilterSettings all;
    all.queryAuditPattern = "a";
    all.enableAuditFirstFilter = true;
    all.debugQueries = "5";
    all.queryWhitelistPattern = "w";
    {
        auto c = s::NewSampleFilterChain(all);
        ASSERT_TRUE(c) << c.error().text();
        ASSERT_EQ(c->Size(), 10u);
        EXPECT_TRUE(is<s::EligibleFilter>(c->At(0)));
        EXPECT_TRUE(is<s::LongRunningFilter>(c->At(1)));
        EXPECT_TRUE(is<s::ProbabilityFilter>(c->At(2)));
        EXPECT_TRUE(is<s::ErrorFilter>(c->At(3)));
        EXPECT_TRUE(is<s::LimitFilter>(c->At(4)));
        EXPECT_TRUE(is<s::AuditFilter>(c->At(5)));
        EXPECT_TRUE(is<s::AuditFirst>(c->At(6)));
        EXPECT_TRUE(is<s::DebugQueriesFilter>(c->At(7)));
        EXPECT_TRUE(is<s::DropUnsampledFilter>(c->At(8)));
        EXPECT_TRUE(is<s::PatternFilter>(c->At(9)));
    }
    const struct {
        const char* name;
        std::function<void(s::FilterSettings&)> set;
        size_t size;
    } cases[] = {
        {"defaults", [](s::FilterSettings&) {}, 6},
        {"no family time", [](s::FilterSettings& x) { x.sampleMinFamilyTime = 0; }, 5},
        {"no interval", [](s::FilterSettings& x) { x.sampleInterval = 0; }, 5},
        {"no slots", [](s::FilterSettings& x) { x.maxSampleSlots = 0; }, 5},
        {"no rate limit", [](s::FilterSettings& x) { x.sampleRateLimit = 0; }, 5},
        {"debug list without ids", [](s::FilterSettings& x) { x.debugQueries = "0 x"; }, 6},
        {"blacklist only", [](s::FilterSettings& x) { x.queryBlacklistPattern = "b"; }, 7},
    };
    for (const auto& c : cases) {
        s::FilterSettings st;
        c.set(st);
        auto chain = s::NewSampleFilterChain(st);
        ASSERT_TRUE(chain) << c.name;
        EXPECT_EQ(chain->Size(), c.size) << c.name;
    }
}

// The error text names which pattern failed and includes the regex error. The audit pattern is
// compiled before the whitelist, so its error is the one reported when both are bad.
TEST(SampleFilterChain, InvalidPatterns) {
    const struct {
        const char* audit;
        const char* white;
        const char* black;
        const char* want;
    } cases[] = {
        {"(", "", "", "Invalid audit pattern: missing ): ("},
        {"", "[a", "", "Invalid whitelist pattern: missing ]: [a"},
        {"", "", "a**", "Invalid blacklist pattern: bad repetition operator: **"},
        {"(", "[a", "", "Invalid audit pattern: missing ): ("},  // the audit pattern is read first
    };
    for (const auto& c : cases) {
        s::FilterSettings st;
        st.queryAuditPattern = c.audit;
        st.queryWhitelistPattern = c.white;
        st.queryBlacklistPattern = c.black;
        auto chain = s::NewSampleFilterChain(st);
        ASSERT_FALSE(chain) << c.want;
        EXPECT_EQ(chain.error().text(), c.want);
    }
}

TEST(SampleFilterChain, DefaultOutcomes) {
    using namespace std::chrono;
    s::FilterSettings st;
    st.queryWhitelistPattern = "^select";
    // A draw of 0 makes every gap shorter than the interval lose, which makes the outcomes below
    // deterministic.
    st.uniform = [] { return 0.0; };
    auto made = s::NewSampleFilterChain(st);
    ASSERT_TRUE(made);
    s::FilterChain& chain = *made;
    auto run = [&](SampleEventData d, int64_t t = kT0) {
        SampleEvent e(std::move(d));
        s::Event v(e);
        return chain.Check(at(t), v);
    };
    EXPECT_EQ(run({.action = "prepare"}), Result(Result::kDrop));
    // Never seen: the probability filter offers it.
    EXPECT_EQ(run({.queryId = 10, .text = "select 1"}), Result(Result::kSample));
    // Seen this second, not important: dropped.
    EXPECT_EQ(run({.queryId = 10, .text = "select 1"}), Result(Result::kDrop));
    // An error makes it important even when quick; the whitelist still has the last word.
    EXPECT_EQ(run({.duration = microseconds(3), .error = "1064", .queryId = 11, .text = "select x"}), Result(kSI));
    // The error makes it an important sample, but update does not match ^select, so the pattern
    // filter adds the drop.
    EXPECT_EQ(run({.duration = microseconds(3), .error = "1064", .queryId = 12, .text = "update x"}),
              Result(kSI | Result::kDrop));
    // A second important sample of a digest in one minute is rate limited, then dropped.
    EXPECT_EQ(run({.duration = seconds(3), .queryId = 11, .text = "select x"}, kT0 + 1),
              Result(Result::kImportant | Result::kRateLimited | Result::kDrop));
}
