/*
 * Decodes a peer's typed-record stream into generic value trees, then maps those trees onto
 * MetricAgentData and QuerySample. MessageReader cuts the byte stream into length-prefixed
 * messages. Decoder::Message hands each message to a ValueParser, which reads values against the
 * decoder's type table. A message with a negative id is a type definition: define() records it,
 * and later values of that type can then be read. ValueParser borrows the decoder's pending_
 * vector as scratch space, so only one message can be parsed per Decoder at a time. The To*
 * adapters check the decoded value's struct type against the field names and wire types they
 * expect before copying fields out.
 */
#include "delivery/gob_decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <cstring>
#include <limits>

#include "delivery/gob_wire.h"

namespace ks::gob {

namespace {

// Longest concrete type name of an interface value; real names are Go package paths.
constexpr size_t kMaxTypeName = 1024;

// Every error from this file carries the same "gob: " prefix.
Error Errf(std::string text) { return Error("gob: " + std::move(text)); }

WireType Builtin(Kind k, std::string name) {
    WireType t;
    t.form = WireType::Form::Builtin;
    t.builtin = k;
    t.name = std::move(name);
    return t;
}

// The names are built once for each type; every Value of that type points to this same vector
// instead of copying it.
std::shared_ptr<const std::vector<std::string>> FieldNames(const std::vector<std::pair<std::string, int64_t>>& fields) {
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(fields.size());
    for (const auto& f : fields) names->push_back(f.first);
    return names;
}

WireType Struct(std::string name, std::vector<std::pair<std::string, int64_t>> fields) {
    WireType t;
    t.form = WireType::Form::Struct;
    t.name = std::move(name);
    t.fields = std::move(fields);
    t.field_names = FieldNames(t.fields);
    return t;
}

// The type of the encoder-defined record kinds (GobEncoder and friends): only a name.
constexpr int64_t kGobEncoderTypeId = 24;

}  // namespace

// This is a linear scan over only the fields that were sent. The bound check on e.field makes a
// mismatched names vector give nullptr rather than an out-of-range read.
const Value* Value::Field(std::string_view name) const {
    if (field_names == nullptr) return nullptr;
    for (const Value& e : elems) {
        if (e.field < field_names->size() && (*field_names)[e.field] == name) return &e;
    }
    return nullptr;
}

// Reads values from one message; shares the decoder's type table.
class ValueParser {
public:
    // Each message gets a fresh parser with its own value count and depth budget. Only the
    // decoder's type table and pending_ buffer carry over between messages.
    ValueParser(Decoder& d, std::string_view in, const Decoder::More& more)
        : d_(d), pending_(d.pending_), in_(in), end_(in.size()), more_(more) {
        pending_.clear();  // what an earlier message left when it failed
    }

    size_t left() const { return end_ - pos_; }

    // A byte below 0x80 is the value itself. Otherwise the byte is the negated count of big-endian
    // bytes that follow. For example, FE 01 00 reads as n=2 and gives 0x0100 = 256. A count above
    // 8 cannot fit in 64 bits and is refused.
    Error Uint(uint64_t& out) {
        if (pos_ >= end_) return Errf("unexpected end of message");
        const auto b = static_cast<uint8_t>(in_[pos_++]);
        if (b < 0x80) {
            out = b;
            return {};
        }
        const int n = -static_cast<int>(static_cast<int8_t>(b));
        if (n > 8) return Errf("invalid unsigned integer encoding");
        if (left() < static_cast<size_t>(n)) return Errf("unexpected end of message");
        uint64_t v = 0;
        for (int k = 0; k < n; ++k) v = (v << 8) | static_cast<uint8_t>(in_[pos_++]);
        out = v;
        return {};
    }

    Error Int(int64_t& out) {
        uint64_t u = 0;
        if (auto e = Uint(u)) return e;
        out = UnZigZag(u);
        return {};
    }

    // A count of things each taking at least one byte: never more than the bytes left.
    Error Count(size_t& out, const char* what) {
        uint64_t u = 0;
        if (auto e = Uint(u)) return e;
        if (u > left())
            return Errf(fmt::format("{} count {} exceeds the {} bytes left in the message", what, u, left()));
        out = static_cast<size_t>(u);
        return {};
    }

