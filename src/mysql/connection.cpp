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

// A partly consumed flight is kept by the sniffer and offered again from its start:
// the position is remembered against the sequence number of its first segment, which
// identifies the flight (a new flight starts further on).
template <class Resume>
void saveResume(Resume& at, TcpReader& r) {
    const Offset o = r.TrimAndSave();
    const auto& pk = r.Stream().packets;
    at.set = !pk.empty();
    if (at.set) {
        at.seq = pk.front().Seq;
        at.at = o;
    }
}

template <class Resume>
bool resumeFits(const Resume& at, const TcpStream& flight, TcpReader& r) {
    if (!at.set || flight.packets.empty() || flight.packets.front().Seq != at.seq) return false;
    const auto& pk = r.Stream().packets;
    return at.at.packetIx < pk.size() && at.at.packetOffset <= pk[at.at.packetIx].Payload.size();
}

// Whether the bytes from the position are whole packets of the plain framing, end to end.
bool wholePackets(const TcpReader& at) {
    TcpReader r = at;
    while (r.HasBytes(1)) {
        if (!HasPacket(r)) return false;
        SkipPacket(r);
    }
    return true;
}

// Whether any byte is readable at the position (at once when the current segment has one).
bool moreBytes(TcpReader& r) {
    if (!r.SegmentBytes().empty()) return true;
    if (size_t(r.Position().packetIx) + 1 >= r.Stream().packets.size()) return false;
    return r.HasBytes(1);
}

bool isWalked(Command c) { return c == Command::Query || c == Command::StmtExecute; }

