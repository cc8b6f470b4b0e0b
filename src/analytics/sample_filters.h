#pragma once
// The filters that decide which query events become samples. Each filter looks at one
// event and the verdict so far (a small bit set) and returns a new verdict; a chain
// runs them in order and stops at the first Drop. Filters keep their memory in
// fixed-size last-seen sketches, so their cost and size do not grow with traffic.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "analytics/sketch.h"
#include "core/clock.h"
#include "core/error.h"
#include "query/query_event.h"

namespace re2 {
class RE2;
}

namespace ks::sampling {

// The verdict passed from filter to filter.
class Result {
public:
    static constexpr uint8_t kDrop = 0x01;
    static constexpr uint8_t kSample = 0x02;
    static constexpr uint8_t kImportant = 0x04;
    static constexpr uint8_t kAudit = 0x08;  // set together with kImportant
    static constexpr uint8_t kRateLimited = 0x10;
    static constexpr uint8_t kUnimportant = 0x20;

    constexpr Result() = default;
    constexpr explicit Result(uint8_t bits) : bits_(bits) {}

    constexpr uint8_t Bits() const { return bits_; }
    constexpr Result With(uint8_t bits) const { return Result(static_cast<uint8_t>(bits_ | bits)); }
    constexpr Result Without(uint8_t bits) const { return Result(static_cast<uint8_t>(bits_ & ~bits)); }

    constexpr bool Drop() const { return (bits_ & kDrop) != 0; }
    constexpr bool Sample() const { return (bits_ & kSample) != 0; }
    constexpr bool Important() const { return (bits_ & kImportant) != 0; }
    constexpr bool Audit() const { return (bits_ & (kImportant | kAudit)) == (kImportant | kAudit); }
    constexpr bool RateLimited() const { return (bits_ & kRateLimited) != 0; }
    constexpr bool Unimportant() const { return (bits_ & (kUnimportant | kImportant)) == kUnimportant; }

    // "[PASSTHROUGH]" for no bits, else e.g. "[SAMPLE|IMPORTANT]".
    std::string String() const;

    friend constexpr bool operator==(Result, Result) = default;

private:
    uint8_t bits_ = 0;
};

// What the filters see of a query event. Texts are fetched from the event at most once
// per view, so several filters (and the sample built afterwards) share one copy.
class Event {
public:
    explicit Event(QueryEvent& e) : e_(e) {}

    const std::string& Action();
    std::string Database() const { return e_.Database(); }
    std::chrono::nanoseconds Duration() const { return e_.Duration(); }
    std::string Error() const { return e_.Error(); }
    bool IsCursorOp() const { return e_.IsCursorOp(); }
    std::string Origin() const { return e_.Origin(); }
    uint64_t QueryID() const { return e_.QueryID(); }
    const std::vector<Tag>& Tags() const { return e_.Tags(); }
    const std::string& Text();
    // The text, moved out of the view (the view forgets it).
    std::string TakeText();
    bool TextIsEmpty() const { return e_.TextIsEmpty(); }
    CaptureTime Timestamp() const { return e_.Timestamp(); }
    std::string User() const { return e_.User(); }
    uint32_t Warnings() const { return e_.Warnings(); }

private:
    QueryEvent& e_;
    std::optional<std::string> action_;
    std::optional<std::string> text_;
};

class Filter {
public:
    virtual ~Filter() = default;
    virtual Result Check(WallTime now, Event& e, Result r) = 0;
};

// Returns the verdict unchanged; a chain leaves it out.
class DummyFilter final : public Filter {
public:
    Result Check(WallTime, Event&, Result r) override { return r; }
};

// Only statements that were run can be sampled; a text-less one is worth little.
class EligibleFilter final : public Filter {
public:
    Result Check(WallTime now, Event& e, Result r) override;
};

// Queries slower than a threshold are important.
class LongRunningFilter final : public Filter {
public:
    explicit LongRunningFilter(double thresholdSeconds) : threshold_(thresholdSeconds) {}
    Result Check(WallTime now, Event& e, Result r) override;

private:
    double threshold_;
};

// Samples each digest about once per interval, more likely the longer it was not seen,
// with a budget of five such samples per second.
class ProbabilityFilter final : public Filter {
public:
    // `uniform` gives numbers in [0, 1); empty means the filter's own generator.
    ProbabilityFilter(int64_t sampleInterval, uint64_t slots, std::function<double()> uniform = {});
    Result Check(WallTime now, Event& e, Result r) override;

    static constexpr int kPerSecondBudget = 5;

private:
    double draw();

