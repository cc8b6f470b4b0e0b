#pragma once
// Prepared statements: the per-connection statement table and the rebuilding of a
// readable text from the prepared text and the binary parameter values of an execute.
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "capture/tcp_packet.h"
#include "core/error.h"
#include "mysql/event.h"
#include "mysql/packets.h"
#include "query/query_event.h"

namespace ks::mysql {

struct QueryDesc {
    uint64_t ID = 0;
    std::string Verb;
    std::shared_ptr<const std::vector<Tag>> Tags;
    uint16_t NumParams = 0;
    Bytes ParamTypes;  // two bytes per parameter: type code, flags (top bit = unsigned)
    std::string Text;
};

struct StmtInfo {
    QueryDesc statement;
    std::list<uint32_t>::iterator usageNode;
};

// Statements of one connection with their least-recently-used order. Every connection
// has a table, most never prepare: the statements' map and order are made with the
// first statement.
class StatementTable {
public:
    StmtInfo* find(uint32_t id) {
        if (!entries_) return nullptr;
        auto it = entries_->stmts.find(id);
        return it == entries_->stmts.end() ? nullptr : &it->second;
    }
    bool contains(uint32_t id) const { return entries_ && entries_->stmts.count(id) != 0; }
    size_t size() const { return entries_ ? entries_->stmts.size() : 0; }
    // The id of the least recently used statement; the table must not be empty.
    uint32_t leastRecentlyUsed() const { return entries_->usage.front(); }
    // Makes the statement the most recently used.
    void touch(StmtInfo& s) { entries_->usage.splice(entries_->usage.end(), entries_->usage, s.usageNode); }
    // Adds a statement whose id is not in the table, as the most recently used.
    void add(uint32_t id, QueryDesc statement) {
        if (!entries_) entries_ = std::make_unique<Entries>();
        entries_->usage.push_back(id);
        entries_->stmts[id] = StmtInfo{std::move(statement), std::prev(entries_->usage.end())};
    }
    void erase(uint32_t id) {
        if (!entries_) return;
        auto it = entries_->stmts.find(id);
        if (it == entries_->stmts.end()) return;
        entries_->usage.erase(it->second.usageNode);
        entries_->stmts.erase(it);
    }
    void clear() {
        entries_.reset();
        lastPrepared.reset();
        lastRefused.reset();
        direct.reset();
    }

    // The statement the server prepared last: an execute of id kLastPreparedStmtId
    // runs it.
    std::optional<uint32_t> lastPrepared;
    // The statement of the last prepare when the server refused it: an execute of id
    // kLastPreparedStmtId sent with it (a direct execute) reports that statement.
    // Boxed: rarely set.
    std::unique_ptr<QueryDesc> lastRefused;
    // An execute sent in one flight with the prepare being answered (a direct
    // execute): run once the prepare's answer is read, and answered after it.
    struct DirectExecute {
        Bytes body;                 // the execute's payload
        CaptureTime requestTime{};  // of the prepare it came with
    };
    std::optional<DirectExecute> direct;

private:
    struct Entries {
        std::unordered_map<uint32_t, StmtInfo> stmts;
        std::list<uint32_t> usage;  // front: least recently used
    };
    std::unique_ptr<Entries> entries_;
};

// One decoded binary parameter value.
struct ParamValue {
    enum class Kind : uint8_t { Null, Signed, Unsigned, Float32, Float64, Text };
    Kind kind = Kind::Null;
    int64_t i = 0;
    uint64_t u = 0;
    double f = 0;
    Bytes text;
};

// Decodes one value of the given type at buf[pos]; advances pos.
Result<ParamValue> decodeParameter(std::span<const uint8_t> buf, size_t& pos, uint8_t type, bool isUnsigned);

// Replaces the "?" of text by the values; empty when there are fewer placeholders
// than values.
std::string rebuildQuery(std::string_view text, const std::vector<ParamValue>& values, uint64_t queryId = 0);

// A parameter text: printable bytes quoted with escapes, anything else as 0x + hex.
std::string escapeBytes(std::span<const uint8_t> b);

// Shortest text reading back as the same value; exponent form outside 1e-4..1e6.
std::string formatFloat(double v);
std::string formatFloat32(float v);

// Deferred text of an executed prepared statement: the parameters are decoded and the
// text rebuilt on the first String() call only.
class DeferredExecuteText final : public TextProducer {
public:
    // Takes copies of the execute's parameter bytes, the prepared text and the saved
    // parameter types, into the buffers this producer already has.
    void Set(std::span<const uint8_t> buf, const std::string& text, uint64_t queryId, const Bytes& savedTypes,
             size_t paramsOfs, uint16_t numParams);
    std::string String() override;
    // Reusable while its buffers are of ordinary size.
    bool Recycle() override;
    DeferredExecuteText* AsExecuteText() override { return this; }

private:
    Bytes buf_;
    std::string s_;
    bool done_ = false;
    std::string text_;
    uint64_t queryId_ = 0;
    Bytes savedTypes_;
    size_t paramsOfs_ = 0;
    uint16_t numParams_ = 0;
};

// Builds the producer from the execute payload after its 10-byte head (null bitmap,
// new-params-bound flag, types, values), or none when the parameters cannot be located.
// paramTypes is the statement's saved type list and is updated when the execute binds
// new types. A queryId other than 0 logs why no producer was made. A recycled
// producer in *spare, when given, is filled and returned instead of a new one.
std::unique_ptr<TextProducer> ProcessExecuteParams(std::span<const uint8_t> params, const std::string& text,
                                                   uint16_t numParams, Bytes& paramTypes, uint64_t queryId,
                                                   std::unique_ptr<TextProducer>* spare = nullptr);

}  // namespace ks::mysql
