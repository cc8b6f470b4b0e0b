#include "delivery/gob.h"

#include <utility>

#include "delivery/gob_decoder.h"
#include "delivery/gob_wire.h"

namespace ks::gob {

namespace {

// Our type ids; any id from the first user id up is ours to choose.
constexpr int64_t kSampleId = 65;
constexpr int64_t kRuleId = 66;
constexpr int64_t kRulesId = 67;
constexpr int64_t kExplainId = 68;
constexpr int64_t kInternalId = 69;

// Room left in front of each message for its length prefix, filled in once the
// body's size is known (an unsigned takes at most nine bytes).
constexpr size_t kPrefixRoom = 9;

void PutCommon(std::string& out, std::string_view name, int64_t id) {
    out.push_back(1);  // CommonType
    out.push_back(1);  // Name
    PutBytes(out, name);
    out.push_back(1);  // Id
    PutInt(out, id);
    out.push_back(0);
}

// One complete type definition message, length prefix included.
std::string DefinitionMessage(int64_t id, const std::string& body) {
    std::string msg;
    PutInt(msg, -id);
    msg += body;
    std::string out;
    PutUint(out, msg.size());
    return out + msg;
}

std::string StructDef(int64_t id, std::string_view name,
                      std::initializer_list<std::pair<std::string_view, int64_t>> fields) {
    std::string b;
    b.push_back(3);  // StructT
    PutCommon(b, name, id);
    b.push_back(1);  // Field
    PutUint(b, fields.size());
    for (const auto& [fname, ftype] : fields) {
        b.push_back(1);
        PutBytes(b, fname);
        b.push_back(1);
        PutInt(b, ftype);
        b.push_back(0);
    }
    b.push_back(0);  // end of structType
    b.push_back(0);  // end of wireType
    return DefinitionMessage(id, b);
}

std::string SliceDef(int64_t id, std::string_view name, int64_t elem) {
    std::string b;
    b.push_back(2);  // SliceT
    PutCommon(b, name, id);
    b.push_back(1);
    PutInt(b, elem);
    b.push_back(0);
    b.push_back(0);
    return DefinitionMessage(id, b);
}

std::string MapDef(int64_t id, std::string_view name, int64_t key, int64_t elem) {
    std::string b;
    b.push_back(4);  // MapT
    PutCommon(b, name, id);
    b.push_back(1);
    PutInt(b, key);
    b.push_back(1);
    PutInt(b, elem);
    b.push_back(0);
    b.push_back(0);
    return DefinitionMessage(id, b);
}

// The descriptions sent once at the start of every stream. The field order here fixes
// the field numbers used by Encode. Plan is left out: this agent never has one, and the
// receiver matches fields by name.
const std::string& TypeDefinitions() {
    static const std::string defs = [] {
        std::string d;
        d += StructDef(kSampleId, "QuerySample",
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
                        {"FailedRules", kRulesId},
                        {"ExplainError", kExplainId},
                        {"ConnectionId", kStringId},
                        {"Internal", kInternalId},
                        {"TextEmptyReason", kStringId}});
        d += SliceDef(kRulesId, "[]RuleResult", kRuleId);
        d += StructDef(kRuleId, "RuleResult", {{"Id", kStringId}, {"Message", kStringId}});
        d += StructDef(kExplainId, "ExplainError", {{"Code", kIntId}, {"CodeStr", kStringId}, {"Message", kStringId}});
        d += MapDef(kInternalId, "map[string][]uint8", kStringId, kBytesId);
        return d;
    }();
    return defs;
}

// Field numbers of QuerySample in the description above.
enum SampleField : int {
    kQuery,
    kDatabase,
    kUser,
    kOrigin,
    kApplicationName,
    kHost,
    kTs,
    kLatency,
    kText,
    kTruncated,
    kSampleError,
    kSampleWarnings,
    kFailedRules,
    kExplainError,
    kConnectionId,
    kInternal,
    kTextEmptyReason,
};

// Writes the fields of one struct value: zero values are left out, field numbers are
// sent as the difference from the previous one.
class StructWriter {
public:
    explicit StructWriter(std::string& out) : out_(out) {}
    void Uint(int n, uint64_t v) {
        if (v == 0) return;
        field(n);
        PutUint(out_, v);
    }
    void Int(int n, int64_t v) {
        if (v == 0) return;
        field(n);
        PutInt(out_, v);
    }
    void Float(int n, double v) {
        if (v == 0) return;  // -0 too, as Go does
        field(n);
        PutFloat(out_, v);
    }
    void Bool(int n, bool v) {
        if (!v) return;
        field(n);
        out_.push_back(1);
    }
    void Bytes(int n, std::string_view v) {
        if (v.empty()) return;
        field(n);
        PutBytes(out_, v);
    }
    void Begin(int n) { field(n); }  // a nested value follows
    void End() { out_.push_back(0); }

private:
    void field(int n) {
        PutUint(out_, static_cast<uint64_t>(n - last_));
        last_ = n;
    }
    std::string& out_;
    int last_ = -1;
};

void EncodeSample(std::string& out, const QuerySample& s) {
    PutInt(out, kSampleId);
    StructWriter w(out);
    w.Uint(kQuery, s.Query);
    w.Bytes(kDatabase, s.Database);
    w.Bytes(kUser, s.User);
    w.Bytes(kOrigin, s.Origin);
    w.Bytes(kApplicationName, s.ApplicationName);
    w.Uint(kHost, s.Host);
    w.Uint(kTs, s.Ts);
    w.Float(kLatency, s.Latency);
    w.Bytes(kText, s.Text);
    w.Bool(kTruncated, s.Truncated);
    w.Bytes(kSampleError, s.SampleError);
    w.Uint(kSampleWarnings, s.SampleWarnings);
    if (!s.FailedRules.empty()) {
        w.Begin(kFailedRules);
        PutUint(out, s.FailedRules.size());
        for (const auto& r : s.FailedRules) {
            StructWriter rw(out);
            rw.Bytes(0, r.Id);
            rw.Bytes(1, r.Message);
            rw.End();
        }
    }
    // A pointer: sent whenever it is set, even to a zero record, so that the receiver
    // sees it set.
    if (s.ExplainErr) {
        w.Begin(kExplainError);
        StructWriter ew(out);
        ew.Int(0, s.ExplainErr->Code);
        ew.Bytes(1, s.ExplainErr->CodeStr);
        ew.Bytes(2, s.ExplainErr->Message);
        ew.End();
    }
    w.Bytes(kConnectionId, s.ConnectionId);
    if (!s.Internal.empty()) {
        w.Begin(kInternal);
        PutUint(out, s.Internal.size());
        for (const auto& [k, v] : s.Internal) {
            PutBytes(out, k);
            PutUint(out, v.size());
            out.append(reinterpret_cast<const char*>(v.data()), v.size());
        }
    }
    w.Bytes(kTextEmptyReason, s.TextEmptyReason);
    w.End();
}

constexpr int64_t kAgentDataId = 65;  // a stream of its own: the ids do not clash

// Prepends the length prefix to a message body built after kPrefixRoom spare bytes;
// the framed message, a view into `msg`.
std::string_view Frame(std::string& msg) {
    const size_t bodyLen = msg.size() - kPrefixRoom;
    std::string len;
    PutUint(len, bodyLen);
    const size_t start = kPrefixRoom - len.size();
    msg.replace(start, len.size(), len);
    return std::string_view(msg.data() + start, msg.size() - start);
}

}  // namespace

