/*
 * Keeps the local service's query statistics, samples, agent records and profiles in one SQLite
 * database, and per-second metric series in memory through SeriesStore. Callers queue records with
 * enqueue, or fold observations into pending per-minute rollups and latency bands, all under `mu`.
 * A single writer thread wakes on a timer, a flush request, a queue past a quarter of its budget,
 * or closing; it swaps all pending work out and writes it in one transaction on its own
 * connection. Views read through a second, read-only connection guarded by `readMu`. Flush waits
 * for the writer to serve a numbered request, and Close ends the loop after one last batch.
 */
#include "local_service/store.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "local_service/metric_names.h"
#include "local_service/warn_limiter.h"
#include "log/log.h"

namespace ks::local_service {

namespace {

using Json = nlohmann::json;

// Ids are unsigned 64-bit but SQLite integers are signed, so the bits are kept as they are: an id
// of 2^63 or more is stored as a negative number, and fromDb gives it back unchanged.
int64_t toDb(uint64_t id) { return std::bit_cast<int64_t>(id); }
uint64_t fromDb(int64_t v) { return std::bit_cast<uint64_t>(v); }

// Seconds since the Unix epoch; this is the clock used when StoreOptions gives no Now.
int64_t systemNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The verb of a digest text: its first word, lower case.
std::string verbOf(std::string_view text) {
    // Skips leading spaces, tabs, newlines and opening parentheses, then takes letters and
    // underscores. For example, "  (SELECT x" gives "select", and a text starting with a digit
    // gives an empty verb.
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '(')) ++i;
    std::string out;
    while (i < text.size()) {
        const char c = text[i++];
        if ((c >= 'a' && c <= 'z') || c == '_') {
            out.push_back(c);
        } else if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            break;
        }
    }
    return out;
}

// Writes two lower-case hex digits per byte, high nibble first, so {0x0a, 0xff} becomes "0aff";
// unhex reads this form back.
std::string hexOf(const std::vector<uint8_t>& b) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (uint8_t c : b) {
        s.push_back(kHex[c >> 4]);
        s.push_back(kHex[c & 15]);
    }
    return s;
}

std::vector<uint8_t> unhex(std::string_view s) {
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::vector<uint8_t> out;
    // Reads pairs of lower-case digits only. Any other character empties the whole result, and an
    // odd last character is ignored, so "0af" gives {0x0a}.
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        const int hi = nib(s[i]), lo = nib(s[i + 1]);
        if (hi < 0 || lo < 0) return {};
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

// A sample's whole content as JSON, for the samples table. Texts from the wire may
// hold any bytes: invalid UTF-8 is replaced rather than refused.
std::string sampleJson(const QuerySample& s) {
    Json j;
    // The query id goes out as 16 zero-padded hex digits, and sampleFromJson reads it back with
    // strtoull in base 16.
    j["query"] = fmt::format("{:016x}", s.Query);
    j["database"] = s.Database;
    j["user"] = s.User;
    j["origin"] = s.Origin;
    j["application_name"] = s.ApplicationName;
    j["host"] = s.Host;
    j["ts"] = s.Ts;
    // A non-finite latency is stored as 0, since JSON has no value for NaN or infinity.
    j["latency"] = std::isfinite(s.Latency) ? s.Latency : 0.0;
    j["text"] = s.Text;
    j["truncated"] = s.Truncated;
    j["sample_error"] = s.SampleError;
    j["sample_warnings"] = s.SampleWarnings;
    Json rules = Json::array();
    for (const RuleResult& r : s.FailedRules) rules.push_back({{"id", r.Id}, {"message", r.Message}});
    j["failed_rules"] = std::move(rules);
    if (s.ExplainErr) {
        j["explain_error"] = {
            {"code", s.ExplainErr->Code}, {"code_str", s.ExplainErr->CodeStr}, {"message", s.ExplainErr->Message}};
    }
    j["connection_id"] = s.ConnectionId;
    Json internal = Json::object();
    // Internal byte strings are stored as hex, because JSON strings carry text.
    for (const auto& [k, v] : s.Internal) internal[k] = hexOf(v);
    j["internal"] = std::move(internal);
    j["text_empty_reason"] = s.TextEmptyReason;
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

QuerySample sampleFromJson(std::string_view text) {
    QuerySample s;
    // With exceptions off, bad text parses to a discarded value, which is not an object. A corrupt
    // body therefore gives a default sample rather than throwing.
    const Json j = Json::parse(text, nullptr, false);
    if (!j.is_object()) return s;
    // Missing keys and non-string values read as empty strings. The j.value calls below fall back
    // to their defaults only when the key is missing.
    auto str = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
    // An empty or non-hex query string gives id 0.
    s.Query = std::strtoull(str("query").c_str(), nullptr, 16);
    s.Database = str("database");
    s.User = str("user");
    s.Origin = str("origin");
    s.ApplicationName = str("application_name");
    s.Host = j.value("host", uint64_t{0});
    s.Ts = j.value("ts", uint32_t{0});
    s.Latency = j.value("latency", 0.0);
    s.Text = str("text");
    s.Truncated = j.value("truncated", false);
    s.SampleError = str("sample_error");
    s.SampleWarnings = j.value("sample_warnings", uint32_t{0});
    if (j.contains("failed_rules") && j["failed_rules"].is_array()) {
        for (const Json& r : j["failed_rules"]) {
            s.FailedRules.push_back({r.value("id", std::string()), r.value("message", std::string())});
        }
    }
    if (j.contains("explain_error") && j["explain_error"].is_object()) {
        const Json& e = j["explain_error"];
        s.ExplainErr = ExplainError{e.value("code", int64_t{0}), e.value("code_str", std::string()),
                                    e.value("message", std::string())};
    }
    s.ConnectionId = str("connection_id");
    if (j.contains("internal") && j["internal"].is_object()) {
        for (const auto& [k, v] : j["internal"].items()) {
            if (v.is_string()) s.Internal[k] = unhex(v.get<std::string>());
        }
    }
    s.TextEmptyReason = str("text_empty_reason");
    return s;
}

// A prepared statement, finalized with its owner.
class Stmt {
public:
    Stmt() = default;
    // On a failed prepare, st_ stays null and err_ keeps SQLite's message. step then returns
    // SQLITE_MISUSE without calling SQLite, so writeBatch's check records the failure.
    Stmt(sqlite3* db, std::string_view sql) {
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr) != SQLITE_OK) {
            err_ = sqlite3_errmsg(db);
            st_ = nullptr;
        }
    }
    // sqlite3_finalize is a no-op on null, so a failed or moved-from Stmt needs no special case.
    ~Stmt() { sqlite3_finalize(st_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    Stmt(Stmt&& o) noexcept : st_(std::exchange(o.st_, nullptr)), err_(std::move(o.err_)) {}
    Stmt& operator=(Stmt&& o) noexcept {
        // Swapping hands this object's old statement to `o`, whose destructor then finalizes it.
        std::swap(st_, o.st_);
        std::swap(err_, o.err_);
        return *this;
    }
    bool ok() const { return st_ != nullptr; }
    const std::string& error() const { return err_; }

    // Each bind returns *this, so binds chain into run() as writeBatch does.
    Stmt& bind(int i, int64_t v) {
        sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    Stmt& bind(int i, double v) {
        sqlite3_bind_double(st_, i, v);
        return *this;
    }
    Stmt& bind(int i, std::string_view v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary such as sampleJson's result
        // may be destroyed once bind returns.
        sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bindBlob(int i, std::string_view v) {
        sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return st_ ? sqlite3_step(st_) : SQLITE_MISUSE; }
    // Runs to the end and resets; returns the final code (SQLITE_DONE on success).
    int run() {
        int rc;
        while ((rc = step()) == SQLITE_ROW) {
        }
        // Resetting and clearing bindings lets the same prepared statement serve the next row in
        // writeBatch's loops. The code returned is the one from before the reset.
        reset();
        return rc;
    }
    void reset() {
        if (!st_) return;
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
    int64_t i64(int c) const { return sqlite3_column_int64(st_, c); }
    double f64(int c) const { return sqlite3_column_double(st_, c); }
    std::string text(int c) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, c));
        // Text is taken with its byte count, so embedded NUL bytes are kept; a NULL column gives
        // an empty string.
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, c))) : std::string();
    }
    std::string blob(int c) const {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, c));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, c))) : std::string();
    }
    bool isNull(int c) const { return sqlite3_column_type(st_, c) == SQLITE_NULL; }

