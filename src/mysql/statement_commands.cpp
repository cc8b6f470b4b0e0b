// Prepared statements: the response to COM_STMT_PREPARE fills the statement table;
// COM_STMT_EXECUTE, COM_STMT_CLOSE and COM_STMT_SEND_LONG_DATA use it.
#include "core/ids.h"
#include "log/log.h"
#include "mysql/connection.h"

namespace ks::mysql {

namespace {

constexpr std::string_view kUnknownPrepared = "unknown prepared statement";

uint64_t unknownPreparedId() {
    static const uint64_t id = IDFromString(kUnknownPrepared);
    return id;
}

uint32_t le32(const uint8_t* b) {
    return b[0] | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

// Cursor flags an execute may carry: none, read-only, for update, scrollable.
bool validCursorFlags(uint8_t f) { return f == 0 || f == 1 || f == 2 || f == 4; }

}  // namespace

void MySQLConnectionState::evictStatementsForOneMore() {
    // Executes of unknown ids count too; they would otherwise grow the table without bound.
    while (!stmts_.usage.empty() && stmts_.usage.size() >= config_->settings().maxPrepStmts) {
        stmts_.erase(stmts_.usage.front());
    }
}

// ---- COM_STMT_EXECUTE -----------------------------------------------------------

DecoderResponse MySQLConnectionState::handleExecute(TcpReader& r) {
    Exchange& ex = exchange_;
    PacketHead head;
    if (framer_.FrameHead(r, kExecuteHeadLen, head) == PacketFramer::Status::NeedMore) {
        return DecoderResponse::NeedMoreData;
    }
    auto giveUp = [&](std::string_view why) {
        log::Debugf("COM_STMT_EXECUTE req {}", why);
        softResetConnection();
        ex.state = TransactionState::RequestComplete;
        return DecoderResponse::Consumed;
    };
    const auto& h = head.head;
    const uint32_t stmtId = le32(&h[1]);
    const uint8_t cursorFlags = h[5];
    const uint32_t iterations = le32(&h[6]);
    if (!validCursorFlags(cursorFlags) || iterations != 1) return giveUp("unexpected value");
    const uint32_t n = head.payloadLen - kExecuteHeadLen;  // parameter bytes
    const uint64_t rem = head.bufferedAfterHead;
    const DecoderSettings& s = config_->settings();
    StmtInfo* st = stmts_.find(stmtId);
    if (rem < n) {
        // The parameters are waited for only when the text will be rebuilt from them.
        if (st && s.retainQueryText && n <= s.maxExecutePayload) return DecoderResponse::NeedMoreData;
    } else if (rem > n) {
        return giveUp("payload bigger than expected");
    }
    ex.textEmptyReason.clear();
    if (st) {
        QueryDesc& q = st->statement;
        ex.queryID = q.ID;
        ex.verb = q.Verb;
        ex.tags = q.Tags;
        log::Debugf("cxn {} running prepared statement {}", session_.connectionId, stmtId);
        const bool dbg = config_->isDebugQuery(q.ID);
        const bool commentsOnly = config_->comments().mode != CommentRestriction::Off;
        if (!s.retainQueryText) {
            ex.textEmptyReason = "sampling-disabled";
        } else if (n > s.maxExecutePayload) {
            ex.textEmptyReason = "payload-too-long";
        } else if (commentsOnly) {
            if (q.Text != "/**/") ex.uncookedText = std::make_unique<FixedText>(q.Text);
        } else {
            // All of the packet is buffered here (rem == n).
            FramedPacket whole;
            if (framer_.Frame(r, whole) == PacketFramer::Status::Ready) {
                ex.uncookedText = ProcessExecuteParams(whole.body.subspan(kExecuteHeadLen), q.Text, q.NumParams,
                                                       q.ParamTypes, dbg ? q.ID : 0);
            }
            if (dbg && ex.uncookedText) {
                ex.text = ex.uncookedText->String();
                ex.uncookedText.reset();
                log::Printf("Debug handleExecute {:016x} numParams={} payloadLength={} text=[{}] rebuilt=[{}]", q.ID,
                            q.NumParams, n, q.Text, ex.text);
            }
        }
        if (dbg && (!s.retainQueryText || n > s.maxExecutePayload || commentsOnly)) {
            ex.uncookedText.reset();
            log::Printf("Debug handleExecute !rebuilt {:016x}", q.ID);
        }
        stmts_.touch(*st);
    } else {
        log::Debugf("cxn {} running unknown prepared statement {}", session_.connectionId, stmtId);
        ex.digest = kUnknownPrepared;
        ex.queryID = unknownPreparedId();
        ex.verb = "unknown";
        ex.digestTruncated = false;
        ex.tags.reset();
        // The statement is remembered as unknown, and its prepare reported as such.
        evictStatementsForOneMore();
        stmts_.usage.push_back(stmtId);
        StmtInfo info;
        info.statement.ID = ex.queryID;
        info.statement.Verb = ex.verb;
        info.usageNode = std::prev(stmts_.usage.end());
        stmts_.stmts[stmtId] = std::move(info);
        auto event = events_.ForStatement("prepare", "unknown", ex.queryID, ex, session_);
        event->Edit().digest = kUnknownPrepared;
        sendEvent(std::move(event));
    }
    // Whatever of the payload is buffered belongs to this request.
    framer_.FrameHead(r, kExecuteHeadLen, head);
    framer_.ConsumeBuffered(r);
    if (session_.protocol == Protocol::Unknown) session_.protocol = Protocol::Plain;
    ex.action = "execute";
    if (session_.database.empty()) session_.database = kUnknownDatabase;
    if (session_.user.empty()) session_.user = kUnknownUser;
    ex.state = TransactionState::RequestComplete;
    walker_.Reset();
    return DecoderResponse::Consumed;
}

// ---- COM_STMT_SEND_LONG_DATA ----------------------------------------------------

DecoderResponse MySQLConnectionState::handleSendLongData(TcpReader& r) {
    Exchange& ex = exchange_;
    // A chunk can be long: what is buffered of it is taken, the rest not waited for.
    PacketHead head;
    uint32_t len = 0;
    if (framer_.FrameHead(r, 0, head) == PacketFramer::Status::Ready) {
        len = head.payloadLen;
        framer_.ConsumeBuffered(r);
    }
    if (len < kSendLongDataMinLen) {
        ex.command = Command::None;
        ex.state = TransactionState::RequestComplete;
        walker_.Reset();
        return DecoderResponse::Consumed;
    }
    // No response follows: the event is complete now.
    DescribeAsProtocolCommand(exchange_);
    watermark_.setResponseTimestamp(ex.requestTimestamp + std::chrono::microseconds(1));
    resetConnection();
    return DecoderResponse::Consumed;
}

// ---- COM_STMT_CLOSE -------------------------------------------------------------

DecoderResponse MySQLConnectionState::handleClose(CaptureTime t, TcpReader& r, const FramedPacket& p) {
    Exchange& ex = exchange_;
    auto id = ParseStmtCloseRequest(p.body);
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
    Exchange& ex = exchange_;
    auto type = PeekPktType(r);
    if (!type) return Error::Eof();
    if (*type == PacketType::Err) {
        auto e = ExtractErrPacket(r);
        if (!e) return Error("corrupt payload");
        ex.error = e->code;
        return Error();
    }
    if (*type != PacketType::Ok) return Error("corrupt payload");
    auto ok = ExtractPrepareOKPacket(r);
    if (!ok) return ok.error();
    ex.warnings = ok->warnings;
    if (ex.preparingText.empty()) {
        ex.digest = kUnknownPrepared;
        ex.queryID = unknownPreparedId();
        ex.digestTruncated = false;
        ex.tags.reset();
        ex.blacklist = false;
    }
    ex.action = "prepare";
    StmtInfo info;
    info.statement.ID = ex.queryID;
    info.statement.Verb = ex.verb;
    info.statement.Tags = ex.tags;
    info.statement.NumParams = ok->numParams;
    info.statement.Text = ex.preparingText;
    if (StmtInfo* old = stmts_.find(ok->statementId)) {
        info.usageNode = old->usageNode;
        stmts_.touch(*old);
        *old = std::move(info);
        log::Debugf("handlePrepareResponse: reused prep stmt {} on connid={} connts={}", ok->statementId,
                    session_.connectionId, session_.connectionTs);
        return Error();
    }
    const uint64_t limit = config_->settings().maxPrepStmts;
    if (!stmts_.usage.empty() && stmts_.usage.size() >= limit) {
        const uint32_t victim = stmts_.usage.front();
        const StmtInfo* v = stmts_.find(victim);
        log::Debugf(
            "handlePrepareResponse: connid {} LRUing stmt {} (queryid {:016x}) to make space for stmt {} (queryid "
            "{:016x}) len {} >= {}",
            session_.connectionId, victim, v ? v->statement.ID : 0, ok->statementId, ex.queryID, stmts_.usage.size(),
            limit);
        stmts_.erase(victim);
    }
    stmts_.usage.push_back(ok->statementId);
    info.usageNode = std::prev(stmts_.usage.end());
    stmts_.stmts[ok->statementId] = std::move(info);
    return Error();
}

}  // namespace ks::mysql