// Whether what follows the whole packet at the position looks like more requests sent
// without waiting: packets that each start a new exchange (sequence number 0), the
// last of them possibly cut short by the end of the flight.
bool requestsFollow(const TcpReader& at) {
    TcpReader r = at;
    if (!HasPacket(r)) return false;
    SkipPacket(r);
    bool any = false;
    while (moreBytes(r)) {
        const auto hdr = PeekPacketHeader(r);
        if (!hdr || hdr->sequenceId != 0) return false;
        any = true;
        if (!HasPacket(r)) break;
        SkipPacket(r);
    }
    return any;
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
    ex.textEmptyReason = {};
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
    fromQueue_ = false;
    answerStart_ = Offset{};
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

void MySQLConnectionState::OnClear() {
    // Requests still waiting for an answer when the connection ends are reported, timed
    // to the close when it was seen (a query ended by KILL gets no answer at all).
    for (;;) {
        resetConnection();
        if (waiting_.empty()) break;
        takeWaitingRequest();
    }
    closedAt_ = CaptureTime{};
    forgetPipeline();
    clearConnection();
}

void MySQLConnectionState::OnClosed(CaptureTime t) { closedAt_ = t; }

void MySQLConnectionState::OnStreamGap() {
    // Bytes are missing between what was read and what comes next: the exchange in
    // progress and the requests queued behind it cannot be matched with their answers
    // any more. Who is logged in where, the prepared statements and the framing are
    // still those of the connection.
    log::Debugf("cxn {} stream gap: the exchange in progress is abandoned, {} waiting requests dropped",
                session_.connectionId, waiting_.size());
    resetConnection();
    forgetPipeline();
    session_.skipCycles = 0;
    session_.pendingUser.clear();
    session_.pendingDatabase.clear();
}

void MySQLConnectionState::OnReset() {
    // An authentication exchange, or a file the server asked for, spans several turns.
    if (session_.skipCycles != 0 || walker_.SendingFile()) return;
    // A long packet owed from the last flight is not looked for past it.
    framer_.ForgetUnread();
    reqResume_ = Resume{};
    rspResume_ = Resume{};
    // A queued request still waiting for its first answer: the client sent more in the
    // meantime, which does not end it.
    if (fromQueue_ && exchange_.state == TransactionState::RequestComplete) return;
    resetConnection();
    takeWaitingRequest();
}

// ---- pipelined requests ---------------------------------------------------------

void MySQLConnectionState::forgetPipeline() {
    undecided_ = Undecided{};
    waiting_.clear();
    waitingBytes_ = 0;
    fromQueue_ = false;
    framer_.ForgetUnread();
    reqResume_ = Resume{};
    rspResume_ = Resume{};
}

bool MySQLConnectionState::queueRequest(CaptureTime t, TcpReader& r) {
    const auto hdr = PeekPacketHeader(r);
    if (!hdr) return false;
    const size_t total = size_t(hdr->payloadLen) + kPacketHeaderLen;
    if (waiting_.size() >= kMaxWaitingRequests || waitingBytes_ + total > kMaxWaitingBytes) {
        log::Debugf("cxn {} {} requests ({} bytes) already wait for their answers: the rest of the flight is dropped",
                    session_.connectionId, waiting_.size(), waitingBytes_);
        return false;
    }
    WaitingRequest w;
    w.time = t;
    w.bytes.resize(total);
    if (r.Read(w.bytes).second) return false;
    waitingBytes_ += total;
    waiting_.push_back(std::move(w));
    return true;
}

DecoderResponse MySQLConnectionState::decodeAlone(CaptureTime t, std::span<const uint8_t> packet) {
    TcpStream s;
    s.AppendData(packet);
    TcpReader r(s);
    const DecoderResponse d = requestBody(t, r);
    // A whole packet that still is not a whole request cannot become one.
    if (d == DecoderResponse::NeedMoreData || exchange_.state == TransactionState::RequestStarted) {
        log::Debugf("cxn {} request not understood", session_.connectionId);
        resetConnection();
        return DecoderResponse::Consumed;
    }
    return d;
}

void MySQLConnectionState::takeWaitingRequest() {
    while (exchange_.state == TransactionState::Idle && !waiting_.empty()) {
        WaitingRequest w = std::move(waiting_.front());
        waiting_.pop_front();
        waitingBytes_ -= w.bytes.size();
        decodeAlone(w.time, w.bytes);
    }
    fromQueue_ = exchange_.state == TransactionState::RequestComplete;
}

DecoderResponse MySQLConnectionState::requestPackets(CaptureTime t, TcpReader& r, bool resumable) {
    // One request alone in its flight, as most are: nothing can follow or wait.
    if (exchange_.state != TransactionState::RequestComplete && framer_.unread() == 0 && EndsFlight(r)) {
        const DecoderResponse d = requestBody(t, r);
        if (d == DecoderResponse::NeedMoreData && resumable && r.Position() != Offset{}) saveResume(reqResume_, r);
        return d;
    }
    for (;;) {
        // The rest of a long packet whose start was taken earlier.
        if (!framer_.SkipUnread(r) || !moreBytes(r)) return DecoderResponse::Consumed;
        if (exchange_.state == TransactionState::RequestComplete) {
            // Sent before the answer to the request in progress: it waits its turn.
            if (!HasPacket(r)) {
                if (!resumable) return DecoderResponse::Consumed;
                saveResume(reqResume_, r);
                return DecoderResponse::NeedMoreData;
            }
            // A command starts a new packet sequence; a packet that continues one (the
            // file of a LOAD DATA LOCAL, say) is not a request of its own.
            const auto hdr = PeekPacketHeader(r);
            if (hdr && hdr->sequenceId != 0) {
                SkipPacket(r);
                continue;
            }
            if (!queueRequest(t, r)) return DecoderResponse::Consumed;
            continue;
        }
        if (exchange_.state <= TransactionState::RequestStarted && requestsFollow(r)) {
            // Several requests in one flight: the first (perhaps begun in an earlier
            // segment) is decoded on its own, as if the flight ended with it, and the
            // others queue behind it.
            const auto hdr = PeekPacketHeader(r);
            // Scratch of the decoding thread: decodeAlone copies the packet before it
            // decodes, so nothing below reads this buffer again.
            thread_local std::vector<uint8_t> alone;
            alone.resize(size_t(hdr->payloadLen) + kPacketHeaderLen);
            r.Read(alone);
            if (decodeAlone(t, alone) == DecoderResponse::StopDecoding) return DecoderResponse::StopDecoding;
            continue;
        }
        const Offset start = r.Position();
        const DecoderResponse d = requestBody(t, r);
        if (d == DecoderResponse::StopDecoding) return d;
        if (d == DecoderResponse::NeedMoreData) {
            if (resumable) saveResume(reqResume_, r);
            return d;
        }
        if (r.Position() == start) {
            // The request was given up without being read: past it, if it is all here.
            if (!HasPacket(r)) return DecoderResponse::Consumed;
            SkipPacket(r);
        }
    }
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
        takeWaitingRequest();
    }
    if (session_.origin.empty()) {
        session_.origin = r.GetOrigin();
        log::Debugf("Request Origin: {} for {}", session_.origin, session_.connectionId);
    }
    if (resumeFits(reqResume_, r.Stream(), r)) r.Load(reqResume_.at);
    reqResume_ = Resume{};
    if (session_.handshake < HandshakeState::Done && exchange_.state == TransactionState::Idle &&
        framer_.unread() == 0 && !HasPacket(r)) {
        if (IsTlsFlight(r)) return DecoderResponse::StopDecoding;
        log::Debugf("No packet, ignoring");
        if (r.Position() != Offset{}) saveResume(reqResume_, r);
        return DecoderResponse::NeedMoreData;
    }
    // Compressed framing is told from the bytes: a connection can be joined after it
    // was agreed. The login itself (after a greeting) is always plain.
    if (session_.protocol == Protocol::Compressed ||
        (session_.protocol == Protocol::Unknown && session_.handshake != HandshakeState::Greeted &&
         config_->settings().compressionSupport)) {
        return detectFraming(t, r);
    }
    return requestPackets(t, r, true);
}

