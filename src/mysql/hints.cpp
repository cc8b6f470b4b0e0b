// Connection hints from the metrics agent (its view of the server's process list):
// they fill in identity the decoder missed and set the watermark of a statement that
// has been running for a while.
#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <optional>

#include "core/conninfo.h"
#include "log/log.h"
#include "mysql/connection.h"

namespace ks::mysql {

namespace {

// A zero epoch count means the time was never set.
bool isSet(CaptureTime t) { return t.time_since_epoch().count() != 0; }
int64_t unixNanos(CaptureTime t) { return t.time_since_epoch().count(); }

std::string timeText(CaptureTime t) {
    if (!isSet(t)) return "0";
    // Prints seconds and nine-digit nanoseconds. For example, 1500000000 ns gives 1.500000000, and
    // an unset time gives 0.
    return fmt::format("{}.{:09}", unixNanos(t) / 1000000000, unixNanos(t) % 1000000000);
}

bool parseU64(std::string_view s, uint64_t& v) {
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    // The whole string must be decimal digits that fit in uint64_t. "12a", an empty string and an
    // overflowing value all fail.
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

uint32_t roundedSecondsSince(CaptureTime from, CaptureTime now) {
    const int64_t d = unixNanos(now) - unixNanos(from);
    if (d <= 0) return 0;
    // Rounds to the nearest second, half up: 2.5 s gives 3 and 2.4 s gives 2. A now at or before
    // from gives 0.
    return static_cast<uint32_t>((d + 500000000) / 1000000000);
}

}  // namespace

void MySQLConnectionState::clearWatermark() {
    watermark_.minRuntimeSecs.store(0, std::memory_order_relaxed);
    // Drops both the stored runtime and the sweep's registration, so the sweep no longer sees this
    // exchange.
    watermarks_->Unregister(&watermark_);
}

void MySQLConnectionState::OnConninfo(const MetricAgentData& record) {
    Session& s = session_;
    const Exchange& ex = exchange_;
    // An invalid hint decodes to empty fields, so its id fails to parse.
    Conninfo hint = DecodeConninfo(record);
    uint64_t full = 0;
    // Zero is rejected the same way as an unparsable id.
    if (!parseU64(hint.connId, full) || full == 0) {
        log::Printf("OnConninfo: connid invalid [{}]=[{}]", record.Name, record.Value);
        return;
    }
    if (hint.database.empty()) hint.database = kNullDatabase;
    const auto g = static_cast<uint32_t>(full);
    // Only the low 32 bits are kept. An id of exactly 4294967296 truncates to 0 and is dropped
    // silently.
    if (g == 0) return;
    const CaptureTime now = watermarks_->Now();
    // With no request in flight there is nothing to watermark, so the hint only gives identity and
    // any registration is dropped.
    if (ex.queryID == 0 || !isSet(ex.requestTimestamp)) {
        // Idle: the hint only fills in identity.
        s.connectionId = g;
        if (IsValidUserName(hint.user, false)) s.user = hint.user;
        // An existing database is replaced only while it is empty or one of the two placeholders.
        if ((s.database.empty() || s.database == kNullDatabase || s.database == kUnknownDatabase) &&
            hint.database != s.database && IsValidDatabaseName(hint.database)) {
            s.database = hint.database;
        }
        watermarks_->Unregister(&watermark_);
        return;
    }
    // A hint whose id is below the one held is only logged, and nothing is taken from it.
    if (g < s.connectionId) {
        log::Printf("OnConninfo: connid does not match {}>{}({}) origin={} queryId={}/{:016x} runtime={}s [{}]=[{}]",
                    s.connectionId, g, full, s.origin, ex.queryID, ex.queryID,
                    roundedSecondsSince(ex.requestTimestamp, now), record.Name, record.Value);
        return;
    }
    const bool takeUser = hint.user != s.user && hint.user != kUnknownUser && IsValidUserName(hint.user, false);
    const bool takeDb =
        hint.database != s.database && hint.database != kUnknownDatabase && IsValidDatabaseName(hint.database);
    // A higher id, a different valid user or a different valid database updates the session; "*"
    // marks in the log a field that was kept.
    if (g != s.connectionId || takeUser || takeDb) {
        const std::string u = takeUser ? hint.user : "*";
        const std::string d = takeDb ? hint.database : "*";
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
        if (takeUser) s.user = hint.user;
        if (takeDb) s.database = hint.database;
    }
    // The watermark steps run only when the hint names the exact query this connection is waiting
    // on.
    if (hint.queryId == 0 || hint.queryId != ex.queryID) return;
    // The hint is about the statement this connection waits on.
    const uint32_t wm = watermark_.minRuntimeSecs.load(std::memory_order_relaxed);
    const int64_t h = hint.runtimeSecs;
    // The agent must report more than 2 s and more than the stored watermark, for a request whose
    // response has not completed.
    if (h > 2 && h > int64_t(wm) && ex.state != TransactionState::Idle &&
        ex.state != TransactionState::ResponseComplete && ex.command != Command::Sleep && IsKnownCommand(ex.command)) {
        const uint32_t m = roundedSecondsSince(ex.requestTimestamp, now);
        log::Debugf(
            "OnConninfo: watermark for connid={} running {:016x} queryRuntime={} metricsRuntime={} > {} "
            "queryStartTs={}",
            s.connectionId, ex.queryID, m, h, wm, timeText(ex.requestTimestamp));
        // Below 6 s of runtime seen by the decoder, any watermark is dropped.
        if (m < 6) {
            clearWatermark();
            return;
        }
        // The agent's runtime must agree with what the decoder saw, within 2 seconds.
        const int64_t d = std::llabs(h - int64_t(m));
        // Example: agent 10 s and decoder 9 s give a difference of 1, so the exchange is
        // registered with 10. A difference of exactly 3 leaves the current state as it is; above 3
        // it is cleared.
        if (d < 3) {
            watermark_.minRuntimeSecs.store(static_cast<uint32_t>(h), std::memory_order_relaxed);
            watermarks_->Register(&watermark_, WatermarkedExchange{ex.queryID, s.connectionId, s.origin,
                                                                   ex.requestTimestamp, ex.command, ex.state});
        } else if (d > 3) {
            clearWatermark();
        }
        return;
    }
    // A hint about this query that does not qualify clears an existing watermark.
    if (wm) clearWatermark();
}

}  // namespace ks::mysql
