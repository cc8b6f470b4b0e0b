#pragma once
// The MySQL record behind the protocol-neutral QueryEvent interface: one observed
// exchange (statement, prepared-statement operation, protocol command or login).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "query/query_event.h"

namespace ks::mysql {

class DeferredExecuteText;

// Produces an event's text late (an executed prepared statement rebuilt from its
// parameters). Called at most once per event.
class TextProducer {
public:
    virtual ~TextProducer() = default;
    virtual std::string String() = 0;
    // Empties the producer so that a later event's decoder can fill it again without
    // allocating; false when it cannot be reused (it is then dropped).
    virtual bool Recycle() { return false; }
    // This producer as an execute's deferred text, when it is one (a recycled one is
    // filled again by the decoder): cheaper than a dynamic cast once per execute.
    virtual DeferredExecuteText* AsExecuteText() { return nullptr; }
};

// A producer that returns a fixed text.
class FixedText final : public TextProducer {
public:
    explicit FixedText(std::string s) : s_(std::move(s)) {}
    std::string String() override { return s_; }

private:
    std::string s_;
};

// The bytes of long statement texts that events hold until their last reader lets
// them go: the queues between the decoders and the analytics hold up to a few
// thousand events, and each may carry a long text. Past the limit an event goes on
// without its text.
class TextBudget {
public:
    explicit TextBudget(int64_t limitBytes) : limit_(limitBytes) {}
    bool TryCharge(size_t n) {
        const auto bytes = static_cast<int64_t>(n);
        if (used_.fetch_add(bytes, std::memory_order_relaxed) + bytes <= limit_) return true;
        used_.fetch_sub(bytes, std::memory_order_relaxed);
        return false;
    }
    void Release(size_t n) { used_.fetch_sub(static_cast<int64_t>(n), std::memory_order_relaxed); }
    int64_t Used() const { return used_.load(std::memory_order_relaxed); }

private:
    const int64_t limit_;
    std::atomic<int64_t> used_{0};
};

// Texts up to this long are not charged: a few thousand of them are a few megabytes.
inline constexpr size_t kUnchargedTextBytes = 2048;

struct MySQLQueryEventData {
    uint64_t query = 0;
    std::string database;
    std::string origin;
    std::string user;
    std::string action;
    std::string verb;
    std::string text;
    std::string digest;
    // May be shared with other events of the same statement; never changed once sent.
    std::shared_ptr<const std::vector<Tag>> tags;
    std::unique_ptr<TextProducer> uncookedText;
    // An earlier event's producer, emptied when that event was recycled: the decoder
    // that takes this event from the pool takes it for its next execute. Not part of
    // what the event reports.
    std::unique_ptr<TextProducer> spareText;
    CaptureTime timestamp{};
    std::chrono::nanoseconds duration{0};
    uint64_t affectedRows = 0;
    uint32_t warnings = 0;
    uint32_t connectionId = 0;
    uint16_t errors = 0;
    uint16_t flags = 0;
    bool blacklist = false;
    bool truncated = false;
    std::string textEmptyReason;
    // Where the text's bytes are charged, and how many (long texts only).
    std::shared_ptr<TextBudget> textBudget;
    size_t textCharged = 0;
};

class MySQLQueryEvent final : public QueryEvent {
public:
    MySQLQueryEvent() = default;
    explicit MySQLQueryEvent(MySQLQueryEventData d);
    ~MySQLQueryEvent() override;
    MySQLQueryEvent(const MySQLQueryEvent&) = delete;
    MySQLQueryEvent& operator=(const MySQLQueryEvent&) = delete;

    std::string Action() const override { return d_.action; }
    uint64_t AffectedRows() const override { return d_.affectedRows; }
    std::string ApplicationName() const override { return {}; }
    bool BadIndexFlag() const override { return (d_.flags & 0x0010) != 0; }
    std::string ConnectionId() const override;
    std::string Database() const override { return d_.database; }
    std::string Digest() const override { return d_.digest; }
    bool DigestIsTruncated() const override { return d_.truncated; }
    std::chrono::nanoseconds Duration() const override { return d_.duration; }
    std::string Error() const override;
    uint64_t ExaminedRows() const override { return 0; }
    bool IsBlacklisted() const override { return d_.blacklist; }
    bool IsCursorOp() const override { return false; }
    std::chrono::nanoseconds LockTime() const override { return std::chrono::nanoseconds(0); }
    bool NoIndexFlag() const override { return (d_.flags & 0x0020) != 0; }
    std::string Origin() const override { return d_.origin; }
    uint64_t QueryID() const override { return d_.query; }
    bool SlowQueryFlag() const override { return (d_.flags & 0x0800) != 0; }
    const std::vector<Tag>& Tags() const override;
    std::string Text() override;
    std::string TextEmptyReason() const override { return d_.textEmptyReason; }
    bool TextIsEmpty() const override;
    CaptureTime Timestamp() const override { return d_.timestamp; }
    std::string User() const override { return d_.user; }
    std::string Verb() const override { return d_.verb; }
    uint32_t Warnings() const override { return d_.warnings; }

    // Raw fields, for the decoder's own logging and tests.
    const MySQLQueryEventData& data() const { return d_; }
    // The fields to fill, for the decoder only and only before the event is sent.
    MySQLQueryEventData& Edit() { return d_; }
    // Makes a recycled event empty again; string buffers of ordinary size are kept so
    // that filling the event next time costs no allocation.
    void RecycleReset();
    uint16_t ErrorCode() const { return d_.errors; }
    uint16_t Flags() const { return d_.flags; }

private:
    // Guards d_.text and d_.uncookedText once the event is sent (Text and TextIsEmpty
    // may run on two consumer threads; the producer runs once). The other fields are
    // written by the decoder before the event is sent and only read after.
    mutable std::mutex textMu_;
    MySQLQueryEventData d_;
};

// An empty event from the process-wide pool of recycled events: the decoder's way of
// making events (they are dropped on other threads, and recycling them keeps the
// capture threads and the analytics off the allocator's lock).
std::shared_ptr<MySQLQueryEvent> NewMySQLQueryEvent();

}  // namespace ks::mysql
