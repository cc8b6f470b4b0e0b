/*
 * Turns an exchange and its session into MySQLQueryEvent records and hands them to the
 * connection's sink. ForStatement and FromExchange fill an event taken from the pool. Send then
 * completes it: it rewrites malformed-query errors, adds the connection-id tag, fills in defaults
 * and logs debug or slow queries before emitting. On the connection side, sendEventOneShot works
 * out the duration of the exchange and clears any watermark, whether or not an event goes out.
 */
#include <fmt/format.h>

#include "core/ids.h"
#include "log/log.h"
#include "mysql/event_builder.h"

#include "mysql/connection.h"
#include "mysql/packets.h"
#include "mysql/config.h"

namespace ks::mysql {

namespace {

using std::chrono::nanoseconds;

constexpr std::string_view kMalformedQuery = "malformed query";

uint64_t malformedQueryId() {
    // The identifier is computed on first use and then reused by every event reported as
    // malformed.
    static const uint64_t id = IDFromString(kMalformedQuery);
    return id;
}

// A capture time whose count is zero means the time was never set.
bool isSet(CaptureTime t) { return t.time_since_epoch().count() != 0; }
int64_t unixNanos(CaptureTime t) { return t.time_since_epoch().count(); }

std::string timeText(CaptureTime t) {
    if (!isSet(t)) return "0";
    // Seconds, then nanoseconds padded to nine digits: 1500000000 ns gives "1.500000000".
    return fmt::format("{}.{:09}", unixNanos(t) / 1000000000, unixNanos(t) % 1000000000);
}

// Lower-cases and keeps letters, digits and "?"; every run of other characters becomes
// one "_", never at the start.
std::string scrubComponent(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending = false;
    for (char c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?';
        if (keep) {
            // A run of other characters is written only when a kept character follows it, so a
            // trailing run is dropped: "AB--c:" gives "ab_c".
            if (pending && !out.empty()) out.push_back('_');
            pending = false;
            out.push_back(c);
        } else {
            pending = true;
        }
    }
    return out;
}

}  // namespace

// Send rewrites events whose error code is in this list into one shared "malformed query"
// identity, dropping their digest and tags.
bool isMalformedQueryError(uint16_t code) {
    switch (code) {
        case kErBadField:
        case kErParse:
        case kErNoTablesUsed:
        case kErWrongDbName:
        case kErWrongTableName:
        case kErSyntax:
        case kErWrongUsage: return true;
        default: return false;
    }
}

void DescribeAsProtocolCommand(Exchange& ex) {
    // The digest is the command's name, and the query id is tied to the command rather than to any
    // statement text.
    ex.digest = std::string(CommandString(ex.command));
    ex.queryID = CommandQueryID(ex.command);
    ex.digestTruncated = false;
    ex.action = "query";
    ex.verb = "protocol";
}

std::shared_ptr<MySQLQueryEvent> EventBuilder::ForStatement(std::string_view action, std::string_view verb,
                                                            uint64_t queryId, const Exchange& ex,
                                                            const Session& session) const {
    auto event = NewMySQLQueryEvent();
    MySQLQueryEventData& ev = event->Edit();
    ev.action = action;
    ev.verb = verb;
    ev.query = queryId;
    ev.timestamp = ex.requestTimestamp;
    // The duration is a fixed 1 µs, and the event carries no text.
    ev.duration = nanoseconds(1000);
    ev.database = session.database;
    ev.user = session.user;
    ev.origin = session.origin;
    ev.blacklist = ex.blacklist;
    return event;
}

std::shared_ptr<MySQLQueryEvent> EventBuilder::FromExchange(Exchange& ex, const Session& session,
                                                            nanoseconds duration) const {
    auto event = NewMySQLQueryEvent();
    MySQLQueryEventData& ev = event->Edit();
    ev.query = ex.queryID;
    ev.database = session.database;
    ev.user = session.user;
    ev.action = ex.action;
    // The swaps hand the exchange the pooled event's empty buffers, so the exchange keeps
    // allocated capacity for its next request.
    ev.digest.swap(ex.digest);  // as the text: nothing reads it once the event is made
    ev.text.swap(ex.text);      // the text goes with its event; the event's empty buffer stays
    ev.textEmptyReason = ex.textEmptyReason;
    ev.uncookedText = std::move(ex.uncookedText);
    // The exchange takes a spare producer recycled into the pooled event only if it has none, so
    // the next execute can refill it without allocating.
    if (!ex.spareText) ex.spareText = std::move(ev.spareText);
    // Texts of at most kUnchargedTextBytes go uncharged. Longer ones are charged to the configured
    // budget and released when the event is recycled or destroyed. With no budget configured, they
    // are kept uncharged.
    if (ev.text.size() > kUnchargedTextBytes) {
        if (const auto& budget = config_->textBudget(); budget && budget->TryCharge(ev.text.size())) {
            ev.textBudget = budget;
            ev.textCharged = ev.text.size();
        } else if (budget) {
            // The events waiting to be read hold as much text as they may: this one
            // goes on without its text.
            std::string().swap(ev.text);
            ev.textEmptyReason = "text-budget";
        }
    }
    ev.timestamp = ex.requestTimestamp;
    ev.duration = duration;
    ev.verb = ex.action == "prepare" ? std::string_view("prepare") : std::string_view(ex.verb);
    ev.tags = ex.tags;
    ev.origin = session.origin;
    ev.warnings = ex.warnings;
    ev.errors = ex.error;
    ev.flags = ex.flags;
    ev.affectedRows = ex.affectedRows;
    ev.blacklist = ex.blacklist;
    ev.truncated = ex.digestTruncated;
    return event;
}

void EventBuilder::Send(std::shared_ptr<MySQLQueryEvent> event, const Session& session, uint64_t exchangeQueryId,
                        const std::function<void(std::string_view prefix)>& describe) const {
    MySQLQueryEventData& ev = event->Edit();
    if (isMalformedQueryError(ev.errors)) {
        ev.query = malformedQueryId();
        ev.digest = kMalformedQuery;
        ev.verb = "unknown";
        ev.tags.reset();
        ev.truncated = false;
    }
    // Level 0 adds no tag. Level 1 tags the connection id. Higher levels tag a scrubbed composite
    // of connection id, origin, connection time stamp and request time, with negative times
    // clamped to zero.
    const uint64_t level = config_->settings().tagWithConnIdLevel;
    if (level >= 1) {
        // The tag list is copied rather than appended to, because the existing list may be shared
        // with other events of the same statement.
        auto tags = std::make_shared<std::vector<Tag>>();
        if (ev.tags) *tags = *ev.tags;
        std::string value;
        if (level == 1) {
            value = std::to_string(session.connectionId);
        } else {
            const int64_t ns = std::max<int64_t>(0, unixNanos(ev.timestamp));
            value =
                scrubComponent(fmt::format("{}_{}_{}_{}", session.connectionId, ev.origin, session.connectionTs, ns));
        }
        tags->push_back(Tag{"CID", std::move(value)});
        ev.tags = std::move(tags);
    }
    if (ev.action == "prepare") ev.verb = "prepare";
    // A connection joined after its login has no identity yet, whatever the event.
    if (ev.user.empty()) ev.user = kUnknownUser;
    if (ev.database.empty()) ev.database = kUnknownDatabase;
    // A zero duration becomes 1 µs, the same floor ForStatement uses.
    if (ev.duration.count() == 0) ev.duration = nanoseconds(1000);
    ev.connectionId = session.connectionId;
    if (config_->isDebugQuery(exchangeQueryId)) {
        describe("DebugQuery:");
    } else if (ev.duration > config_->settings().rtimeWarn) {
        describe("warning rtime:");
    }
    sink_->QueryEvent(std::move(event));
}

// ---- the connection's use of it -------------------------------------------------

void MySQLConnectionState::sendEventOneShot() {
    Exchange& ex = exchange_;
    const uint32_t wm = watermark_.minRuntimeSecs.load(std::memory_order_relaxed);
    if (ex.qualifies()) {
        ex.eventSent = true;
        nanoseconds duration{0};
        const CaptureTime rsp = watermark_.responseTimestamp();
        // The duration comes from the first usable source: the response time, then the close time,
        // then the watermark runtime. If none applies it stays zero, and Send raises it to 1 µs.
        if (isSet(rsp) && rsp > ex.requestTimestamp) {
            duration = rsp - ex.requestTimestamp;
        } else if (isSet(closedAt_) && closedAt_ > ex.requestTimestamp) {
            // No answer came before the connection closed (a query ended by KILL).
            duration = closedAt_ - ex.requestTimestamp;
        } else if (wm) {
            // No response seen: the runtime the metrics agent reported.
            duration = std::chrono::seconds(wm);
            log::Printf("sendEventOneShot: latency of query {:016x} from {} (connid {}) set to watermark {}s",
                        ex.queryID, session_.origin, session_.connectionId, wm);
        }
        // The watermark is cleared whenever one was set, whether it supplied the duration or not.
        if (wm) clearWatermark();
        sendEvent(events_.FromExchange(ex, session_, duration));
        return;
    }
    if (wm) {
        // Only a watermarked exchange that never produced an event is logged, so one whose event
        // already went out is cleared silently.
        if (!ex.eventSent) {
            log::Printf(
                "sendEventOneShot: watermarked query does not qualify command={} queryID={:016x} requestTimestamp={}",
                CommandString(ex.command), ex.queryID, timeText(ex.requestTimestamp));
        }
        clearWatermark();
    }
}

void MySQLConnectionState::sendEvent(std::shared_ptr<MySQLQueryEvent> event) {
    // The describe callback dumps the connection's state under the prefix Send chooses.
    events_.Send(std::move(event), session_, exchange_.queryID, [this](std::string_view prefix) { Dump(prefix); });
}

}  // namespace ks::mysql
