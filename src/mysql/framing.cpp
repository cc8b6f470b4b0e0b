/*
 * Reads MySQL packets out of a TcpReader so that a packet is taken whole or not at all. Nearly
 * every path first tries packetInSegment, which checks that the 4-byte header and the whole
 * payload lie in the reader's current segment and then works in place. Only when that fails does
 * it fall back to Peek, HasBytes, CanSkip and Skip across segments. PacketFramer keeps state
 * between calls: Frame or FrameHead records framedLen_, and Consume or ConsumeBuffered then moves
 * past it. The bytes still owed by a packet taken before all of it arrived wait in unread_ until
 * SkipUnread drops them. Functions that move the reader before a check can fail save the position
 * first and Load it back on failure.
 */
#include "mysql/framing.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace ks::mysql {

namespace {

// Decodes the 3-byte little-endian payload length. For example, the bytes 0x10 0x00 0x00 give 16,
// and 0x00 0x01 0x00 give 256.
uint32_t le24(const uint8_t* b) { return b[0] | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16); }

// Peeks a valid header's payload length; 0 bytes of payload is a valid length here.
bool peekLength(const TcpReader& r, uint32_t& len) {
    uint8_t h[kPacketHeaderLen];
    // A failing Peek (its second member set) returns false before len is written, and nothing is
    // consumed.
    if (r.Peek(h).second) return false;
    len = le24(h);
    // len is written even when it exceeds kMaxPayloadLen, but the false result tells callers not
    // to use it.
    return len <= kMaxPayloadLen;
}

// The payload length of a packet that lies whole in the reader's current segment (the
// common case, handled without the general reads), or -1 when it does not.
int64_t packetInSegment(std::span<const uint8_t> seg) {
    // With fewer bytes than a header in the segment, the header is split or absent, so the slow
    // path must decide.
    if (seg.size() < kPacketHeaderLen) return -1;
    const uint32_t len = le24(seg.data());
    // The uint64_t sum keeps len plus four from wrapping. A 10-byte segment holds a packet whose
    // payload is at most 6 bytes, so a length of 7 gives -1.
    if (len > kMaxPayloadLen || uint64_t(len) + kPacketHeaderLen > seg.size()) return -1;
    return len;
}

// Skips a packet that lies whole in the current segment; its payload length, or -1.
int64_t skipWithinSegment(TcpReader& r) {
    const int64_t len = packetInSegment(r.SegmentBytes());
    // The reader advances only for a packet found whole in the segment, and it moves past header
    // and payload together.
    if (len >= 0) r.AdvanceInSegment(static_cast<size_t>(len) + kPacketHeaderLen);
    return len;
}

// Skips one whole packet; false (position unchanged) when it is not all there.
bool skipOne(TcpReader& r) {
    // The in-segment path is tried first. The fallback below handles a packet spread over several
    // segments.
    if (skipWithinSegment(r) >= 0) return true;
    uint32_t len;
    if (!peekLength(r, len)) return false;
    // A truthy CanSkip result for header plus payload returns false before anything moves, so the
    // position is unchanged.
    if (r.CanSkip(int64_t(len) + kPacketHeaderLen)) return false;
    r.Skip(int64_t(len) + kPacketHeaderLen);
    return true;
}

}  // namespace

// Makes the same length check as peekLength and also returns the sequence byte h[3]. An over-long
// length gives nullopt, never a header.
std::optional<PacketHeader> PeekPacketHeader(const TcpReader& r) {
    uint8_t h[kPacketHeaderLen];
    if (r.Peek(h).second) return std::nullopt;
    const uint32_t len = le24(h);
    if (len > kMaxPayloadLen) return std::nullopt;
    return PacketHeader{len, h[3]};
}

// ---- the framer -----------------------------------------------------------------