    int64_t interval_;
    PlainSketch sketch_;
    int64_t rateLimitTime_ = 0;
    int rateLimitRemaining_ = 0;
    std::function<double()> uniform_;
    uint64_t rngState_;
};

// Failed queries and queries with warnings are important.
class ErrorFilter final : public Filter {
public:
    Result Check(WallTime now, Event& e, Result r) override;
};

// At most `max` important samples per minute (audit ones counted apart), and at most
// one important non-audit sample per digest per minute.
class LimitFilter final : public Filter {
public:
    explicit LimitFilter(int64_t max);
    Result Check(WallTime now, Event& e, Result r) override;

private:
    PlainSketch sketch_;
    int64_t last_ = 0;
    int64_t remaining_;
    int64_t auditedRemaining_;
    int64_t max_;
};

// Queries whose text matches a pattern are audited from then on: sampled as important,
// at most once per digest per second.
class AuditFilter final : public Filter {
public:
    // Fails with "Invalid audit pattern: " and the compiler's message.
    static ks::Result<std::unique_ptr<AuditFilter>> New(std::string_view pattern);
    ~AuditFilter() override;
    Result Check(WallTime now, Event& e, Result r) override;

private:
    explicit AuditFilter(std::unique_ptr<re2::RE2> re);

    std::unique_ptr<re2::RE2> re_;
    std::unordered_set<uint64_t> audited_;
    PlainSketch sketch_{128};
};

// Each digest and user pair is sampled (as audit) at its first occurrence in an hour.
class AuditFirst final : public Filter {
public:
    explicit AuditFirst(uint64_t slots) : sketch_(slots) {}
    Result Check(WallTime now, Event& e, Result r) override;

    // The sketch key: the id of the 8-byte big-endian query id followed by the user.
    static uint64_t Key(uint64_t queryId, std::string_view user);

private:
    PlainSketch sketch_;
    std::string keyBuf_;
};

// Listed query ids are always sampled as important.
class DebugQueriesFilter final : public Filter {
public:
    explicit DebugQueriesFilter(std::set<uint64_t> ids) : ids_(std::move(ids)) {}
    Result Check(WallTime now, Event& e, Result r) override;

private:
    std::set<uint64_t> ids_;
};

// Reads the debug-queries option: items split on single spaces, each a non-zero decimal
// number or exactly 16 hexadecimal digits; others are warned about and skipped.
std::set<uint64_t> ParseDebugQueries(std::string_view option);

// Whatever was not chosen by an earlier filter is dropped.
class DropUnsampledFilter final : public Filter {
public:
    Result Check(WallTime now, Event& e, Result r) override;
};

// Drops samples whose text is blacklisted or, with a whitelist, not whitelisted.
class PatternFilter final : public Filter {
public:
    // Either pattern may be empty (absent). Fails with "Invalid whitelist pattern: " or
    // "Invalid blacklist pattern: " and the compiler's message.
    static ks::Result<std::unique_ptr<PatternFilter>> New(std::string_view whitelist, std::string_view blacklist);
    ~PatternFilter() override;
    Result Check(WallTime now, Event& e, Result r) override;
    bool CanSample(std::string_view text) const;

private:
    PatternFilter(std::unique_ptr<re2::RE2> white, std::unique_ptr<re2::RE2> black);

    std::unique_ptr<re2::RE2> white_;
    std::unique_ptr<re2::RE2> black_;
};

class FilterChain {
public:
    FilterChain() = default;
    // Keeps the filters in order, leaving out null ones and pass-through ones.
    explicit FilterChain(std::vector<std::unique_ptr<Filter>> filters);
    FilterChain(FilterChain&&) = default;
    FilterChain& operator=(FilterChain&&) = default;

    // Runs the filters from an empty verdict, stopping at the first Drop.
    Result Check(WallTime now, Event& e);
    size_t Size() const { return filters_.size(); }
    const Filter& At(size_t i) const { return *filters_[i]; }

private:
    std::vector<std::unique_ptr<Filter>> filters_;
};

// The options the chain is built from.
struct FilterSettings {
    int64_t sampleInterval = 360;
    double sampleMinFamilyTime = 1;
    int64_t sampleRateLimit = 120;
    int64_t maxSampleSlots = 7500;
    std::string queryAuditPattern;
    bool enableAuditFirstFilter = false;
    std::string debugQueries;
    std::string queryWhitelistPattern;
    std::string queryBlacklistPattern;
    // Numbers in [0, 1) for the probability filter; empty means its own generator.
    std::function<double()> uniform;
};

// Builds the whole chain in its fixed order. Fails (for the start-up to stop with the
// text) when a pattern does not compile.
ks::Result<FilterChain> NewSampleFilterChain(const FilterSettings& s);

}  // namespace ks::sampling
