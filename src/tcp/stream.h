#pragma once
// The buffered segments of one direction of the current turn of a connection.
#include <cstdint>
#include <span>
#include <vector>

#include "capture/tcp_packet.h"

namespace ks {

// Whether sequence number a comes before b. Sequence numbers wrap past 2^32, so they
// are compared as serial numbers: a is before b when b lies less than 2^31 ahead of
// it. A long-lived connection crosses the wrap, and reassembly must not take the
// segments after it for data that belongs before the turn.
constexpr bool SeqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

struct TcpStream {
    std::vector<TcpPacket> packets;  // ascending Seq; buffered records own their payload
    uint32_t lastAck = 0;            // AckSeq shared by this direction's current turn
    uint32_t lastSeq = 0;            // Seq of the segment that last extended this direction

    // Appends a packet holding a copy of bytes, contiguous with the last packet.
    // Decoders use it to read data they produced themselves (decompressed payloads).
    void AppendData(std::span<const uint8_t> bytes);

    size_t size() const { return packets.size(); }
    bool empty() const { return packets.empty(); }
    void clear() { packets.clear(); }
};

}  // namespace ks