CompressedStatus MySQLConnectionState::inflateFlight(TcpReader& r) {
    if (!compressed_) compressed_ = std::make_unique<CompressedScratch>();
    return ExtractCompressedPacket(r, compressed_->stream, compressed_->inflater);
}

DecoderResponse MySQLConnectionState::detectFraming(CaptureTime t, TcpReader& r) {
    const bool known = session_.protocol == Protocol::Compressed;
    const Offset start = r.Position();
    const CompressedStatus st = inflateFlight(r);
    // Stored (uncompressed) payloads pass any header check: what they hold must be
    // whole packets before the framing is taken for compressed.
    if (st == CompressedStatus::Ok && (known || wholePackets(TcpReader(compressed_->stream)))) {
        session_.protocol = Protocol::Compressed;
        TcpReader zr(compressed_->stream);
        return requestPackets(t, zr, false);
    }
    if (known) return DecoderResponse::NeedMoreData;
    r.Load(start);
    if (st == CompressedStatus::Incomplete) {
        session_.protocol = Protocol::Compressed;
        return DecoderResponse::NeedMoreData;
    }
    const auto& pk = r.Stream().packets;
    const uint32_t flightSeq = pk.empty() ? 0 : pk.front().Seq;
    if (!wholePackets(r)) {
        // Neither framing explains the bytes (the start of a packet of either kind,
        // or the middle of one): wait, and let the flight go unread rather than take
        // it for plain requests and report garbage. A request is still timed from
        // the first segment that showed its command byte.
        if ((!undecided_.set || undecided_.seq != flightSeq) && r.HasBytes(kPacketHeaderLen + 1))
            undecided_ = {true, flightSeq, t};
        if (r.Position() != Offset{}) saveResume(reqResume_, r);
        return DecoderResponse::NeedMoreData;
    }
    if (undecided_.set && undecided_.seq == flightSeq) t = undecided_.time;
    undecided_.set = false;
    if (st == CompressedStatus::NotCompressed || st == CompressedStatus::Ok) {
        session_.protocol = Protocol::Plain;
        compressed_.reset();  // the detection's scratch: a plain connection needs none
    }
    return requestPackets(t, r, true);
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
        // 20-byte scramble alone in its flight (waited for whole).
        bool scramble = false;
        if (!session_.pendingUser.empty()) {
            const auto hdr = PeekPacketHeader(r);
            scramble = hdr && hdr->payloadLen == 20;
            if (scramble && !HasPacket(r)) return DecoderResponse::NeedMoreData;
        }
        if (scramble && r.RemainingBytes() == kPacketHeaderLen + 20) {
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

namespace {

// The packets that follow a prepare's OK (parameter and column definitions, each group
// ended by an EOF unless the client asked for none); 0 for an ERR or a bad packet.
uint64_t prepareDefinitions(const TcpReader& r, bool deprecateEof) {
    TcpReader peek = r;
    auto ok = ExtractPrepareOKPacket(peek);
    if (!ok) return 0;
    const uint64_t eof = deprecateEof ? 0 : 1;
    return uint64_t(ok->numParams) + (ok->numParams ? eof : 0) + ok->numColumns + (ok->numColumns ? eof : 0);
}

}  // namespace

void MySQLConnectionState::responseTurn(CaptureTime t, TcpReader& r) {
    Exchange& ex = exchange_;
    // The response time stamp: the first response flight, or the flight that continues
    // a multi-result response.
    if (ex.state <= TransactionState::RequestComplete) {
        ex.state = TransactionState::ResponseStarted;
        fromQueue_ = false;
        watermark_.setResponseTimestamp(t);
    } else if (walker_.state() == ResultDecodeState::Columns) {
        // Column definitions resumed past the start of the answer: a further result
        // (an answer that began inside the flight has not moved yet).
        if (walker_.savedOffset() != Offset{} && walker_.savedOffset() != answerStart_) {
            watermark_.setResponseTimestamp(t);
        } else if (walker_.TakeMoreResults()) {
            watermark_.setResponseTimestamp(t);
        }
    } else if (walker_.TakeMoreResults()) {
        watermark_.setResponseTimestamp(t);
    }
}

DecoderResponse MySQLConnectionState::OnResponse(CaptureTime t, TcpReader& r) {
    Exchange& ex = exchange_;
    const Resume resume = std::exchange(rspResume_, Resume{});
    if (ex.state == TransactionState::ResponseComplete ||
        (ex.command == Command::None && ex.state != TransactionState::Idle) || session_.skipCycles != 0) {
        session_.handshake = HandshakeState::Done;
        if (session_.skipCycles == 0) {
            log::Debugf("OnResponse skipped state/command");
            // The answer to a request that was not understood; the next answer is for
            // the next request.
            if (ex.state != TransactionState::ResponseComplete && !waiting_.empty()) {
                resetConnection();
                takeWaitingRequest();
            }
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
        // A greeting cut short in its first segment: wait for the rest of it.
        if (!HasPacket(r)) return DecoderResponse::NeedMoreData;
        handleGreeting(t, r);
        return DecoderResponse::Consumed;
    }
    session_.handshake = HandshakeState::Done;
    if (ex.state >= TransactionState::ResponseComplete) {
        sendEventOneShot();
        walker_.Reset();
        return DecoderResponse::Consumed;
    }
    responseTurn(t, r);
    TcpReader* rd = &r;
    std::optional<TcpReader> zr;
    const bool compressed = session_.protocol == Protocol::Compressed;
    if (compressed) {
        if (inflateFlight(r) != CompressedStatus::Ok) return DecoderResponse::NeedMoreData;
        zr.emplace(compressed_->stream);
        rd = &*zr;
    }
    // Where the answer of the exchange in progress starts when an earlier answer was
    // read from the same flight.
    if (resumeFits(resume, r.Stream(), *rd)) rd->Load(resume.at);
    for (;;) {
        const Offset start = rd->Position();
        switch (ex.command) {
            case Command::InitDb:
                if (!HasPacket(*rd)) break;
                handleInitDbResponse(*rd);
                if (session_.skipCycles == 0) ex.state = TransactionState::ResponseComplete;
                break;
            case Command::Query:
            case Command::StmtExecute: walker_.Walk(*rd, ex, session_); break;
            case Command::ChangeUser:
                if (!HasPacket(*rd)) break;
                handleChangeUserResponse(*rd);
                if (session_.skipCycles == 0) ex.state = TransactionState::ResponseComplete;
                break;
            case Command::StmtPrepare: {
                if (!HasPacket(*rd)) break;
                // With more answers behind it, the definitions that follow the OK must
                // be passed over: the whole answer is waited for.
                const uint64_t defs = prepareDefinitions(*rd, session_.deprecateEof);
                if (!waiting_.empty() && defs != 0) {
                    TcpReader peek = *rd;
                    if (!HasPacket(peek) || (SkipPacket(peek), SkipPackets(peek, defs))) break;
                }
                Error err = handlePrepareResponse(*rd);
                if (err.is_eof()) break;
                if (err) log::Debugf("COM_STMT_PREPARE rsp {}", err.text());
                if (!err && defs != 0) SkipPackets(*rd, defs);
                ex.state = TransactionState::ResponseComplete;
                if (stmts_.direct) return runDirectExecute(t, *rd);
                break;
            }
            case Command::ResetConnection:
                // Answered by one packet; an OK or ERR cut short is waited for.
                if (!HasPacket(*rd)) break;
                handleCommandResponse(*rd);
                if (ex.state == TransactionState::ResponseComplete && ex.error == 0) handleResetConnectionResponse();
                break;
            default:
                if (!HasPacket(*rd)) break;
                handleCommandResponse(*rd);
                break;
        }
        if (ex.state != TransactionState::ResponseComplete) {
            if (start != Offset{} && !isWalked(ex.command)) {
                rspResume_.set = !r.Stream().packets.empty();
                rspResume_.seq = rspResume_.set ? r.Stream().packets.front().Seq : 0;
                rspResume_.at = start;
            }
            return DecoderResponse::NeedMoreData;
        }
        // Answers read only from their first bytes are passed over whole.
        if (!isWalked(ex.command) && rd->Position() == start && HasPacket(*rd)) SkipPacket(*rd);
        sendEventOneShot();
        walker_.Reset();
        if (waiting_.empty()) return DecoderResponse::Consumed;
        // Pipelined requests: the next answer may follow in the same flight.
        resetConnection();
        takeWaitingRequest();
        if (ex.state != TransactionState::RequestComplete || !moreBytes(*rd)) return DecoderResponse::Consumed;
        answerStart_ = compressed ? rd->Position() : rd->TrimAndSave();
        walker_.StartAt(answerStart_);
        responseTurn(t, *rd);
    }
}

}  // namespace ks::mysql