PacketFramer::Status PacketFramer::Frame(const TcpReader& r, FramedPacket& out) {
    // framedLen_ is reset before any return, so after NeedMore a Consume call finds no framed
    // packet and throws.
    framedLen_ = 0;
    const auto seg = r.SegmentBytes();
    if (const int64_t len = packetInSegment(seg); len >= 0) {
        // In place: the packet lies in the current segment.
        const uint64_t total = uint64_t(len) + kPacketHeaderLen;
        out.body = seg.subspan(kPacketHeaderLen, static_cast<size_t>(len));
        out.sequenceId = seg[3];
        // lastInFlight asks whether even one byte follows the packet. A 20-byte packet with
        // exactly 20 bytes buffered gives true, and with 21 buffered gives false.
        out.lastInFlight = !r.HasBytes(total + 1);
        framedLen_ = total;
        return Status::Ready;
    }
    const auto hdr = PeekPacketHeader(r);
    if (!hdr) return Status::NeedMore;
    const uint64_t total = uint64_t(hdr->payloadLen) + kPacketHeaderLen;
    if (!r.HasBytes(total)) return Status::NeedMore;
    // A split packet is copied whole, header included, into scratch_, and the body view skips the
    // first four bytes. The next split packet reuses that same buffer.
    scratch_.resize(static_cast<size_t>(total));
    if (r.Peek(scratch_).second) return Status::NeedMore;
    out.body = std::span<const uint8_t>(scratch_).subspan(kPacketHeaderLen);
    out.sequenceId = hdr->sequenceId;
    out.lastInFlight = !r.HasBytes(total + 1);
    framedLen_ = total;
    return Status::Ready;
}

PacketFramer::Status PacketFramer::FrameHead(const TcpReader& r, uint32_t headLen, PacketHead& out) {
    framedLen_ = 0;
    headUnread_ = 0;
    // A head longer than the fixed buffer is a caller error, not a data condition, hence the throw
    // rather than NeedMore.
    if (headLen > PacketHead::kMaxHead) {
        throw ProgrammingFault("PacketFramer::FrameHead: " + std::to_string(headLen) + " head bytes");
    }
    const auto hdr = PeekPacketHeader(r);
    // An invalid header and a payload shorter than headLen both give NeedMore.
    if (!hdr || hdr->payloadLen < headLen) return Status::NeedMore;
    std::array<uint8_t, kPacketHeaderLen + PacketHead::kMaxHead> buf{};
    if (r.Peek(std::span<uint8_t>(buf.data(), kPacketHeaderLen + headLen)).second) return Status::NeedMore;
    out.payloadLen = hdr->payloadLen;
    std::copy_n(buf.begin() + kPacketHeaderLen, headLen, out.head.begin());
    out.headLen = headLen;
    // bufferedAfterHead counts every byte left after the head, which can include later packets.
    // The min below caps what is framed to this packet's own body.
    out.bufferedAfterHead = r.RemainingBytes() - (kPacketHeaderLen + headLen);
    const uint64_t body = out.payloadLen - headLen;
    framedLen_ = kPacketHeaderLen + headLen + std::min<uint64_t>(body, out.bufferedAfterHead);
    // Example: payloadLen 1000, headLen 9 and 300 bytes after the head give a body of 991, a
    // framedLen_ of 4+9+300 = 313 and a headUnread_ of 691.
    headUnread_ = body > out.bufferedAfterHead ? body - out.bufferedAfterHead : 0;
    return Status::Ready;
}

void PacketFramer::Consume(TcpReader& r) const {
    if (framedLen_ == 0) throw ProgrammingFault("PacketFramer::Consume without a framed packet");
    // A packet that fits in the current segment is passed with an in-segment advance. Otherwise
    // Skip walks across segments, and a failed Skip throws.
    if (const size_t seg = r.SegmentBytes().size(); framedLen_ <= seg) {
        r.AdvanceInSegment(static_cast<size_t>(framedLen_));
    } else if (Error e = r.Skip(int64_t(framedLen_))) {
        throw ProgrammingFault("PacketFramer::Consume: the framed packet is no longer buffered");
    }
}

void PacketFramer::ConsumeBuffered(TcpReader& r) {
    Consume(r);
    // The owed remainder moves to unread_ only after Consume succeeds, so SkipUnread knows how
    // many later bytes still belong to this packet.
    unread_ = headUnread_;
    headUnread_ = 0;
}

bool PacketFramer::skipUnread(TcpReader& r) {
    // The current segment is used first. When it is empty, the code falls back to a Skip over what
    // remains buffered, and a failed Skip counts as nothing skipped.
    uint64_t n = std::min<uint64_t>(unread_, r.SegmentBytes().size());
    if (n > 0) {
        r.AdvanceInSegment(static_cast<size_t>(n));
    } else {
        n = std::min<uint64_t>(unread_, r.RemainingBytes());
        if (n > 0 && r.Skip(int64_t(n))) n = 0;
    }
    unread_ -= n;
    // Recurses while bytes are owed and more are buffered. For example, 691 owed with 800 buffered
    // ends at 0 and true; with only 200 buffered, 491 stay owed and the result is false.
    if (unread_ > 0 && r.HasBytes(1)) return skipUnread(r);
    return unread_ == 0;
}

