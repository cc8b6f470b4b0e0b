/*
 * Folds each query event into FamilyStats accumulators: the totals, one family per action letter
 * and query id, and optional families per database, user, caller host, verb and tag. Once a second
 * OnSecond writes every family that holds data as named specimens into one Sample and resets it;
 * OnMinute drops families that stayed empty, which keeps the maps bounded. A TagRateDetector
 * watches the distinct tags, and a high rate blocks the busiest tag name or turns tag metrics off.
 * SampleMetrics runs the sampler on one thread, selecting over events, second ticks and either
 * minute ticks or its own 60-second purge timer.
 */
#include "analytics/metrics.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/gofmt.h"
#include "log/log.h"

namespace ks {

namespace {

constexpr std::string_view kAgentPrefix = "agents.ks_mysql_query";
constexpr std::string_view kKindName = "mysql";
// Same order as actionIndex, so actions_[i] is written under kActionLetters[i].
constexpr char kActionLetters[5] = {'q', 'f', 'e', 'p', 'c'};
// Handed to every TagRateDetector as its time threshold.
constexpr Ts kTagTimeThreshold = 60;

// The slot in actions_ for an action's first letter; -1 makes HandleEvent drop the event.
int actionIndex(char c) {
    switch (c) {
        case 'q': return 0;
        case 'f': return 1;
        case 'e': return 2;
        case 'p': return 3;
        case 'c': return 4;
        default: return -1;
    }
}

Ts toTs(TickTime t) {
    return static_cast<Ts>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// A clock in the settings replaces system time for stamps and purges.
TickTime nowFrom(const WallClock& clock) { return clock ? clock() : std::chrono::system_clock::now(); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// DigestNumbers in place.
void digestNumbersInPlace(std::string& s) {
    // Collapses each run of digits to a single '?' over the same buffer; the write index never
    // passes the read index, since each character writes at most one. "shard_0042x" becomes
    // "shard_?x".
    size_t w = 0;
    bool inDigits = false;
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            if (!inDigits) s[w++] = '?';
            inDigits = true;
        } else {
            s[w++] = c;
            inDigits = false;
        }
    }
    s.resize(w);
}

// The host part of "host:port", "[v6]:port" or a bare name.
std::string_view callerHost(std::string_view origin) {
    // "[::1]:3306" yields "::1"; a bracket without its closing one falls through to the colon
    // split.
    if (!origin.empty() && origin.front() == '[') {
        const size_t close = origin.find(']', 1);
        if (close != std::string_view::npos) return origin.substr(1, close - 1);
    }
    const size_t colon = origin.find(':');
    // "db1:3306" yields "db1"; an unbracketed IPv6 text is cut at its first colon.
    if (colon != std::string_view::npos) return origin.substr(0, colon);
    return origin;
}

// 128 random bits from a per-thread generator, with version-4 and variant bits set, printed as
// 8-4-4-4-12 hex digits.
std::string newUuid() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    uint8_t b[16];
    for (int i = 0; i < 16; i += 8) {
        const uint64_t r = rng();
        for (int k = 0; k < 8; ++k) b[i + k] = static_cast<uint8_t>(r >> (8 * k));
    }
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    return fmt::format(
        "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
        b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace

// 2 to the exponent when scaling is on, e.g. 3 gives 8; 64 and above give 0, since shifting a
// 64-bit value that far is undefined.
uint64_t StatsScale(unsigned exponent, bool scaling) {
    if (!scaling) return 1;
    if (exponent >= 64) return 0;
    return uint64_t{1} << exponent;
}

void FamilyStats::Reset() {
    Count = 0;
    Duration = 0;
    LockTime = 0;
    Warnings = AffectedRows = ExaminedRows = NoIndexFlag = NoGoodIndexFlag = SlowFlag = TotalErrors = RequestLen = 0;
    Errors.clear();
    Quantiles.Reset();
}

// ---- histogram ----

LatencyHistogram::LatencyHistogram() {
    // Upper bounds in seconds, labels in microseconds; the bands must stay ascending for Inc.
    const std::pair<double, const char*> bands[] = {
        {0.0001, "100us"},  {0.0005, "500us"},  {0.001, "1000us"},  {0.005, "5000us"},
        {0.01, "10000us"},  {0.02, "20000us"},  {0.04, "40000us"},  {0.08, "80000us"},
        {0.16, "160000us"}, {0.32, "320000us"}, {0.64, "640000us"}, {1.0, "1000000us"},
    };
    const std::string minUnit = "0us", maxUnit = "inf";
    // Width is the longest label, at least 9; shorter labels are left-padded with '0' so names
    // sort in band order, e.g. "100us" becomes "0000100us".
    size_t width = 9;
    for (const auto& [max, label] : bands) width = std::max(width, std::string_view(label).size());
    width = std::max({width, minUnit.size(), maxUnit.size()});
    for (const auto& [max, label] : bands) bands_.push_back({max, label, 0, {}});
    // The last band has no upper bound and takes everything above one second.
    bands_.push_back({std::numeric_limits<double>::infinity(), maxUnit, 0, {}});
    auto pad = [width](const std::string& s) { return std::string(width > s.size() ? width - s.size() : 0, '0') + s; };
    std::string lower = pad(minUnit);
    // Each band is named from the previous upper label to its own, the first from "0000000us", the
    // last ending in unpadded "inf".
    for (size_t i = 0; i < bands_.size(); ++i) {
        const std::string upper = i + 1 == bands_.size() ? bands_[i].unitStr : pad(bands_[i].unitStr);
        bands_[i].specimenName = "host.totals.queries.latency.band_" + lower + "_" + upper + ".count";
        lower = upper;
    }
}

void LatencyHistogram::Inc(double seconds) {
    // Events of 1 µs or less fall in no band.
    if (seconds <= 0.000001) return;
    for (auto& b : bands_) {
        // First band whose bound reaches the value wins: 0.003 s lands in the 5000us band.
        if (b.max >= seconds) {
            ++b.count;
            return;
        }
    }
}

void LatencyHistogram::AddSpecimen(Sample& sample) const {
    for (const auto& b : bands_) sample.Add(b.specimenName, static_cast<double>(b.count), specimen_type::Count);
}

void LatencyHistogram::Reset() {
    for (auto& b : bands_) b.count = 0;
}

// ---- the sampler ----

MetricsSampler::MetricsSampler(MetricsSettings settings) : settings_(std::move(settings)) {
    // Makes sure the flag always exists, so later code can load it without a null check; the same
    // flag is shared through the settings.
    if (!settings_.disableTagging) settings_.disableTagging = std::make_shared<std::atomic<bool>>(false);
    now_ = toTs(nowFrom(settings_.clock));
    totals_.Quantiles.SetEpsilon(0.001);
    if (!settings_.disableTagging->load()) newTagDetector();
    list_.reserve(16);
}

void MetricsSampler::newTagDetector() {
    tagDetector_ = std::make_unique<TagRateDetector>(settings_.maxSampleSlots, kTagTimeThreshold,
                                                     settings_.maxAvgDigestRate, static_cast<int64_t>(now_));
}

size_t MetricsSampler::FamilyCount() const {
    size_t n = dbs_.size() + users_.size() + callers_.size() + verbs_.size() + tags_.size();
    for (const auto& m : actions_) n += m.size();
    return n;
}

// Searches with the view first, so a std::string key is allocated only when the family is new.
FamilyStats* MetricsSampler::findOrAdd(FamilyMap& m, std::string_view key) {
    auto it = m.find(key);
    if (it != m.end()) return &it->second;
    return &m.try_emplace(std::string(key)).first->second;
}

// Collects the families the event touches into list_, then adds the same figures to each.
void MetricsSampler::HandleEvent(QueryEvent& ev) {
    if (ev.IsBlacklisted()) return;
    const uint64_t id = ev.QueryID();
    const std::chrono::nanoseconds dur = ev.Duration();
    // Zero-length and cursor events add no count or time; close actions ('c') are timed regardless
    // below.
    bool timed = dur.count() > 0 && !ev.IsCursorOp();
    const std::string action = ev.Action();
    if (action.empty()) return;
    const int idx = actionIndex(action.front());
    if (idx < 0) return;
    // operator[] creates the family the first time an id is seen.
    FamilyStats& actionFamily = actions_[idx][id];
    if (action.front() == 'c') timed = true;
    const bool sqlBytes = settings_.sendSqlBytes && (action.front() == 'p' || action.front() == 'q');

    if (ev.DigestIsTruncated()) ++truncated_;

    list_.clear();
    list_.push_back(&totals_);
    list_.push_back(&actionFamily);

    // Consecutive events mostly share their database, user, client host and verb: the
    // family the same raw key led to last time is taken without hashing the key again.
    auto addMemoized = [this](KeyMemo& memo, std::string_view raw, auto resolve) {
        // An empty key adds no family. The memo compares the raw key, so a hit skips both hashing
        // and scrubbing.
        if (raw.empty()) return;
        if (memo.family != nullptr && memo.raw == raw) {
            list_.push_back(memo.family);
            return;
        }
        FamilyStats* f = resolve(raw);
        // A key that scrubs to nothing adds no family and leaves the memo as it was.
        if (f == nullptr) return;
        memo.raw.assign(raw);
        memo.family = f;
        list_.push_back(f);
    };
    auto keyed = [this](FamilyMap& m) {
        return [this, &m](std::string_view raw) -> FamilyStats* {
            // A raw key already present is used as is, without scrubbing.
            if (auto it = m.find(raw); it != m.end()) return &it->second;
            scratch_.clear();
            ScrubMetricNameComponentInto(raw, scratch_);
            return scratch_.empty() ? nullptr : findOrAdd(m, scratch_);
        };
    };
    if (!settings_.disableDbMetrics) {
        addMemoized(memo_.db, ev.Database(), [this](std::string_view db) -> FamilyStats* {
            if (auto it = dbs_.find(db); it != dbs_.end()) return &it->second;
            scratch_.clear();
            // Trimmed and, with digest metrics on, digit runs collapsed, so "shard_12" and
            // "shard_7" share "shard_?".
            ScrubMetricNameComponentInto(trimSpace(db), scratch_);
            if (settings_.digestMetrics) digestNumbersInPlace(scratch_);
            return scratch_.empty() ? nullptr : findOrAdd(dbs_, scratch_);
        });
    }
    if (!settings_.disableUserMetrics) addMemoized(memo_.user, ev.User(), keyed(users_));
    if (!settings_.disableCallerMetrics) {
        const std::string origin = ev.Origin();
        // Caller keys are always scrubbed before the map search, unlike the other families.
        addMemoized(memo_.caller, callerHost(origin), [this](std::string_view host) -> FamilyStats* {
            scratch_.clear();
            ScrubMetricNameComponentInto(host, scratch_);
            return scratch_.empty() ? nullptr : findOrAdd(callers_, scratch_);
        });
    }
    addMemoized(memo_.verb, ev.Verb(), keyed(verbs_));

    const std::vector<Tag>& tags = ev.Tags();
    bool explain = false;
    for (const Tag& t : tags) {
        // A "sampleexplain" tag keeps the event out of tag families and leaves errors, warnings
        // and index flags uncounted.
        if (t.Name == "ksopts" && t.Value == "sampleexplain") {
            explain = true;
            break;
        }
    }
    if (!explain && !tags.empty() && !settings_.disableTagging->load(std::memory_order_relaxed)) {
        bool anyTag = false;
        for (const Tag& t : tags) {
            scratch_.clear();
            // The key is the scrubbed name, a NUL, then the scrubbed value; the tag is skipped
            // when either part scrubs to nothing.
            const size_t nameLen = ScrubMetricNameComponentInto(t.Name, scratch_);
            if (nameLen == 0) continue;
            scratch_.push_back('\0');
            if (ScrubMetricNameComponentInto(t.Value, scratch_) == 0) continue;
            list_.push_back(findOrAdd(tags_, scratch_));
            anyTag = true;
            if (tagDetector_) {
                const std::string_view key(scratch_);
                // Name and value are views into scratch_, valid only for this call.
                tagDetector_->AddTag(key.substr(0, nameLen), key.substr(nameLen + 1), now_);
            }
        }
        // Tagged totals count the event once, however many tags it carries.
        if (anyTag) list_.push_back(&taggedTotals_);
    }

    if (timed) histogram_.Inc(std::chrono::duration<double>(dur).count());

    errCode_.clear();
    bool hasError = false;
    uint32_t warnings = 0;
    bool slow = false, badIndex = false, noIndex = false;
    if (!explain) {
        const std::string err = ev.Error();
        if (!err.empty()) ScrubMetricNameComponentInto(err, errCode_);
        hasError = !errCode_.empty();
        warnings = ev.Warnings();
        slow = ev.SlowQueryFlag();
        badIndex = ev.BadIndexFlag();
        noIndex = ev.NoIndexFlag();
    }
    // Lock time is added only for timed events, like Count and Duration.
    const int64_t lockNs = timed ? ev.LockTime().count() : 0;
    const uint64_t affected = ev.AffectedRows();
    const uint64_t examined = ev.ExaminedRows();
    const uint64_t textLen = sqlBytes ? ev.Text().size() : 0;
    const double durNs = static_cast<double>(dur.count());

    // Every collected family gets the same figures; the quantile sketch takes the duration even
    // for untimed events.
    for (FamilyStats* f : list_) {
        if (timed) {
            ++f->Count;
            f->Duration += dur.count();
            f->LockTime += lockNs;
        }
        f->AffectedRows += affected;
        f->ExaminedRows += examined;
        if (sqlBytes) f->RequestLen += textLen;
        if (!explain) {
            f->Warnings += warnings;
            if (slow) ++f->SlowFlag;
            if (badIndex) ++f->NoGoodIndexFlag;
            if (noIndex) ++f->NoIndexFlag;
            if (hasError) {
                ++f->TotalErrors;
                bool found = false;
                // Linear search of the family's error codes, adding the code with count 1 on first
                // sight.
                for (auto& e : f->Errors) {
                    if (e.code == errCode_) {
                        ++e.count;
                        found = true;
                        break;
                    }
                }
                if (!found) f->Errors.push_back({errCode_, 1});
            }
        }
        f->Quantiles.Insert(durNs);
    }
    // Counts only events that got past the blacklist and action checks.
    ++processed_;
}

// Writes each non-zero counter under prefix plus suffix, multiplied by statsScale, then resets the
// family. `kind` adds the ".errors.mysql" variants for action and total families.
void MetricsSampler::addSpecimens(std::string_view prefix, bool kind, FamilyStats& f, Sample& sample) {
    if (kKindName.empty()) kind = false;
    const uint64_t m = settings_.statsScale;
    auto put = [&](std::string_view suffix, double value) {
        name_.assign(prefix);
        name_ += suffix;
        sample.Add(name_, value, specimen_type::Count);
    };
    if (f.Count != 0) {
        put(".tput", static_cast<double>(f.Count * m));
        // Nanoseconds to microseconds after scaling: 2,500,000 ns at scale 1 is 2500.
        if (f.LockTime != 0) put(".lock_time_us", static_cast<double>(f.LockTime * static_cast<int64_t>(m) / 1000));
        put(".time_us", static_cast<double>(f.Duration * static_cast<int64_t>(m) / 1000));
        const double p99 = f.Quantiles.Query(0.99);
        if (p99 != 0) put(".p99_latency_us", p99 / 1000);
    }
    if (f.Warnings != 0) put(".warnings.tput", static_cast<double>(f.Warnings * m));
    if (f.AffectedRows != 0) put(".affected_rows.tput", static_cast<double>(f.AffectedRows * m));
    if (f.ExaminedRows != 0) put(".rows_examined.tput", static_cast<double>(f.ExaminedRows * m));
    if (f.RequestLen != 0) put(".sql_bytes", static_cast<double>(f.RequestLen * m));
    if (f.NoIndexFlag != 0) put(".no_index.tput", static_cast<double>(f.NoIndexFlag * m));
    if (f.NoGoodIndexFlag != 0) put(".no_good_index.tput", static_cast<double>(f.NoGoodIndexFlag * m));
    if (f.SlowFlag != 0) put(".slow.tput", static_cast<double>(f.SlowFlag * m));
    if (f.TotalErrors != 0) {
        put(".errors.tput", static_cast<double>(f.TotalErrors * m));
        if (kind) put(fmt::format(".errors.{}.tput", kKindName), static_cast<double>(f.TotalErrors * m));
    }
    for (const auto& e : f.Errors) {
        const auto v = static_cast<double>(static_cast<uint32_t>(e.count * static_cast<uint32_t>(m)));
        put(fmt::format(".errors.{}.tput", e.code), v);
        if (kind) put(fmt::format(".errors.{}.{}.tput", kKindName, e.code), v);
    }
    f.Reset();
}

// Counts tag families per tag name and decides between blocking the busiest name and disabling tag
// metrics.
void MetricsSampler::handleHighTagRate() {
    const auto count = static_cast<int64_t>(tags_.size());
    const auto limit = static_cast<int64_t>(settings_.maxAvgDigestRate * 10);
    // Fewer families than ten times maxAvgDigestRate is logged and changes nothing.
    if (count < limit) {
        log::Printf("tagrate detector misfire: {} < {} tags", count, limit);
        return;
    }
    // How many tag families carry each name.
    std::vector<std::pair<std::string_view, int64_t>> perName;
    std::unordered_map<std::string_view, size_t> index;
    for (const auto& [key, fam] : tags_) {
        // The name is everything before the NUL separator.
        const std::string_view name = std::string_view(key).substr(0, key.find('\0'));
        auto [it, added] = index.try_emplace(name, perName.size());
        if (added) perName.push_back({name, 0});
        ++perName[it->second].second;
    }
    std::string_view mode;
    int64_t modeCount = 0;
    // The name with the most families wins; on a tie the first one seen stays.
    for (const auto& [name, n] : perName) {
        if (n > modeCount) {
            mode = name;
            modeCount = n;
        }
    }
    const std::string modeName(mode);
    const auto distinct = static_cast<int64_t>(perName.size());
    // If even the busiest name holds fewer than sqrt(count) families, no single name is to blame:
    // with 900 families a mode of 20 (< 30) disables tags, one of 40 blocks that name.
    if (modeCount < static_cast<int64_t>(std::sqrt(static_cast<double>(count)))) {
        log::Warnf("too many tag names [{} names for {} tags, {} on mode], disabling tag metrics", distinct, count,
                   modeCount);
        settings_.disableTagging->store(true);
    } else {
        log::Printf("tag {} triggered the Tag Rate detector [{} in {}; {} tag names], blocking", gofmt::Quote(modeName),
                    modeCount, count, distinct);
        if (settings_.blacklistTag) {
            settings_.blacklistTag(modeName);
        } else {
            log::Warnf("cannot blacklist individual tags [{}]; disabling tag metrics", gofmt::Quote(modeName));
            settings_.disableTagging->store(true);
        }
    }
    // The event reports whichever outcome was chosen, at "warn" when tag metrics are off entirely.
    if (settings_.postEvent) {
        AgentEventRecord ev;
        ev.Start = static_cast<int64_t>(toTs(nowFrom(settings_.clock)));
        ev.UUID = newUuid();
        ev.Host = settings_.hostId;
        ev.Type = "High Distinct Tag Rate";
        ev.Metric = std::string(kAgentPrefix) + ".tags.avg_tput";
        if (settings_.disableTagging->load()) {
            ev.Level = "warn";
            ev.Message = "High distinct tag rate detected. Tag metrics disabled. Please contact Kestrune for support.";
        } else {
            ev.Level = "info";
            ev.Message =
                fmt::format("High distinct tag rate detected for {}. Tag metrics disabled for that particular tag.",
                            gofmt::Quote(modeName));
        }
        if (Error err = settings_.postEvent(ev)) {
            log::Warnf("Failed to send high distinct tag rate event [{}]: {}", ev.Message, err.text());
        }
    }
}

// Builds the sample for the second of `t`; returns nothing when there is nothing to report outside
// dry-run.
std::optional<Sample> MetricsSampler::OnSecond(TickTime t) {
    now_ = toTs(t);
    bool anyAction = false;
    for (const auto& m : actions_) anyAction = anyAction || !m.empty();
    // Empty action maps mean no query was counted since the last purge.
    if (!anyAction && !settings_.dryRun) return std::nullopt;

    Sample sample;
    // E.g. a shutdown sample at second 100 after a tick already stamped 100 is stamped 101.
    sample.Host = settings_.hostId;
    // The aggregator keys points by host, name and second: a sample written off the
    // ticks (the last one, at shutdown) must not reuse a second already sent. (The
    // zero-time tick of a dry run is a marker, not a second.)
    sample.Timestamp = now_ != 0 && lastStamp_ != 0 && now_ <= lastStamp_ ? lastStamp_ + 1 : now_;
    for (int i = 0; i < 5; ++i) {
        for (auto& [id, fam] : actions_[i]) {
            // Id 255 under 'q' is written as host.queries.q.00000000000000ff.
            addSpecimens(fmt::format("host.queries.{}.{:016x}", kActionLetters[i], id), true, fam, sample);
        }
    }
    if (totals_.Count != 0) addSpecimens("host.totals.queries", true, totals_, sample);
    auto writeNamed = [&](std::string_view prefix, FamilyMap& m) {
        for (auto& [key, fam] : m) {
            scratch2_.assign(prefix);
            scratch2_ += key;
            addSpecimens(scratch2_, false, fam, sample);
        }
    };
    writeNamed("host.dbs.", dbs_);
    writeNamed("host.users.", users_);
    writeNamed("host.verbs.", verbs_);
    writeNamed("host.callers.", callers_);

    bool tagsWritten = false;
    // Tag families are written only once the detector is primed or while tagged volume stays below
    // maxAvgDigestRate.
    if (taggedTotals_.Count != 0 && !settings_.disableTagging->load()) {
        sample.Add(std::string(kAgentPrefix) + ".tags.avg_tput", tagDetector_ ? tagDetector_->RealRate() : 0,
                   specimen_type::Gauge);
        if (tagDetector_ && tagDetector_->HighRate()) {
            // After handling, the detector is replaced by a fresh one or dropped for good when
            // tags are off.
            handleHighTagRate();
            if (settings_.disableTagging->load()) {
                tagDetector_.reset();
            } else {
                newTagDetector();
            }
        } else if ((tagDetector_ && tagDetector_->Primed(now_)) ||
                   taggedTotals_.Count < static_cast<uint64_t>(settings_.maxAvgDigestRate)) {
            for (auto& [key, fam] : tags_) {
                const size_t sep = key.find('\0');
                scratch2_ = "host.queries.tagged.";
                scratch2_.append(key, 0, sep);
                scratch2_ += '.';
                scratch2_.append(key, sep + 1);
                addSpecimens(scratch2_, false, fam, sample);
            }
            addSpecimens("host.totals.queries.tagged", false, taggedTotals_, sample);
            tagsWritten = true;
        }
    }
    // Tag figures not written this second are thrown away rather than carried into the next.
    if (!tagsWritten && taggedTotals_.Count != 0) {
        tags_.clear();
        taggedTotals_.Reset();
    }

    // All bands are written every second, zeros included, then cleared.
    histogram_.AddSpecimen(sample);
    histogram_.Reset();

    if (sample.Points.empty() && !settings_.dryRun) return std::nullopt;
    // These two counters are never reset and go out as deltas.
    sample.Add(std::string(kAgentPrefix) + ".queries.tput", static_cast<double>(processed_), specimen_type::Delta);
    sample.Add("host.totals.queries.digest_truncated.tput", static_cast<double>(truncated_), specimen_type::Delta);
    lastStamp_ = sample.Timestamp;
    return sample;
}

// Drops every family with no timed event since its last write.
void MetricsSampler::OnMinute(TickTime t) {
    log::Debugf("minute ticker {}", gofmt::Time(t));
    auto purge = [](auto& m) { std::erase_if(m, [](const auto& kv) { return kv.second.Count == 0; }); };
    // The memo holds pointers into the maps, so it must be cleared before any erase.
    memo_ = {};  // its families may be among those purged
    for (auto& m : actions_) purge(m);
    purge(dbs_);
    purge(users_);
    purge(callers_);
    purge(verbs_);
    purge(tags_);
}

// Runs the sampler until shutdown, sending each sample and touching liveness after each send.
void SampleMetrics(Channel<QueryEventPtr>& events, Channel<Sample>& samples, Channel<TickTime>& ticks,
                   Channel<TickTime>* minuteTicks, const MetricsSettings& settings) {
    MetricsSampler sampler(settings);
    bool running = true;
    bool eventsOpen = true;

    auto emit = [&](std::optional<Sample> s) {
        if (!s) return;
        samples.send(std::move(*s));
        if (settings.touchLiveness) settings.touchLiveness();
    };
    auto onTick = [&](std::optional<TickTime> t) {
        if (!t) {
            // The ticks end at shutdown, after the event queue was closed upstream: what
            // is still queued belongs to the final report, which is stamped with the
            // current second (in dry-run it stands for the zero-time tick and is written
            // even when empty).
            QueryEventPtr ev;
            // Drains what is still queued without waiting, only while the event queue was not yet
            // seen closed.
            while (eventsOpen && events.try_receive(ev) == RecvStatus::Ok) {
                if (ev) sampler.HandleEvent(*ev);
            }
            emit(sampler.OnSecond(nowFrom(settings.clock)));
            running = false;
            return;
        }
        RecordTask(settings.status, "SampleMetrics", TaskState::OK);
        emit(sampler.OnSecond(*t));
        // In dry-run the zero-time tick marks the end.
        if (settings.dryRun && *t == TickTime{}) running = false;
    };
    std::vector<QueryEventPtr> batch;
    batch.reserve(256);
    // Takes further queued events without going back through the select, which keeps
    // the per-event cost low under load; ticks still get their turn every batch.
    auto onEvent = [&](std::optional<QueryEventPtr> ev) {
        if (!ev) {
            eventsOpen = false;
            // In dry-run the loop keeps going after the events close, until the ticks end it.
            if (!settings.dryRun) {
                // Report what was counted since the last tick instead of dropping it.
                emit(sampler.OnSecond(nowFrom(settings.clock)));
                running = false;
            }
            return;
        }
        if (*ev) sampler.HandleEvent(**ev);
        // Takes up to 256 more queued events without waiting.
        events.try_receive_some(batch, 256);
        for (const QueryEventPtr& next : batch) {
            if (next) sampler.HandleEvent(*next);
        }
        batch.clear();  // releases the events before the loop waits again
    };
    // Minute ticks are watched only when given; otherwise the loop purges on its own timer.
    bool minuteOpen = minuteTicks != nullptr;
    auto onMinute = [&](std::optional<TickTime> t) {
        if (!t) {
            minuteOpen = false;
            return;
        }
        sampler.OnMinute(*t);
    };

    // Measured on the steady clock, so wall-clock changes do not shift purges.
    auto nextPurge = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (running) {
        Select sel;
        if (eventsOpen) sel.on_receive(events, onEvent);
        sel.on_receive(ticks, onTick);
        if (minuteOpen) sel.on_receive(*minuteTicks, onMinute);
        // Rebuild the select only when the set of open sources changes.
        const bool wasEventsOpen = eventsOpen, wasMinuteOpen = minuteOpen;
        // Keeps the same Select until a source closes or the run ends, then rebuilds it without
        // that source.
        while (running && eventsOpen == wasEventsOpen && minuteOpen == wasMinuteOpen) {
            if (minuteTicks == nullptr) {
                // A negative result is taken as the deadline passing with nothing received, which
                // triggers a purge and moves the deadline 60 s on.
                if (sel.wait_until(nextPurge) < 0) {
                    sampler.OnMinute(std::chrono::system_clock::now());
                    nextPurge += std::chrono::seconds(60);
                }
            } else {
                sel.wait();
            }
        }
    }
}

}  // namespace ks
