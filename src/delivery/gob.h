#pragma once
// The typed-record stream spoken with the sibling metrics agent (Go's encoding/gob
// wire format): each stream first describes its record types, then carries values of
// them. We write QuerySample records and read MetricAgentData records; the decoder
// faces a peer, so every length and count it reads is capped and any malformed input
// ends in an error, never a crash or an unbounded allocation.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/metric_agent_data.h"
#include "core/query_sample.h"

namespace ks::gob {

// Writes all of `bytes` or fails.
using Writer = std::function<Error(std::string_view bytes)>;
// Reads up to `n` bytes into `buf`; returns how many (at least 1), or an error
// (Error::Eof() at the end of the stream).
using Reader = std::function<Result<size_t>(char* buf, size_t n)>;

// One stream of QuerySample records: the first Encode also writes the type
// descriptions. A write error leaves the encoder unusable (the stream is broken). A
// sample whose message would exceed the decoder's cap (1 MiB) is refused with an error
// and the stream stays usable.
class QuerySampleEncoder {
public:
    explicit QuerySampleEncoder(Writer writer);
    Error Encode(const QuerySample& sample);

private:
    Writer writer_;
    bool typesSent_ = false;
    bool broken_ = false;
    std::string msg_;  // reused for every message: no allocation per sample once grown
};

// One stream of MetricAgentData records, as the sibling metrics agent writes them: the
// first Encode also writes the type description. A write error leaves the encoder
// unusable.
class MetricAgentDataEncoder {
public:
    explicit MetricAgentDataEncoder(Writer writer);
    Error Encode(const MetricAgentData& record);

private:
    Writer writer_;
    bool typesSent_ = false;
    bool broken_ = false;
    std::string msg_;
};

// One stream of MetricAgentData records, read through a 4096-byte buffer.
class MetricAgentDataReader {
public:
    explicit MetricAgentDataReader(Reader reader);
    ~MetricAgentDataReader();
    MetricAgentDataReader(const MetricAgentDataReader&) = delete;
    MetricAgentDataReader& operator=(const MetricAgentDataReader&) = delete;
    // The next record; Error::Eof() when the stream ended cleanly between records. Any
    // other error (a read error, a malformed or truncated stream, a record of the wrong
    // type) is final: later calls return it again, and the caller reconnects.
    Result<MetricAgentData> Next();

private:
    struct State;
    State* state_ = nullptr;
};

}  // namespace ks::gob