// ---- primitives -----------------------------------------------------------------

Result<HdrExtra> ExtractPacketHead(TcpReader& r, uint32_t n) {
    // The saved position lets a failed payload read put the header back too, so the header and
    // head are taken together or not at all.
    const Offset save = r.Position();
    uint32_t len;
    if (n > HdrExtra::kMaxExtra) throw ProgrammingFault("ExtractPacketHead: " + std::to_string(n) + " extra bytes");
    // A packet shorter than n is reported as end-of-data, just like a header that is not yet
    // buffered.
    if (!peekLength(r, len) || len < n) return Error::Eof();
    // The header and all n head bytes must be skippable before anything moves.
    if (r.CanSkip(int64_t(n) + kPacketHeaderLen)) return Error::Eof();
    r.Skip(kPacketHeaderLen);
    HdrExtra out;
    out.size = n;
    if (n && r.Read(std::span<uint8_t>(out.bytes.data(), n)).second) {
        r.Load(save);
        return Error::Eof();
    }
    // remaining is what the caller still has to read or skip of this payload. For example, a len
    // of 50 with n of 5 leaves 45.
    out.remaining = len - n;
    return out;
}

Result<Bytes> ExtractPacketHeadBytes(TcpReader& r, uint32_t n) {
    auto h = ExtractPacketHead(r, n);
    if (!h) return h.error();
    // Only the size bytes actually read are copied, so n of 0 gives an empty vector.
    return Bytes(h->bytes.begin(), h->bytes.begin() + h->size);
}

Result<uint32_t> ExtractPacketHdr(TcpReader& r) {
    uint32_t len;
    // Only the four header bytes are consumed. The payload is left to the caller, whether or not
    // it is buffered yet.
    if (!peekLength(r, len)) return Error::Eof();
    r.Skip(kPacketHeaderLen);
    return len;
}

// No length check is made: the next four bytes are passed whatever they hold.
Error SkipPacketHdr(TcpReader& r) { return r.Skip(kPacketHeaderLen); }

Result<Bytes> ExtractPacket(TcpReader& r) {
    uint32_t len;
    if (!peekLength(r, len)) return Error::Eof();
    // Waits until header and payload can both be skipped, then copies the payload. A zero-length
    // packet gives an empty vector.
    if (r.CanSkip(int64_t(len) + kPacketHeaderLen)) return Error::Eof();
    r.Skip(kPacketHeaderLen);
    Bytes out(len);
    if (len) r.Read(out);
    return out;
}

Error ExtractPacketDetailedInto(TcpReader& r, bool allowTrailing, uint32_t maxLen, Bytes& out) {
    const Offset save = r.Position();
    auto hdr = ExtractPacketHdr(r);
    if (!hdr) return hdr.error();
    const uint32_t len = *hdr;
    // Both lengths are refused with the header put back, so the reader stays at the packet's
    // start.
    if (len == 0 || len == 0xFFFFFF) {
        r.Load(save);
        return Error("payload invalid length");
    }
    if (maxLen != 0 && len > maxLen) {
        r.Load(save);
        return Error("payload too long");
    }
    // Without allowTrailing, the payload must be exactly what is left. For example, len 10 with 12
    // bytes remaining fails and reports 2 extra bytes; with 8 remaining it is end-of-data.
    if (!allowTrailing) {
        const uint32_t rem = r.RemainingBytes();
        if (rem < len) {
            r.Load(save);
            return Error::Eof();
        }
        if (rem > len) {
            r.Load(save);
            return Error(fmt::format("want to read {}, and {} bytes remain in reader", len, rem - len));
        }
    }
    // Nothing is reserved for a payload that is not all there.
    if (!r.HasBytes(len)) {
        r.Load(save);
        return Error::Eof();
    }
    // resize reuses out's existing capacity across calls. A failed read below still restores the
    // position.
    out.resize(len);
    if (auto [n, err] = r.Read(out); err) {
        r.Load(save);
        return err;
    }
    return Error();
}

