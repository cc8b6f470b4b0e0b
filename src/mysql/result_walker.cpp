#include "mysql/result_walker.h"

#include "log/log.h"
#include "mysql/packets.h"

namespace ks::mysql {

void ResultWalker::saveOffset(TcpReader& r, const Session& session) {
    offset_ = session.protocol == Protocol::Compressed ? r.Position() : r.TrimAndSave();
}

namespace {

// The status bits a query's event reports.
uint16_t queryFlagsOf(uint16_t status) { return static_cast<uint16_t>(status & kQueryFlagsMask); }

}  // namespace

bool ResultWalker::handleOk(TcpReader& r, Exchange& ex, Session& session) {
    auto ok = ExtractOkPacket(r);
    if (!ok) {
        log::Debugf(">>> Error extracting ok packet");
        return false;
    }
    // The OK of a USE: the session is now in the database it named.
    if (!session.pendingDatabase.empty() && ex.verb == "use") {
        session.database = session.pendingDatabase;
        session.pendingDatabase.clear();
    }
    ex.warnings += ok->warnings;
    ex.flags |= queryFlagsOf(ok->statusFlags);
    ex.affectedRows += ok->rowsAffected;
    if (!(ok->statusFlags & kServerMoreResultsExist)) ex.state = TransactionState::ResponseComplete;
    return true;
}

void ResultWalker::handleErr(TcpReader& r, Exchange& ex) {
    auto e = ExtractErrPacket(r);
    if (!e) {
        log::Debugf(">>> Error extracting error packet");
        return;
    }
    ex.error = e->code;
    ex.state = TransactionState::ResponseComplete;
}

void ResultWalker::Walk(TcpReader& r, Exchange& ex, Session& session) {
    // A saved position that no longer fits the flight means the flight is not the
    // one decoding started on; the exchange is given up rather than the connection.
    const auto& pk = r.Stream().packets;
    if (offset_.packetIx > pk.size() ||
        (offset_.packetIx == pk.size() ? offset_.packetOffset != 0
                                       : offset_.packetOffset > pk[offset_.packetIx].Payload.size())) {
        log::Debugf("response position {}/{} beyond the flight, skipping", offset_.packetIx, offset_.packetOffset);
        ex.state = TransactionState::ResponseComplete;
        return;
    }
    r.Load(offset_);
    for (int step = 0; step < kStepsPerCall; ++step) {
        switch (state_) {
            case ResultDecodeState::First: {
                auto type = PeekPktType(r);
                if (!type) return;
                // An OK or ERR cut short by the end of a segment is waited for whole.
                if (*type != PacketType::Data && !HasPacket(r)) return;
                switch (*type) {
                    case PacketType::Ok: {
                        TcpReader peek = r;
                        auto okSt = ExtractOkPacket(peek);
                        const bool more = okSt && (okSt->statusFlags & kServerMoreResultsExist);
                        if (handleOk(r, ex, session) && more) {
                            saveOffset(r, session);
                            moreResults_ = true;
                            return;
                        }
                        state_ = ResultDecodeState::Done;
                        break;
                    }
                    case PacketType::Data: state_ = ResultDecodeState::Columns; break;
                    case PacketType::Err:
                        handleErr(r, ex);
                        state_ = ResultDecodeState::Done;
                        break;
                    case PacketType::Eof:
                    case PacketType::LocalInfile: ex.state = TransactionState::ResponseComplete; return;
                }
                break;
            }
            case ResultDecodeState::Columns: {
                // After a result set announcing more results the next result may be a
                // plain OK or ERR (the statement after a SELECT was an UPDATE).
                auto first = PeekPktType(r);
                if (!first) return;
                if (*first == PacketType::Ok || *first == PacketType::Err) {
                    state_ = ResultDecodeState::First;
                    break;
                }
                // The column count, then that many column definitions and their EOF,
                // all or nothing.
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
                if (*type == PacketType::Eof) {
                    auto eof = ExtractEofPacket(r);
                    if (!eof) {
                        r.Load(start);
                        return;
                    }
                    ex.warnings += eof->warnings;
                    ex.flags |= queryFlagsOf(eof->statusFlags);
                } else if (!session.deprecateEof) {
                    log::Debugf("unexpected format, stop parsing this response");
                    ex.state = TransactionState::ResponseComplete;
                    return;
                }
                state_ = ResultDecodeState::Rows;
                saveOffset(r, session);
                break;
            }
            case ResultDecodeState::Rows: {
                uint64_t count = 0;
                Result<PacketType> type = PeekPktType(r);
                while (type && *type != PacketType::Eof && *type != PacketType::Err) {
                    if (SkipPacket(r) == 0 && !HasPacket(r)) {
                        type = Error::Eof();
                        break;
                    }
                    ++count;
                    saveOffset(r, session);
                    type = PeekPktType(r);
                }
                log::Debugf("seen {} rows", count);
                if (!type || !HasPacket(r)) {
                    log::Debugf("skipping {} {}", count, type ? "EOF" : type.error().text());
                    return;
                }
                if (*type == PacketType::Err) {
                    auto e = ExtractErrPacket(r);
                    if (e) {
                        ex.error = e->code;
                        log::Debugf("ERR packet while receiving rows {}", e->code);
                    } else {
                        log::Debugf(">>> Error extracting error packet");
                    }
                    ex.state = TransactionState::ResponseComplete;
                    return;
                }
                auto eof = ExtractEofPacket(r);
                if (!eof) {
                    ex.state = TransactionState::ResponseComplete;
                    return;
                }
                ex.warnings += eof->warnings;
                ex.flags |= queryFlagsOf(eof->statusFlags);
                if (!(eof->statusFlags & kServerMoreResultsExist)) {
                    log::Debugf("Got complete response.");
                    state_ = ResultDecodeState::Done;
                    ex.state = TransactionState::ResponseComplete;
                    return;
                }
                log::Debugf("EOF - SERVER_MORE_RESULTS_EXISTS.");
                state_ = ResultDecodeState::Columns;
                saveOffset(r, session);
                break;
            }
            case ResultDecodeState::Done: ex.state = TransactionState::ResponseComplete; return;
        }
    }
}

}  // namespace ks::mysql