private:
    sqlite3_stmt* st_ = nullptr;
    std::string err_;
};

constexpr int64_t kSchemaVersion = 1;
// Rollups are keyed by (minute, digest), so Top's time-range scans read one key range, while
// rollups_by_digest serves Series, which reads one digest over time. The tables with seq are
// trimmed by seq; config_reports and profiles hold one row per key, replaced on upsert.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS digests(
  id INTEGER PRIMARY KEY, text TEXT NOT NULL DEFAULT '', type TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL DEFAULT 0, first_seen INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS rollups(
  digest INTEGER NOT NULL, minute INTEGER NOT NULL, calls REAL NOT NULL DEFAULT 0,
  time_us REAL NOT NULL DEFAULT 0, max_p99_us REAL NOT NULL DEFAULT 0, errors REAL NOT NULL DEFAULT 0,
  rows REAL NOT NULL DEFAULT 0, PRIMARY KEY(minute, digest)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS rollups_by_digest ON rollups(digest, minute);
CREATE TABLE IF NOT EXISTS rollups_hourly(
  digest INTEGER NOT NULL, hour INTEGER NOT NULL, calls REAL NOT NULL DEFAULT 0,
  time_us REAL NOT NULL DEFAULT 0, max_p99_us REAL NOT NULL DEFAULT 0, errors REAL NOT NULL DEFAULT 0,
  rows REAL NOT NULL DEFAULT 0, PRIMARY KEY(hour, digest)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS digest_totals(
  digest INTEGER PRIMARY KEY, calls REAL NOT NULL DEFAULT 0, errors REAL NOT NULL DEFAULT 0,
  rows REAL NOT NULL DEFAULT 0, time_us REAL NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS bands(band INTEGER PRIMARY KEY, count REAL NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS samples(
  seq INTEGER PRIMARY KEY, received INTEGER NOT NULL, digest INTEGER NOT NULL, db TEXT NOT NULL,
  body TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS samples_by_digest ON samples(digest, seq);
CREATE TABLE IF NOT EXISTS events(
  seq INTEGER PRIMARY KEY, received INTEGER NOT NULL, type TEXT NOT NULL, level TEXT NOT NULL,
  message TEXT NOT NULL, json TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS checkins(
  seq INTEGER PRIMARY KEY, received INTEGER NOT NULL, host INTEGER NOT NULL, agent TEXT NOT NULL,
  json TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS features(
  seq INTEGER PRIMARY KEY, received INTEGER NOT NULL, host INTEGER NOT NULL, agent TEXT NOT NULL,
  name TEXT NOT NULL, state TEXT NOT NULL, json TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS config_reports(
  host INTEGER NOT NULL, agent TEXT NOT NULL, received INTEGER NOT NULL, json TEXT NOT NULL,
  PRIMARY KEY(host, agent));
CREATE TABLE IF NOT EXISTS profiles(
  host INTEGER NOT NULL, agent TEXT NOT NULL, name TEXT NOT NULL, received INTEGER NOT NULL,
  bytes BLOB NOT NULL, PRIMARY KEY(host, agent, name));
)sql";

// One digest in one minute, with Minute a Unix time rounded down to a multiple of 60. writeBatch
// reuses this type with Minute holding an hour start.
struct RollupKey {
    uint64_t Digest;
    int64_t Minute;
    friend bool operator==(const RollupKey&, const RollupKey&) = default;
};
struct RollupKeyHash {
    size_t operator()(const RollupKey& k) const {
        return std::hash<uint64_t>{}(k.Digest * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(k.Minute));
    }
};
// Sums of one rollup's counters, except MaxP99Us, which keeps the largest p99 seen.
struct RollupDelta {
    double Calls = 0, TimeUs = 0, MaxP99Us = 0, Errors = 0, Rows = 0;
};

// A queued configuration report; writeBatch stamps it with the write time as its received time.
struct ConfigOp {
    uint64_t Host;
    std::string Agent;
    std::string Json;
};
struct ProfileOp {
    uint64_t Host;
    std::string Agent;
    std::string Name;
    std::string Bytes;
};
using Op =
    std::variant<std::vector<DigestInfo>, StoredSample, CheckinRecord, FeatureRecord, EventRecord, ConfigOp, ProfileOp>;

// Estimates the memory an op holds, for the QueueBytes budget: object sizes plus string payloads,
// with each Internal map entry counting a flat 64 bytes besides its key and value.
size_t opBytes(const Op& op) {
    struct V {
        size_t operator()(const std::vector<DigestInfo>& d) const {
            size_t n = 0;
            for (const auto& x : d) n += sizeof x + x.Text.size() + x.Type.size();
            return n;
        }
        size_t operator()(const StoredSample& s) const {
            const QuerySample& q = s.Sample;
            size_t n = sizeof s + q.Database.size() + q.User.size() + q.Origin.size() + q.ApplicationName.size() +
                       q.Text.size() + q.SampleError.size() + q.ConnectionId.size() + q.TextEmptyReason.size();
            for (const auto& r : q.FailedRules) n += sizeof r + r.Id.size() + r.Message.size();
            for (const auto& [k, v] : q.Internal) n += 64 + k.size() + v.size();
            return n;
        }
        size_t operator()(const CheckinRecord& c) const { return sizeof c + c.Agent.size() + c.Json.size(); }
        size_t operator()(const FeatureRecord& f) const {
            return sizeof f + f.Agent.size() + f.Name.size() + f.State.size() + f.Json.size();
        }
        size_t operator()(const EventRecord& e) const {
            return sizeof e + e.Type.size() + e.Level.size() + e.Message.size() + e.Json.size();
        }
        size_t operator()(const ConfigOp& c) const { return sizeof c + c.Agent.size() + c.Json.size(); }
        size_t operator()(const ProfileOp& p) const {
            return sizeof p + p.Agent.size() + p.Name.size() + p.Bytes.size();
        }
    };
    return sizeof(Op) + std::visit(V{}, op);
}

Error sqlError(sqlite3* db, std::string_view what) {
    // The handle is null only when sqlite3_open_v2 could not allocate one, hence the out-of-memory
    // text.
    return Error(fmt::format("{}: {}", what, db ? sqlite3_errmsg(db) : "out of memory"));
}

Error exec(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    // sqlite3_exec runs every statement in `sql`, which is how the whole schema is created in one
    // call. Its message is freed with sqlite3_free.
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        Error e(fmt::format("sqlite: {}", msg ? msg : "error"));
        sqlite3_free(msg);
        return e;
    }
    return {};
}

Result<sqlite3*> openDb(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    // SQLITE_OPEN_NOMUTEX drops SQLite's own per-connection locking. Each connection is used by
    // one thread at a time: wdb by Open and then the writer, rdb under readMu.
    if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        Error e = sqlError(db, "open " + path);
        // sqlite3_open_v2 may hand back a handle even when it fails, so that handle is closed
        // here.
        sqlite3_close(db);
        return e;
    }
    // Readers and the writer take turns on locks for at most this long.
    sqlite3_busy_timeout(db, 5000);
    return db;
}

}  // namespace

// All state behind the Store handle, shared by calling threads, the writer thread and the views.
struct Store::Private {
    StoreOptions opt;
    bool readOnly = false;
    std::string path;
    std::function<int64_t()> now;

    SeriesStore series;

    // The write side: everything below mu is handed to the writer.
    std::mutex mu;
    std::condition_variable wake;     // to the writer
    std::condition_variable flushed;  // from the writer
    std::deque<Op> queue;
    // The sum of opBytes over `queue`, reset to 0 each time the writer takes the queue.
    size_t queuedBytes = 0;
    // Pending per-minute deltas from AddObservations, capped at MaxPendingRollups keys; the writer
    // swaps them out whole.
    std::unordered_map<RollupKey, RollupDelta, RollupKeyHash> rollups;
    // Counts per latency band since the last batch. The writer adds them to the stored counts and
    // does not overwrite them.
    double bands[kBandCount] = {};
    bool bandsDirty = false;
    // closing refuses new records and ends the writer after one more batch. closed makes Close run
    // only once and releases any waiting Flush.
    bool closing = false;
    bool closed = false;
    // Flush tickets: Flush takes ++requested and waits until done reaches it. The writer sets done
    // to the requested value it read before writing, so a request made during a batch waits for
    // the next batch.
    uint64_t requested = 0;  // flush requests
    uint64_t done = 0;       // requests served
    // The first write error since the last Flush, which returns and clears it. Later errors, while
    // one is held, are only logged.
    Error writeError;
    std::thread writer;

    // Counters that GetStats reads without taking mu.
    std::atomic<uint64_t> observations{0}, droppedRecords{0}, droppedRollups{0}, transactions{0};
    WarnLimiter dropLog, writeLog;

    sqlite3* wdb = nullptr;  // the writer's connection (writer thread only)
    std::mutex readMu;
    sqlite3* rdb = nullptr;  // the views' connection

    // series is built from opt.Series, which works because opt is declared, and so initialized,
    // first.
    explicit Private(StoreOptions o) : opt(std::move(o)), series(opt.Series) { now = opt.Now ? opt.Now : systemNow; }

    // This runs after Close has joined the writer, because Store's destructor calls Close before
    // p_ is destroyed, so wdb is no longer in use. sqlite3_close accepts null for a connection
    // never opened.
    ~Private() {
        sqlite3_close(wdb);
        sqlite3_close(rdb);
    }

    void enqueue(Op op) {
        // The size is estimated before locking, so the walk over the op's strings does not hold
        // mu.
        const size_t bytes = opBytes(op);
        std::unique_lock lk(mu);
        if (readOnly || closing) {
            ++droppedRecords;
            return;
        }
        // A record that would pass the budget is dropped whole. The warning goes through dropLog
        // only after mu is released.
        if (queuedBytes + bytes > opt.QueueBytes) {
            lk.unlock();
            ++droppedRecords;
            dropLog.Warnf("local store: write queue over its budget of {} bytes; a record was dropped", opt.QueueBytes);
            return;
        }
        queuedBytes += bytes;
        queue.push_back(std::move(op));
        // Wake the writer early when a lot is waiting.
        if (queuedBytes > opt.QueueBytes / 4) wake.notify_one();
    }

    void writerLoop();
    Error writeBatch(std::deque<Op>& ops, std::unordered_map<RollupKey, RollupDelta, RollupKeyHash>& deltas,
                     const double* bandDelta, bool bandsChanged, bool trimRollups);
};

// The database file's fixed name inside the state folder, used by both Open and OpenReadOnly.
std::string Store::DbPath(const std::string& stateDir) { return stateDir + "/local-service.db"; }

Store::Store(StoreOptions opt, bool readOnly) : p_(std::make_unique<Private>(std::move(opt))) {
    p_->readOnly = readOnly;
}

Store::~Store() { Close(); }

Result<std::unique_ptr<Store>> Store::Open(const std::string& stateDir, StoreOptions opt) {
    std::error_code ec;
    if (!std::filesystem::exists(stateDir, ec)) {
        // Only a folder this call creates is given mode 0750; an existing folder keeps its mode.
        std::filesystem::create_directories(stateDir, ec);
        if (ec) return Error(fmt::format("create state folder {}: {}", stateDir, ec.message()));
        ::chmod(stateDir.c_str(), 0750);
    }
    std::unique_ptr<Store> s(new Store(std::move(opt), false));
    Private& p = *s->p_;
    p.path = DbPath(stateDir);
    auto w = openDb(p.path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // On any failure from here on, the returned Error destroys `s`. No writer has started, so
    // Close has nothing to join, and Private closes whichever connections were opened.
    if (!w) return w.error();
    p.wdb = *w;
    // WAL lets the read-only connection read while the writer holds a transaction.
    // synchronous=NORMAL in WAL mode does not sync on every commit.
    for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
        if (Error e = exec(p.wdb, sql)) return Error(fmt::format("{}: {}", p.path, e.text()));
    }
    // The layout's version, so a later one can tell what it opens.
    {
        Stmt v(p.wdb, "PRAGMA user_version");
        // A fresh file reports user_version 0, so it passes and gets the schema. An equal or older
        // layout gains any missing tables through IF NOT EXISTS.
        const int64_t version = v.step() == SQLITE_ROW ? v.i64(0) : 0;
        if (version > kSchemaVersion) {
            return Error(fmt::format("{}: written by a newer version (layout {}, this one knows {})", p.path, version,
                                     kSchemaVersion));
        }
    }
    if (Error e = exec(p.wdb, kSchema)) return Error(fmt::format("{}: {}", p.path, e.text()));
    if (Error e = exec(p.wdb, fmt::format("PRAGMA user_version={}", kSchemaVersion).c_str())) {
        return Error(fmt::format("{}: {}", p.path, e.text()));
    }
    // The read connection opens only after the schema exists, so the views find every table.
    auto r = openDb(p.path, SQLITE_OPEN_READONLY);
    if (!r) return r.error();
    p.rdb = *r;
    // The lambda holds a reference to Private, which stays at one address inside p_ for the
    // Store's lifetime; Close joins the writer before p_ goes.
    p.writer = std::thread([&p] { p.writerLoop(); });
    return s;
}

Result<std::unique_ptr<Store>> Store::OpenReadOnly(const std::string& stateDir, StoreOptions opt) {
    // No writer thread is started, and readOnly drops every later record. The file must already
    // exist, since SQLITE_OPEN_READONLY cannot create it.
    std::unique_ptr<Store> s(new Store(std::move(opt), true));
    Private& p = *s->p_;
    p.path = DbPath(stateDir);
    if (!std::filesystem::exists(p.path)) return Error(fmt::format("{}: no such database", p.path));
    auto r = openDb(p.path, SQLITE_OPEN_READONLY);
    if (!r) return r.error();
    p.rdb = *r;
    // Fails early on a file that is not a store.
    Stmt check(p.rdb, "SELECT count(*) FROM rollups");
    if (!check.ok()) return Error(fmt::format("{}: {}", p.path, check.error()));
    return s;
}

// closed is set under mu, so a second call returns at once. The writer is woken and joined, and in
// its last batch it writes whatever was queued before closing was set.
void Store::Close() {
    Private& p = *p_;
    {
        std::lock_guard lk(p.mu);
        if (p.closed) return;
        p.closed = true;
        p.closing = true;
    }
    p.wake.notify_all();
    if (p.writer.joinable()) p.writer.join();
}

// Returns at once, with no error, for a read-only or closed store. Otherwise it blocks until the
// writer finishes a batch that took the queue after this request.
Error Store::Flush() {
    Private& p = *p_;
    std::unique_lock lk(p.mu);
    if (p.readOnly || !p.writer.joinable() || p.closed) return {};
    const uint64_t ticket = ++p.requested;
    p.wake.notify_one();
    p.flushed.wait(lk, [&] { return p.done >= ticket || p.closed; });
    // exchange hands the held error to this caller and clears it, so each error reaches one Flush.
    return std::exchange(p.writeError, Error());
}

void Store::Private::writerLoop() {
    auto lastTrim = std::chrono::steady_clock::now();
    std::unique_lock lk(mu);
    for (;;) {
        // Wakes on closing, an unserved flush request, a queue past a quarter of its budget, or
        // after FlushEvery; the predicate also absorbs spurious wakeups.
        wake.wait_for(lk, opt.FlushEvery,
                      [&] { return closing || requested > done || queuedBytes > opt.QueueBytes / 4; });
        // Everything pending is taken under mu in one step, and the lock is dropped for the
        // database work. Adders and Flush therefore wait only for this swap, not for the write.
        const uint64_t serving = requested;
        const bool last = closing;
        std::deque<Op> ops;
        ops.swap(queue);
        queuedBytes = 0;
        std::unordered_map<RollupKey, RollupDelta, RollupKeyHash> deltas;
        deltas.swap(rollups);
        double bandDelta[kBandCount];
        std::copy(std::begin(bands), std::end(bands), bandDelta);
        // Bands are copied and zeroed together, so each increment is written exactly once.
        std::fill(std::begin(bands), std::end(bands), 0.0);
        const bool bandsChanged = std::exchange(bandsDirty, false);
        lk.unlock();

        const auto nowSteady = std::chrono::steady_clock::now();
        // Rollup trimming runs at most once every 10 minutes, even in a batch that has nothing
        // else to write.
        const bool trim = nowSteady - lastTrim > std::chrono::minutes(10);
        if (trim) lastTrim = nowSteady;
        Error err;
        if (!ops.empty() || !deltas.empty() || bandsChanged || trim) {
            err = writeBatch(ops, deltas, bandDelta, bandsChanged, trim);
            // The records of a failed batch are not requeued, since they were already taken from
            // the queue and the transaction was rolled back.
            if (err) writeLog.Warnf("local store: {}", err.text());
        }
        // Series pruning rides on the writer's wakeups, so it runs about every FlushEvery.
        series.Prune(now());

        lk.lock();
        if (err && !writeError) writeError = err;
        done = serving;
        // notify_all, since several Flush callers may be waiting on different tickets.
        flushed.notify_all();
        if (last) return;
    }
}

Error Store::Private::writeBatch(std::deque<Op>& ops, std::unordered_map<RollupKey, RollupDelta, RollupKeyHash>& deltas,
                                 const double* bandDelta, bool bandsChanged, bool trimRollups) {
    sqlite3* db = wdb;
    // BEGIN IMMEDIATE takes the write lock at the start, so a busy database fails here, after the
    // busy timeout, rather than partway through the batch.
    if (Error e = exec(db, "BEGIN IMMEDIATE")) return e;
    Error err;
    // Only the first failure is kept. Later statements still run, and any failure rolls back the
    // whole batch at the end.
    auto check = [&](int rc, std::string_view what) {
        if (rc != SQLITE_DONE && !err) err = sqlError(db, what);
    };
    bool samplesAdded = false, eventsAdded = false, checkinsAdded = false, featuresAdded = false, profilesAdded = false,
         reportsAdded = false;
    {
        // An empty text or type never overwrites a stored one, and created is set only while it is
        // still 0. first_seen is not in the update, so the first insert's value stays.
        Stmt digest(db,
                    "INSERT INTO digests(id, text, type, created, first_seen) VALUES(?1, ?2, ?3, ?4, ?5) "
                    "ON CONFLICT(id) DO UPDATE SET "
                    "text = CASE WHEN excluded.text <> '' THEN excluded.text ELSE text END, "
                    "type = CASE WHEN excluded.type <> '' THEN excluded.type ELSE type END, "
                    "created = CASE WHEN created = 0 THEN excluded.created ELSE created END");
        Stmt sample(db, "INSERT INTO samples(received, digest, db, body) VALUES(?1, ?2, ?3, ?4)");
        Stmt event(db, "INSERT INTO events(received, type, level, message, json) VALUES(?1, ?2, ?3, ?4, ?5)");
        Stmt checkin(db, "INSERT INTO checkins(received, host, agent, json) VALUES(?1, ?2, ?3, ?4)");
        Stmt feature(db,
                     "INSERT INTO features(received, host, agent, name, state, json) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
        Stmt report(db,
                    "INSERT INTO config_reports(host, agent, received, json) VALUES(?1, ?2, ?3, ?4) "
                    "ON CONFLICT(host, agent) DO UPDATE SET received = excluded.received, json = excluded.json");
        Stmt profile(db,
                     "INSERT INTO profiles(host, agent, name, received, bytes) VALUES(?1, ?2, ?3, ?4, ?5) "
                     "ON CONFLICT(host, agent, name) DO UPDATE SET received = excluded.received, "
                     "bytes = excluded.bytes");
        const int64_t nowTs = now();
        // Event, check-in, feature and report JSON and profile bytes are cut to their first
        // MaxBlobBytes bytes.
        auto cut = [this](const std::string& s) { return std::string_view(s).substr(0, opt.MaxBlobBytes); };
        for (Op& op : ops) {
            if (auto* d = std::get_if<std::vector<DigestInfo>>(&op)) {
                for (const DigestInfo& x : *d) {
                    // A digest with no first-seen time takes the batch's time.
                    check(digest.bind(1, toDb(x.Id))
                              .bind(2, x.Text)
                              .bind(3, x.Type)
                              .bind(4, x.Created)
                              .bind(5, x.FirstSeen != 0 ? x.FirstSeen : nowTs)
                              .run(),
                          "store digest");
                }
            } else if (auto* s = std::get_if<StoredSample>(&op)) {
                // The query id and database get their own columns for lookups, and the whole
                // sample goes into body as JSON.
                check(sample.bind(1, s->Received)
                          .bind(2, toDb(s->Sample.Query))
                          .bind(3, s->Sample.Database)
                          .bind(4, sampleJson(s->Sample))
                          .run(),
                      "store sample");
                samplesAdded = true;
            } else if (auto* e = std::get_if<EventRecord>(&op)) {
                check(event.bind(1, e->Received)
                          .bind(2, e->Type)
                          .bind(3, e->Level)
                          .bind(4, e->Message)
                          .bind(5, cut(e->Json))
                          .run(),
                      "store event");
                eventsAdded = true;
            } else if (auto* c = std::get_if<CheckinRecord>(&op)) {
                check(checkin.bind(1, c->Received).bind(2, toDb(c->Host)).bind(3, c->Agent).bind(4, cut(c->Json)).run(),
                      "store check-in");
                checkinsAdded = true;
            } else if (auto* f = std::get_if<FeatureRecord>(&op)) {
                check(feature.bind(1, f->Received)
                          .bind(2, toDb(f->Host))
                          .bind(3, f->Agent)
                          .bind(4, f->Name)
                          .bind(5, f->State)
                          .bind(6, cut(f->Json))
                          .run(),
                      "store feature");
                featuresAdded = true;
            } else if (auto* r = std::get_if<ConfigOp>(&op)) {
                // Reports and profiles take the write time as their received time, not a time
                // carried by the record.
                check(report.bind(1, toDb(r->Host)).bind(2, r->Agent).bind(3, nowTs).bind(4, cut(r->Json)).run(),
                      "store configuration report");
                reportsAdded = true;
            } else if (auto* pr = std::get_if<ProfileOp>(&op)) {
                check(profile.bind(1, toDb(pr->Host))
                          .bind(2, pr->Agent)
                          .bind(3, pr->Name)
                          .bind(4, nowTs)
                          .bindBlob(5, cut(pr->Bytes))
                          .run(),
                      "store profile");
                profilesAdded = true;
            }
        }
    }
    if (!deltas.empty()) {
        // Deltas add to what is stored, so a minute written in parts (every flush, or
        // before and after a restart) adds up.
        Stmt roll(db,
                  "INSERT INTO rollups(digest, minute, calls, time_us, max_p99_us, errors, rows) "
                  "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(minute, digest) DO UPDATE SET "
                  "calls = calls + excluded.calls, time_us = time_us + excluded.time_us, "
                  "max_p99_us = max(max_p99_us, excluded.max_p99_us), errors = errors + excluded.errors, "
                  "rows = rows + excluded.rows");
        Stmt total(db,
                   "INSERT INTO digest_totals(digest, calls, errors, rows, time_us) VALUES(?1, ?2, ?3, ?4, ?5) "
                   "ON CONFLICT(digest) DO UPDATE SET calls = calls + excluded.calls, errors = errors + "
                   "excluded.errors, rows = rows + excluded.rows, time_us = time_us + excluded.time_us");
        // In the tables' key order (the ids are stored as signed integers), the
        // upserts walk the b-trees forward.
        std::vector<std::pair<RollupKey, RollupDelta>> sorted(deltas.begin(), deltas.end());
        // Ids are compared as stored, that is, signed: id 2^63 sorts before id 1 because it is
        // stored as a negative number.
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
            return a.first.Minute != b.first.Minute ? a.first.Minute < b.first.Minute
                                                    : toDb(a.first.Digest) < toDb(b.first.Digest);
        });
        std::unordered_map<int64_t, RollupDelta> sums;
        // The same deltas by hour, for windows of hours and days.
        std::unordered_map<RollupKey, RollupDelta, RollupKeyHash> hours;
        for (const auto& [k, d] : sorted) {
            // Minute / 3600 * 3600 rounds down to the hour, so minute 7,260 goes to hour 7,200.
            RollupDelta& h = hours[RollupKey{k.Digest, k.Minute / 3600 * 3600}];
            h.Calls += d.Calls;
            h.TimeUs += d.TimeUs;
            h.MaxP99Us = std::max(h.MaxP99Us, d.MaxP99Us);
            h.Errors += d.Errors;
            h.Rows += d.Rows;
            check(roll.bind(1, toDb(k.Digest))
                      .bind(2, k.Minute)
                      .bind(3, d.Calls)
                      .bind(4, d.TimeUs)
                      .bind(5, d.MaxP99Us)
                      .bind(6, d.Errors)
                      .bind(7, d.Rows)
                      .run(),
                  "store rollup");
            // Totals gain every field except the p99, which digest_totals does not keep.
            RollupDelta& sum = sums[toDb(k.Digest)];
            sum.Calls += d.Calls;
            sum.Errors += d.Errors;
            sum.Rows += d.Rows;
            sum.TimeUs += d.TimeUs;
        }
        Stmt hourly(db,
                    "INSERT INTO rollups_hourly(digest, hour, calls, time_us, max_p99_us, errors, rows) "
                    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(hour, digest) DO UPDATE SET "
                    "calls = calls + excluded.calls, time_us = time_us + excluded.time_us, "
                    "max_p99_us = max(max_p99_us, excluded.max_p99_us), errors = errors + excluded.errors, "
                    "rows = rows + excluded.rows");
        for (const auto& [k, d] : hours) {
            check(hourly.bind(1, toDb(k.Digest))
                      .bind(2, k.Minute)
                      .bind(3, d.Calls)
                      .bind(4, d.TimeUs)
                      .bind(5, d.MaxP99Us)
                      .bind(6, d.Errors)
                      .bind(7, d.Rows)
                      .run(),
                  "store hourly rollup");
        }
        std::vector<std::pair<int64_t, RollupDelta>> totals(sums.begin(), sums.end());
        std::sort(totals.begin(), totals.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [id, sum] : totals) {
            check(total.bind(1, id).bind(2, sum.Calls).bind(3, sum.Errors).bind(4, sum.Rows).bind(5, sum.TimeUs).run(),
                  "store digest totals");
        }
    }
    if (bandsChanged) {
        Stmt band(db,
                  "INSERT INTO bands(band, count) VALUES(?1, ?2) ON CONFLICT(band) DO UPDATE SET "
                  "count = count + excluded.count");
        for (size_t i = 0; i < kBandCount; ++i) {
            // Only bands that changed are written, and their counts add to the stored ones.
            if (bandDelta[i] != 0)
                check(band.bind(1, static_cast<int64_t>(i)).bind(2, bandDelta[i]).run(), "store band");
        }
    }
    // Bounded tables keep their newest rows.
    auto keepNewest = [&](const char* table, size_t n) {
        // Keeps the rows whose seq is within n of the newest. With a max seq of 1,000 and n of
        // 200, rows up to seq 800 go, leaving 801 to 1,000.
        Stmt del(db, fmt::format("DELETE FROM {0} WHERE seq <= (SELECT max(seq) FROM {0}) - ?1", table));
        check(del.bind(1, static_cast<int64_t>(n)).run(), fmt::format("trim {}", table));
    };
    if (samplesAdded) keepNewest("samples", opt.MaxSamples);
    if (eventsAdded) keepNewest("events", opt.MaxEvents);
    if (checkinsAdded) keepNewest("checkins", opt.MaxCheckins);
    if (featuresAdded) {
        // The history is bounded, but the latest state of every name stays.
        Stmt del(db,
                 "DELETE FROM features WHERE seq <= (SELECT max(seq) FROM features) - ?1 AND seq NOT IN "
                 "(SELECT max(seq) FROM features GROUP BY host, agent, name)");
        check(del.bind(1, static_cast<int64_t>(opt.MaxFeatureHistory)).run(), "trim features");
    }
    auto keepLatest = [&](const char* table, size_t n) {
        // Keeps the n rows with the latest received times, with rowid breaking ties; both tables
        // trimmed this way are ordinary rowid tables.
        Stmt del(db, fmt::format("DELETE FROM {0} WHERE rowid NOT IN (SELECT rowid FROM {0} ORDER BY received DESC, "
                                 "rowid DESC LIMIT ?1)",
                                 table));
        check(del.bind(1, static_cast<int64_t>(n)).run(), fmt::format("trim {}", table));
    };
    if (profilesAdded) keepLatest("profiles", opt.MaxProfiles);
    if (reportsAdded) keepLatest("config_reports", opt.MaxProfiles);
    if (trimRollups) {
        Stmt del(db, "DELETE FROM rollups WHERE minute < ?1");
        // Rows are kept for RollupKeepSeconds by the service's clock. Hourly rows are cut at the
        // start of the hour that holds the cut-off, so a partly expired hour stays.
        check(del.bind(1, now() - opt.RollupKeepSeconds).run(), "trim rollups");
        Stmt delHours(db, "DELETE FROM rollups_hourly WHERE hour < ?1");
        check(delHours.bind(1, (now() - opt.RollupKeepSeconds) / 3600 * 3600).run(), "trim hourly rollups");
    }
    // Any failed statement discards the whole batch, including its trims.
    if (err) {
        exec(db, "ROLLBACK");
        return err;
    }
    // A failed COMMIT may leave the transaction open, so it is rolled back before returning.
    if (Error e = exec(db, "COMMIT")) {
        exec(db, "ROLLBACK");
        return e;
    }
    ++transactions;
    return {};
}

// ---- the write side ----

void Store::AddObservations(std::span<const Observation> obs) {
    Private& p = *p_;
    // A read-only store counts every observation as a dropped record.
    if (p.readOnly) {
        p.droppedRecords += obs.size();
        return;
    }
    // Every observation reaches the in-memory series, even while closing; only the database side
    // below checks closing.
    p.series.Add(obs);
    p.observations += obs.size();
    uint64_t dropped = 0;
    {
        std::lock_guard lk(p.mu);
        if (p.closing) return;
        for (const Observation& o : obs) {
            // Only finite Count observations feed the database; observations of other types appear
            // in the series alone.
            if (!std::isfinite(o.Value) || o.Type != specimen_type::Count) continue;
            const ParsedMetric m = ParseMetricName(o.Name);
            if (m.What == ParsedMetric::Kind::Band) {
                p.bands[m.Band] += o.Value;
                p.bandsDirty = true;
                continue;
            }
            if (m.What != ParsedMetric::Kind::Digest) continue;
            // The timestamp is truncated to its minute, so timestamp 125 goes to minute 120.
            const RollupKey key{m.Digest, static_cast<int64_t>(o.Timestamp) / 60 * 60};
            auto it = p.rollups.find(key);
            if (it == p.rollups.end()) {
                // At the cap only new keys are refused; observations for a minute already pending
                // still add up.
                if (p.rollups.size() >= p.opt.MaxPendingRollups) {
                    ++dropped;
                    continue;
                }
                it = p.rollups.try_emplace(key).first;
            }
            RollupDelta& d = it->second;
            switch (m.Field) {
                case DigestField::Calls: d.Calls += o.Value; break;
                case DigestField::TimeUs: d.TimeUs += o.Value; break;
                // A p99 cannot be summed, so the largest value seen in the minute is kept.
                case DigestField::P99Us: d.MaxP99Us = std::max(d.MaxP99Us, o.Value); break;
                case DigestField::Errors: d.Errors += o.Value; break;
                // Rows examined and affected rows both add into one Rows figure.
                case DigestField::RowsExamined:
                case DigestField::AffectedRows: d.Rows += o.Value; break;
            }
        }
    }
    if (dropped != 0) {
        p.droppedRollups += dropped;
        p.dropLog.Warnf("local store: {} pending rollup minutes waiting for the writer; observations dropped",
                        p.opt.MaxPendingRollups);
    }
}

void Store::AddDigests(std::span<const DigestInfo> digests) {
    // An empty list queues nothing. The digests are copied, since the span does not own them.
    if (digests.empty()) return;
    p_->enqueue(std::vector<DigestInfo>(digests.begin(), digests.end()));
}
void Store::AddSample(StoredSample sample) { p_->enqueue(std::move(sample)); }
void Store::AddCheckin(CheckinRecord checkin) { p_->enqueue(std::move(checkin)); }
void Store::AddFeature(FeatureRecord feature) { p_->enqueue(std::move(feature)); }
void Store::AddEvent(EventRecord event) { p_->enqueue(std::move(event)); }
void Store::AddConfigReport(uint64_t host, std::string agent, std::string json) {
    p_->enqueue(ConfigOp{host, std::move(agent), std::move(json)});
}
void Store::AddProfile(uint64_t host, std::string agent, std::string name, std::string bytes) {
    p_->enqueue(ProfileOp{host, std::move(agent), std::move(name), std::move(bytes)});
}

// ---- the read side ----

namespace {

std::string latestDb(sqlite3* db, uint64_t digest) {
    // The database of the digest's newest stored sample, or empty when it has none;
    // samples_by_digest(digest, seq) matches this lookup.
    Stmt q(db, "SELECT db FROM samples WHERE digest = ?1 ORDER BY seq DESC LIMIT 1");
    q.bind(1, toDb(digest));
    return q.step() == SQLITE_ROW ? q.text(0) : std::string();
}

}  // namespace

std::vector<TopRow> Store::Top(const TopQuery& q) {
    Private& p = *p_;
    // UntilTs 0 means now, and the +1 takes in the current second, since the window's end is
    // exclusive.
    const int64_t until = q.UntilTs != 0 ? q.UntilTs : p.now() + 1;
    const int64_t fromMinute = q.SinceTs / 60 * 60;
    // The window widens to whole minutes: since 125 and until 250 read the rows with minute 120,
    // 180 and 240.
    const int64_t untilMinute = (until + 59) / 60 * 60;
    // Rates divide by the requested span, at least 1 s, not by the widened one.
    const auto seconds = static_cast<double>(std::max<int64_t>(until - q.SinceTs, 1));
    // The window's rows are summed here rather than by SQL's GROUP BY, which sorts
    // them all first: a hash map keeps a table of 20,000 digests well under 100 ms.
    std::unordered_map<uint64_t, TopRow> rows;
    double windowTime = 0;
    // readMu serializes use of the one read connection for the whole scan and lookup.
    std::lock_guard lk(p.readMu);
    auto add = [&](const char* table, const char* column, int64_t from, int64_t to) {
        if (from >= to) return;
        Stmt scan(p.rdb, fmt::format("SELECT digest, calls, time_us, max_p99_us, errors, rows FROM {} WHERE {} >= ?1 "
                                     "AND {} < ?2",
                                     table, column, column));
        scan.bind(1, from).bind(2, to);
        while (scan.step() == SQLITE_ROW) {
            const uint64_t id = fromDb(scan.i64(0));
            TopRow& r = rows[id];
            r.Id = id;
            r.Calls += scan.f64(1);
            const double t = scan.f64(2);
            r.TotalTimeUs += t;
            windowTime += t;
            r.P99LatencyUs = std::max(r.P99LatencyUs, scan.f64(3));
            r.Errors += scan.f64(4);
            r.Rows += scan.f64(5);
        }
    };
    // Whole hours inside the window come from the hourly rollups, the minutes
    // around them from the minute rollups.
    const int64_t fromHour = (fromMinute + 3599) / 3600 * 3600;
    const int64_t untilHour = untilMinute / 3600 * 3600;
    if (fromHour < untilHour) {
        add("rollups", "minute", fromMinute, fromHour);
        add("rollups_hourly", "hour", fromHour, untilHour);
        add("rollups", "minute", untilHour, untilMinute);
    } else {
        add("rollups", "minute", fromMinute, untilMinute);
    }
    std::vector<TopRow> out;
    out.reserve(rows.size());
    for (auto& [id, r] : rows) {
        // For example, 600 calls over 300 s give 2 calls/s, and 1,200,000 µs over 600 calls give a
        // 2,000 µs mean. The share is this digest's part of all the time read in the window.
        r.CallsPerSec = r.Calls / seconds;
        r.MeanLatencyUs = r.Calls > 0 ? r.TotalTimeUs / r.Calls : 0;
        r.TimeShare = windowTime > 0 ? r.TotalTimeUs / windowTime : 0;
        out.push_back(std::move(r));
    }
    // Total time is the sort key unless the switch below picks another.
    double TopRow::*key = &TopRow::TotalTimeUs;
    switch (q.Sort) {
        case TopSort::TotalTime: key = &TopRow::TotalTimeUs; break;
        case TopSort::Calls: key = &TopRow::Calls; break;
        case TopSort::MeanLatency: key = &TopRow::MeanLatencyUs; break;
        case TopSort::P99Latency: key = &TopRow::P99LatencyUs; break;
        case TopSort::Errors: key = &TopRow::Errors; break;
        case TopSort::Rows: key = &TopRow::Rows; break;
    }
    // Largest first; ties by id, so the order holds from one refresh to the next.
    auto before = [key](const TopRow& a, const TopRow& b) { return a.*key != b.*key ? a.*key > b.*key : a.Id < b.Id; };
    const size_t n = std::min(q.Limit, out.size());
    // Only the first `n` rows need ordering, so partial_sort leaves the rest unsorted before the
    // resize drops them.
    std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), before);
    out.resize(n);
    // Text and database are looked up only for the rows returned, with one statement reused and
    // reset between ids.
    Stmt text(p.rdb, "SELECT text FROM digests WHERE id = ?1");
    for (TopRow& r : out) {
        text.bind(1, toDb(r.Id));
        if (text.step() == SQLITE_ROW) r.Text = text.text(0);
        text.reset();
        r.Verb = verbOf(r.Text);
        r.Database = latestDb(p.rdb, r.Id);
    }
    return out;
}

std::vector<SeriesPoint> Store::Series(uint64_t digest, int64_t sinceTs) {
    Private& p = *p_;
    std::vector<SeriesPoint> out;
    std::lock_guard lk(p.readMu);
    Stmt q(p.rdb,
           "SELECT minute, calls, time_us, max_p99_us, errors, rows FROM rollups WHERE digest = ?1 AND minute >= ?2 "
           "ORDER BY minute");
    // sinceTs rounds down to its minute, so the first point may start before sinceTs.
    q.bind(1, toDb(digest)).bind(2, sinceTs / 60 * 60);
    while (q.step() == SQLITE_ROW) {
        out.push_back({q.i64(0), q.f64(1), q.f64(2), q.f64(3), q.f64(4), q.f64(5)});
    }
    return out;
}

std::vector<StoredSample> Store::RecentSamples(size_t limit, std::optional<uint64_t> digest) {
    Private& p = *p_;
    std::vector<StoredSample> out;
    std::lock_guard lk(p.readMu);
    // The limit is ?1 in both forms, so it binds the same way whether or not a digest filter is
    // added.
    Stmt q(p.rdb, digest ? "SELECT received, body FROM samples WHERE digest = ?2 ORDER BY seq DESC LIMIT ?1"
                         : "SELECT received, body FROM samples ORDER BY seq DESC LIMIT ?1");
    // The limit is clamped to INT64_MAX because SQLite binds signed integers.
    q.bind(1, static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX)));
    if (digest) q.bind(2, toDb(*digest));
    while (q.step() == SQLITE_ROW) out.push_back({q.i64(0), sampleFromJson(q.text(1))});
    return out;
}

