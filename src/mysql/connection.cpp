#include "mysql/connection.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <map>
#include <mutex>

#include "core/ids.h"
#include "digest/digester.h"
#include "log/log.h"
#include "mysql/compressed.h"
#include "mysql/query_text.h"
#include "mysql/settings_internal.h"

namespace ks::mysql {

namespace {

using std::chrono::nanoseconds;

constexpr std::string_view kLogin = "login";
constexpr std::string_view kMalformedQuery = "malformed query";
constexpr std::string_view kUnknownPrepared = "unknown prepared statement";

uint64_t idOf(std::string_view s) {
    // The fixed names are few; their ids are computed once.
    static const uint64_t login = IDFromString(kLogin);
    static const uint64_t malformed = IDFromString(kMalformedQuery);
    static const uint64_t unknown = IDFromString(kUnknownPrepared);
    if (s == kLogin) return login;
    if (s == kMalformedQuery) return malformed;
    if (s == kUnknownPrepared) return unknown;
    return IDFromString(s);
}

bool isSet(CaptureTime t) { return t.time_since_epoch().count() != 0; }

int64_t unixNanos(CaptureTime t) { return t.time_since_epoch().count(); }

std::string timeText(CaptureTime t) {
    if (!isSet(t)) return "0";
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
            if (pending && !out.empty()) out.push_back('_');
            pending = false;
            out.push_back(c);
        } else {
            pending = true;
        }
    }
    return out;
}

// Watermarked decoders, with what the sweep needs to know of each, captured when the
// decoder joined (the sweep never reads another decoder's live fields except the two
// atomics).
struct WatermarkEntry {
    uint64_t queryID = 0;
    uint32_t connectionId = 0;
    std::string origin;
    CaptureTime requestTimestamp{};
    MySQLProtocolCommand command = kNoCommand;
    MySQLTransactionState state = Idle;
};

std::mutex gWmMu;
std::map<MySQLConnectionState*, WatermarkEntry> gWatermarked;
CaptureTime gNextWatermarkPurge{};
// The same, readable without the lock: the sweep is attempted at every reset, and is due
// once a minute.
std::atomic<CaptureTime::rep> gNextWatermarkPurgeTicks{0};
WallClock gClock = [] { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); };

