// Prepared statements: the response to COM_STMT_PREPARE fills the statement table;
// COM_STMT_EXECUTE, COM_STMT_CLOSE and COM_STMT_SEND_LONG_DATA use it.
#include "core/ids.h"
#include "log/log.h"
#include "mysql/connection.h"

namespace ks::mysql {

namespace {

// Digest reported for executes of ids the table lacks and for prepares whose text is empty. Its
// query id is derived from this text.
constexpr std::string_view kUnknownPrepared = "unknown prepared statement";

// Computed once, on the first call, so every connection reports the same id for unknown
// statements.
uint64_t unknownPreparedId() {
    static const uint64_t id = IDFromString(kUnknownPrepared);
    return id;
}

// Little-endian read of four bytes, which the caller must have. For example, 2C 01 00 00 gives
// 300.
uint32_t le32(const uint8_t* b) {
    return b[0] | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

// Cursor flags an execute may carry: none, read-only, for update, scrollable.
bool validCursorFlags(uint8_t f) { return f == 0 || f == 1 || f == 2 || f == 4; }

}  // namespace

// Erases least recently used statements until one more fits. With maxPrepStmts 3 and 3 entries,
// one is erased. The size check stops the loop on an empty table when maxPrepStmts is 0.
void MySQLConnectionState::evictStatementsForOneMore() {
    // Executes of unknown ids count too; they would otherwise grow the table without bound.
    while (stmts_.size() != 0 && stmts_.size() >= config_->settings().maxPrepStmts) {
        stmts_.erase(stmts_.leastRecentlyUsed());
    }
}

// ---- COM_STMT_EXECUTE ----------------------------------------------------------

DecoderResponse MySQLConnectionState::handleExecute(TcpReader& r) {
    Exchange& ex = exchange_;
    PacketHead head;
    // Waits until the command byte and the fixed head of kExecuteHeadLen bytes are buffered.
    if (framer_.FrameHead(r, kExecuteHeadLen, head) == PacketFramer::Status::NeedMore) {
        return DecoderResponse::NeedMoreData;
    }
    // Abandons decoding of this request. The connection is soft-reset and the request is marked
    // complete, so no response is matched to it.
    auto giveUp = [&](std::string_view why) {
        log::Debugf("COM_STMT_EXECUTE req {}", why);
        softResetConnection();
        ex.state = TransactionState::RequestComplete;
        return DecoderResponse::Consumed;
    };
    const auto& h = head.head;
    // Head layout: byte 0 is the command, bytes 1–4 the statement id, byte 5 the cursor flags,
    // bytes 6–9 the iteration count.
    const uint32_t stmtId = le32(&h[1]);
    const uint8_t cursorFlags = h[5];
    const uint32_t iterations = le32(&h[6]);
    // Only single-iteration executes with known cursor flags are decoded. Other values suggest the
    // bytes are not an execute head.
    if (!validCursorFlags(cursorFlags) || iterations != 1) return giveUp("unexpected value");
    // For a payload of 30 bytes and a 10-byte head, n is 20.
    const uint32_t n = head.payloadLen - kExecuteHeadLen;  // parameter bytes
    const uint64_t rem = head.bufferedAfterHead;
    const DecoderSettings& s = config_->settings();
    StmtInfo* st = findExecuted(stmtId);
    // Waiting needs a known statement, retained text and parameters within maxExecutePayload.
    // Rebuilding also needs comment restriction off.
    const bool wait = st && s.retainQueryText && n <= s.maxExecutePayload;
    const bool rebuild = wait && config_->comments().mode == CommentRestriction::Off;
    // When fewer parameter bytes are buffered and there is no wait, the request goes on without
    // them. More bytes than the packet holds means another request is in the same flight, which a
    // request must not have.
    if (rem < n) {
        // The parameters are waited for only when the text will be rebuilt from them.
        if (wait) return DecoderResponse::NeedMoreData;
    } else if (rem > n) {
        return giveUp("payload bigger than expected");
    }
    std::span<const uint8_t> params;
    FramedPacket whole;
    // If the whole packet cannot be framed, params stays empty. describeExecute then builds no
    // producer unless n is 0.
    if (rebuild && framer_.Frame(r, whole) == PacketFramer::Status::Ready) params = whole.body.subspan(kExecuteHeadLen);
    describeExecute(stmtId, st, params, n, false);
    // Whatever of the payload is buffered belongs to this request.
    framer_.FrameHead(r, kExecuteHeadLen, head);
    framer_.ConsumeBuffered(r);
    finishExecuteRequest();
    return DecoderResponse::Consumed;
}

// The id kLastPreparedStmtId resolves to the last prepared statement when there is one. Otherwise
// the id is looked up as given.
StmtInfo* MySQLConnectionState::findExecuted(uint32_t stmtId) {
    if (stmtId == kLastPreparedStmtId && stmts_.lastPrepared) return stmts_.find(*stmts_.lastPrepared);
    return stmts_.find(stmtId);
}

void MySQLConnectionState::describeRefusedExecute(const QueryDesc& q) {
    Exchange& ex = exchange_;
    ex.queryID = q.ID;
    ex.verb = q.Verb;
    ex.tags = q.Tags;
    if (!config_->settings().retainQueryText) {
        ex.textEmptyReason = "sampling-disabled";
    } else if (q.Text != "/**/") {
        ex.text = q.Text;
    }
}

// Fills the exchange for an execute. There are three cases: a known statement, the direct execute
// of a refused prepare, or an unknown id. An empty params means the parameter bytes are not in
// hand, n is their full length, and bulk marks COM_STMT_BULK_EXECUTE.
void MySQLConnectionState::describeExecute(uint32_t stmtId, StmtInfo* st, std::span<const uint8_t> params, uint32_t n,
                                           bool bulk) {
    Exchange& ex = exchange_;
    const DecoderSettings& s = config_->settings();
    // Clears a reason left from an earlier exchange.
    ex.textEmptyReason = {};
    if (st) {
        QueryDesc& q = st->statement;
        ex.queryID = q.ID;
        ex.verb = q.Verb;
        ex.tags = q.Tags;
        log::Debugf("cxn {} running prepared statement {}", session_.connectionId, stmtId);
        const bool dbg = config_->isDebugQuery(q.ID);
        const bool commentsOnly = config_->comments().mode != CommentRestriction::Off;
        // Order of precedence: disabled sampling, then payload size, then comment mode or bulk.
        if (!s.retainQueryText) {
            ex.textEmptyReason = "sampling-disabled";
        } else if (n > s.maxExecutePayload) {
            ex.textEmptyReason = "payload-too-long";
        } else if (commentsOnly || bulk) {
            // A bulk execute runs the statement for many rows: its text is the
            // statement's own.
            if (q.Text != "/**/") ex.uncookedText = std::make_unique<FixedText>(q.Text);
        } else {
            // With n 0 there are no parameters, so the empty span is enough to produce the
            // prepared text.
            if (!params.empty() || n == 0) {
                ex.uncookedText =
                    ProcessExecuteParams(params, q.Text, q.NumParams, q.ParamTypes, dbg ? q.ID : 0, &ex.spareText);
            }
            // Debug queries have their text rebuilt at once and logged, rather than deferred.
            if (dbg && ex.uncookedText) {
                ex.text = ex.uncookedText->String();
                ex.uncookedText.reset();
                log::Printf("Debug handleExecute {:016x} numParams={} payloadLength={} text=[{}] rebuilt=[{}]", q.ID,
                            q.NumParams, n, q.Text, ex.text);
            }
        }
        // For a debug query whose text was not rebuilt from parameters, any producer is dropped,
        // including the fixed text of comment mode.
        if (dbg && (!s.retainQueryText || n > s.maxExecutePayload || commentsOnly)) {
            ex.uncookedText.reset();
            log::Printf("Debug handleExecute !rebuilt {:016x}", q.ID);
        }
        // Making the statement most recently used spares it from eviction.
        stmts_.touch(*st);
        return;
    }
    if (stmtId == kLastPreparedStmtId && stmts_.lastRefused) {
        // The execute that came with a refused prepare runs nothing, but is the
        // client's attempt at that statement.
        describeRefusedExecute(*stmts_.lastRefused);
        return;
    }
    // Reported with the fixed digest and id, and without tags.
    log::Debugf("cxn {} running unknown prepared statement {}", session_.connectionId, stmtId);
    ex.digest = kUnknownPrepared;
    ex.queryID = unknownPreparedId();
    ex.verb = "unknown";
    ex.digestTruncated = false;
    ex.tags.reset();
    // The statement is remembered as unknown, and its prepare reported as such.
    evictStatementsForOneMore();
    QueryDesc unknown;
    unknown.ID = ex.queryID;
    unknown.Verb = ex.verb;
    stmts_.add(stmtId, std::move(unknown));
    // A prepare event is sent so the statement appears as prepared, with the unknown digest.
    auto event = events_.ForStatement("prepare", "unknown", ex.queryID, ex, session_);
    event->Edit().digest = kUnknownPrepared;
    sendEvent(std::move(event));
}

// Common ending of execute requests. It fills protocol, database and user when they are still
// unknown, marks the request complete and readies the walker for the response.
void MySQLConnectionState::finishExecuteRequest() {
    Exchange& ex = exchange_;
    if (session_.protocol == Protocol::Unknown) session_.protocol = Protocol::Plain;
    ex.action = "execute";
    if (session_.database.empty()) session_.database = kUnknownDatabase;
    if (session_.user.empty()) session_.user = kUnknownUser;
    ex.state = TransactionState::RequestComplete;
    walker_.Reset();
}

// ---- COM_STMT_BULK_EXECUTE ------------------------------------------------------

DecoderResponse MySQLConnectionState::handleBulkExecute(TcpReader& r) {
    Exchange& ex = exchange_;
    // Rows of parameters can be long: what is buffered is taken, the rest not waited for.
    PacketHead head;
    if (framer_.FrameHead(r, kBulkExecuteHeadLen, head) == PacketFramer::Status::NeedMore) {
        return DecoderResponse::NeedMoreData;
    }
    // Statement id at bytes 1–4, as in an execute.
    const uint32_t stmtId = le32(&head.head[1]);
    framer_.ConsumeBuffered(r);
    // Answered like an execute (an OK with the rows of all iterations, or an ERR).
    ex.command = Command::StmtExecute;
    // Empty params with bulk set: the reported text is the statement's own.
    describeExecute(stmtId, findExecuted(stmtId), {}, head.payloadLen - kBulkExecuteHeadLen, true);
    finishExecuteRequest();
    return DecoderResponse::Consumed;
}

// ---- direct execute --------------------------------------------------------------

PacketFramer::Status MySQLConnectionState::stashDirectExecute(const TcpReader& r, FramedPacket& p) {
    // Looks past the prepare p for an execute of kLastPreparedStmtId in the same flight. It works
    // on a copy, so r is not moved. If the copy cannot be moved past the prepare, the prepare is
    // handled alone.
    TcpReader next = r;
    if (next.Skip(int64_t(kPacketHeaderLen) + int64_t(p.body.size()))) return PacketFramer::Status::Ready;
    // Five bytes: the command and the statement id.
    auto head = ExtractPacketHead(next, 5);
    if (!head)
        return next.HasBytes(kPacketHeaderLen + 5) ? PacketFramer::Status::Ready : PacketFramer::Status::NeedMore;
    // Any other following packet is left to ordinary request handling.
    if (head->bytes[0] != CommandByte(Command::StmtExecute) || le32(&head->bytes[1]) != kLastPreparedStmtId) {
        return PacketFramer::Status::Ready;
    }
    // The execute must end the flight, as a request does.
    if (!next.HasBytes(head->remaining)) return PacketFramer::Status::NeedMore;
    // A byte beyond the execute means yet another request follows, so nothing is stashed.
    if (next.HasBytes(uint64_t(head->remaining) + 1)) return PacketFramer::Status::Ready;
    StatementTable::DirectExecute d;
    // The body is the head bytes plus the rest of the payload. For example, size 5 and remaining 9
    // give 14 bytes.
    d.body.resize(head->size + head->remaining);
    std::copy(head->bytes.begin(), head->bytes.begin() + head->size, d.body.begin());
    if (head->remaining && next.Read(std::span<uint8_t>(d.body.data() + head->size, head->remaining)).second) {
        return PacketFramer::Status::NeedMore;
    }
    // The prepare's request time lets runDirectExecute confirm the stash belongs to this prepare.
    d.requestTime = exchange_.requestTimestamp;
    stmts_.direct = std::move(d);
    // Cleared so that only this prepare's answer sets it. If the prepare is refused, the execute
    // then resolves to lastRefused.
    stmts_.lastPrepared.reset();
    p.lastInFlight = true;
    return PacketFramer::Status::Ready;
}

// Runs after the prepare's answer is read, with r past it. It sends the prepare's event, then
// reports the stashed execute and walks its answer if that is buffered.
DecoderResponse MySQLConnectionState::runDirectExecute(CaptureTime t, TcpReader& r) {
    Exchange& ex = exchange_;
    StatementTable::DirectExecute d = std::move(*stmts_.direct);
    stmts_.direct.reset();
    // The size check keeps n below from underflowing.
    const bool ours = d.requestTime == ex.requestTimestamp && d.body.size() >= kExecuteHeadLen;
    // What the execute reports when the prepare failed: the prepared statement.
    QueryDesc failed;
    failed.ID = ex.queryID;
    failed.Verb = ex.verb;
    failed.Tags = ex.tags;
    failed.Text = ex.preparingText;
    // The execute is reported with the prepare's request time.
    const CaptureTime requestTime = ex.requestTimestamp;
    sendEventOneShot();
    walker_.Reset();
    if (!ours) return DecoderResponse::Consumed;
    // The execute, as if it had been sent just now.
    resetConnection();
    ex.command = Command::StmtExecute;
    ex.requestTimestamp = requestTime;
    const uint32_t n = static_cast<uint32_t>(d.body.size() - kExecuteHeadLen);
    const DecoderSettings& s = config_->settings();
    // Found only if handlePrepareResponse set lastPrepared. A refused prepare reset it, so the
    // failed statement is reported instead.
    if (StmtInfo* st = findExecuted(kLastPreparedStmtId)) {
        // Comment mode is not checked here; describeExecute itself uses the fixed text when
        // comments are restricted.
        const bool rebuild = s.retainQueryText && n <= s.maxExecutePayload;
        describeExecute(
            *stmts_.lastPrepared, st,
            rebuild ? std::span<const uint8_t>(d.body).subspan(kExecuteHeadLen) : std::span<const uint8_t>(), n, false);
    } else {
        describeRefusedExecute(failed);
    }
    finishExecuteRequest();
    // Its answer follows the prepare's, in this flight or the next.
    if (!r.HasBytes(1)) return DecoderResponse::Consumed;
    ex.state = TransactionState::ResponseStarted;
    watermark_.setResponseTimestamp(t);
    walker_.StartAt(r.Position());
    walker_.Walk(r, ex, session_);
    // An incomplete answer leaves the state ResponseStarted, so the walk continues with more data.
    if (ex.state != TransactionState::ResponseComplete) return DecoderResponse::NeedMoreData;
    sendEventOneShot();
    walker_.Reset();
    return DecoderResponse::Consumed;
}

// ---- COM_STMT_SEND_LONG_DATA ----------------------------------------------------

DecoderResponse MySQLConnectionState::handleSendLongData(TcpReader& r) {
    Exchange& ex = exchange_;
    // A chunk can be long: what is buffered of it is taken, the rest not waited for.
    PacketHead head;
    uint32_t len = 0;
    // Head length 0: only the packet header is needed. If it is not buffered, len stays 0 and the
    // packet is dropped below.
    if (framer_.FrameHead(r, 0, head) == PacketFramer::Status::Ready) {
        len = head.payloadLen;
        framer_.ConsumeBuffered(r);
    }
    // Too short to be a chunk: the exchange is cleared and nothing is reported.
    if (len < kSendLongDataMinLen) {
        ex.command = Command::None;
        ex.state = TransactionState::RequestComplete;
        walker_.Reset();
        return DecoderResponse::Consumed;
    }
    // No response follows: the event is complete now.
    DescribeAsProtocolCommand(exchange_);
    // A response time one microsecond after the request gives the event a nonzero duration.
    watermark_.setResponseTimestamp(ex.requestTimestamp + std::chrono::microseconds(1));
    resetConnection();
    return DecoderResponse::Consumed;
}

// ---- COM_STMT_CLOSE -------------------------------------------------------------

DecoderResponse MySQLConnectionState::handleClose(CaptureTime t, TcpReader& r, const FramedPacket& p) {
    Exchange& ex = exchange_;
    auto id = ParseStmtCloseRequest(p.body);
    // An unparsable close is dropped with a soft reset.
    if (!id) {
        log::Debugf("cxn {} COM_STMT_CLOSE not understood: {}", session_.connectionId, id.error().text());
        softResetConnection();
        ex.state = TransactionState::RequestComplete;
        return DecoderResponse::Consumed;
    }
    framer_.Consume(r);
    ex.action = "close";
    ex.state = TransactionState::RequestComplete;
    if (session_.protocol == Protocol::Unknown) session_.protocol = Protocol::Plain;
    // No response follows: the close is reported at once.
    if (StmtInfo* st = stmts_.find(*id)) {
        auto event = events_.ForStatement("close", "deallocate", st->statement.ID, ex, session_);
        MySQLQueryEventData& ev = event->Edit();
        if (session_.database.empty()) ev.database = kUnknownDatabase;
        if (session_.user.empty()) ev.user = kUnknownUser;
        sendEvent(std::move(event));
        stmts_.erase(*id);
        log::Debugf("cxn {} closing prepared statement {}", session_.connectionId, *id);
    } else {
        log::Debugf("closing unknown prepared statement");
    }
    resetConnection();
    // Clients send the close together with their next request.
    if (r.HasBytes(1)) {
        log::Debugf("bytes remaining after consuming COM_STMT_CLOSE");
        r.TrimAndSave();
        return requestBody(t, r);
    }
    return DecoderResponse::Consumed;
}

// ---- the response to COM_STMT_PREPARE -------------------------------------------

Error MySQLConnectionState::handlePrepareResponse(TcpReader& r) {
    // Returns Error::Eof when more bytes are needed, and an empty Error when the answer is
    // handled.
    Exchange& ex = exchange_;
    auto type = PeekPktType(r);
    if (!type) return Error::Eof();
    // A refused prepare is kept as lastRefused, so a direct execute sent with it reports that
    // statement.
    if (*type == PacketType::Err) {
        auto e = ExtractErrPacket(r);
        if (!e) return Error("corrupt payload");
        ex.error = e->code;
        QueryDesc refused;
        refused.ID = ex.queryID;
        refused.Verb = ex.verb;
        refused.Tags = ex.tags;
        refused.Text = ex.preparingText;
        stmts_.lastPrepared.reset();
        stmts_.lastRefused = std::make_unique<QueryDesc>(std::move(refused));
        return Error();
    }
    if (*type != PacketType::Ok) return Error("corrupt payload");
    // Saved so an incomplete direct-execute case can rewind and reparse the whole answer later.
    const Offset save = r.Position();
    auto ok = ExtractPrepareOKPacket(r);
    if (!ok) return ok.error();
    if (stmts_.direct) {
        // A direct execute's answer follows this one: all of the parameter and column
        // definitions are read first, to know where it starts.
        const bool eofs = !session_.deprecateEof;
        // Definition packets to skip. For 2 parameters and 3 columns without deprecateEof, that is
        // 2+3+1+1 = 7; with it, 5.
        const uint64_t defs = uint64_t(ok->numParams) + ok->numColumns + (eofs && ok->numParams ? 1 : 0) +
                              (eofs && ok->numColumns ? 1 : 0);
        if (SkipPackets(r, defs)) {
            r.Load(save);
            return Error::Eof();
        }
    }
    stmts_.lastPrepared = ok->statementId;
    stmts_.lastRefused.reset();
    ex.warnings = ok->warnings;
    // An empty prepared text gets the unknown digest and id, with no tags and no blacklisting.
    if (ex.preparingText.empty()) {
        ex.digest = kUnknownPrepared;
        ex.queryID = unknownPreparedId();
        ex.digestTruncated = false;
        ex.tags.reset();
        ex.blacklist = false;
    }
    ex.action = "prepare";
    QueryDesc prepared;
    prepared.ID = ex.queryID;
    prepared.Verb = ex.verb;
    prepared.Tags = ex.tags;
    prepared.NumParams = ok->numParams;
    prepared.Text = ex.preparingText;
    // The server reused an id: the entry is replaced in place and made most recently used, with no
    // eviction.
    if (StmtInfo* old = stmts_.find(ok->statementId)) {
        stmts_.touch(*old);
        old->statement = std::move(prepared);
        log::Debugf("handlePrepareResponse: reused prep stmt {} on connid={} connts={}", ok->statementId,
                    session_.connectionId, session_.connectionTs);
        return Error();
    }
    const uint64_t limit = config_->settings().maxPrepStmts;
    // Evicts one entry when full. With maxPrepStmts 0 the table holds at most the newest
    // statement, which the next prepare evicts.
    if (stmts_.size() != 0 && stmts_.size() >= limit) {
        const uint32_t victim = stmts_.leastRecentlyUsed();
        const StmtInfo* v = stmts_.find(victim);
        log::Debugf(
            "handlePrepareResponse: connid {} LRUing stmt {} (queryid {:016x}) to make space for stmt {} (queryid "
            "{:016x}) len {} >= {}",
            session_.connectionId, victim, v ? v->statement.ID : 0, ok->statementId, ex.queryID, stmts_.size(),
            limit);
        stmts_.erase(victim);
    }
    stmts_.add(ok->statementId, std::move(prepared));
    return Error();
}

}  // namespace ks::mysql