MetricAgentDataEncoder::MetricAgentDataEncoder(Writer writer) : writer_(std::move(writer)) {}

Error MetricAgentDataEncoder::Encode(const MetricAgentData& record) {
    if (broken_) return Error("gob: stream broken by an earlier write error");
    msg_.assign(kPrefixRoom, '\0');
    PutInt(msg_, kAgentDataId);
    StructWriter w(msg_);
    w.Uint(0, record.Type);
    w.Bytes(1, record.Name);
    w.Bytes(2, record.Value);
    w.End();
    if (msg_.size() - kPrefixRoom > kMaxMessageSize) return Error("gob: record too large to send");
    std::string_view out = Frame(msg_);
    Error err;
    if (!typesSent_) {
        static const std::string defs =
            StructDef(kAgentDataId, "MetricAgentData", {{"Type", kUintId}, {"Name", kStringId}, {"Value", kStringId}});
        std::string first = defs;
        first.append(out);
        err = writer_(first);
    } else {
        err = writer_(out);
    }
    if (err) {
        broken_ = true;
        return err;
    }
    typesSent_ = true;
    return {};
}

QuerySampleEncoder::QuerySampleEncoder(Writer writer) : writer_(std::move(writer)) {}

Error QuerySampleEncoder::Encode(const QuerySample& sample) {
    if (broken_) return Error("gob: stream broken by an earlier write error");
    msg_.assign(kPrefixRoom, '\0');
    EncodeSample(msg_, sample);
    const size_t bodyLen = msg_.size() - kPrefixRoom;
    if (bodyLen > kMaxMessageSize) {
        // The peer would refuse it; the stream itself stays intact.
        return Error("gob: sample too large to send");
    }
    char len[kPrefixRoom];
    size_t n = 0;
    {
        std::string tmp;  // at most nine bytes: stays in the small-string buffer
        PutUint(tmp, bodyLen);
        n = tmp.size();
        tmp.copy(len, n);
    }
    const size_t start = kPrefixRoom - n;
    msg_.replace(start, n, len, n);
    std::string_view out(msg_.data() + start, msg_.size() - start);
    Error err;
    if (!typesSent_) {
        std::string first = TypeDefinitions();
        first.append(out);
        err = writer_(first);
    } else {
        err = writer_(out);
    }
    if (err) {
        broken_ = true;
        return err;
    }
    typesSent_ = true;
    return {};
}

struct MetricAgentDataReader::State {
    explicit State(Reader r) : messages(std::move(r)) {}
    MessageReader messages;
    Decoder decoder;
    Error broken;  // once set, every later call returns it
    bool pendingTypes = false;
};

MetricAgentDataReader::MetricAgentDataReader(Reader reader) : state_(new State(std::move(reader))) {}

MetricAgentDataReader::~MetricAgentDataReader() { delete state_; }

Result<MetricAgentData> MetricAgentDataReader::Next() {
    State& st = *state_;
    if (st.broken) return st.broken;
    for (;;) {
        auto msg = st.messages.Next();
        if (!msg) {
            Error e = msg.error();
            if (e.is_eof() && st.pendingTypes) e = Error("gob: stream ended after type definitions without a value");
            st.broken = e;
            return e;
        }
        auto v = st.decoder.Message(*msg, [&] { return st.messages.Next(); });
        if (!v) {
            st.broken = v.error();
            return st.broken;
        }
        if (!v->has_value()) {
            st.pendingTypes = true;
            continue;
        }
        st.pendingTypes = false;
        auto d = ToMetricAgentData(**v, st.decoder);
        if (!d) st.broken = d.error();
        return d;
    }
}

}  // namespace ks::gob