    // Count has already checked that n fits in the bytes left, so the assign cannot read past the
    // message.
    Error Bytes(std::string& out) {
        size_t n = 0;
        if (auto e = Count(n, "byte")) return e;
        out.assign(in_.data() + pos_, n);
        pos_ += n;
        return {};
    }

    // Written as a subtraction so a huge n cannot overflow the sum. Count1 keeps values_ at or
    // below the cap, so the subtraction never underflows.
    Error Budget(size_t n) {
        if (n > kMaxValuesPerMessage - values_) return Errf("too many values in one message");
        return {};
    }

    Error Count1() {
        if (values_ >= kMaxValuesPerMessage) return Errf("too many values in one message");
        ++values_;
        return {};
    }

    // A value as sent on its own: structs directly, anything else as a one-field struct.
    Error TopValue(int64_t id, Value& out, int depth) {
        const WireType* t = d_.Type(id);
        if (t == nullptr) return Errf(fmt::format("unknown type id {}", id));
        if (t->form != WireType::Form::Struct) {
            uint64_t delta = 0;
            if (auto e = Uint(delta)) return e;
            if (delta != 0) return Errf("non-zero field delta before a single value");
        }
        return Val(id, out, depth);
    }

    // Every value, including each container element, counts against the per-message budget before
    // anything is read. The depth check bounds recursion through nested containers and interfaces.
    Error Val(int64_t id, Value& out, int depth) {
        if (depth > kMaxDepth) return Errf("values nested too deeply");
        if (auto e = Count1()) return e;
        const WireType* t = d_.Type(id);
        if (t == nullptr) return Errf(fmt::format("unknown type id {}", id));
        out.type_id = id;
        switch (t->form) {
            case WireType::Form::Builtin: return builtin(t->builtin, out, depth);
            case WireType::Form::Opaque: out.kind = Kind::Bytes; return Bytes(out.str);
            case WireType::Form::Array:
            case WireType::Form::Slice: {
                out.kind = t->form == WireType::Form::Array ? Kind::Array : Kind::Slice;
                size_t n = 0;
                if (auto e = Count(n, "element")) return e;
                // An array's element count must match the length declared in its type exactly.
                if (t->form == WireType::Form::Array && static_cast<int64_t>(n) != t->len) {
                    return Errf(fmt::format("array of length {} sent with {} elements", t->len, n));
                }
                if (auto e = Budget(n)) return e;
                // Gathered as elements arrive: a count that lies costs nothing up front.
                const size_t first = pending_.size();
                for (size_t k = 0; k < n; ++k) {
                    if (auto e = Elem(t->elem, depth + 1)) return e;
                }
                Collect(out, first);
                return {};
            }
            case WireType::Form::Map: {
                out.kind = Kind::Map;
                size_t n = 0;
                if (auto e = Count(n, "map entry")) return e;
                // A map entry is a key and a value, so it needs at least two bytes. Six bytes left
                // therefore allow at most three entries.
                if (n > left() / 2) return Errf("map entry count exceeds the bytes left in the message");
                // Two values are reserved per entry, one for the key and one for the value.
                if (auto e = Budget(2 * n)) return e;
                const size_t first = pending_.size();
                for (size_t k = 0; k < n; ++k) {
                    if (auto e = Elem(t->key, depth + 1)) return e;
                    if (auto e = Elem(t->elem, depth + 1)) return e;
                }
                Collect(out, first);
                return {};
            }
            case WireType::Form::Struct: return structVal(id, out, depth);
        }
        return Errf("bad type");
    }

    // After a whole value, the message must be used up.
    Error Done() const {
        if (pos_ != end_) return Errf(fmt::format("{} bytes of extra data after a value", end_ - pos_));
        return {};
    }

private:
    // One element of the container being decoded, kept in `pending_` until it ends.
    Error Elem(int64_t id, int depth, uint32_t field = 0) {
        Value v;
        v.field = field;
        if (auto e = Val(id, v, depth)) return e;
        pending_.push_back(std::move(v));
        return {};
    }

