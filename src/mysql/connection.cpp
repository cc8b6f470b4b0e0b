// The turns of a connection: which handler a request or response goes to, and the
// resets between exchanges.
#include "mysql/connection.h"

#include <fmt/format.h>

#include "log/log.h"
#include "mysql/compressed.h"

namespace ks::mysql {

namespace {

bool isSet(CaptureTime t) { return t.time_since_epoch().count() != 0; }

int64_t unixNanos(CaptureTime t) { return t.time_since_epoch().count(); }

std::string timeText(CaptureTime t) {
    if (!isSet(t)) return "0";
    return fmt::format("{}.{:09}", unixNanos(t) / 1000000000, unixNanos(t) % 1000000000);
}

}  // namespace

MySQLConnectionState::MySQLConnectionState(DecoderSink& sink, DecoderConfigPtr config,
                                           std::shared_ptr<WatermarkRegistry> watermarks)
    : config_(std::move(config)), events_(sink, config_.get()), watermarks_(std::move(watermarks)) {
    if (!config_) throw ProgrammingFault("MySQLConnectionState without a decoder configuration");
    if (!watermarks_) throw ProgrammingFault("MySQLConnectionState without a watermark registry");
}

MySQLConnectionState::~MySQLConnectionState() { watermarks_->Unregister(&watermark_); }

bool MySQLConnectionState::debugged() const {
    return exchange_.queryID != 0 && config_->isDebugQuery(exchange_.queryID);
}

void MySQLConnectionState::setEffectiveDigestFlags() {
    session_.digestFlags = config_->settings().baseDigestFlags;
    const AnsiQuotesPolicy p = config_->ansiQuotes();
    if (p == AnsiQuotesPolicy::AutoOn || p == AnsiQuotesPolicy::On) session_.digestFlags |= SqlDigestFlags::AnsiQuotes;
}

void MySQLConnectionState::Dump(std::string_view prefix) const {
    const CaptureTime rsp = watermark_.responseTimestamp();
    const CaptureTime req = exchange_.requestTimestamp;
    const int64_t rtime = isSet(rsp) && isSet(req) ? unixNanos(rsp) - unixNanos(req) : 0;
    log::Printf(
        "{} connid={} queryid={:016x} action={} rtime={}ns requestTs={} responseTs={} now={} handshake={} command={}",
        prefix, session_.connectionId, exchange_.queryID, exchange_.action, rtime, timeText(req), timeText(rsp),
        timeText(watermarks_->Now()), int(session_.handshake), CommandString(exchange_.command));
}

// ---- resets ---------------------------------------------------------------------

void MySQLConnectionState::softResetConnection() {
    Exchange& ex = exchange_;
    ex.command = Command::None;
    ex.queryID = 0;
    if (watermark_.minRuntimeSecs.load(std::memory_order_relaxed)) clearWatermark();
    ex.blacklist = false;
    ex.eventSent = false;
    ex.text.clear();
    ex.textEmptyReason.clear();
    ex.uncookedText.reset();
    ex.digest.clear();
    ex.digestTruncated = false;
    ex.affectedRows = 0;
    ex.warnings = 0;
    ex.error = 0;
    ex.flags = 0;
    ex.preparingText.clear();
    walker_.ResetAll();
}

void MySQLConnectionState::resetConnection() {
    sendEventOneShot();
    exchange_.requestTimestamp = CaptureTime{};
    watermark_.setResponseTimestamp(CaptureTime{});
    exchange_.state = TransactionState::Idle;
    softResetConnection();
    watermarks_->SweepIfDue(watermarks_->Now(), events_.sink());
}

void MySQLConnectionState::clearConnection() {
    resetConnection();
    session_.pendingUser.clear();
    session_.pendingDatabase.clear();
    session_.deprecateEof = false;
    stmts_.clear();
    session_.skipCycles = 0;
    session_.user.clear();
    session_.database.clear();
    session_.handshake = HandshakeState::None;
    session_.connectionId = 0;
    session_.connectionTs = 0;
    session_.serverOfferedSsl = false;
    session_.clientCapabilities = 0;
    session_.mariadbCapabilities = 0;
    session_.authRounds = 0;
    setEffectiveDigestFlags();
}

void MySQLConnectionState::OnClear() { clearConnection(); }

void MySQLConnectionState::OnReset() {
    // An authentication exchange, or a file the server asked for, spans several turns.
    if (session_.skipCycles != 0 || walker_.SendingFile()) return;
    resetConnection();
}

// ---- requests -------------------------------------------------------------------

DecoderResponse MySQLConnectionState::OnRequest(CaptureTime t, TcpReader& r) {
    if (session_.skipCycles != 0) {
        log::Debugf("OnRequest skipped skipCycles");
        return DecoderResponse::Consumed;
    }
    if (walker_.SendingFile()) return handleLocalFile(r);
    if (exchange_.state == TransactionState::ResponseStarted || exchange_.state == TransactionState::ResponseComplete) {
        // The sniffer resets between a response and the next request; recover by
        // ending the exchange rather than losing the connection.
        log::Errorf("OnRequest without OnReset connid={} command={} state={}", session_.connectionId,
                    CommandString(exchange_.command), int(exchange_.state));
        resetConnection();
    }
    if (exchange_.state == TransactionState::RequestComplete) return DecoderResponse::Consumed;
    if (session_.origin.empty()) {
        session_.origin = r.GetOrigin();
        log::Debugf("Request Origin: {} for {}", session_.origin, session_.connectionId);
    }
    if (session_.handshake < HandshakeState::Done && exchange_.state == TransactionState::Idle && !HasPacket(r)) {
        if (IsTlsFlight(r)) return DecoderResponse::StopDecoding;
        log::Debugf("No packet, ignoring");
        return DecoderResponse::NeedMoreData;
    }
    if (session_.protocol == Protocol::Compressed ||
        (session_.protocol == Protocol::Unknown && session_.handshake == HandshakeState::Done &&
         config_->settings().compressionSupport)) {
        const CompressedStatus st = ExtractCompressedPacket(r, zstream_, inflater_);
        if (st == CompressedStatus::Ok) {
            session_.protocol = Protocol::Compressed;
            TcpReader zr(zstream_);
            return requestBody(t, zr);
        }
        if (session_.protocol == Protocol::Compressed) return DecoderResponse::NeedMoreData;
        if (st == CompressedStatus::NotCompressed) {
            session_.protocol = Protocol::Plain;
        } else if (st == CompressedStatus::Incomplete) {
            session_.protocol = Protocol::Compressed;
            return DecoderResponse::NeedMoreData;
        }
    }
    return requestBody(t, r);
}

DecoderResponse MySQLConnectionState::requestBody(CaptureTime t, TcpReader& r) {
    Exchange& ex = exchange_;
    if (session_.handshake < HandshakeState::Done && ex.state == TransactionState::Idle) {
        const LoginCheck lc = checkLogin(r);
        if (lc.login) {
            session_.handshake = HandshakeState::Done;
            ex.command = Command::InitDb;
            ex.requestTimestamp = t;
            ex.state = TransactionState::RequestComplete;
            walker_.Reset();
            return lc.ssl ? DecoderResponse::StopDecoding : DecoderResponse::Consumed;
        }
        if (session_.handshake == HandshakeState::Greeted) session_.handshake = HandshakeState::Done;
    }
    if (ex.command == Command::None) {
        // The second request of a COM_CHANGE_USER with an authentication switch: a
        // 20-byte scramble alone in its flight.
        if (!session_.pendingUser.empty() && r.RemainingBytes() == kPacketHeaderLen + 20) {
            ex.command = Command::ChangeUser;
            log::Debugf("Assuming it's COM_CHANGE_USER's 2nd request");
        } else {
            session_.pendingUser.clear();
            auto c = PeekPktCommand(r);
            if (!c) return DecoderResponse::NeedMoreData;
            ex.command = *c;
        }
        ex.state = TransactionState::RequestStarted;
        ex.requestTimestamp = t;
    }
    switch (ex.command) {
        // Their payloads can be long: not waited for whole.
        case Command::StmtExecute: return handleExecute(r);
        case Command::StmtSendLongData: return handleSendLongData(r);
        case Command::StmtBulkExecute: return handleBulkExecute(r);
        default: return dispatchWhole(t, r);
    }
}

DecoderResponse MySQLConnectionState::dispatchWhole(CaptureTime t, TcpReader& r) {
    Exchange& ex = exchange_;
    FramedPacket p;
    if (framer_.Frame(r, p) == PacketFramer::Status::NeedMore) return DecoderResponse::NeedMoreData;
    bool ssl = false;
    switch (ex.command) {
        case Command::Quit: handleQuit(p); break;
        case Command::InitDb: {
            const LoginCheck lc = handleInitDb(p);
            if (!lc.login) {
                session_.pendingUser.clear();
                session_.pendingDatabase.clear();
                session_.deprecateEof = false;
                ex.command = Command::None;
            }
            ssl = lc.ssl;
            ex.state = TransactionState::RequestComplete;
            break;
        }
        case Command::Query:
        case Command::StmtPrepare: {
            ex.action = ex.command == Command::Query ? "query" : "prepare";
            if (ex.command == Command::StmtPrepare && !p.lastInFlight) {
                // A direct execute travels with its prepare.
                if (stashDirectExecute(r, p) == PacketFramer::Status::NeedMore) return DecoderResponse::NeedMoreData;
            }
            if (!handleQuery(p)) {
                resetConnection();
                return DecoderResponse::Consumed;
            }
            if (debugged()) {
                log::Printf("Debug OnRequest {:016x} {} {} {} {}", ex.queryID, timeText(t),
                            timeText(watermarks_->Now()), ex.action, CommandString(ex.command));
            }
            break;
        }
        case Command::StmtClose: return handleClose(t, r, p);
        case Command::ChangeUser: {
            if (handleChangeUser(p)) {
                DescribeAsProtocolCommand(exchange_);
            } else {
                session_.pendingUser.clear();
                session_.pendingDatabase.clear();
                ex.command = Command::None;
            }
            ex.state = TransactionState::RequestComplete;
            break;
        }
        default: handleAdminCommand(p); break;
    }
    framer_.Consume(r);
    walker_.Reset();
    return ssl ? DecoderResponse::StopDecoding : DecoderResponse::Consumed;
}

// ---- responses ------------------------------------------------------------------

DecoderResponse MySQLConnectionState::OnResponse(CaptureTime t, TcpReader& r) {
    Exchange& ex = exchange_;
    if (ex.state == TransactionState::ResponseComplete ||
        (ex.command == Command::None && ex.state != TransactionState::Idle) || session_.skipCycles != 0) {
        session_.handshake = HandshakeState::Done;
        if (session_.skipCycles == 0) {
            log::Debugf("OnResponse skipped state/command");
            return DecoderResponse::Consumed;
        }
        const uint8_t was = session_.skipCycles--;
        if (was > 1) {
            log::Debugf("OnResponse skipped skipCycles");
            return DecoderResponse::Consumed;
        }
    }
    if (debugged()) {
        log::Printf("Debug OnResponse {:016x} {} {} {} {}", ex.queryID, timeText(t), timeText(watermarks_->Now()),
                    ex.action, CommandString(ex.command));
    }
    if (ex.state == TransactionState::Idle && session_.handshake == HandshakeState::None) {
        handleGreeting(t, r);
        return DecoderResponse::Consumed;
    }
    session_.handshake = HandshakeState::Done;
    if (ex.state < TransactionState::ResponseComplete) {
        // The response time stamp: the first response flight, or the flight that
        // continues a multi-result response.
        if (ex.state <= TransactionState::RequestComplete) {
            ex.state = TransactionState::ResponseStarted;
            watermark_.setResponseTimestamp(t);
        } else if (walker_.state() == ResultDecodeState::Columns) {
            if (walker_.savedOffset() != Offset{}) {
                watermark_.setResponseTimestamp(t);
            } else if (walker_.TakeMoreResults()) {
                watermark_.setResponseTimestamp(t);
            }
        } else if (walker_.TakeMoreResults()) {
            watermark_.setResponseTimestamp(t);
        }
        TcpReader* rd = &r;
        std::optional<TcpReader> zr;
        if (session_.protocol == Protocol::Compressed) {
            if (ExtractCompressedPacket(r, zstream_, inflater_) != CompressedStatus::Ok)
                return DecoderResponse::NeedMoreData;
            zr.emplace(zstream_);
            rd = &*zr;
        }
        switch (ex.command) {
            case Command::InitDb:
                handleInitDbResponse(*rd);
                if (session_.skipCycles == 0) ex.state = TransactionState::ResponseComplete;
                break;
            case Command::Query:
            case Command::StmtExecute: walker_.Walk(*rd, ex, session_); break;
            case Command::ChangeUser:
                handleChangeUserResponse(*rd);
                if (session_.skipCycles == 0) ex.state = TransactionState::ResponseComplete;
                break;
            case Command::StmtPrepare: {
                Error err = handlePrepareResponse(*rd);
                if (err.is_eof()) break;
                if (err) log::Debugf("COM_STMT_PREPARE rsp {}", err.text());
                ex.state = TransactionState::ResponseComplete;
                if (stmts_.direct) return runDirectExecute(t, *rd);
                break;
            }
            case Command::ResetConnection:
                handleCommandResponse(*rd);
                if (ex.state == TransactionState::ResponseComplete && ex.error == 0) handleResetConnectionResponse();
                break;
            default: handleCommandResponse(*rd); break;
        }
    }
    if (ex.state != TransactionState::ResponseComplete) return DecoderResponse::NeedMoreData;
    sendEventOneShot();
    walker_.Reset();
    return DecoderResponse::Consumed;
}

}  // namespace ks::mysql
