#pragma once
// A cursor over the segments buffered for one direction of the current turn. It
// presents them as one byte sequence only as far as they are contiguous (same AckSeq,
// each Seq continuing its predecessor). Every read is all-or-nothing: on short data it
// returns the end-of-data error and leaves the position unchanged.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "tcp/stream.h"

namespace ks {

struct Offset {
    uint32_t packetIx = 0;
    uint32_t packetOffset = 0;
    void Reset() { packetIx = packetOffset = 0; }
    friend bool operator==(const Offset&, const Offset&) = default;
};

struct PayloadStats {
    uint32_t totalPackets = 0;
    uint32_t readablePackets = 0;
    uint32_t readableBytes = 0;
};

class TcpReader {
public:
    explicit TcpReader(TcpStream& stream) : stream_(&stream) {}

    // Copies exactly buf.size() bytes and advances. On short data: returns the number
    // readable with the EOF error, position unchanged (buf then holds what was there).
    // Reads within the current segment, nearly all of them, are done inline; the rest
    // walk the segments.
    std::pair<size_t, Error> Read(std::span<uint8_t> buf) {
        if (const auto seg = SegmentBytes(); !buf.empty() && buf.size() <= seg.size()) {
            std::memcpy(buf.data(), seg.data(), buf.size());
            offset_ += static_cast<uint32_t>(buf.size());
            return {buf.size(), Error()};
        }
        return readSlow(buf);
    }
    std::pair<size_t, Error> Peek(std::span<uint8_t> buf) const {
        if (const auto seg = SegmentBytes(); !buf.empty() && buf.size() <= seg.size()) {
            std::memcpy(buf.data(), seg.data(), buf.size());
            return {buf.size(), Error()};
        }
        return peekSlow(buf);
    }
    Result<uint8_t> ReadByte();
    Result<uint64_t> ReadUintLE(int width);  // width 1..8
    uint32_t RemainingBytes() const;
    // Whether at least n contiguous bytes are readable from the position. Stops walking
    // at n, where RemainingBytes walks every buffered segment: a reader over a large
    // pending response asks this once per packet.
    bool HasBytes(uint64_t n) const { return n <= SegmentBytes().size() || contiguous(n) >= n; }
    PayloadStats GetPayloadStats() const;
    // Bytes up to and including the first delimiter.
    Result<std::vector<uint8_t>> ReadBytes(uint8_t delimiter);
    // Moves past the first delimiter; returns bytes skipped (delimiter included), 0 if none.
    uint32_t SkipBytes(uint8_t delimiter);
    // See the contract: empty string at a zero byte; none when unterminated unless accepted.
    std::optional<std::vector<uint8_t>> ReadCString(bool acceptUnterminated);
    // origin 0: from the start of the stream; 1: from the position.
    std::pair<int64_t, Error> Seek(int64_t distance, int origin) {
        if (origin == 1 && distance >= 0 && uint64_t(distance) <= SegmentBytes().size()) {
            offset_ += static_cast<uint32_t>(distance);
            return {distance, Error()};
        }
        return seekSlow(distance, origin);
    }
    Error CanSeek(int64_t distance, int origin) const {
        if (origin == 1 && distance >= 0 && uint64_t(distance) <= SegmentBytes().size()) return Error();
        return canSeekSlow(distance, origin);
    }
    Error Skip(int64_t distance) { return Seek(distance, 1).second; }
    Error CanSkip(int64_t distance) const { return CanSeek(distance, 1); }
    // The bytes from the position to the end of the current segment (possibly fewer than
    // RemainingBytes), for parsers with a fast path for what lies in one segment.
    std::span<const uint8_t> SegmentBytes() const {
        const auto& pk = stream_->packets;
        if (ix_ >= pk.size() || offset_ >= pk[ix_].Payload.size()) return {};
        return std::span<const uint8_t>(pk[ix_].Payload.data() + offset_, pk[ix_].Payload.size() - offset_);
    }
    // Moves n bytes ahead within the current segment: n at most SegmentBytes().size().
    void AdvanceInSegment(size_t n) {
        if (n > SegmentBytes().size()) advancePastSegment(n);
        offset_ += static_cast<uint32_t>(n);
    }
    // Drops every packet before the current one; returns the new position (0, offset).
    Offset TrimAndSave();
    // Sets the position; an inconsistent one throws ProgrammingFault.
    void Load(Offset pos);
    Offset Position() const { return Offset{ix_, offset_}; }
    std::string GetOrigin() const;
    std::string GetDestination() const;

    TcpStream& Stream() { return *stream_; }

private:
    [[noreturn]] static void advancePastSegment(size_t n);
    std::pair<size_t, Error> readSlow(std::span<uint8_t> buf);
    std::pair<size_t, Error> peekSlow(std::span<uint8_t> buf) const;
    std::pair<int64_t, Error> seekSlow(int64_t distance, int origin);
    Error canSeekSlow(int64_t distance, int origin) const;

    // Whether packet k+1 continues packet k for reading that started in packet `base`.
    bool continues(size_t k, uint32_t ack) const;
    // Walks n bytes from the position; copies into out when given. Returns bytes walked
    // and the end position.
    size_t walk(size_t n, uint8_t* out, uint32_t& endIx, uint32_t& endOff) const;
    // Contiguous readable bytes from the position, counted no further than `limit`.
    uint64_t contiguous(uint64_t limit) const;
    // Distance from the position to the first occurrence of b, or -1.
    int64_t find(uint8_t b) const;

    TcpStream* stream_;
    uint32_t ix_ = 0;
    uint32_t offset_ = 0;
};

}  // namespace ks