    // Moves the elements pending from `first` on into `out`, in one block of their size.
    void Collect(Value& out, size_t first) {
        const auto from = pending_.begin() + static_cast<std::ptrdiff_t>(first);
        out.elems.assign(std::make_move_iterator(from), std::make_move_iterator(pending_.end()));
        pending_.erase(from, pending_.end());
    }

    // Field deltas are relative to the previous field, starting from -1. For a three-field type, a
    // delta of 1 selects field 0, and a following delta of 2 selects field 2. A zero delta ends
    // the struct.
    Error structVal(int64_t id, Value& out, int depth) {
        out.kind = Kind::Struct;
        const size_t first = pending_.size();
        int64_t field = -1;
        for (;;) {
            uint64_t delta = 0;
            if (auto e = Uint(delta)) return e;
            if (delta == 0) break;
            // Look the type up again each time: an interface field may define new types.
            const WireType* t = d_.Type(id);
            // The first test rejects huge deltas before the addition. The second keeps the new
            // index inside the field list. When field is -1, its unsigned cast plus delta wraps to
            // delta-1. With three fields, a delta of 3 gives index 2 and is accepted; a delta of 4
            // is refused.
            if (delta > t->fields.size() || static_cast<uint64_t>(field) + delta >= t->fields.size()) {
                return Errf(fmt::format("field number out of range in {}", t->name));
            }
            field += static_cast<int64_t>(delta);
            if (auto e = Elem(t->fields[static_cast<size_t>(field)].second, depth + 1, static_cast<uint32_t>(field))) {
                return e;
            }
        }
        // Only the fields that were sent appear in elems, each tagged with its number; absent
        // fields are simply missing from the tree.
        out.field_names = d_.Type(id)->field_names;
        Collect(out, first);
        return {};
    }

    // Bytes and String share one representation, with only the kind telling them apart.
    Error builtin(Kind k, Value& out, int depth) {
        out.kind = k;
        switch (k) {
            case Kind::Bool: {
                uint64_t u = 0;
                if (auto e = Uint(u)) return e;
                out.b = u != 0;
                return {};
            }
            case Kind::Int: return Int(out.i);
            case Kind::Uint: return Uint(out.u);
            case Kind::Float: {
                uint64_t u = 0;
                if (auto e = Uint(u)) return e;
                // BitsFloat turns the wire's unsigned integer back into a double. The Complex case
                // applies it to each of its two parts.
                out.f = BitsFloat(u);
                return {};
            }
            case Kind::Complex: {
                uint64_t re = 0, im = 0;
                if (auto e = Uint(re)) return e;
                if (auto e = Uint(im)) return e;
                out.f = BitsFloat(re);
                out.imag = BitsFloat(im);
                return {};
            }
            case Kind::Bytes:
            case Kind::String: return Bytes(out.str);
            case Kind::Interface: return iface(out, depth);
            default: return Errf("bad built-in type");
        }
    }

    // The concrete type name is length-checked twice: against the bytes left, and against
    // kMaxTypeName.
    Error iface(Value& out, int depth) {
        size_t n = 0;
        if (auto e = Count(n, "type name byte")) return e;
        if (n > kMaxTypeName) return Errf(fmt::format("interface type name of {} bytes is too long", n));
        out.str.assign(in_.data() + pos_, n);
        pos_ += n;
        if (n == 0) return {};  // nil
        // Types of the concrete value may be defined here, each followed by a count.
        int64_t id = 0;
        for (;;) {
            if (auto e = nextMessageIfDone()) return e;
            if (auto e = Int(id)) return e;
            // A non-negative id ends the type definitions and names the concrete value's type. A
            // negative id defines type -id, with the same meaning as at the top level of a
            // message.
            if (id >= 0) break;
            // Negating the minimum int64 would overflow, so it is refused before the negation
            // below.
            if (id == std::numeric_limits<int64_t>::min()) return Errf("invalid type id");
            Value wire;
            if (auto e = Val(kWireTypeId, wire, depth + 1)) return e;
            if (auto e = d_.define(-id, wire)) return e;
            // After a definition, any bytes still left in this message begin with an unsigned
            // count, which is read and discarded here.
            if (left() > 0) {
                uint64_t skip = 0;
                if (auto e = Uint(skip)) return e;
            }
        }
        // The value's byte length fixes where it must end. Done() then requires the nested value
        // to use exactly those bytes.
        size_t len = 0;
        if (auto e = Count(len, "interface value byte")) return e;
        const size_t outerEnd = end_;
        // Count guaranteed that len is at most left(), so the narrowed end stays inside the
        // current message.
        end_ = pos_ + len;
        ++bounded_;
        // An interface that is not nil holds its concrete value as its single element.
        out.elems.resize(1);
        if (auto e = TopValue(id, out.elems[0], depth + 1)) return e;
        if (auto e = Done()) return e;
        --bounded_;
        end_ = outerEnd;
        return {};
    }

