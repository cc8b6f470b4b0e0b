// Connection hints from the metrics agent (its view of the server's process list):
// they fill in identity the decoder missed and set the watermark of a statement that
// has been running for a while.
#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <optional>

#include "log/log.h"
#include "mysql/connection.h"

namespace ks::mysql {

namespace {

bool isSet(CaptureTime t) { return t.time_since_epoch().count() != 0; }
int64_t unixNanos(CaptureTime t) { return t.time_since_epoch().count(); }

std::string timeText(CaptureTime t) {
    if (!isSet(t)) return "0";
    return fmt::format("{}.{:09}", unixNanos(t) / 1000000000, unixNanos(t) % 1000000000);
}

struct ConninfoHint {
    std::string connId;
    std::string origin;
    std::string user;
    std::string database;
    uint64_t queryId = 0;
    int64_t runtime = 0;
};

bool parseU64(std::string_view s, uint64_t& v) {
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Five lines: connection id, user, database, query id, running seconds.
std::optional<ConninfoHint> decodeConninfo(const MetricAgentData& m) {
    if (m.Type != static_cast<uint8_t>(MetricAgentDataType::ConnInfo)) return std::nullopt;
    std::vector<std::string_view> lines;
    std::string_view v(m.Value);
    for (;;) {
        const size_t nl = v.find('\n');
        lines.push_back(v.substr(0, nl));
        if (nl == std::string_view::npos) break;
        v.remove_prefix(nl + 1);
    }
    if (lines.size() != 5 || lines[0].empty()) return std::nullopt;
    ConninfoHint h;
    uint64_t secs = 0;
    if (!parseU64(lines[4], secs) || secs > uint64_t(INT64_MAX)) return std::nullopt;
    if (!parseU64(lines[3], h.queryId)) return std::nullopt;
    h.connId = std::string(lines[0]);
    h.origin = m.Name;
    h.user = std::string(lines[1]);
    h.database = std::string(lines[2]);
    h.runtime = static_cast<int64_t>(secs);
    return h;
}

uint32_t roundedSecondsSince(CaptureTime from, CaptureTime now) {
    const int64_t d = unixNanos(now) - unixNanos(from);
    if (d <= 0) return 0;
    return static_cast<uint32_t>((d + 500000000) / 1000000000);
}

}  // namespace

void MySQLConnectionState::clearWatermark() {
    watermark_.minRuntimeSecs.store(0, std::memory_order_relaxed);
    watermarks_->Unregister(&watermark_);
}

void MySQLConnectionState::OnConninfo(const MetricAgentData& record) {
    Session& s = session_;
    const Exchange& ex = exchange_;
    auto hint = decodeConninfo(record);
    const std::string idText = hint ? hint->connId : std::string();
    uint64_t full = 0;
    if (!hint || !parseU64(idText, full) || full == 0) {
        log::Printf("OnConninfo: connid invalid [{}]=[{}]", record.Name, record.Value);
        return;
    }
    if (hint->database.empty()) hint->database = kNullDatabase;
    const auto g = static_cast<uint32_t>(full);
    if (g == 0) return;
    const CaptureTime now = watermarks_->Now();
    if (ex.queryID == 0 || !isSet(ex.requestTimestamp)) {
        // Idle: the hint only fills in identity.
        s.connectionId = g;
        if (IsValidUserName(hint->user, false)) s.user = hint->user;
        if ((s.database.empty() || s.database == kNullDatabase || s.database == kUnknownDatabase) &&
            hint->database != s.database && IsValidDatabaseName(hint->database)) {
            s.database = hint->database;
        }
        watermarks_->Unregister(&watermark_);
        return;
    }
    if (g < s.connectionId) {
        log::Printf("OnConninfo: connid does not match {}>{}({}) origin={} queryId={}/{:016x} runtime={}s [{}]=[{}]",
                    s.connectionId, g, full, s.origin, ex.queryID, ex.queryID,
                    roundedSecondsSince(ex.requestTimestamp, now), record.Name, record.Value);
        return;
    }
    const bool takeUser = hint->user != s.user && hint->user != kUnknownUser && IsValidUserName(hint->user, false);
    const bool takeDb =
        hint->database != s.database && hint->database != kUnknownDatabase && IsValidDatabaseName(hint->database);
    if (g != s.connectionId || takeUser || takeDb) {
        const std::string u = takeUser ? hint->user : "*";
        const std::string d = takeDb ? hint->database : "*";
        if (g == s.connectionId) {
            log::Debugf("OnConninfo: update {} [{}][{}][{}] -> [*][{}][{}]", s.origin, s.connectionId, s.user,
                        s.database, u, d);
        } else if (uint64_t(g) == full) {
            log::Debugf("OnConninfo: update {} [{}][{}][{}] -> [{}][{}][{}]", s.origin, s.connectionId, s.user,
                        s.database, g, u, d);
        } else {
            log::Debugf("OnConninfo: update {} [{}][{}][{}] -> [{}({})][{}][{}]", s.origin, s.connectionId, s.user,
                        s.database, g, full, u, d);
        }
        s.connectionId = g;
        if (takeUser) s.user = hint->user;
        if (takeDb) s.database = hint->database;
    }
    if (hint->queryId == 0 || hint->queryId != ex.queryID) return;
    // The hint is about the statement this connection waits on.
    const uint32_t wm = watermark_.minRuntimeSecs.load(std::memory_order_relaxed);
    const int64_t h = hint->runtime;
    if (h > 2 && h > int64_t(wm) && ex.state != TransactionState::Idle &&
        ex.state != TransactionState::ResponseComplete && ex.command != Command::Sleep && IsKnownCommand(ex.command)) {
        const uint32_t m = roundedSecondsSince(ex.requestTimestamp, now);
        log::Debugf(
            "OnConninfo: watermark for connid={} running {:016x} queryRuntime={} metricsRuntime={} > {} "
            "queryStartTs={}",
            s.connectionId, ex.queryID, m, h, wm, timeText(ex.requestTimestamp));
        if (m < 6) {
            clearWatermark();
            return;
        }
        // The agent's runtime must agree with what the decoder saw, within 2 seconds.
        const int64_t d = std::llabs(h - int64_t(m));
        if (d < 3) {
            watermark_.minRuntimeSecs.store(static_cast<uint32_t>(h), std::memory_order_relaxed);
            watermarks_->Register(&watermark_, WatermarkedExchange{ex.queryID, s.connectionId, s.origin,
                                                                   ex.requestTimestamp, ex.command, ex.state});
        } else if (d > 3) {
            clearWatermark();
        }
        return;
    }
    if (wm) clearWatermark();
}

}  // namespace ks::mysql