void wmRemove(MySQLConnectionState* d) {
    std::lock_guard<std::mutex> lk(gWmMu);
    gWatermarked.erase(d);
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

bool isMalformedQueryError(uint16_t code) {
    switch (code) {
        case 1054:
        case 1064:
        case 1096:
        case 1102:
        case 1103:
        case 1149:
        case 1221: return true;
        default: return false;
    }
}

void SetWatermarkClock(WallClock clock) { gClock = std::move(clock); }

size_t watermarkedCount() {
    std::lock_guard<std::mutex> lk(gWmMu);
    return gWatermarked.size();
}

void resetWatermarkPurgeTime() {
    std::lock_guard<std::mutex> lk(gWmMu);
    gNextWatermarkPurge = CaptureTime{};
    gNextWatermarkPurgeTicks.store(0, std::memory_order_relaxed);
}

MySQLConnectionState::MySQLConnectionState(DecoderSink& sink) : sink_(&sink) {}

MySQLConnectionState::~MySQLConnectionState() { wmRemove(this); }

bool MySQLConnectionState::debugged() const { return queryID_ != 0 && isDebugQuery(queryID_); }

bool MySQLConnectionState::qualifies() const {
    return !eventSent_ && command_ < 32 && queryID_ != 0 && isSet(requestTimestamp_);
}

void MySQLConnectionState::setEffectiveDigestFlags() {
    digestFlags_ = settings().baseDigestFlags;
    const AnsiQuotesPolicy p = GetAnsiQuotesPolicy();
    if (p == AnsiQuotesAutoOn || p == AnsiQuotesOn) digestFlags_ |= SqlDigestFlags::AnsiQuotes;
}

void MySQLConnectionState::clearWatermark() {
    minRuntimeSecs_.store(0, std::memory_order_relaxed);
    wmRemove(this);
}

void MySQLConnectionState::Dump(std::string_view prefix) const {
    const CaptureTime rsp = responseTimestamp();
    const int64_t rtime = isSet(rsp) && isSet(requestTimestamp_) ? unixNanos(rsp) - unixNanos(requestTimestamp_) : 0;
    log::Printf(
        "{} connid={} queryid={:016x} action={} rtime={}ns requestTs={} responseTs={} now={} handshake={} command={}",
        prefix, connectionId_, queryID_, queryAction_, rtime, timeText(requestTimestamp_), timeText(rsp),
        timeText(gClock()), int(handshakeState_), CommandString(command_));
}

// ---- resets ---------------------------------------------------------------------

void MySQLConnectionState::softResetConnection() {
    command_ = kNoCommand;
    queryID_ = 0;
    if (minRuntimeSecs_.load(std::memory_order_relaxed)) clearWatermark();
    blacklist_ = false;
    eventSent_ = false;
    queryText_.clear();
    queryTextEmptyReason_.clear();
    queryUncookedText_.reset();
    queryDigest_.clear();
    digestTruncated_ = false;
    queryAffectedRows_ = 0;
    queryWarnings_ = 0;
    queryError_ = 0;
    queryFlags_ = 0;
    hasMultiStatement_ = false;
    preparingText_.clear();
    decodeState_ = DecodeFirst;
    decodeOffset_.Reset();
}

void MySQLConnectionState::resetConnection() {
    sendEventOneShot();
    requestTimestamp_ = CaptureTime{};
    setResponseTimestamp(CaptureTime{});
    state_ = Idle;
    softResetConnection();
    watermarkSweep(gClock(), *sink_);
}

void MySQLConnectionState::clearConnection() {
    resetConnection();
    changeUser_.clear();
    changeDatabase_.clear();
    deprecateResultEOF_ = false;
    stmts_.clear();
    skipCycles_ = 0;
    user_.clear();
    database_.clear();
    handshakeState_ = HandshakeNone;
    connectionId_ = 0;
    connectionTs_ = 0;
    setEffectiveDigestFlags();
}

void MySQLConnectionState::OnClear() { clearConnection(); }

void MySQLConnectionState::OnReset() {
    if (skipCycles_ != 0) return;
    resetConnection();
}

// ---- events ---------------------------------------------------------------------

void MySQLConnectionState::commandEvent() {
    queryDigest_ = std::string(CommandString(command_));
    queryID_ = CommandQueryID(command_);
    digestTruncated_ = false;
    queryAction_ = "query";
    queryVerb_ = "protocol";
}

void MySQLConnectionState::sendEventOneShot() {
    const uint32_t wm = minRuntimeSecs_.load(std::memory_order_relaxed);
    if (qualifies()) {
        eventSent_ = true;
        nanoseconds duration{0};
        const CaptureTime rsp = responseTimestamp();
        if (isSet(rsp) && rsp > requestTimestamp_) {
            duration = rsp - requestTimestamp_;
        } else if (wm) {
            duration = std::chrono::seconds(wm);
            log::Printf("sendEventOneShot: latency of query {:016x} from {} (connid {}) set to watermark {}s", queryID_,
                        origin_, connectionId_, wm);
        }
        if (wm) clearWatermark();
        auto event = NewMySQLQueryEvent();
        MySQLQueryEventData& ev = event->Edit();
        ev.query = queryID_;
        ev.database = database_;
        ev.user = user_;
        ev.action = queryAction_;
        ev.digest.swap(queryDigest_);  // as the text: nothing reads it once the event is made
        ev.text.swap(queryText_);      // the text goes with its event; the event's empty buffer stays
        ev.textEmptyReason = queryTextEmptyReason_;
        ev.uncookedText = std::move(queryUncookedText_);
        ev.timestamp = requestTimestamp_;
        ev.duration = duration;
        ev.verb = queryAction_ == "prepare" ? std::string_view("prepare") : std::string_view(queryVerb_);
        ev.tags = queryTags_;
        ev.origin = origin_;
        ev.warnings = queryWarnings_;
        ev.errors = queryError_;
        ev.flags = queryFlags_;
        ev.affectedRows = queryAffectedRows_;
        ev.blacklist = blacklist_;
        ev.truncated = digestTruncated_;
        sendEvent(std::move(event));
        return;
    }
    if (wm) {
        if (!eventSent_) {
            log::Printf(
                "sendEventOneShot: watermarked query does not qualify command={} queryID={:016x} requestTimestamp={}",
                CommandString(command_), queryID_, timeText(requestTimestamp_));
        }
        clearWatermark();
    }
}

void MySQLConnectionState::sendEvent(std::shared_ptr<MySQLQueryEvent> event) {
    MySQLQueryEventData& ev = event->Edit();
    if (isMalformedQueryError(ev.errors)) {
        ev.query = idOf(kMalformedQuery);
        ev.digest = kMalformedQuery;
        ev.verb = "unknown";
        ev.tags.reset();
        ev.truncated = false;
    }
    const uint64_t level = settings().tagWithConnIdLevel;
    if (level >= 1) {
        auto tags = std::make_shared<std::vector<Tag>>();
        if (ev.tags) *tags = *ev.tags;
        std::string value;
        if (level == 1) {
            value = std::to_string(connectionId_);
        } else {
            const int64_t ns = std::max<int64_t>(0, unixNanos(ev.timestamp));
            value = scrubComponent(fmt::format("{}_{}_{}_{}", connectionId_, ev.origin, connectionTs_, ns));
        }
        tags->push_back(Tag{"CID", std::move(value)});
        ev.tags = std::move(tags);
    }
    if (ev.action == "prepare") ev.verb = "prepare";
    if (ev.duration.count() == 0) ev.duration = nanoseconds(1000);
    ev.connectionId = connectionId_;
    if (isDebugQuery(queryID_)) {
        Dump("DebugQuery:");
    } else if (ev.duration > settings().rtimeWarn) {
        Dump("warning rtime:");
    }
    sink_->QueryEvent(std::move(event));
}

void MySQLConnectionState::sendLoginEvent(LoginEventCode code) { sink_->LoginEvent(code); }

// ---- requests -------------------------------------------------------------------

DecoderResponse MySQLConnectionState::OnRequest(CaptureTime t, TcpReader& r) {
    if (skipCycles_ != 0) {
        log::Debugf("OnRequest skipped skipCycles");
        return DecoderResponse::Consumed;
    }
    if (state_ == ResponseStarted || state_ == ResponseComplete) {
        // The sniffer resets between a response and the next request; recover by
        // ending the exchange rather than losing the connection.
        log::Errorf("OnRequest without OnReset connid={} command={} state={}", connectionId_, CommandString(command_),
                    int(state_));
        resetConnection();
    }
    if (state_ == RequestComplete) return DecoderResponse::Consumed;
    if (origin_.empty()) {
        origin_ = r.GetOrigin();
        log::Debugf("Request Origin: {} for {}", origin_, connectionId_);
    }
    if (handshakeState_ < HandshakeDone && state_ == Idle && !HasPacket(r)) {
        if (isSslPacket(r)) return DecoderResponse::StopDecoding;
        log::Debugf("No packet, ignoring");
        return DecoderResponse::NeedMoreData;
    }
    if (protocol_ == ProtocolCompressed ||
        (protocol_ == ProtocolUnknown && handshakeState_ == HandshakeDone && settings().compressionSupport)) {
        const CompressedStatus st = ExtractCompressedPacket(r, zstream_);
        if (st == ZOk) {
            protocol_ = ProtocolCompressed;
            TcpReader zr(zstream_);
            return requestBody(t, zr);
        }
        if (protocol_ == ProtocolCompressed) return DecoderResponse::NeedMoreData;
        if (st == ZNotCompressed) {
            protocol_ = ProtocolPlain;
        } else if (st == ZIncomplete) {
            protocol_ = ProtocolCompressed;
            return DecoderResponse::NeedMoreData;
        }
    }
    return requestBody(t, r);
}

DecoderResponse MySQLConnectionState::requestBody(CaptureTime t, TcpReader& r) {
    if (handshakeState_ < HandshakeDone && state_ == Idle) {
        const LoginCheck lc = handleSpeculativeInitDb(r);
        if (lc.login) {
            handshakeState_ = HandshakeDone;
            command_ = ComInitDb;
            requestTimestamp_ = t;
            state_ = RequestComplete;
            decodeState_ = DecodeFirst;
            decodeOffset_.Reset();
            return lc.ssl ? DecoderResponse::StopDecoding : DecoderResponse::Consumed;
        }
        if (handshakeState_ == HandshakeGreeted) handshakeState_ = HandshakeDone;
    }
    if (command_ == kNoCommand) {
        if (!changeUser_.empty() && r.RemainingBytes() == 24) {
            command_ = ComChangeUser;
            log::Debugf("Assuming it's COM_CHANGE_USER's 2nd request");
        } else {
            changeUser_.clear();
            auto c = PeekPktCommand(r);
            if (!c) return DecoderResponse::NeedMoreData;
            command_ = *c;
        }
        state_ = RequestStarted;
        requestTimestamp_ = t;
    }

    bool ssl = false;
    switch (command_) {
        case ComQuit: {
            uint32_t len = 0;
            if (auto h = ExtractPacketHdr(r); h && *h == 1 && !r.Skip(1)) {
                len = 1;
            }
            if (len == 1) {
                commandEvent();
                setResponseTimestamp(requestTimestamp_ + std::chrono::microseconds(1));
                sendEventOneShot();
            } else {
                command_ = kNoCommand;
            }
            state_ = RequestComplete;
            break;
        }
        case ComInitDb: {
            const LoginCheck lc = handleRealInitDb(r);
            if (!lc.login) {
                changeUser_.clear();
                changeDatabase_.clear();
                deprecateResultEOF_ = false;
                command_ = kNoCommand;
            }
            ssl = lc.ssl;
            state_ = RequestComplete;
            break;
        }
        case ComQuery:
        case ComStmtPrepare: {
            queryAction_ = command_ == ComQuery ? "query" : "prepare";
            if (handleQuery(r) == 0) {
                resetConnection();
                return DecoderResponse::Consumed;
            }
            if (state_ == RequestComplete && debugged()) {
                log::Printf("Debug OnRequest {:016x} {} {} {} {}", queryID_, timeText(t), timeText(gClock()),
                            queryAction_, CommandString(command_));
            }
            break;
        }
        case ComStmtExecute: {
            Error err = handleExecute(r);
            if (err.is_eof()) return DecoderResponse::NeedMoreData;
            if (err) {
                log::Debugf("COM_STMT_EXECUTE req {}", err.text());
                softResetConnection();
                state_ = RequestComplete;
                return DecoderResponse::Consumed;
            }
            state_ = RequestComplete;
            break;
        }
        case ComStmtSendLongData: {
            uint32_t len = 0;
            if (auto h = ExtractPacketHdr(r); h) {
                len = *h;
                r.Skip(std::min<int64_t>(len, r.RemainingBytes()));
            }
            if (len < 7) {
                command_ = kNoCommand;
                state_ = RequestComplete;
                break;
            }
            commandEvent();
            setResponseTimestamp(requestTimestamp_ + std::chrono::microseconds(1));
            resetConnection();
            return DecoderResponse::Consumed;
        }
        case ComStmtClose: return handleClose(t, r);
        case ComChangeUser: {
            if (handleChangeUser(r)) {
                commandEvent();
            } else {
                changeUser_.clear();
                changeDatabase_.clear();
                command_ = kNoCommand;
            }
            state_ = RequestComplete;
            break;
        }
        default: {
            if (isAdminCommand(command_, r)) {
                commandEvent();
            } else {
                command_ = kNoCommand;
            }
            state_ = RequestComplete;
            break;
        }
    }
    if (state_ == RequestComplete) {
        decodeState_ = DecodeFirst;
        decodeOffset_.Reset();
        return ssl ? DecoderResponse::StopDecoding : DecoderResponse::Consumed;
    }
    return DecoderResponse::NeedMoreData;
}

int MySQLConnectionState::handleQuery(TcpReader& r) {
    auto view = ExtractPacketDetailedView(r, false, 0, packetBuf_);
    if (!view) return view.error().is_eof() ? 1 : 0;
    const std::span<const uint8_t> p = *view;
    if (p.size() < 4) return 0;
    const auto* text = reinterpret_cast<const char*>(p.data() + 1);
    const size_t textLen = p.size() - 1;
    const std::string_view candidate(text, textLen);
    digestBuf_.assign(text, textLen);
    const DecoderSettings& s = settings();
    const SqlDigestFlags flags = s.digestSwitches->level.GetFlags() | digestFlags_;
    DigestResult d = CustomDigest(std::span<char>(digestBuf_.data(), digestBuf_.size()), flags, *s.digestConfig,
                                  s.digestSwitches->tagBlacklist);

    const std::string& verb = d.Verb;
    if (verb.size() <= 4) {
        static constexpr std::string_view kShort[] = {"do",   "xa",   "set",  "use",  "call", "desc", "drop",
                                                      "help", "kill", "load", "lock", "show", "stop", "with"};
        bool ok = false;
        for (auto v : kShort) ok = ok || verb == v;
        if (!ok) return 0;
    }
    if (verb == "use") {
        std::string db = getDB(candidate);
        if (db.empty()) {
            log::Debugf("USE with invalid db name");
            return 0;
        }
        changeDatabase_ = std::move(db);
    }
    if (verb == "set") {
        const AnsiQuotesPolicy pol = GetAnsiQuotesPolicy();
        if ((pol == AnsiQuotesAutoOff || pol == AnsiQuotesAutoOn) &&
            d.Digest.find("sql_mode") != std::string_view::npos) {
            auto mode = getSqlMode(candidate);
            if (mode) digestFlags_ = s.baseDigestFlags | SqlDigestFlags(*mode);
        }
    }
    const CommentRestriction& cr = commentRestriction();
    if (cr.mode == CommentRestriction::Off || candidate.empty()) {
        queryText_.assign(candidate);
    } else if (cr.mode == CommentRestriction::Any) {
        queryText_.assign(d.Comments);
    } else {
        re2::StringPiece input(d.Comments);
        re2::StringPiece whole;
        if (!d.Comments.empty() && cr.pattern->Match(input, 0, input.size(), RE2::UNANCHORED, &whole, 1)) {
            const std::string_view m(whole.data(), whole.size());
            queryText_.clear();
            if (m.substr(0, 2) != "/*") queryText_ = "/* ";
            queryText_ += m;
            if (m.size() < 2 || m.substr(m.size() - 2) != "*/") queryText_ += " */";
        } else {
            queryText_.clear();
        }
    }
    if (queryAction_ == "prepare") preparingText_ = queryText_.empty() ? std::string("/**/") : queryText_;
    queryVerb_ = verb;
    queryTags_ = d.Tags.empty() ? nullptr : std::make_shared<const std::vector<Tag>>(std::move(d.Tags));
    queryID_ = d.QueryID ? d.QueryID : IDFromString(d.Digest);
    queryDigest_.assign(d.Digest.data(), d.Digest.size());
    digestTruncated_ = d.Truncated;
    state_ = RequestComplete;
    if (protocol_ == ProtocolUnknown) protocol_ = ProtocolPlain;
    blacklist_ = isBlacklistedDigest(queryDigest_);
    if (database_.empty()) database_ = kUnknownDatabase;
    if (user_.empty()) user_ = kUnknownUser;
    return 1;
}

Error MySQLConnectionState::handleExecute(TcpReader& r) {
    const Offset save = r.Position();
    auto head = extractPacketHdrExtraLen(r, 10);
    if (!head) return head.error();
    const auto& h = head->bytes;
    const uint32_t stmtId = h[1] | (uint32_t(h[2]) << 8) | (uint32_t(h[3]) << 16) | (uint32_t(h[4]) << 24);
    const uint8_t flags = h[5];
    const uint32_t iter = h[6] | (uint32_t(h[7]) << 8) | (uint32_t(h[8]) << 16) | (uint32_t(h[9]) << 24);
    if ((flags != 0 && flags != 1 && flags != 2 && flags != 4) || iter != 1) {
        r.Load(save);
        return Error("unexpected value");
    }
    const uint32_t n = head->remaining;
    const uint32_t rem = r.RemainingBytes();
    const DecoderSettings& s = settings();
    StmtInfo* st = stmts_.find(stmtId);
    if (rem < n) {
        if (st && s.retainQueryText && n <= s.maxExecutePayload) {
            r.Load(save);
            return Error::Eof();
        }
    } else if (rem > n) {
        r.Load(save);
        return Error("payload bigger than expected");
    }
    queryTextEmptyReason_.clear();
    if (st) {
        QueryDesc& q = st->statement;
        queryID_ = q.ID;
        queryVerb_ = q.Verb;
        queryTags_ = q.Tags;
        log::Debugf("cxn {} running prepared statement {}", connectionId_, stmtId);
        const bool dbg = isDebugQuery(q.ID);
        if (!s.retainQueryText) {
            queryTextEmptyReason_ = "sampling-disabled";
        } else if (n > s.maxExecutePayload) {
            queryTextEmptyReason_ = "payload-too-long";
        } else if (commentRestriction().mode != CommentRestriction::Off) {
            if (q.Text != "/**/") queryUncookedText_ = std::make_unique<StringStringer>(q.Text);
        } else {
            queryUncookedText_ = ProcessExecuteParams(r, q.Text, q.NumParams, q.ParamTypes, n, dbg ? q.ID : 0);
            if (dbg && queryUncookedText_) {
                queryText_ = queryUncookedText_->String();
                queryUncookedText_.reset();
                log::Printf("Debug handleExecute {:016x} numParams={} payloadLength={} text=[{}] rebuilt=[{}]", q.ID,
                            q.NumParams, n, q.Text, queryText_);
            }
        }
        if (dbg &&
            (!s.retainQueryText || n > s.maxExecutePayload || commentRestriction().mode != CommentRestriction::Off)) {
            queryUncookedText_.reset();
            log::Printf("Debug handleExecute !rebuilt {:016x}", q.ID);
        }
        stmts_.touch(*st);
    } else {
        log::Debugf("cxn {} running unknown prepared statement {}", connectionId_, stmtId);
        queryDigest_ = kUnknownPrepared;
        queryID_ = idOf(kUnknownPrepared);
        queryVerb_ = "unknown";
        digestTruncated_ = false;
        queryTags_.reset();
        // Executes of unknown ids would otherwise grow the table without bound.
        while (!stmts_.usage.empty() && stmts_.usage.size() >= settings().maxPrepStmts) {
            stmts_.erase(stmts_.usage.front());
        }
        stmts_.usage.push_back(stmtId);
        StmtInfo info;
        info.statement.ID = queryID_;
        info.statement.Verb = queryVerb_;
        info.usageNode = std::prev(stmts_.usage.end());
        stmts_.stmts[stmtId] = std::move(info);
        auto event = NewMySQLQueryEvent();
        MySQLQueryEventData& ev = event->Edit();
        ev.action = "prepare";
        ev.query = queryID_;
        ev.digest = kUnknownPrepared;
        ev.verb = "unknown";
        ev.timestamp = requestTimestamp_;
        ev.duration = nanoseconds(1000);
        ev.database = database_;
        ev.user = user_;
        ev.origin = origin_;
        ev.blacklist = blacklist_;
        sendEvent(std::move(event));
    }
    // Whatever of the payload is present belongs to this request.
    r.Skip(std::min<int64_t>(r.RemainingBytes(), int64_t(n) - int64_t(n - std::min(n, rem))));
    if (protocol_ == ProtocolUnknown) protocol_ = ProtocolPlain;
    queryAction_ = "execute";
    if (database_.empty()) database_ = kUnknownDatabase;
    if (user_.empty()) user_ = kUnknownUser;
    return Error();
}

DecoderResponse MySQLConnectionState::handleClose(CaptureTime t, TcpReader& r) {
    auto id = extractPrepstmtCloseRequest(r);
    if (!id) {
        log::Debugf("cxn {} extractPrepstmtCloseRequest failed: {}", connectionId_, id.error().text());
        softResetConnection();
        state_ = RequestComplete;
        return DecoderResponse::Consumed;
    }
    queryAction_ = "close";
    state_ = RequestComplete;
    if (protocol_ == ProtocolUnknown) protocol_ = ProtocolPlain;
    if (StmtInfo* st = stmts_.find(*id)) {
        auto event = NewMySQLQueryEvent();
        MySQLQueryEventData& ev = event->Edit();
        ev.action = "close";
        ev.verb = "deallocate";
        ev.query = st->statement.ID;
        ev.timestamp = requestTimestamp_;
        ev.duration = nanoseconds(1000);
        ev.database = database_.empty() ? std::string_view(kUnknownDatabase) : std::string_view(database_);
        ev.user = user_.empty() ? std::string_view(kUnknownUser) : std::string_view(user_);
        ev.origin = origin_;
        ev.blacklist = blacklist_;
        sendEvent(std::move(event));
        stmts_.erase(*id);
        log::Debugf("cxn {} closing prepared statement {}", connectionId_, *id);
    } else {
        log::Debugf("closing unknown prepared statement");
    }
    resetConnection();
    if (r.HasBytes(1)) {
        log::Debugf("bytes remaining after consuming COM_STMT_CLOSE");
        r.TrimAndSave();
        return requestBody(t, r);
    }
    return DecoderResponse::Consumed;
}

// ---- responses ------------------------------------------------------------------

DecoderResponse MySQLConnectionState::OnResponse(CaptureTime t, TcpReader& r) {
    if (state_ == ResponseComplete || (command_ == kNoCommand && state_ != Idle) || skipCycles_ != 0) {
        handshakeState_ = HandshakeDone;
        if (skipCycles_ == 0) {
            log::Debugf("OnResponse skipped state/command");
            return DecoderResponse::Consumed;
        }
        const uint8_t was = skipCycles_--;
        if (was > 1) {
            log::Debugf("OnResponse skipped skipCycles");
            return DecoderResponse::Consumed;
        }
    }
    if (debugged()) {
        log::Printf("Debug OnResponse {:016x} {} {} {} {}", queryID_, timeText(t), timeText(gClock()), queryAction_,
                    CommandString(command_));
    }
    if (state_ == Idle && handshakeState_ == HandshakeNone) {
        handleGreeting(t, r);
        return DecoderResponse::Consumed;
    }
    handshakeState_ = HandshakeDone;
    if (state_ < ResponseComplete) {
        if (state_ <= RequestComplete) {
            state_ = ResponseStarted;
            setResponseTimestamp(t);
        } else if (decodeState_ == DecodeColumns) {
            if (decodeOffset_ != Offset{}) {
                setResponseTimestamp(t);
            } else if (hasMultiStatement_) {
                setResponseTimestamp(t);
                hasMultiStatement_ = false;
            }
        } else if (hasMultiStatement_) {
            setResponseTimestamp(t);
            hasMultiStatement_ = false;
        }
        TcpReader* rd = &r;
        std::optional<TcpReader> zr;
        if (protocol_ == ProtocolCompressed) {
            if (ExtractCompressedPacket(r, zstream_) != ZOk) return DecoderResponse::NeedMoreData;
            zr.emplace(zstream_);
            rd = &*zr;
        }
        switch (command_) {
            case ComInitDb:
                handleInitDbResponse(*rd);
                if (skipCycles_ == 0) state_ = ResponseComplete;
                break;
            case ComQuery:
            case ComStmtExecute: decodeQueryResponse(*rd); break;
            case ComChangeUser:
                handleChangeUserResponse(*rd);
                state_ = ResponseComplete;
                break;
            case ComStmtPrepare: {
                Error err = handlePrepareResponse(*rd);
                if (err.is_eof()) break;
                if (err) log::Debugf("COM_STMT_PREPARE rsp {}", err.text());
                state_ = ResponseComplete;
                break;
            }
            case ComResetConnection:
                changeUser_.clear();
                changeDatabase_.clear();
                deprecateResultEOF_ = false;
                stmts_.clear();
                skipCycles_ = 0;
                setEffectiveDigestFlags();
                state_ = ResponseComplete;
                break;
            default: state_ = ResponseComplete; break;
        }
    }
    if (state_ != ResponseComplete) return DecoderResponse::NeedMoreData;
    sendEventOneShot();
    decodeState_ = DecodeFirst;
    decodeOffset_.Reset();
    return DecoderResponse::Consumed;
}

void MySQLConnectionState::handleGreeting(CaptureTime t, TcpReader& r) {
    const Welcome w = ExtractWelcomePacket(r);
    connectionId_ = w.connectionId;
    if (w.kind == HandshakeNotGreeting) {
        log::Debugf("First connection packet wasn't a welcome, discarding");
        return;
    }
    if (unixNanos(t) > 0) connectionTs_ = static_cast<uint32_t>(unixNanos(t) / 1000000000);
    switch (w.kind) {
        case HandshakeV9: handshakeState_ = HandshakeDone; break;
        case HandshakeV10: handshakeState_ = HandshakeGreeted; break;
        case HandshakeRefused:
        case HandshakeBlocked:
            handleWelcomeRejection(t, r, w.kind == HandshakeRefused ? 1130 : 1129);
            clearConnection();
            log::Debugf("Connection blocked");
            return;
        default: log::Warnf("unknown handshake level"); return;
    }
    log::Debugf("Received a version {} welcome packet with connection_id {}", w.kind, w.connectionId);
    if (w.sslOffered) sslOffered.store(true, std::memory_order_relaxed);
}

void MySQLConnectionState::saveDecodeOffset(TcpReader& r) {
    // Decompressed data is rebuilt from the start of the flight on every call, so its
    // positions stay valid only if nothing is trimmed from it.
    decodeOffset_ = protocol_ == ProtocolCompressed ? r.Position() : r.TrimAndSave();
}

bool MySQLConnectionState::handleOkResponse(TcpReader& r) {
    auto ok = ExtractOkPacket(r);
    if (!ok) {
        log::Debugf(">>> Error extracting ok packet");
        return false;
    }
    if (!changeDatabase_.empty() && queryVerb_ == "use") {
        database_ = changeDatabase_;
        changeDatabase_.clear();
    }
    queryWarnings_ += ok->warnings;
    queryFlags_ |= ok->statusFlags & kQueryFlagsMask;
    queryAffectedRows_ += ok->rowsAffected;
    if (!(ok->statusFlags & kServerMoreResultsExist)) state_ = ResponseComplete;
    return true;
}

void MySQLConnectionState::handleErrResponse(TcpReader& r) {
    auto e = ExtractErrPacket(r);
    if (!e) {
        log::Debugf(">>> Error extracting error packet");
        return;
    }
    queryError_ = e->code;
    state_ = ResponseComplete;
}

void MySQLConnectionState::decodeQueryResponse(TcpReader& r) {
    // A saved position that no longer fits the flight means the flight is not the
    // one decoding started on; the exchange is given up rather than the connection.
    const auto& pk = r.Stream().packets;
    if (decodeOffset_.packetIx > pk.size() ||
        (decodeOffset_.packetIx == pk.size()
             ? decodeOffset_.packetOffset != 0
             : decodeOffset_.packetOffset > pk[decodeOffset_.packetIx].Payload.size())) {
        log::Debugf("response position {}/{} beyond the flight, skipping", decodeOffset_.packetIx,
                    decodeOffset_.packetOffset);
        state_ = ResponseComplete;
        return;
    }
    r.Load(decodeOffset_);
    for (int step = 0; step < 4; ++step) {
        switch (decodeState_) {
            case DecodeFirst: {
                auto type = PeekPktType(r);
                if (!type) return;
                switch (*type) {
                    case PktOk: {
                        TcpReader peek = r;
                        auto okSt = ExtractOkPacket(peek);
                        const bool more = okSt && (okSt->statusFlags & kServerMoreResultsExist);
                        if (handleOkResponse(r) && more) {
                            saveDecodeOffset(r);
                            hasMultiStatement_ = true;
                            return;
                        }
                        decodeState_ = DecodeDone;
                        break;
                    }
                    case PktData: decodeState_ = DecodeColumns; break;
                    case PktErr:
                        handleErrResponse(r);
                        decodeState_ = DecodeDone;
                        break;
                    default:  // EOF or local infile
                        state_ = ResponseComplete;
                        return;
                }
                break;
            }
            case DecodeColumns: {
                // After a result set announcing more results the next result may be a
                // plain OK or ERR (the statement after a SELECT was an UPDATE).
                auto first = PeekPktType(r);
                if (!first) return;
                if (*first == PktOk || *first == PktErr) {
                    decodeState_ = DecodeFirst;
                    break;
                }
                const Offset start = r.Position();
                auto len = ExtractPacketHdr(r);
                if (!len) return;
                const uint32_t before = r.RemainingBytes();
                auto n = ExtractLengthEncodedInteger(r);
                if (!n || before - r.RemainingBytes() > *len || r.Skip(*len - (before - r.RemainingBytes()))) {
                    r.Load(start);
                    return;
                }
                if (SkipPackets(r, *n)) {
                    log::Debugf("incomplete packet, skipping");
                    r.Load(start);
                    return;
                }
                auto type = PeekPktType(r);
                if (!type) {
                    r.Load(start);
                    return;
                }
                if (*type == PktEof) {
                    auto eof = ExtractEofPacket(r);
                    if (!eof) {
                        r.Load(start);
                        return;
                    }
                    queryWarnings_ += eof->warnings;
                    queryFlags_ |= eof->statusFlags & kQueryFlagsMask;
                } else if (!deprecateResultEOF_) {
                    log::Debugf("unexpected format, stop parsing this response");
                    state_ = ResponseComplete;
                    return;
                }
                decodeState_ = DecodeRows;
                saveDecodeOffset(r);
                break;
            }
            case DecodeRows: {
                uint64_t count = 0;
                Result<uint8_t> type = PeekPktType(r);
                while (type && *type != PktEof && *type != PktErr) {
                    if (SkipPacket(r) == 0 && !HasPacket(r)) {
                        type = Error::Eof();
                        break;
                    }
                    ++count;
                    saveDecodeOffset(r);
                    type = PeekPktType(r);
                }
                log::Debugf("seen {} rows", count);
                if (!type) {
                    log::Debugf("skipping {} {}", count, type.error().text());
                    return;
                }
                if (*type == PktErr) {
                    auto e = ExtractErrPacket(r);
                    if (e) {
                        queryError_ = e->code;
                        log::Debugf("ERR packet while receiving rows {}", e->code);
                    } else {
                        log::Debugf(">>> Error extracting error packet");
                    }
                    state_ = ResponseComplete;
                    return;
                }
                auto eof = ExtractEofPacket(r);
                if (!eof) {
                    state_ = ResponseComplete;
                    return;
                }
                queryWarnings_ += eof->warnings;
                queryFlags_ |= eof->statusFlags & kQueryFlagsMask;
                if (!(eof->statusFlags & kServerMoreResultsExist)) {
                    log::Debugf("Got complete response.");
                    decodeState_ = DecodeDone;
                    state_ = ResponseComplete;
                    return;
                }
                log::Debugf("EOF - SERVER_MORE_RESULTS_EXISTS.");
                decodeState_ = DecodeColumns;
                saveDecodeOffset(r);
                break;
            }
            default: state_ = ResponseComplete; return;
        }
    }
}

Error MySQLConnectionState::handlePrepareResponse(TcpReader& r) {
    auto type = PeekPktType(r);
    if (!type) return Error::Eof();
    if (*type == PktErr) {
        auto e = ExtractErrPacket(r);
        if (!e) return Error("corrupt payload");
        queryError_ = e->code;
        return Error();
    }
    if (*type != PktOk) return Error("corrupt payload");
    auto ok = ExtractPrepareOKPacket(r);
    if (!ok) return ok.error();
    queryWarnings_ = ok->warnings;
    if (preparingText_.empty()) {
        queryDigest_ = kUnknownPrepared;
        queryID_ = idOf(kUnknownPrepared);
        digestTruncated_ = false;
        queryTags_.reset();
        blacklist_ = false;
    }
    queryAction_ = "prepare";
    StmtInfo info;
    info.statement.ID = queryID_;
    info.statement.Verb = queryVerb_;
    info.statement.Tags = queryTags_;
    info.statement.NumParams = ok->numParams;
    info.statement.Text = preparingText_;
    if (StmtInfo* old = stmts_.find(ok->statementId)) {
        info.usageNode = old->usageNode;
        stmts_.touch(*old);
        *old = std::move(info);
        log::Debugf("handlePrepareResponse: reused prep stmt {} on connid={} connts={}", ok->statementId, connectionId_,
                    connectionTs_);
        return Error();
    }
    const uint64_t limit = settings().maxPrepStmts;
    if (!stmts_.usage.empty() && stmts_.usage.size() >= limit) {
        const uint32_t victim = stmts_.usage.front();
        const StmtInfo* v = stmts_.find(victim);
        log::Debugf(
            "handlePrepareResponse: connid {} LRUing stmt {} (queryid {:016x}) to make space for stmt {} (queryid "
            "{:016x}) len {} >= {}",
            connectionId_, victim, v ? v->statement.ID : 0, ok->statementId, queryID_, stmts_.usage.size(), limit);
        stmts_.erase(victim);
    }
    stmts_.usage.push_back(ok->statementId);
    info.usageNode = std::prev(stmts_.usage.end());
    stmts_.stmts[ok->statementId] = std::move(info);
    return Error();
}

// ---- login and user changes -----------------------------------------------------

void MySQLConnectionState::handleWelcomeRejection(CaptureTime t, TcpReader& r, uint16_t code) {
    queryDigest_ = kLogin;
    queryText_ = "LOGIN";
    queryID_ = idOf(kLogin);
    queryAction_ = "query";
    queryVerb_ = "login";
    database_ = kNullDatabase;
    user_ = kUnknownUser;
    queryError_ = code;
    sendLoginEvent(LoginEventCode::Blocked);
    requestTimestamp_ = t;
    setResponseTimestamp(t + std::chrono::microseconds(1));
    origin_ = r.GetDestination();
    command_ = ComConnect;
    sendEventOneShot();
}

MySQLConnectionState::LoginCheck MySQLConnectionState::handleSpeculativeInitDb(TcpReader& r) {
    auto hs = ExtractHandshakeResponse(r);
    if (!hs) {
        if (!hs.error().is_eof()) log::Debugf("ExtractHandshakeResponse ERR {}", hs.error().text());
        return {};
    }
    if (hs->ssl) return {true, true};
    changeDatabase_ = hs->database.empty() ? std::string(kNullDatabase) : hs->database;
    changeUser_ = hs->user.empty() ? std::string(kUnknownUser) : hs->user;
    deprecateResultEOF_ = (hs->capabilityFlags.value & CapDeprecateEof) != 0;
    log::Debugf("HS pending, user={} db={}", changeUser_, changeDatabase_);
    return {true, false};
}

MySQLConnectionState::LoginCheck MySQLConnectionState::handleRealInitDb(TcpReader& r) {
    const LoginCheck lc = handleSpeculativeInitDb(r);
    if (lc.login) return lc;
    const Offset save = r.Position();
    auto pkt = ExtractPacket(r);
    if (!pkt) {
        log::Debugf("HSold failed to extract packet");
        return {};
    }
    const Bytes& p = *pkt;
    if (p.size() <= 1 || p[0] != ComInitDb) {
        r.Load(save);
        return {};
    }
    if (const uint32_t rem = r.RemainingBytes(); rem > 0) {
        log::Debugf("HSold cxn {} error decoding protocol: {} bytes remain in reader", connectionId_, rem);
        return {};
    }
    std::string db(p.begin() + 1, p.end());
    if (!validDatabaseName(db)) return {};
    changeUser_ = user_;
    changeDatabase_ = std::move(db);
    log::Debugf("HSold pending, user={} db={}", changeUser_, changeDatabase_);
    return {true, false};
}

void MySQLConnectionState::handleInitDbResponse(TcpReader& r) {
    auto raw = RawPeekPktType(r);
    if (!raw) return;
    bool handled = false;
    auto takeOver = [&]() {
        user_ = changeUser_;
        database_ = changeDatabase_;
    };
    switch (*raw) {
        case 0x00:
            if (queryError_) {
                log::Debugf("handleInitDbResponse -- ERR (qerr) changing to user={} db={} errcode={}", changeUser_,
                            changeDatabase_, queryError_);
            } else {
                takeOver();
                log::Debugf("handleInitDbResponse -- changed to user={} db={}", user_, database_);
            }
            handled = true;
            break;
        case 0x01: {
            uint8_t h[4];
            if (!changeUser_.empty() && !r.Peek(h).second && (h[0] | (h[1] << 8) | (h[2] << 16)) == 2 &&
                r.RemainingBytes() == 6) {
                takeOver();
                log::Debugf("handleInitDbResponse -- [len=1] changed to user={} db={}", user_, database_);
                handled = true;
            }
            break;
        }
        case 0xFE: {
            uint8_t b[24];
            const bool peeked = !r.Peek(b).second;
            auto startsWith = [&](std::string_view name) {
                return peeked && std::memcmp(b + 5, name.data(), name.size()) == 0 && b[5 + name.size()] == 0;
            };
            if (startsWith("mysql_old_password")) {
                takeOver();
                skipCycles_ = 1;
            } else if (startsWith("sha256_password")) {
                takeOver();
                skipCycles_ = 2;
            } else if (r.RemainingBytes() == 5) {
                takeOver();
                skipCycles_ = 1;
            }
            break;
        }
        case 0xFF: {
            auto e = ExtractErrPacket(r);
            if (e && e->code != 0) {
                log::Debugf("handleInitDbResponse -- ERR (pkt) changing to user={} db={} errcode={}", changeUser_,
                            changeDatabase_, e->code);
                queryError_ = e->code;
                handled = true;
            } else {
                log::Debugf("handleInitDbResponse -- error extracting error packet");
            }
            break;
        }
        default: log::Debugf("handleInitDbResponse -- skipping packet {}", *raw); break;
    }
    if (handled) {
        queryDigest_ = kLogin;
        digestTruncated_ = false;
        queryID_ = idOf(kLogin);
        queryAction_ = "query";
        queryVerb_ = "login";
        if (queryError_) {
            database_ = kNullDatabase;
            user_ = kUnknownUser;
            const uint16_t c = queryError_;
            sendLoginEvent(c == 1045 || c == 1698 ? LoginEventCode::Failure
                           : c == 1129               ? LoginEventCode::Blocked
                                                     : LoginEventCode::OtherError);
        }
        queryText_ = "LOGIN user=" + changeUser_;
        if (!changeDatabase_.empty() && changeDatabase_ != kUnknownDatabase && changeDatabase_ != kNullDatabase) {
            queryText_ += " db=" + changeDatabase_;
        }
    }
    if (skipCycles_ == 0) {
        changeUser_.clear();
        changeDatabase_.clear();
    }
}

bool MySQLConnectionState::handleChangeUser(TcpReader& r) {
    if (!changeUser_.empty()) {
        log::Debugf("COM_CHANGE_USER OnRequest phase 2 (user={} db={}) -- client sending identity proof", changeUser_,
                    changeDatabase_);
        return true;
    }
    auto cu = ExtractChangeUserPacket(r);
    if (!cu) {
        if (!cu.error().is_eof()) log::Debugf("COM_CHANGE_USER OnRequest phase 1 -- ERR {}", cu.error().text());
        return false;
    }
    changeUser_ = cu->user;
    changeDatabase_ = cu->database;
    log::Debugf("COM_CHANGE_USER OnRequest phase 1 -- OK requests user={} database={}", changeUser_, changeDatabase_);
    return true;
}

void MySQLConnectionState::handleChangeUserResponse(TcpReader& r) {
    if (changeUser_.empty()) return;
    const std::string prefix =
        fmt::format("COM_CHANGE_USER OnResponse (user={} db={}) --", changeUser_, changeDatabase_);
    auto type = PeekPktType(r);
    if (!type) {
        log::Debugf("{} PKT ERROR, DONE", prefix);
    } else if (*type == PktOk) {
        log::Debugf("{} pktType=OK, OBLITERATING_WORLD, DONE", prefix);
        std::string newUser = changeUser_, newDb = changeDatabase_;
        // The server thread and its handshake stay the same across a change of user.
        const uint32_t connId = connectionId_, connTs = connectionTs_;
        clearConnection();
        connectionId_ = connId;
        connectionTs_ = connTs;
        handshakeState_ = HandshakeDone;
        user_ = std::move(newUser);
        database_ = std::move(newDb);
    } else if (*type == PktData) {
        log::Debugf("{} pktType=OTHER, NEED_MORE_DATA, CONTINUE", prefix);
        return;
    } else if (*type == PktErr) {
        log::Debugf("{} pktType=ERROR, DONE", prefix);
    } else {
        log::Debugf("{} pktType={}, UNKNOWN, DONE", prefix, *type);
    }
    changeUser_.clear();
    changeDatabase_.clear();
}

// ---- hints and watermarks -------------------------------------------------------

void MySQLConnectionState::OnConninfo(const MetricAgentData& record) {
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
    const CaptureTime now = gClock();
    if (queryID_ == 0 || !isSet(requestTimestamp_)) {
        connectionId_ = g;
        if (validUserName(hint->user, false)) user_ = hint->user;
        if ((database_.empty() || database_ == kNullDatabase || database_ == kUnknownDatabase) &&
            hint->database != database_ && validDatabaseName(hint->database)) {
            database_ = hint->database;
        }
        wmRemove(this);
        return;
    }
    if (g < connectionId_) {
        log::Printf("OnConninfo: connid does not match {}>{}({}) origin={} queryId={}/{:016x} runtime={}s [{}]=[{}]",
                    connectionId_, g, full, origin_, queryID_, queryID_, roundedSecondsSince(requestTimestamp_, now),
                    record.Name, record.Value);
        return;
    }
    const bool takeUser = hint->user != user_ && hint->user != kUnknownUser && validUserName(hint->user, false);
    const bool takeDb =
        hint->database != database_ && hint->database != kUnknownDatabase && validDatabaseName(hint->database);
    if (g != connectionId_ || takeUser || takeDb) {
        const std::string u = takeUser ? hint->user : "*";
        const std::string d = takeDb ? hint->database : "*";
        if (g == connectionId_) {
            log::Debugf("OnConninfo: update {} [{}][{}][{}] -> [*][{}][{}]", origin_, connectionId_, user_, database_,
                        u, d);
        } else if (uint64_t(g) == full) {
            log::Debugf("OnConninfo: update {} [{}][{}][{}] -> [{}][{}][{}]", origin_, connectionId_, user_, database_,
                        g, u, d);
        } else {
            log::Debugf("OnConninfo: update {} [{}][{}][{}] -> [{}({})][{}][{}]", origin_, connectionId_, user_,
                        database_, g, full, u, d);
        }
        connectionId_ = g;
        if (takeUser) user_ = hint->user;
        if (takeDb) database_ = hint->database;
    }
    if (hint->queryId == 0 || hint->queryId != queryID_) return;
    const uint32_t wm = minRuntimeSecs_.load(std::memory_order_relaxed);
    const int64_t h = hint->runtime;
    if (h > 2 && h > int64_t(wm) && state_ != Idle && state_ != ResponseComplete && command_ >= 1 && command_ <= 31) {
        const uint32_t m = roundedSecondsSince(requestTimestamp_, now);
        log::Debugf(
            "OnConninfo: watermark for connid={} running {:016x} queryRuntime={} metricsRuntime={} > {} "
            "queryStartTs={}",
            connectionId_, queryID_, m, h, wm, timeText(requestTimestamp_));
        if (m < 6) {
            clearWatermark();
            return;
        }
        const int64_t d = std::llabs(h - int64_t(m));
        if (d < 3) {
            minRuntimeSecs_.store(static_cast<uint32_t>(h), std::memory_order_relaxed);
            std::lock_guard<std::mutex> lk(gWmMu);
            WatermarkEntry& e = gWatermarked[this];
            e.queryID = queryID_;
            e.connectionId = connectionId_;
            e.origin = origin_;
            e.requestTimestamp = requestTimestamp_;
            e.command = command_;
            e.state = state_;
        } else if (d > 3) {
            clearWatermark();
        }
        return;
    }
    if (wm) clearWatermark();
}

void watermarkSweep(CaptureTime now, DecoderSink& sink) {
    struct Nuke {
        std::string origin;
        uint32_t connectionId;
        uint64_t queryID;
        int64_t runtime;
        int64_t realMs;  // -1 when no response was seen
        uint32_t watermark;
    };
    if (now.time_since_epoch().count() <= gNextWatermarkPurgeTicks.load(std::memory_order_relaxed)) return;
    std::vector<Nuke> nukes;
    {
        std::lock_guard<std::mutex> lk(gWmMu);
        if (now <= gNextWatermarkPurge) return;
        gNextWatermarkPurge = now + std::chrono::seconds(60);
        gNextWatermarkPurgeTicks.store(gNextWatermarkPurge.time_since_epoch().count(), std::memory_order_relaxed);
        for (auto it = gWatermarked.begin(); it != gWatermarked.end();) {
            MySQLConnectionState* w = it->first;
            const WatermarkEntry& e = it->second;
            const uint32_t wm = w->minRuntimeSecs_.load(std::memory_order_relaxed);
            const bool qualifies = e.command < 32 && e.queryID != 0 && isSet(e.requestTimestamp);
            if (qualifies && e.command != 0 && e.state != Idle && e.state != ResponseComplete) {
                if (wm) {
                    const int64_t s = (unixNanos(now) - unixNanos(e.requestTimestamp)) / 1000000000;
                    if (s > int64_t(wm) + 300 && s < int64_t(wm) + 600) {
                        const CaptureTime rsp = w->responseTimestamp();
                        const int64_t real = isSet(rsp) && rsp > e.requestTimestamp
                                                 ? (unixNanos(rsp) - unixNanos(e.requestTimestamp)) / 1000000
                                                 : -1;
                        nukes.push_back(Nuke{e.origin, e.connectionId, e.queryID, s, real, wm});
                    }
                    ++it;
                } else {
                    log::Debugf("purge recycled conn {}", e.connectionId);
                    it = gWatermarked.erase(it);
                }
            } else {
                log::Debugf("purge sleeping/recycled conn {} {:016x} {} {} {} {}", e.connectionId, e.queryID, wm,
                            CommandString(e.command), int(e.state), timeText(e.requestTimestamp));
                w->minRuntimeSecs_.store(0, std::memory_order_relaxed);
                it = gWatermarked.erase(it);
            }
        }
    }
    // The drop requests are made without the lock: dropping a connection clears its
    // decoder, which takes the lock itself.
    for (const Nuke& n : nukes) {
        const uint64_t key = sink.DropConnection(n.origin);
        if (n.realMs >= 0) {
            log::Printf(
                "Nuking abandoned conn {} ({}) running query {:016x} with runtime {}s (real {}ms) and watermark {}s. "
                "Nuke key: {}.",
                n.connectionId, n.origin, n.queryID, n.runtime, n.realMs, n.watermark, key);
        } else {
            log::Printf(
                "Nuking abandoned conn {} ({}) running query {:016x} with runtime {}s and watermark {}s. Nuke key: {}.",
                n.connectionId, n.origin, n.queryID, n.runtime, n.watermark, key);
        }
    }
}

}  // namespace ks::mysql