AgentState Store::Agent() {
    Private& p = *p_;
    AgentState out;
    std::lock_guard lk(p.readMu);
    {
        // The single newest check-in by seq, if any.
        Stmt q(p.rdb, "SELECT received, host, agent, json FROM checkins ORDER BY seq DESC LIMIT 1");
        if (q.step() == SQLITE_ROW) out.LastCheckin = CheckinRecord{q.i64(0), fromDb(q.i64(1)), q.text(2), q.text(3)};
    }
    {
        // The latest row of each (host, agent, name), the same rows that trimming never deletes.
        Stmt q(p.rdb,
               "SELECT received, host, agent, name, state, json FROM features WHERE seq IN "
               "(SELECT max(seq) FROM features GROUP BY host, agent, name) ORDER BY name, host, agent");
        while (q.step() == SQLITE_ROW) {
            out.Features.push_back({q.i64(0), fromDb(q.i64(1)), q.text(2), q.text(3), q.text(4), q.text(5)});
        }
    }
    {
        Stmt q(p.rdb, "SELECT received, type, level, message, json FROM events ORDER BY seq DESC LIMIT 50");
        while (q.step() == SQLITE_ROW)
            out.RecentEvents.push_back({q.i64(0), q.text(1), q.text(2), q.text(3), q.text(4)});
    }
    return out;
}

