/*
 * Implements the sampling filters and the chain they run in. NewSampleFilterChain compiles the
 * patterns, parses the debug ids and lines the filters up in a fixed order; FilterChain then
 * threads one Result through them until one sets Drop. Early filters add Sample, Important or
 * Unimportant, and LimitFilter may trade Sample for RateLimited. DropUnsampledFilter ends the
 * chain for anything still unsampled, so PatternFilter judges only chosen events. Event caches the
 * action and text so filters share one fetch.
 */
#include "analytics/sample_filters.h"

#include <re2/re2.h>

#include <charconv>
#include <random>

#include "core/gofmt.h"
#include "core/ids.h"
#include "log/log.h"

namespace ks::sampling {

namespace {

int64_t unixSeconds(WallTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Sketch slots hold 32-bit Unix seconds (or minute numbers).
Ts sketchTime(int64_t v) { return static_cast<Ts>(v); }

}  // namespace

std::string Result::String() const {
    if (bits_ == 0) return "[PASSTHROUGH]";
    std::string out = "[";
    // Flags go through the accessors, so kAudit alone prints "[]" and UNIMPORTANT vanishes once
    // Important is set.
    auto add = [&out](bool on, const char* name) {
        if (!on) return;
        if (out.size() > 1) out += '|';
        out += name;
    };
    add(Drop(), "DROP");
    add(Sample(), "SAMPLE");
    add(Important(), "IMPORTANT");
    add(Unimportant(), "UNIMPORTANT");
    add(Audit(), "AUDIT");
    add(RateLimited(), "RATELIMITED");
    out += ']';
    return out;
}

const std::string& Event::Action() {
    if (!action_) action_ = e_.Action();
    return *action_;
}

// The returned reference lasts only until TakeText clears the cache.
const std::string& Event::Text() {
    if (!text_) text_ = e_.Text();
    return *text_;
}

std::string Event::TakeText() {
    // If the text was never fetched, a fresh copy is returned and nothing is cached; otherwise the
    // cache is moved out and a later Text() fetches again.
    if (!text_) return e_.Text();
    std::string t = std::move(*text_);
    text_.reset();
    return t;
}

Result EligibleFilter::Check(WallTime, Event& e, Result r) {
    const std::string& action = e.Action();
    // This Drop ends the chain. A text-less statement is only marked Unimportant and can still be
    // sampled.
    if ((action != "query" && action != "execute") || e.IsCursorOp()) return r.With(Result::kDrop);
    if (e.TextIsEmpty()) return r.With(Result::kUnimportant);
    for (const Tag& t : e.Tags()) {
        // A statement the agent itself issued to explain another one.
        if (t.Name == "ksopts" && t.Value == "sampleexplain") return r.With(Result::kDrop);
    }
    return r;
}

Result LongRunningFilter::Check(WallTime, Event& e, Result r) {
    const std::chrono::nanoseconds d = e.Duration();
    // The comparison is strict and in fractional seconds: with threshold 1, a 1.2 s query is
    // important and one of exactly 1 s is not.
    if (std::chrono::duration<double>(d).count() > threshold_) return r.With(Result::kSample | Result::kImportant);
    // The decoder reports an unmeasured response time as 1 µs.
    if (d.count() == 0 || d == std::chrono::microseconds(1)) return r.With(Result::kUnimportant);
    return r;
}

ProbabilityFilter::ProbabilityFilter(int64_t sampleInterval, uint64_t slots, std::function<double()> uniform)
    : interval_(sampleInterval), sketch_(slots), uniform_(std::move(uniform)) {
    std::random_device rd;
    rngState_ = (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

double ProbabilityFilter::draw() {
    if (uniform_) return uniform_();
    // splitmix64: cheap, and good enough to spread samples over time.
    uint64_t z = (rngState_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

Result ProbabilityFilter::Check(WallTime now, Event& e, Result r) {
    const int64_t t = unixSeconds(now);
    const uint64_t id = e.QueryID();
    int64_t last;
    // Unimportant sightings write the sketch only after a full interval, so they never push the
    // stored second forward, and they are then taken with ratio >= 1, never by chance.
    if (r.Unimportant()) {
        last = sketch_.Lookup(id);
        if (last == t) return r;
        if (t - last < interval_) return r;  // passed over without being remembered
        sketch_.Update(id, sketchTime(t));
    } else {
        // Every other outcome stores this second, and storing it again when the digest
        // was already seen this second changes nothing, so one pass over the slots does.
        last = sketch_.LookupAndUpdate(id, sketchTime(t));
        if (last == t) return r;
    }
    // Example: with interval 360 and the digest last seen 90 s ago, ratio is 0.25, so the event
    // qualifies when draw() >= 0.75, a one-in-four chance.
    const int64_t gap = t - last;
    const double ratio = static_cast<double>(gap) / static_cast<double>(interval_);
    if (ratio >= 1 || ratio >= 1 - draw()) {
        // The budget refills on the first qualifying event of a new second. A digest refused for
        // lack of budget gets no RateLimited flag, and its gap restarts because the sketch already
        // holds this second.
        if (rateLimitTime_ != t) {
            rateLimitTime_ = t;
            rateLimitRemaining_ = kPerSecondBudget;
        }
        if (rateLimitRemaining_ > 0) {
            --rateLimitRemaining_;
            r = r.With(Result::kSample);
        }
    }
    return r;
}

Result ErrorFilter::Check(WallTime, Event& e, Result r) {
    if (!e.Error().empty() || e.Warnings() != 0) return r.With(Result::kSample | Result::kImportant);
    return r;
}

LimitFilter::LimitFilter(int64_t max)
    : sketch_(static_cast<uint64_t>(max)), remaining_(max), auditedRemaining_(max), max_(max) {}

Result LimitFilter::Check(WallTime now, Event& e, Result r) {
    if (!r.Sample() || !r.Important()) return r;
    const bool audit = r.Audit();
    int64_t& counter = audit ? auditedRemaining_ : remaining_;
    const int64_t minute = unixSeconds(now) / 60;
    // The first event of a new minute refills both counters and skips the empty check: with max
    // 120 it leaves 119, and the 121st counted sample that minute is refused.
    if (minute != last_) {
        last_ = minute;
        remaining_ = max_;
        auditedRemaining_ = max_;
    } else if (counter == 0) {
        log::Debugf("rate limiting sample for {:016x}/{}", e.QueryID(), e.Action());
        // Important stays but Sample goes, so DropUnsampledFilter drops the event later.
        return r.Without(Result::kSample).With(Result::kRateLimited);
    }
    if (!audit) {
        const uint64_t id = e.QueryID();
        // The sketch stores the minute number, so a digest already sampled this minute is refused
        // even with budget left, and the refusal spends nothing.
        if (sketch_.Lookup(id) == sketchTime(last_)) return r.Without(Result::kSample).With(Result::kRateLimited);
        sketch_.Update(id, sketchTime(last_));
    }
    --counter;
    return r;
}

namespace {

// Compiles a pattern the way every sampling pattern is compiled; the error is RE2's own text.
ks::Result<std::unique_ptr<re2::RE2>> compile(std::string_view pattern, std::string_view what) {
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
    if (!re->ok()) return ks::Error(std::string(what) + re->error());
    return re;
}

}  // namespace

AuditFilter::AuditFilter(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
AuditFilter::~AuditFilter() = default;

ks::Result<std::unique_ptr<AuditFilter>> AuditFilter::New(std::string_view pattern) {
    auto re = compile(pattern, "Invalid audit pattern: ");
    if (!re) return re.error();
    return std::unique_ptr<AuditFilter>(new AuditFilter(std::move(*re)));
}

Result AuditFilter::Check(WallTime now, Event& e, Result r) {
    const uint64_t id = e.QueryID();
    // Once a digest's text matches, its id stays in audited_ and later events of that digest skip
    // the regex, whatever their text.
    if (!audited_.contains(id)) {
        if (!RE2::PartialMatch(e.Text(), *re_)) return r;
        audited_.insert(id);
    }
    const int64_t t = unixSeconds(now);
    // A second event of the digest in the same second gets RateLimited without Sample, so
    // DropUnsampledFilter drops it.
    if (sketch_.Lookup(id) < t) {
        sketch_.Update(id, sketchTime(t));
        return r.With(Result::kSample | Result::kImportant | Result::kAudit);
    }
    return r.With(Result::kImportant | Result::kAudit | Result::kRateLimited);
}

namespace {

void appendAuditFirstKey(std::string& buf, uint64_t queryId, std::string_view user) {
    // The id goes most significant byte first (0x0102030405060708 becomes bytes 01 to 08),
    // followed by the user's bytes.
    for (int shift = 56; shift >= 0; shift -= 8) buf += static_cast<char>((queryId >> shift) & 0xff);
    buf += user;
}

}  // namespace

uint64_t AuditFirst::Key(uint64_t queryId, std::string_view user) {
    std::string buf;
    appendAuditFirstKey(buf, queryId, user);
    return IDFromString(buf);
}

Result AuditFirst::Check(WallTime now, Event& e, Result r) {
    keyBuf_.clear();
    appendAuditFirstKey(keyBuf_, e.QueryID(), e.User());
    const int64_t t = unixSeconds(now);
    const int64_t old = sketch_.LookupAndUpdate(IDFromString(keyBuf_), sketchTime(t));
    // Every sighting stores this second, so the hour counts from the previous sighting: a pair
    // seen at 0, 3000 and 6000 s is not sampled at 3000 or 6000.
    if (t - old < 3600) return r;
    return r.With(Result::kSample | Result::kImportant | Result::kAudit);
}

Result DebugQueriesFilter::Check(WallTime, Event& e, Result r) {
    if (ids_.contains(e.QueryID())) return r.With(Result::kSample | Result::kImportant);
    return r;
}

namespace {

std::string_view trimSpace(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Parses an unsigned number in `base`; the error reads as the standard parse errors
// users of this option already know.
std::optional<uint64_t> parseUint(std::string_view s, int base, std::string& err) {
    // from_chars takes no sign or prefix. Empty input or early stopping ("12ab" stops at 'a') is
    // invalid syntax, while overflow still consumes every digit and is reported as out of range.
    uint64_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size()) {
        err = "strconv.ParseUint: parsing " + gofmt::Quote(s) + ": invalid syntax";
        return std::nullopt;
    }
    if (ec == std::errc::result_out_of_range) {
        err = "strconv.ParseUint: parsing " + gofmt::Quote(s) + ": value out of range";
        return std::nullopt;
    }
    err = "<nil>";
    return v;
}

}  // namespace

std::set<uint64_t> ParseDebugQueries(std::string_view option) {
    std::set<uint64_t> ids;
    size_t start = 0;
    // Using <= reads the item after the last space. Doubled spaces give empty items that are
    // skipped, and a tab does not split, so "1\t2" fails as one item.
    while (start <= option.size()) {
        size_t end = option.find(' ', start);
        if (end == std::string_view::npos) end = option.size();
        const std::string_view item = trimSpace(option.substr(start, end - start));
        start = end + 1;
        if (item.empty()) continue;
        std::string err;
        std::optional<uint64_t> v = parseUint(item, 10, err);
        // Only a 16-character item that fails or parses to zero in decimal is retried as hex:
        // "00000000000000ff" becomes 255, while "1234567890123456" stays decimal.
        if ((!v || *v == 0) && item.size() == 16) v = parseUint(item, 16, err);
        if (v && *v != 0) {
            ids.insert(*v);
            continue;
        }
        log::Warnf("debugQueries({}) parsing error for [{}]: {}", option, item, err);
    }
    return ids;
}

Result DropUnsampledFilter::Check(WallTime, Event&, Result r) {
    // Anything no earlier filter chose is dropped here, which ends the chain before PatternFilter.
    if (!r.Sample()) return r.With(Result::kDrop);
    return r;
}

PatternFilter::PatternFilter(std::unique_ptr<re2::RE2> white, std::unique_ptr<re2::RE2> black)
    : white_(std::move(white)), black_(std::move(black)) {}
PatternFilter::~PatternFilter() = default;

ks::Result<std::unique_ptr<PatternFilter>> PatternFilter::New(std::string_view whitelist, std::string_view blacklist) {
    std::unique_ptr<re2::RE2> white, black;
    if (!whitelist.empty()) {
        auto re = compile(whitelist, "Invalid whitelist pattern: ");
        if (!re) return re.error();
        white = std::move(*re);
    }
    if (!blacklist.empty()) {
        auto re = compile(blacklist, "Invalid blacklist pattern: ");
        if (!re) return re.error();
        black = std::move(*re);
    }
    return std::unique_ptr<PatternFilter>(new PatternFilter(std::move(white), std::move(black)));
}

bool PatternFilter::CanSample(std::string_view text) const {
    const re2::StringPiece sp(text.data(), text.size());
    // The blacklist wins over the whitelist, and a match anywhere in the text counts. With no
    // whitelist, every non-blacklisted text passes.
    if (black_ && RE2::PartialMatch(sp, *black_)) return false;
    return !white_ || RE2::PartialMatch(sp, *white_);
}

Result PatternFilter::Check(WallTime, Event& e, Result r) {
    if (!CanSample(e.Text())) return r.With(Result::kDrop);
    return r;
}

FilterChain::FilterChain(std::vector<std::unique_ptr<Filter>> filters) {
    for (auto& f : filters) {
        // Unconfigured audit and pattern filters arrive as null and are left out, as are
        // DummyFilters.
        if (!f || dynamic_cast<DummyFilter*>(f.get()) != nullptr) continue;
        filters_.push_back(std::move(f));
    }
}

Result FilterChain::Check(WallTime now, Event& e) {
    Result r;
    for (const auto& f : filters_) {
        r = f->Check(now, e, r);
        if (r.Drop()) break;
    }
    return r;
}

ks::Result<FilterChain> NewSampleFilterChain(const FilterSettings& s) {
    // Patterns are compiled before the debug list is read, so that a fatal pattern
    // error comes before any warning about the list.
    std::unique_ptr<AuditFilter> audit;
    if (!s.queryAuditPattern.empty()) {
        auto f = AuditFilter::New(s.queryAuditPattern);
        if (!f) return f.error();
        audit = std::move(*f);
    }
    std::unique_ptr<PatternFilter> pattern;
    if (!s.queryWhitelistPattern.empty() || !s.queryBlacklistPattern.empty()) {
        auto f = PatternFilter::New(s.queryWhitelistPattern, s.queryBlacklistPattern);
        if (!f) return f.error();
        pattern = std::move(*f);
    }
    std::set<uint64_t> debugIds = ParseDebugQueries(s.debugQueries);

    // A zero or negative slot count becomes 0, which leaves the probability filter out.
    const uint64_t slots = s.maxSampleSlots > 0 ? static_cast<uint64_t>(s.maxSampleSlots) : 0;
    std::vector<std::unique_ptr<Filter>> fs;
    fs.push_back(std::make_unique<EligibleFilter>());
    if (s.sampleMinFamilyTime > 0) fs.push_back(std::make_unique<LongRunningFilter>(s.sampleMinFamilyTime));
    if (s.sampleInterval >= 1 && slots > 0) {
        fs.push_back(std::make_unique<ProbabilityFilter>(s.sampleInterval, slots, s.uniform));
    }
    fs.push_back(std::make_unique<ErrorFilter>());
    if (s.sampleRateLimit >= 1) fs.push_back(std::make_unique<LimitFilter>(s.sampleRateLimit));
    fs.push_back(std::move(audit));
    if (s.enableAuditFirstFilter) fs.push_back(std::make_unique<AuditFirst>(slots));
    if (!debugIds.empty()) fs.push_back(std::make_unique<DebugQueriesFilter>(std::move(debugIds)));
    // The audit, audit-first and debug filters come before this so their Sample survives it, and
    // the pattern filter comes after, so it judges only chosen events.
    fs.push_back(std::make_unique<DropUnsampledFilter>());
    fs.push_back(std::move(pattern));
    return FilterChain(std::move(fs));
}

}  // namespace ks::sampling