    // Inside an interface's type definitions the value may go on in the next message;
    // never inside a value whose byte count was given (its end is fixed).
    Error nextMessageIfDone() {
        // It moves on only when the current message is used up, no interface length is in force,
        // and a supplier was given. Without a supplier, reading simply fails with an unexpected
        // end.
        if (pos_ < end_ || bounded_ > 0 || !more_) return {};
        auto m = more_();
        // Running out of stream here is a truncation, not a clean end, so Eof is turned into an
        // ordinary error.
        if (!m) return m.error().is_eof() ? Errf("stream ended inside a value") : m.error();
        // The new view replaces the old one entirely, because MessageReader may reuse the old
        // message's memory.
        in_ = *m;
        pos_ = 0;
        end_ = in_.size();
        return {};
    }

    Decoder& d_;
    // The vector belongs to the decoder, so its capacity survives across messages.
    std::vector<Value>& pending_;  // the decoder's, reused from message to message
    std::string_view in_;
    size_t pos_ = 0;
    size_t end_;
    const Decoder::More& more_;
    int bounded_ = 0;  // interface values being read within their byte count
    size_t values_ = 0;
};

namespace {

// The types every stream knows: the basic ones and those describing types, by id.
struct BuiltinTable {
    // The table is indexed directly by id. known marks which ids below the first user id actually
    // have a type; unmarked slots make Type return nullptr.
    std::array<WireType, kFirstUserId> types;
    std::array<bool, kFirstUserId> known{};
};

const BuiltinTable& Builtins() {
    // The table is built once on first use; C++ guarantees that a function-local static is
    // initialized only once, even with concurrent callers.
    static const BuiltinTable table = [] {
        std::map<int64_t, WireType> t;
        t[kBoolId] = Builtin(Kind::Bool, "bool");
        t[kIntId] = Builtin(Kind::Int, "int");
        t[kUintId] = Builtin(Kind::Uint, "uint");
        t[kFloatId] = Builtin(Kind::Float, "float");
        t[kBytesId] = Builtin(Kind::Bytes, "bytes");
        t[kStringId] = Builtin(Kind::String, "string");
        t[kComplexId] = Builtin(Kind::Complex, "complex");
        t[kInterfaceId] = Builtin(Kind::Interface, "interface");
        // The field order matters: a definition's form is chosen by which field is sent, and
        // define() reads it by name from this list.
        t[kWireTypeId] = Struct("wireType", {{"ArrayT", kArrayTypeId},
                                             {"SliceT", kSliceTypeId},
                                             {"StructT", kStructTypeId},
                                             {"MapT", kMapTypeId},
                                             {"GobEncoderT", kGobEncoderTypeId},
                                             {"BinaryMarshalerT", kGobEncoderTypeId},
                                             {"TextMarshalerT", kGobEncoderTypeId}});
        t[kArrayTypeId] = Struct("arrayType", {{"CommonType", kCommonTypeId}, {"Elem", kIntId}, {"Len", kIntId}});
        t[kCommonTypeId] = Struct("CommonType", {{"Name", kStringId}, {"Id", kIntId}});
        t[kSliceTypeId] = Struct("sliceType", {{"CommonType", kCommonTypeId}, {"Elem", kIntId}});
        t[kStructTypeId] = Struct("structType", {{"CommonType", kCommonTypeId}, {"Field", kFieldSliceId}});
        t[kFieldTypeId] = Struct("fieldType", {{"Name", kStringId}, {"Id", kIntId}});
        WireType fields;
        fields.form = WireType::Form::Slice;
        fields.name = "[]*fieldType";
        fields.elem = kFieldTypeId;
        t[kFieldSliceId] = fields;
        t[kMapTypeId] = Struct("mapType", {{"CommonType", kCommonTypeId}, {"Key", kIntId}, {"Elem", kIntId}});
        // The three encoder-defined kinds share this one description, which carries only the
        // common name and id.
        t[kGobEncoderTypeId] = Struct("gobEncoderType", {{"CommonType", kCommonTypeId}});
        BuiltinTable b;
        for (auto& [id, type] : t) {
            b.types[static_cast<size_t>(id)] = std::move(type);
            b.known[static_cast<size_t>(id)] = true;
        }
        return b;
    }();
    return table;
}

}  // namespace

Decoder::Decoder() = default;

// Ids below the first user id come from the fixed table and every other id from the peer's
// definitions. Negative ids always give nullptr.
const WireType* Decoder::Type(int64_t id) const {
    if (id < kFirstUserId) {
        if (id < 0) return nullptr;
        const BuiltinTable& b = Builtins();
        const auto k = static_cast<size_t>(id);
        return b.known[k] ? &b.types[k] : nullptr;
    }
    auto it = types_.find(id);
    return it == types_.end() ? nullptr : &it->second;
}

Error Decoder::define(int64_t id, const Value& wire) {
    // Peers may neither redefine a built-in id nor define the same id twice. The kMaxTypes cap
    // bounds the table's growth on one stream.
    if (id < kFirstUserId) return Errf(fmt::format("type id {} is reserved", id));
    if (types_.count(id) != 0) return Errf(fmt::format("type id {} defined twice", id));
    if (types_.size() >= kMaxTypes) return Errf("too many type definitions");
    // Fields that were not sent decode as absent, so a missing name reads as an empty string here.
    auto common = [](const Value& v) -> std::string {
        const Value* c = v.Field("CommonType");
        const Value* n = c == nullptr ? nullptr : c->Field("Name");
        return n == nullptr ? std::string() : n->str;
    };
    // A missing integer field is a zero value that was not sent, so 0 is the right default.
    auto intField = [](const Value& v, std::string_view name) -> int64_t {
        const Value* f = v.Field(name);
        return f == nullptr ? 0 : f->i;
    };
    WireType t;
    // The first description present wins; the others are never sent together.
    if (wire.elems.empty() || wire.field_names == nullptr) {
        return Errf(fmt::format("type id {} defined without a description", id));
    }
    // structVal only accepts field numbers below the type's field count, so this index is within
    // field_names.
    const std::string& form = (*wire.field_names)[wire.elems.front().field];
    const Value& d = wire.elems.front();
    t.name = common(d);
    if (form == "ArrayT") {
        t.form = WireType::Form::Array;
        t.elem = intField(d, "Elem");
        t.len = intField(d, "Len");
        // The length must be non-negative. Otherwise the check in Val, which casts the element
        // count to int64 and compares it with len, could never match.
        if (t.len < 0) return Errf(fmt::format("array type {} has a negative length", id));
    } else if (form == "SliceT") {
        t.form = WireType::Form::Slice;
        t.elem = intField(d, "Elem");
    } else if (form == "StructT") {
        t.form = WireType::Form::Struct;
        if (const Value* fs = d.Field("Field")) {
            t.fields.reserve(fs->elems.size());
            for (const Value& f : fs->elems) {
                const Value* n = f.Field("Name");
                // A field whose Name was not sent gets an empty name, so no adapter lookup by name
                // will find it.
                t.fields.emplace_back(n == nullptr ? std::string() : n->str, intField(f, "Id"));
            }
        }
        t.field_names = FieldNames(t.fields);
    } else if (form == "MapT") {
        t.form = WireType::Form::Map;
        t.key = intField(d, "Key");
        t.elem = intField(d, "Elem");
    } else {
        // GobEncoderT, BinaryMarshalerT and TextMarshalerT all land here, and Val reads their
        // values as a byte string.
        t.form = WireType::Form::Opaque;  // a value the sender encodes itself, sent as bytes
    }
    types_[id] = std::move(t);
    return {};
}

// A negative leading id means a type definition, which produces no value. A non-negative id is the
// type of the value that follows.
Result<std::optional<Value>> Decoder::Message(std::string_view msg, const More& more) {
    ValueParser p(*this, msg, more);
    int64_t id = 0;
    if (auto e = p.Int(id)) return e;
    if (id < 0) {
        if (id == std::numeric_limits<int64_t>::min()) return Errf("invalid type id");
        Value wire;
        if (auto e = p.Val(kWireTypeId, wire, 0)) return e;
        if (auto e = p.Done()) return e;
        // The definition is stored only after the whole message parsed and was used up exactly, so
        // a malformed definition leaves the table unchanged.
        if (auto e = define(-id, wire)) return e;
        return std::optional<Value>();
    }
    Value v;
    if (auto e = p.TopValue(id, v, 0)) return e;
    if (auto e = p.Done()) return e;
    return std::optional<Value>(std::move(v));
}

// Reserving up front means the buffer never reallocates, since fill never lets it grow past 4096
// bytes.
MessageReader::MessageReader(Reader reader) : reader_(std::move(reader)) { buf_.reserve(4096); }

// Unread bytes are first moved to the front, so the room computed below covers the whole free
// buffer. Callers ask for at most 4096 bytes, and at most 9 for a length header.
Error MessageReader::fill(size_t want) {
    if (buf_.size() - pos_ >= want) return {};
    buf_.erase(0, pos_);
    pos_ = 0;
    char chunk[4096];
    while (buf_.size() < want) {
        const size_t room = sizeof chunk - buf_.size();
        auto r = reader_(chunk, room);
        if (!r) return r.error();
        // A count of zero or one larger than the room asked for would stall the loop or overrun
        // chunk, so both are refused.
        if (*r == 0 || *r > room) return Error("gob: reader returned an invalid count");
        buf_.append(chunk, *r);
    }
    return {};
}

Result<std::string_view> MessageReader::Next() {
    for (;;) {
        // Fill errors pass through unchanged here, so a stream that ends before any byte of a new
        // message reports Eof.
        if (auto e = fill(1)) return e;  // a clean end between messages stays Eof
        auto unexpected = [](const Error& e) { return e.is_eof() ? Errf("stream ended inside a message") : e; };
        const auto b = static_cast<uint8_t>(buf_[pos_]);
        uint64_t len = b;
        size_t head = 1;
        // The length prefix uses the same encoding as integers. FE 12 34 gives 0x1234 = 4660
        // bytes, which is too long for the buffer and takes the path below; a single byte 05 gives
        // 5.
        if (b >= 0x80) {
            const int n = -static_cast<int>(static_cast<int8_t>(b));
            if (n > 8) return Errf("invalid message length");
            head += static_cast<size_t>(n);
            if (auto e = fill(head)) return unexpected(e);
            len = 0;
            for (size_t k = 1; k < head; ++k) len = (len << 8) | static_cast<uint8_t>(buf_[pos_ + k]);
        }
        if (len > kMaxMessageSize) return Errf(fmt::format("message too long ({} bytes)", len));
        // The header is consumed only after the length is known to be acceptable.
        pos_ += head;
        if (len == 0) continue;  // empty messages carry nothing; Go's decoder skips them too
        const auto n = static_cast<size_t>(len);
        if (n <= 4096) {
            if (auto e = fill(n)) return unexpected(e);
            // The view points into buf_ and stays valid only until the next fill moves or compacts
            // it.
            std::string_view msg(buf_.data() + pos_, n);
            pos_ += n;
            return msg;
        }
        // Longer than the buffer: gather it apart. It grows with what actually arrives,
        // so a length prefix that lies costs no more memory than the bytes sent.
        big_.assign(buf_, pos_, buf_.size() - pos_);
        buf_.clear();
        pos_ = 0;
        char chunk[4096];
        while (big_.size() < n) {
            // Each read asks for no more than the message still needs, so bytes of the next
            // message never end up in big_.
            auto r = reader_(chunk, std::min(sizeof chunk, n - big_.size()));
            if (!r) return unexpected(r.error());
            if (*r == 0 || *r > std::min(sizeof chunk, n - big_.size())) {
                return Error("gob: reader returned an invalid count");
            }
            big_.append(chunk, *r);
        }
        return std::string_view(big_);
    }
}

namespace {

// Go refuses to store a wire value into a field of an incompatible type; so do we.
Error WrongType(std::string_view record, std::string_view field) {
    return Errf(fmt::format("field {} of {} has the wrong type", field, record));
}

// Checks that the fields of struct type `id` named in `want` have the wire types given,
// and that at least one of them is present.
Error CheckFields(const Decoder& types, int64_t id, std::string_view record,
                  std::initializer_list<std::pair<std::string_view, int64_t>> want) {
    const WireType* t = types.Type(id);
    if (t == nullptr || t->form != WireType::Form::Struct) {
        return Errf(fmt::format("{} expected, got {}", record, t == nullptr ? "an unknown type" : t->name));
    }
    bool any = false;
    for (const auto& [name, ftype] : t->fields) {
        for (const auto& [wname, wtype] : want) {
            if (name != wname) continue;
            any = true;
            if (wtype != 0 && ftype != wtype) return WrongType(record, name);
        }
    }
    // A struct that shares no field names with the record is some other record type, and is
    // refused rather than decoded as all zero.
    if (!any) return Errf(fmt::format("no fields of {} in common with {}", record, t->name));
    return {};
}

template <class T>
Error UintField(const Value& v, std::string_view name, std::string_view record, T& out) {
    const Value* f = v.Field(name);
    if (f == nullptr) return {};
    if (f->u > std::numeric_limits<T>::max()) return Errf(fmt::format("field {} of {} out of range", name, record));
    out = static_cast<T>(f->u);
    return {};
}

// An absent field leaves out unchanged, which matches the zero value Go leaves out of the wire.
void StrField(const Value& v, std::string_view name, std::string& out) {
    if (const Value* f = v.Field(name)) out = f->str;
}

}  // namespace

// CheckFields checks the value's type before any field is read, so a value of another record type
// fails here.
Result<MetricAgentData> ToMetricAgentData(const Value& v, const Decoder& types) {
    constexpr std::string_view kRecord = "MetricAgentData";
    if (auto e =
            CheckFields(types, v.type_id, kRecord, {{"Type", kUintId}, {"Name", kStringId}, {"Value", kStringId}})) {
        return e;
    }
    MetricAgentData d;
    if (auto e = UintField(v, "Type", kRecord, d.Type)) return e;
    StrField(v, "Name", d.Name);
    StrField(v, "Value", d.Value);
    return d;
}

Result<QuerySample> ToQuerySample(const Value& v, const Decoder& types) {
    constexpr std::string_view kRecord = "QuerySample";
    // Entries typed 0 are composite fields; their shape is checked below as they are read, by
    // kind.
    if (auto e = CheckFields(types, v.type_id, kRecord,
                             {{"Query", kUintId},
                              {"Database", kStringId},
                              {"User", kStringId},
                              {"Origin", kStringId},
                              {"ApplicationName", kStringId},
                              {"Host", kUintId},
                              {"Ts", kUintId},
                              {"Latency", kFloatId},
                              {"Text", kBytesId},
                              {"Truncated", kBoolId},
                              {"SampleError", kStringId},
                              {"SampleWarnings", kUintId},
                              {"Plan", kInterfaceId},
                              {"FailedRules", 0},
                              {"ExplainError", 0},
                              {"ConnectionId", kStringId},
                              {"Internal", 0},
                              {"TextEmptyReason", kStringId}})) {
        return e;
    }
    QuerySample s;
    if (auto e = UintField(v, "Query", kRecord, s.Query)) return e;
    if (auto e = UintField(v, "Host", kRecord, s.Host)) return e;
    if (auto e = UintField(v, "Ts", kRecord, s.Ts)) return e;
    if (auto e = UintField(v, "SampleWarnings", kRecord, s.SampleWarnings)) return e;
    StrField(v, "Database", s.Database);
    StrField(v, "User", s.User);
    StrField(v, "Origin", s.Origin);
    StrField(v, "ApplicationName", s.ApplicationName);
    StrField(v, "Text", s.Text);
    StrField(v, "SampleError", s.SampleError);
    StrField(v, "ConnectionId", s.ConnectionId);
    StrField(v, "TextEmptyReason", s.TextEmptyReason);
    if (const Value* f = v.Field("Latency")) s.Latency = f->f;
    if (const Value* f = v.Field("Truncated")) s.Truncated = f->b;
    if (const Value* f = v.Field("FailedRules")) {
        if (f->kind != Kind::Slice) return WrongType(kRecord, "FailedRules");
        for (const Value& r : f->elems) {
            if (r.kind != Kind::Struct) return WrongType(kRecord, "FailedRules");
            RuleResult rr;
            StrField(r, "Id", rr.Id);
            StrField(r, "Message", rr.Message);
            s.FailedRules.push_back(std::move(rr));
        }
    }
    if (const Value* f = v.Field("ExplainError")) {
        if (f->kind != Kind::Struct) return WrongType(kRecord, "ExplainError");
        ExplainError ee;
        if (const Value* c = f->Field("Code")) {
            // The nested struct's Code field is checked by kind, since CheckFields only examined
            // QuerySample's own field list.
            if (c->kind != Kind::Int) return WrongType("ExplainError", "Code");
            ee.Code = c->i;
        }
        StrField(*f, "CodeStr", ee.CodeStr);
        StrField(*f, "Message", ee.Message);
        s.ExplainErr = std::move(ee);
    }
    if (const Value* f = v.Field("Internal")) {
        if (f->kind != Kind::Map) return WrongType(kRecord, "Internal");
        // A map's elems alternate key and value, so they are read in pairs. The k + 1 bound stops
        // before any unpaired trailing element.
        for (size_t k = 0; k + 1 < f->elems.size(); k += 2) {
            const Value& key = f->elems[k];
            const Value& val = f->elems[k + 1];
            // Each key must be a String and each value Bytes; any other kind rejects the whole
            // record.
            if (key.kind != Kind::String || val.kind != Kind::Bytes) return WrongType(kRecord, "Internal");
            s.Internal[key.str] = std::vector<uint8_t>(val.str.begin(), val.str.end());
        }
    }
    return s;
}

// The stream is served to a MessageReader from memory, in pieces of whatever size the reader asks
// for.
Result<std::vector<Value>> DecodeAll(std::string_view stream, Decoder* types) {
    size_t pos = 0;
    MessageReader reader([&](char* buf, size_t n) -> Result<size_t> {
        if (pos >= stream.size()) return Error::Eof();
        const size_t k = std::min(n, stream.size() - pos);
        std::memcpy(buf, stream.data() + pos, k);
        pos += k;
        return k;
    });
    Decoder own;
    // Without a caller-supplied decoder, a local one holds the types and is discarded when the
    // function returns.
    Decoder& d = types != nullptr ? *types : own;
    std::vector<Value> out;
    bool pendingTypes = false;
    for (;;) {
        auto msg = reader.Next();
        if (!msg) {
            if (msg.error().is_eof()) {
                // A definition that is never followed by a value is treated as a truncated stream.
                if (pendingTypes) return Errf("stream ended after type definitions without a value");
                return out;
            }
            return msg.error();
        }
        // The supplier pulls further messages from the same reader, for interface values that
        // continue past this message.
        auto v = d.Message(*msg, [&] { return reader.Next(); });
        if (!v) return v.error();
        // This is true only when the message just read was a type definition.
        pendingTypes = !v->has_value();
        if (v->has_value()) out.push_back(std::move(**v));
    }
}

}  // namespace ks::gob