Result<std::span<const uint8_t>> ExtractPacketDetailedView(TcpReader& r, bool allowTrailing, uint32_t maxLen,
                                                           Bytes& scratch) {
    // The common case, a packet that lies whole in the current segment, with the same
    // checks as the general path; everything else goes that way.
    const auto seg = r.SegmentBytes();
    // A packet that fails any check here is not rejected yet. It goes to the general path, which
    // produces either the error or a copy into scratch.
    if (const int64_t len = packetInSegment(seg);
        len > 0 && (maxLen == 0 || len <= maxLen) &&
        (allowTrailing || r.RemainingBytes() == uint64_t(len) + kPacketHeaderLen)) {
        r.AdvanceInSegment(static_cast<size_t>(len) + kPacketHeaderLen);
        // The span points into the segment's own bytes, which the reader has already moved past.
        return seg.subspan(kPacketHeaderLen, static_cast<size_t>(len));
    }
    if (Error e = ExtractPacketDetailedInto(r, allowTrailing, maxLen, scratch)) return e;
    return std::span<const uint8_t>(scratch);
}

Result<Bytes> ExtractPacketDetailed(TcpReader& r, bool allowTrailing, uint32_t maxLen) {
    Bytes out;
    if (Error e = ExtractPacketDetailedInto(r, allowTrailing, maxLen, out)) return e;
    return out;
}

// Returns 0 both when no whole packet is there and when an empty-payload packet was skipped.
uint32_t SkipPacket(TcpReader& r) {
    if (const int64_t n = skipWithinSegment(r); n >= 0) return static_cast<uint32_t>(n);
    uint32_t len;
    if (!peekLength(r, len)) return 0;
    if (r.CanSkip(int64_t(len) + kPacketHeaderLen)) return 0;
    r.Skip(int64_t(len) + kPacketHeaderLen);
    return len;
}

Error SkipPackets(TcpReader& r, uint64_t count) {
    const Offset save = r.Position();
    // Any packet not wholly buffered rewinds to the saved position, so either all count packets
    // are skipped or none. A count of 0 succeeds at once.
    for (uint64_t i = 0; i < count; ++i) {
        if (!skipOne(r)) {
            r.Load(save);
            return Error::Eof();
        }
    }
    return Error();
}

bool EndsFlight(TcpReader& r) {
    const auto seg = r.SegmentBytes();
    const int64_t len = packetInSegment(seg);
    // True only when the packet fills its segment exactly and that segment is the stream's last. A
    // packet split over segments never counts as ending the flight.
    return len >= 0 && uint64_t(len) + kPacketHeaderLen == seg.size() &&
           size_t(r.Position().packetIx) + 1 == r.Stream().packets.size();
}

bool HasPacket(const TcpReader& r) {
    // Tries the in-segment check first, then whether header plus payload are buffered anywhere.
    if (packetInSegment(r.SegmentBytes()) >= 0) return true;
    uint32_t len;
    if (!peekLength(r, len)) return false;
    return r.HasBytes(uint64_t(len) + kPacketHeaderLen);
}

Result<PacketType> PeekPktType(const TcpReader& r) {
    // Read in place when the header and first byte lie in the current segment, as they
    // nearly always do; copied out of the segments otherwise.
    uint8_t copy[kPacketHeaderLen + 1];
    const uint8_t* b = copy;
    // More than four bytes in the segment means the byte after the header can be read in place.
    if (const auto seg = r.SegmentBytes(); seg.size() > kPacketHeaderLen) {
        b = seg.data();
    } else if (r.Peek(copy).second) {
        return Error::Eof();
    }
    const uint32_t len = le24(b);
    switch (b[kPacketHeaderLen]) {
        case kOkMarker: return PacketType::Ok;
        case kLocalInfileMarker: return PacketType::LocalInfile;
        // The EOF marker counts only in a payload of at most kEofMaxPayloadLen bytes. A longer
        // packet that starts with it is Data.
        case kEofMarker: return len <= kEofMaxPayloadLen ? PacketType::Eof : PacketType::Data;
        case kErrMarker: return PacketType::Err;
        default: return PacketType::Data;
    }
}

Result<uint8_t> RawPeekPktType(const TcpReader& r) {
    uint8_t b[kPacketHeaderLen + 1];
    // Unlike PeekPktType, this always copies and applies no length rule, so it gives the bare
    // first payload byte.
    if (r.Peek(b).second) return Error::Eof();
    return b[kPacketHeaderLen];
}

Result<Command> PeekPktCommand(const TcpReader& r) {
    uint8_t b[kPacketHeaderLen + 1];
    if (r.Peek(b).second) return Error::Eof();
    // The byte is cast to Command without any range check.
    return static_cast<Command>(b[kPacketHeaderLen]);
}

}  // namespace ks::mysql
