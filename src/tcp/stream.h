#pragma once
// The buffered segments of one direction of the current turn of a connection.
#include <atomic>
#include <cstdint>
#include <utility>
#include <span>
#include <vector>

#include "capture/tcp_packet.h"

namespace ks {

// Whether sequence number a comes before b. Sequence numbers wrap past 2^32, so they
// are compared as serial numbers: a is before b when b lies less than 2^31 ahead of
// it. A long-lived connection crosses the wrap, and reassembly must not take the
// segments after it for data that belongs before the turn.
constexpr bool SeqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// The bytes of every connection's buffered turns together, against their limit. Every
// stream that counts against it gives its bytes back when it lets go of them.
struct BufferBudget {
    explicit BufferBudget(int64_t limitBytes) : limit(limitBytes) {}
    const int64_t limit;
    std::atomic<int64_t> used{0};
};

struct TcpStream {
    TcpStream() = default;
    TcpStream(TcpStream&& o) noexcept
        : packets(std::move(o.packets)),
          lastAck(o.lastAck),
          lastSeq(o.lastSeq),
          budget(o.budget),
          keptBytes_(std::exchange(o.keptBytes_, 0)),
          turnDropped_(o.turnDropped_) {}
    TcpStream& operator=(TcpStream&& o) noexcept {
        if (this != &o) {
            release();
            packets = std::move(o.packets);
            lastAck = o.lastAck;
            lastSeq = o.lastSeq;
            budget = o.budget;
            keptBytes_ = std::exchange(o.keptBytes_, 0);
            turnDropped_ = o.turnDropped_;
        }
        return *this;
    }
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;
    ~TcpStream() { release(); }

    std::vector<TcpPacket> packets;  // ascending Seq; buffered records own their payload
    uint32_t lastAck = 0;            // AckSeq shared by this direction's current turn
    uint32_t lastSeq = 0;            // Seq of the segment that last extended this direction
    BufferBudget* budget = nullptr;  // where the kept bytes count (none: nowhere)

    // Appends a packet holding a copy of bytes, contiguous with the last packet.
    // Decoders use it to read data they produced themselves (decompressed payloads).
    void AppendData(std::span<const uint8_t> bytes);

    size_t size() const { return packets.size(); }
    bool empty() const { return packets.empty(); }
    // Keeps room for a few segments, so the next turn need not allocate; a turn that
    // took many gives its room back, or every connection that once read a long result
    // would hold room for it as long as it lives.
    static constexpr size_t kKeptSegmentRoom = 16;
    void clear() {
        if (packets.capacity() > kKeptSegmentRoom) {
            std::vector<TcpPacket>().swap(packets);
        } else {
            packets.clear();
        }
        release();
        turnDropped_ = false;
    }
    // Counts the payload bytes the stream keeps now against the budget; returns them.
    size_t CountKeptBytes() {
        size_t n = 0;
        for (const TcpPacket& p : packets) n += p.Payload.size();
        if (budget) budget->used.fetch_add(static_cast<int64_t>(n) - static_cast<int64_t>(keptBytes_));
        keptBytes_ = n;
        return n;
    }
    // Drops the payloads (the turn is abandoned but its place is kept) and their count.
    void DropPayloads() {
        for (TcpPacket& p : packets) p.ClearPayload();
        release();
        turnDropped_ = true;
    }
    bool TurnDropped() const { return turnDropped_; }
    size_t KeptBytes() const { return keptBytes_; }

private:
    void release() {
        if (budget && keptBytes_ != 0) budget->used.fetch_sub(static_cast<int64_t>(keptBytes_));
        keptBytes_ = 0;
    }
    size_t keptBytes_ = 0;
    bool turnDropped_ = false;
};

}  // namespace ks