std::vector<DigestTotals> Store::Totals(size_t cap) {
    Private& p = *p_;
    std::vector<DigestTotals> out;
    std::lock_guard lk(p.readMu);
    // Ordered by total time, with ties broken by stored id. A digest never described gets empty
    // text, and so an empty verb.
    Stmt q(p.rdb,
           "SELECT t.digest, t.calls, t.errors, t.rows, t.time_us, coalesce(d.text, '') FROM digest_totals t "
           "LEFT JOIN digests d ON d.id = t.digest ORDER BY t.time_us DESC, t.digest LIMIT ?1");
    q.bind(1, static_cast<int64_t>(std::min<size_t>(cap, INT64_MAX)));
    while (q.step() == SQLITE_ROW) {
        DigestTotals t;
        t.Id = fromDb(q.i64(0));
        t.Calls = q.f64(1);
        t.Errors = q.f64(2);
        t.Rows = q.f64(3);
        t.TimeSeconds = q.f64(4) / 1e6;
        t.Verb = verbOf(q.text(5));
        out.push_back(std::move(t));
    }
    for (DigestTotals& t : out) t.Database = latestDb(p.rdb, t.Id);
    return out;
}

LatencyBands Store::Bands() {
    Private& p = *p_;
    LatencyBands out;
    out.UpperBoundsSeconds.assign(std::begin(kBandUpperSeconds), std::end(kBandUpperSeconds));
    // Every band is present, and it stays 0 when the table has no row for it; rows with a band
    // outside the range are ignored.
    out.Counts.assign(kBandCount, 0.0);
    std::lock_guard lk(p.readMu);
    Stmt q(p.rdb, "SELECT band, count FROM bands");
    while (q.step() == SQLITE_ROW) {
        const int64_t b = q.i64(0);
        if (b >= 0 && static_cast<size_t>(b) < kBandCount) out.Counts[static_cast<size_t>(b)] = q.f64(1);
    }
    return out;
}

