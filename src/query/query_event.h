#pragma once
// The protocol-neutral view of one observed exchange, as the analytics consume it.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/capture_time.h"

namespace ks {

// A name/value pair found by the digester in a block comment.
struct Tag {
    std::string Name;
    std::string Value;
    friend bool operator==(const Tag&, const Tag&) = default;
};

class QueryEvent {
public:
    virtual ~QueryEvent() = default;
    virtual std::string Action() const = 0;
    virtual uint64_t AffectedRows() const = 0;
    virtual std::string ApplicationName() const = 0;
    virtual bool BadIndexFlag() const = 0;
    virtual std::string ConnectionId() const = 0;
    virtual std::string Database() const = 0;
    virtual std::string Digest() const = 0;
    virtual bool DigestIsTruncated() const = 0;
    virtual std::chrono::nanoseconds Duration() const = 0;
    virtual std::string Error() const = 0;
    virtual uint64_t ExaminedRows() const = 0;
    virtual bool IsBlacklisted() const = 0;
    virtual bool IsCursorOp() const = 0;
    virtual std::chrono::nanoseconds LockTime() const = 0;
    virtual bool NoIndexFlag() const = 0;
    virtual std::string Origin() const = 0;
    virtual uint64_t QueryID() const = 0;
    virtual bool SlowQueryFlag() const = 0;
    virtual const std::vector<Tag>& Tags() const = 0;
    // Produces deferred text at most once, even when two consumers ask at the same time.
    virtual std::string Text() = 0;
    virtual std::string TextEmptyReason() const = 0;
    virtual bool TextIsEmpty() const = 0;
    virtual CaptureTime Timestamp() const = 0;
    virtual std::string User() const = 0;
    virtual std::string Verb() const = 0;
    virtual uint32_t Warnings() const = 0;
};

// Optional second interface: internal data a sampler attaches to a sample.
class QueryEventInternal {
public:
    virtual ~QueryEventInternal() = default;
    virtual std::map<std::string, std::vector<uint8_t>> Internal() const = 0;
};

// Events are shared by the fan-out's consumers on different threads.
using QueryEventPtr = std::shared_ptr<QueryEvent>;

}  // namespace ks
