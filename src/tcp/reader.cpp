/*
 * Reads a stream's buffered segments as one byte sequence through a cursor of segment index ix_
 * and byte offset offset_; an offset equal to a segment's size means that segment is read through.
 * A read crosses into the next segment only while continues holds, so a run stops at a sequence
 * gap or a change of acknowledgement number. walk measures and copies along that run without
 * moving the cursor; reads, skips and seeks commit its end position, while peeks and counts do
 * not. find serves the delimiter reads, and TrimAndSave with Load keep a position while earlier
 * segments are discarded.
 */
#include "tcp/reader.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace ks {

// Numbers the new segment to follow the last one's payload so continues chains them; each carries
// ack 0 and the wall-clock time. At least one byte is allocated so an empty payload still owns a
// buffer.
void TcpStream::AppendData(std::span<const uint8_t> bytes) {
    TcpPacket p;
    if (!packets.empty()) {
        const TcpPacket& last = packets.back();
        p.Seq = last.Seq + static_cast<uint32_t>(last.Payload.size());
    }
    p.AckSeq = 0;
    p.IsRequest = false;
    p.Timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    std::shared_ptr<uint8_t[]> owned(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
    if (!bytes.empty()) std::memcpy(owned.get(), bytes.data(), bytes.size());
    p.SetOwnedPayload(std::move(owned), bytes.size());
    packets.push_back(std::move(p));
}

// Both segments must carry the run's starting ack. Sequence arithmetic wraps modulo 2^32: a
// 50-byte segment at Seq 0xFFFFFFF0 is continued by one at Seq 0x22.
bool TcpReader::continues(size_t k, uint32_t ack) const {
    const auto& pk = stream_->packets;
    if (k + 1 >= pk.size()) return false;
    const TcpPacket& a = pk[k];
    const TcpPacket& b = pk[k + 1];
    return b.AckSeq == ack && a.AckSeq == ack && b.Seq == a.Seq + static_cast<uint32_t>(a.Payload.size());
}

// Returns how many of n bytes the run holds from the cursor, copying them when out is set.
// endIx/endOff name the position after the last byte taken: the end of that segment rather than
// the start of the next, or the cursor itself when nothing was taken.
size_t TcpReader::walk(size_t n, uint8_t* out, uint32_t& endIx, uint32_t& endOff) const {
    const auto& pk = stream_->packets;
    endIx = ix_;
    endOff = offset_;
    if (ix_ >= pk.size() || n == 0) return 0;
    // Most reads lie within the current segment.
    if (const auto& first = pk[ix_].Payload; offset_ < first.size() && n <= first.size() - offset_) {
        if (out) std::memcpy(out, first.data() + offset_, n);
        endOff = static_cast<uint32_t>(offset_ + n);
        return n;
    }
    const uint32_t ack = pk[ix_].AckSeq;
    size_t got = 0;
    size_t k = ix_;
    size_t off = offset_;
    for (;;) {
        const auto& payload = pk[k].Payload;
        const size_t avail = off < payload.size() ? payload.size() - off : 0;
        const size_t take = std::min(avail, n - got);
        if (take > 0) {
            if (out) std::memcpy(out + got, payload.data() + off, take);
            got += take;
            endIx = static_cast<uint32_t>(k);
            endOff = static_cast<uint32_t>(off + take);
        }
        if (got == n) break;
        if (!continues(k, ack)) break;
        ++k;
        off = 0;
    }
    return got;
}

// A short run reads nothing: the cursor stays, the count returned is what the run holds, and buf
// may already hold part of the copy.
std::pair<size_t, Error> TcpReader::readSlow(std::span<uint8_t> buf) {
    uint32_t ei, eo;
    if (walk(buf.size(), buf.data(), ei, eo) < buf.size()) return {RemainingBytes(), Error::Eof()};
    if (!buf.empty()) {
        ix_ = ei;
        offset_ = eo;
    }
    return {buf.size(), Error()};
}

std::pair<size_t, Error> TcpReader::peekSlow(std::span<uint8_t> buf) const {
    uint32_t ei, eo;
    if (walk(buf.size(), buf.data(), ei, eo) < buf.size()) return {RemainingBytes(), Error::Eof()};
    return {buf.size(), Error()};
}

Result<uint8_t> TcpReader::ReadByte() {
    uint8_t b = 0;
    auto [n, err] = Read(std::span<uint8_t>(&b, 1));
    if (err) return err;
    return b;
}

// Little-endian: width 2 over the bytes 34 12 gives 0x1234.
Result<uint64_t> TcpReader::ReadUintLE(int width) {
    if (width < 1 || width > 8) throw ProgrammingFault("ReadUintLE: width " + std::to_string(width));
    uint8_t b[8] = {};
    auto [n, err] = Read(std::span<uint8_t>(b, static_cast<size_t>(width)));
    if (err) return err;
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

// Adds whole segments, so the total may pass limit; it stops as soon as it reaches it.
uint64_t TcpReader::contiguous(uint64_t limit) const {
    const auto& pk = stream_->packets;
    if (ix_ >= pk.size()) return 0;
    const uint32_t ack = pk[ix_].AckSeq;
    size_t k = ix_;
    uint64_t total = pk[k].Payload.size() > offset_ ? pk[k].Payload.size() - offset_ : 0;
    while (total < limit && continues(k, ack)) {
        ++k;
        total += pk[k].Payload.size();
    }
    return total;
}

uint32_t TcpReader::RemainingBytes() const {
    return static_cast<uint32_t>(std::min<uint64_t>(contiguous(UINT64_MAX), UINT32_MAX));
}

// totalPackets counts segments from the cursor on, leaving out the current one when it is read
// through: a cursor at the end of segment 2 of 5 gives 2. The readable counts cover only the
// contiguous run.
PayloadStats TcpReader::GetPayloadStats() const {
    const auto& pk = stream_->packets;
    PayloadStats s;
    if (ix_ >= pk.size()) return s;
    const bool atEnd = offset_ >= pk[ix_].Payload.size();
    s.totalPackets = static_cast<uint32_t>(pk.size() - ix_) - (atEnd ? 1 : 0);
    const uint32_t ack = pk[ix_].AckSeq;
    size_t k = ix_;
    if (!atEnd) {
        s.readablePackets = 1;
        s.readableBytes = static_cast<uint32_t>(pk[k].Payload.size() - offset_);
    }
    while (continues(k, ack)) {
        ++k;
        ++s.readablePackets;
        s.readableBytes += static_cast<uint32_t>(pk[k].Payload.size());
    }
    return s;
}

// Gives the distance in bytes from the cursor to the first b in the run, or -1 when the run lacks
// it.
int64_t TcpReader::find(uint8_t b) const {
    const auto& pk = stream_->packets;
    if (ix_ >= pk.size()) return -1;
    const uint32_t ack = pk[ix_].AckSeq;
    size_t k = ix_;
    size_t off = offset_;
    int64_t base = 0;
    for (;;) {
        const auto& payload = pk[k].Payload;
        if (off < payload.size()) {
            const void* hit = std::memchr(payload.data() + off, b, payload.size() - off);
            if (hit) return base + (static_cast<const uint8_t*>(hit) - (payload.data() + off));
            base += static_cast<int64_t>(payload.size() - off);
        }
        if (!continues(k, ack)) return -1;
        ++k;
        off = 0;
    }
}

// Reads up to and including the delimiter; without one, the cursor stays.
Result<std::vector<uint8_t>> TcpReader::ReadBytes(uint8_t delimiter) {
    const int64_t d = find(delimiter);
    if (d < 0) return Error::Eof();
    std::vector<uint8_t> out(static_cast<size_t>(d) + 1);
    Read(out);
    return out;
}

// Returns the bytes skipped, delimiter included, so 0 means no delimiter was in the run.
uint32_t TcpReader::SkipBytes(uint8_t delimiter) {
    const int64_t d = find(delimiter);
    if (d < 0) return 0;
    uint32_t ei, eo;
    walk(static_cast<size_t>(d) + 1, nullptr, ei, eo);
    ix_ = ei;
    offset_ = eo;
    return static_cast<uint32_t>(d + 1);
}

// The terminator is read but not returned. Without one, the rest of the run is returned when
// acceptUnterminated, else nothing is read.
std::optional<std::vector<uint8_t>> TcpReader::ReadCString(bool acceptUnterminated) {
    const int64_t d = find(0);
    if (d == 0) {
        uint32_t ei, eo;
        walk(1, nullptr, ei, eo);
        ix_ = ei;
        offset_ = eo;
        return std::vector<uint8_t>{};
    }
    if (d > 0) {
        std::vector<uint8_t> out(static_cast<size_t>(d) + 1);
        if (Read(out).second) return std::nullopt;
        out.pop_back();
        return out;
    }
    if (!acceptUnterminated) return std::nullopt;
    std::vector<uint8_t> out(RemainingBytes());
    if (Read(out).second) return std::nullopt;
    return out;
}

// Origin 0 counts from the stream's first segment, 1 from the cursor. Origin 0 resets the cursor
// before the checks, so a failed seek from it leaves the cursor at the start.
std::pair<int64_t, Error> TcpReader::seekSlow(int64_t distance, int origin) {
    if (origin == 0) {
        ix_ = 0;
        offset_ = 0;
    } else if (origin != 1) {
        return {0, Error("Seek: invalid origin " + std::to_string(origin))};
    }
    if (distance < 0) return {0, Error("Seek: negative distance")};
    if (!HasBytes(static_cast<uint64_t>(distance))) return {0, Error::Eof()};
    if (distance > 0) {
        uint32_t ei, eo;
        walk(static_cast<size_t>(distance), nullptr, ei, eo);
        ix_ = ei;
        offset_ = eo;
    }
    return {distance, Error()};
}

// Origin 0 passes for any distance without a check.
Error TcpReader::canSeekSlow(int64_t distance, int origin) const {
    if (origin == 0) return Error();
    if (origin != 1) return Error("CanSeek: invalid origin " + std::to_string(origin));
    if (distance < 0) return Error("CanSeek: negative distance");
    if (!HasBytes(static_cast<uint64_t>(distance))) return Error::Eof();
    return Error();
}

void TcpReader::advancePastSegment(size_t n) {
    throw ProgrammingFault("AdvanceInSegment: " + std::to_string(n) + " bytes past the segment's end");
}

// Erases the segments before the cursor but keeps the current one, so {0, offset_} is the same
// position in the trimmed stream: segment 3, byte 10 becomes {0, 10}.
Offset TcpReader::TrimAndSave() {
    auto& pk = stream_->packets;
    const size_t drop = std::min<size_t>(ix_, pk.size());
    pk.erase(pk.begin(), pk.begin() + static_cast<std::ptrdiff_t>(drop));
    ix_ = 0;
    return Offset{0, offset_};
}

// Allows an index up to the segment count. The count itself, meaning the stream's end, is allowed
// only with offset 0, and an offset may go up to the payload size, its end included.
void TcpReader::Load(Offset pos) {
    const auto& pk = stream_->packets;
    const size_t n = pk.size();
    if (pos.packetIx > n) {
        throw ProgrammingFault("validateStream ix=" + std::to_string(pos.packetIx) +
                               " > len(packets)=" + std::to_string(n) + " ; ofs=" + std::to_string(pos.packetOffset));
    }
    if (pos.packetIx == n) {
        if (pos.packetOffset != 0) {
            throw ProgrammingFault("validateStream ix=" + std::to_string(pos.packetIx) + " len(packets)=" +
                                   std::to_string(n) + " packets[ix] == nil ; ofs=" + std::to_string(pos.packetOffset));
        }
    } else if (pos.packetOffset > pk[pos.packetIx].Payload.size()) {
        throw ProgrammingFault("validateStream ix=" + std::to_string(pos.packetIx) +
                               " len(packets)=" + std::to_string(n) + " ; ofs=" + std::to_string(pos.packetOffset) +
                               " > len(payload)=" + std::to_string(pk[pos.packetIx].Payload.size()));
    }
    ix_ = pos.packetIx;
    offset_ = pos.packetOffset;
}

// The origin comes from the first buffered segment's source; an empty stream is a programming
// fault.
std::string TcpReader::GetOrigin() const {
    if (stream_->packets.empty()) throw ProgrammingFault("GetOrigin on an empty stream");
    return stream_->packets.front().GetSrc();
}

std::string TcpReader::GetDestination() const {
    if (stream_->packets.empty()) throw ProgrammingFault("GetDestination on an empty stream");
    return stream_->packets.front().GetDst();
}

}  // namespace ks