std::vector<MetricPoint> Store::MetricSeries(std::string_view name, int64_t sinceTs) const {
    // Served from memory, without readMu or the database.
    return p_->series.Get(name, sinceTs);
}

std::vector<std::string> Store::MetricNames(std::string_view prefix, size_t limit) const {
    return p_->series.Names(prefix, limit);
}

std::optional<std::string> Store::ConfigReport(uint64_t host, const std::string& agent) {
    Private& p = *p_;
    std::lock_guard lk(p.readMu);
    Stmt q(p.rdb, "SELECT json FROM config_reports WHERE host = ?1 AND agent = ?2");
    q.bind(1, toDb(host)).bind(2, agent);
    if (q.step() == SQLITE_ROW) return q.text(0);
    return std::nullopt;
}

std::optional<std::string> Store::Profile(uint64_t host, const std::string& agent, const std::string& name) {
    Private& p = *p_;
    std::lock_guard lk(p.readMu);
    Stmt q(p.rdb, "SELECT bytes FROM profiles WHERE host = ?1 AND agent = ?2 AND name = ?3");
    q.bind(1, toDb(host)).bind(2, agent).bind(3, name);
    // Profiles come back as raw bytes read with blob, not text.
    if (q.step() == SQLITE_ROW) return q.blob(0);
    return std::nullopt;
}

std::optional<DigestInfo> Store::Digest(uint64_t id) {
    Private& p = *p_;
    std::lock_guard lk(p.readMu);
    Stmt q(p.rdb, "SELECT id, text, type, created, first_seen FROM digests WHERE id = ?1");
    q.bind(1, toDb(id));
    if (q.step() == SQLITE_ROW) return DigestInfo{fromDb(q.i64(0)), q.text(1), q.text(2), q.i64(3), q.i64(4)};
    return std::nullopt;
}

Store::Stats Store::GetStats() const {
    Private& p = *p_;
    Stats s;
    // The counters are read one by one, so together they need not describe one instant; only
    // queuedBytes needs mu.
    s.Observations = p.observations.load();
    s.DroppedRecords = p.droppedRecords.load();
    s.DroppedRollups = p.droppedRollups.load();
    s.Transactions = p.transactions.load();
    {
        std::lock_guard lk(p.mu);
        s.QueuedBytes = p.queuedBytes;
    }
    s.Series = p.series.GetStats();
    return s;
}

}  // namespace ks::local_service
