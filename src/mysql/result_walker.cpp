#include "mysql/result_walker.h"

#include <algorithm>

#include "log/log.h"
#include "mysql/packets.h"

namespace ks::mysql {

void ResultWalker::saveOffset(TcpReader& r, const Session& session) {
    offset_ = session.protocol == Protocol::Compressed ? r.Position() : r.TrimAndSave();
}

namespace {

// The status bits a query's event reports.
uint16_t queryFlagsOf(uint16_t status) { return static_cast<uint16_t>(status & kQueryFlagsMask); }

// An ERR packet whose code says it is a progress report.
bool isProgressReport(const TcpReader& r) {
    uint8_t b[kPacketHeaderLen + 3];
    if (r.Peek(b).second) return false;
    return b[kPacketHeaderLen] == kErrMarker && (b[5] | (b[6] << 8)) == kProgressReportCode;
}

// Skips the rows that lie whole in the reader's current segment, reading their headers
// in place: a result set of many small rows is most of what a busy server sends, and
// copying each header out through the general reads cost more than the rest of the
// walk. Stops before the packet that ends the rows (EOF or ERR, classified as
// PeekPktType does) and before any packet that is not whole in the segment; the
// general path takes over there. Returns the rows skipped.
//
// On a live capture the segment was just written into the capture ring by the kernel,
// often on another core, so each row header is a cache miss and the walk waits on one
// after the other (the next header's place is known only from this one). Asking for
// the lines ahead of the walk lets those misses overlap.
uint64_t skipRowsInSegment(TcpReader& r) {
    constexpr size_t kLine = 64;
    constexpr size_t kPrefetchAhead = 32 * kLine;
    const std::span<const uint8_t> seg = r.SegmentBytes();
    size_t pos = 0;
    size_t prefetched = 0;  // the lines before this offset have been asked for
    uint64_t rows = 0;
    while (seg.size() - pos > kPacketHeaderLen) {
        for (const size_t until = std::min(pos + kPrefetchAhead, seg.size()); prefetched < until; prefetched += kLine) {
            __builtin_prefetch(seg.data() + prefetched);
        }
        const uint8_t* p = seg.data() + pos;
        const uint32_t len = p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
        const uint8_t first = p[kPacketHeaderLen];
        if (first == kErrMarker || (first == kEofMarker && len <= kEofMaxPayloadLen)) break;
        if (len > kMaxPayloadLen || uint64_t(len) + kPacketHeaderLen > seg.size() - pos) break;
        pos += len + kPacketHeaderLen;
        ++rows;
    }
    if (pos > 0) r.AdvanceInSegment(pos);
    return rows;
}

// Whether a result set's column count may carry the metadata-follows byte: the login
// asked for it, or no login was seen and only the bytes can tell.
bool metadataFlagExpected(const Session& session) {
    if (session.clientCapabilities == 0) return true;
    return (session.mariadbCapabilities & mariadb_cap::kCacheMetadata) ||
           (session.clientCapabilities & cap::kOptionalResultsetMetadata);
}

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

void ResultWalker::TakeFileBytes(TcpReader& r) {
    uint64_t avail = r.RemainingBytes();
    while (avail > 0) {
        if (file_.payloadLeft > 0) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(avail, file_.payloadLeft));
            if (r.Skip(n)) return;
            avail -= n;
            file_.payloadLeft -= n;
            continue;
        }
        auto c = r.ReadByte();
        if (!c) return;
        --avail;
        file_.header[file_.headerHave++] = *c;
        if (file_.headerHave < kPacketHeaderLen) continue;
        file_.headerHave = 0;
        file_.payloadLeft = file_.header[0] | (uint32_t(file_.header[1]) << 8) | (uint32_t(file_.header[2]) << 16);
        if (file_.payloadLeft == 0) {
            // The empty packet: the file is complete. The server's answer starts a new
            // response flight.
            log::Debugf("local file sent");
            state_ = ResultDecodeState::First;
            offset_.Reset();
            moreResults_ = true;
            return;
        }
    }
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
                        if (isProgressReport(r)) {
                            // The statement is still running: its answer, and the time
                            // the event reports, come later.
                            if (SkipPacket(r) == 0) return;
                            log::Debugf("progress report");
                            saveOffset(r, session);
                            moreResults_ = true;
                            break;
                        }
                        handleErr(r, ex);
                        state_ = ResultDecodeState::Done;
                        break;
                    case PacketType::Eof: ex.state = TransactionState::ResponseComplete; return;
                    case PacketType::LocalInfile:
                        // LOAD DATA LOCAL: the client sends the file, then the server
                        // answers the statement.
                        if (SkipPacket(r) == 0) return;
                        state_ = ResultDecodeState::LocalFile;
                        file_ = {};
                        saveOffset(r, session);
                        return;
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
                const std::optional<PacketHeader> hdr = PeekPacketHeader(r);
                if (!hdr || hdr->payloadLen == 0) return;
                auto head = ExtractPacketHead(r, std::min<uint32_t>(hdr->payloadLen, HdrExtra::kMaxExtra));
                if (!head) return;
                const uint8_t* b = head->bytes.data();
                const uint32_t intLen = b[0] < 0xFB ? 1 : b[0] == 0xFC ? 3 : b[0] == 0xFD ? 4 : b[0] == 0xFE ? 9 : 0;
                if (intLen == 0 || intLen > head->size || r.Skip(head->remaining)) {
                    r.Load(start);
                    return;
                }
                uint64_t n = 0;
                for (uint32_t i = intLen == 1 ? 0 : 1; i < intLen; ++i) {
                    n |= uint64_t(b[i]) << (8 * (intLen == 1 ? 0 : i - 1));
                }
                // A client that caches result metadata is sent a metadata-follows byte
                // after the count; at 0 the column definitions are left out, even on
                // a statement's first execute.
                const bool flagged = hdr->payloadLen == intLen + 1 && metadataFlagExpected(session);
                const bool metadataFollows = !flagged || b[intLen] != 0;
                if (metadataFollows && SkipPackets(r, n)) {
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
                } else if (metadataFollows && !session.deprecateEof) {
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
                Result<PacketType> type = Error::Eof();
                for (;;) {
                    if (const uint64_t n = skipRowsInSegment(r); n > 0) {
                        count += n;
                        saveOffset(r, session);
                    }
                    // A row split over segments, or the packet that ends the rows.
                    type = PeekPktType(r);
                    if (!type || *type == PacketType::Eof || *type == PacketType::Err) break;
                    if (SkipPacket(r) == 0 && !HasPacket(r)) {
                        type = Error::Eof();
                        break;
                    }
                    ++count;
                    saveOffset(r, session);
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
            case ResultDecodeState::LocalFile: return;  // the answer comes after the file
        }
    }
}

}  // namespace ks::mysql
