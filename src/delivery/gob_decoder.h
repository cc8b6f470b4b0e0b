#pragma once
// A generic decoder of the typed-record stream: type definitions are kept per stream and
// values come out as a tree that typed adapters (MetricAgentData, QuerySample) read by
// field name. Everything it reads comes from a peer, so all lengths, counts and depths
// are capped and checked against the bytes actually present.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/metric_agent_data.h"
#include "core/query_sample.h"
#include "delivery/gob.h"

namespace ks::gob {

// Longest message accepted. Our peer sends server variables and connection hints, a few
// kilobytes at most; a length far beyond that is a broken or hostile stream, and taking
// it at its word would let one length prefix reserve arbitrary memory.
inline constexpr size_t kMaxMessageSize = 1 << 20;
// Type definitions per stream: a real peer defines a handful.
inline constexpr size_t kMaxTypes = 1024;
// Nesting of values (structs, slices, maps, interfaces) inside one message; recursive
// types are legal, so without this a deep value would exhaust the stack.
inline constexpr int kMaxDepth = 64;
// Values decoded from one message. Every value takes at least one byte, so the message
// size already bounds this; the cap keeps the tree's memory a small multiple of it.
inline constexpr size_t kMaxValuesPerMessage = 1 << 17;

enum class Kind : uint8_t { Bool, Int, Uint, Float, Complex, Bytes, String, Interface, Array, Slice, Map, Struct };

// One decoded value. Only the members of its kind are meaningful.
struct Value {
    Kind kind = Kind::Struct;
    int64_t type_id = 0;  // the wire type it was decoded as
    bool b = false;
    int64_t i = 0;
    uint64_t u = 0;
    double f = 0;     // Float; Complex real part
    double imag = 0;  // Complex imaginary part
    // Bytes and String: the bytes. Interface: the concrete type name ("" for nil).
    std::string str;
    // Array, Slice: the elements. Map: keys and values alternating. Interface: the
    // concrete value when not nil. Struct: the fields that were sent.
    std::vector<Value> elems;
    // Struct: the names of its type's fields, shared with the type (and with every other
    // value of it) rather than copied into each value.
    std::shared_ptr<const std::vector<std::string>> field_names;
    uint32_t field = 0;  // a struct's field: its number in the struct's type

    // A struct's field by name, or nullptr when it was not sent (zero) or unknown.
    const Value* Field(std::string_view name) const;
};

// A type as described on the wire.
struct WireType {
    enum class Form : uint8_t { Builtin, Array, Slice, Struct, Map, Opaque };
    Form form = Form::Builtin;
    Kind builtin = Kind::Bool;  // Form::Builtin
    std::string name;
    int64_t elem = 0;                                     // Array, Slice, Map
    int64_t key = 0;                                      // Map
    int64_t len = 0;                                      // Array
    std::vector<std::pair<std::string, int64_t>> fields;  // Struct
    // Struct: the names of `fields`, which its values share.
    std::shared_ptr<const std::vector<std::string>> field_names;
};

// The per-stream state: the type definitions received so far.
class Decoder {
public:
    Decoder();
    // The next message of the stream, for a value that continues past its first one.
    using More = std::function<Result<std::string_view>()>;
    // Decodes one message without its length prefix: a type definition (returns
    // nullopt) or a value (returned with its type id in `type_id`). Go's encoder ends
    // the message where an interface value defines new types and carries on with the
    // value in the next one; `more` supplies it (without it such a value is an error).
    Result<std::optional<Value>> Message(std::string_view msg, const More& more = {});
    // The type of `id`, or nullptr when it is not defined.
    const WireType* Type(int64_t id) const;

private:
    friend class ValueParser;
    Error define(int64_t id, const Value& wire);
    std::map<int64_t, WireType> types_;  // those the peer defined (ids from the first user id up)
    // The finished elements of the containers being decoded, innermost last; each
    // container takes its own as one exactly sized block when it ends. Kept from one
    // message to the next so that a steady stream allocates only the values' blocks.
    std::vector<Value> pending_;
};

// Splits a byte stream read through a Reader into messages, through a 4096-byte buffer.
class MessageReader {
public:
    explicit MessageReader(Reader reader);
    // The next message without its length prefix, valid until the next call; Error::Eof()
    // when the stream ends cleanly between messages, another error when it ends inside one.
    Result<std::string_view> Next();

private:
    Error fill(size_t want);  // until at least `want` bytes are buffered
    Reader reader_;
    std::string buf_;  // buffered bytes start at pos_
    size_t pos_ = 0;
    std::string big_;  // a message that does not fit the buffer
};

// Typed adapters; fields are matched by name, fields we do not know are ignored, and a
// field of the wrong wire type is an error, as Go's decoder does it.
Result<MetricAgentData> ToMetricAgentData(const Value& v, const Decoder& types);
Result<QuerySample> ToQuerySample(const Value& v, const Decoder& types);

// Decodes every value of a whole stream held in memory (tests, fuzzing); `types`, when
// given, receives the stream's type definitions.
Result<std::vector<Value>> DecodeAll(std::string_view stream, Decoder* types = nullptr);

}  // namespace ks::gob
