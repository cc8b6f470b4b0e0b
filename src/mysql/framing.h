#pragma once
// MySQL packet framing over a TcpReader: a 4-byte header (3-byte payload length, one
// sequence byte) and the payload.
//
// PacketFramer is how the request handlers get their packets: it peeks the header,
// waits until the whole packet is buffered, hands the handler exactly that payload
// (in place when it lies in one segment, as most do) and afterwards moves the reader
// past the whole packet, whatever the handler read of it. A handler therefore never
// consumes part of a packet and can never put the stream out of step.
//
// The free functions below are the primitives the framer and the response walking
// are made of. All of them consume whole packets or nothing: on short data they
// report the end-of-data error ("EOF", meaning "wait for more bytes") and leave the
// reader where it was.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "mysql/protocol.h"
#include "tcp/reader.h"

namespace ks::mysql {

using Bytes = std::vector<uint8_t>;

struct PacketHeader {
    uint32_t payloadLen = 0;
    uint8_t sequenceId = 0;
};

// The header at the position, when all four bytes are there and the length is one the
// decoder accepts (at most kMaxPayloadLen); nothing is consumed.
std::optional<PacketHeader> PeekPacketHeader(const TcpReader& r);

// One packet whose whole payload is buffered.
struct FramedPacket {
    std::span<const uint8_t> body;  // exactly the payload
    uint8_t sequenceId = 0;
    bool lastInFlight = false;  // no buffered byte follows the packet
};

// The start of a packet whose payload may be too long to wait for (an execute's
// parameters, a long-data chunk).
struct PacketHead {
    static constexpr uint32_t kMaxHead = 16;
    uint32_t payloadLen = 0;
    std::array<uint8_t, kMaxHead> head{};  // the first headLen payload bytes
    uint32_t headLen = 0;
    uint64_t bufferedAfterHead = 0;  // contiguous bytes buffered after the head
};

class PacketFramer {
public:
    enum class Status : uint8_t {
        Ready,     // the packet was framed
        NeedMore,  // not all of it is buffered yet (or the header is not a valid one)
    };

    // Frames the packet at the reader's position without consuming anything. When
    // Ready, `out.body` is valid until the reader's stream changes or the next Frame.
    Status Frame(const TcpReader& r, FramedPacket& out);
    // Frames the header and the first `headLen` payload bytes (at most kMaxHead); a
    // packet shorter than headLen is never Ready.
    Status FrameHead(const TcpReader& r, uint32_t headLen, PacketHead& out);

    // Moves the reader past the packet framed last (by Frame), all of it.
    void Consume(TcpReader& r) const;
    // Moves the reader past what is buffered of the packet framed last (by FrameHead):
    // a long payload is not waited for. The bytes of it still to come are remembered,
    // so that they are skipped when they arrive rather than read as new requests.
    void ConsumeBuffered(TcpReader& r);

    // Bytes of a packet taken by ConsumeBuffered that have not arrived yet.
    uint64_t unread() const { return unread_; }
    // Skips as many of those bytes as are buffered; whether all of them are now past.
    bool SkipUnread(TcpReader& r) { return unread_ == 0 || skipUnread(r); }
    // The stream lost its place: what was owed of a packet will not come in order.
    void ForgetUnread() { unread_ = 0; }

private:
    bool skipUnread(TcpReader& r);

    Bytes scratch_;            // the payload of a packet split over segments
    uint64_t framedLen_ = 0;   // header and payload bytes of the packet framed last
    uint64_t headUnread_ = 0;  // payload bytes of the packet framed by FrameHead not yet buffered
    uint64_t unread_ = 0;
};

// ---- primitives -----------------------------------------------------------------

// The header and the first few payload bytes of a packet, held inline: these are read
// for every response packet, so they must not cost an allocation.
struct HdrExtra {
    static constexpr uint32_t kMaxExtra = 16;
    std::array<uint8_t, kMaxExtra> bytes{};
    uint32_t size = 0;       // payload bytes held in bytes
    uint32_t remaining = 0;  // payload bytes still unread
};

// Reads the header and n payload bytes (n at most HdrExtra::kMaxExtra; more is a
// programming fault). The packet must be at least n bytes long.
Result<HdrExtra> ExtractPacketHead(TcpReader& r, uint32_t n);
// The same as a vector.
Result<Bytes> ExtractPacketHeadBytes(TcpReader& r, uint32_t n);
// Reads just the header; its payload length.
Result<uint32_t> ExtractPacketHdr(TcpReader& r);
Error SkipPacketHdr(TcpReader& r);
// A whole packet's payload.
Result<Bytes> ExtractPacket(TcpReader& r);
// A whole packet's payload with checks: a zero or 0xFFFFFF length is invalid, a
// longer payload than maxLen (when not 0) is refused, and unless allowTrailing the
// packet must be the last thing buffered.
Result<Bytes> ExtractPacketDetailed(TcpReader& r, bool allowTrailing, uint32_t maxLen);
// The same into a caller's buffer, whose capacity is reused.
Error ExtractPacketDetailedInto(TcpReader& r, bool allowTrailing, uint32_t maxLen, Bytes& out);
// The same as a view: of the reader's own bytes when the packet lies in one segment,
// else of scratch. Valid until the reader's stream or scratch changes.
Result<std::span<const uint8_t>> ExtractPacketDetailedView(TcpReader& r, bool allowTrailing, uint32_t maxLen,
                                                           Bytes& scratch);
// Payload length of the skipped packet, or 0 when it could not be skipped.
uint32_t SkipPacket(TcpReader& r);
// Skips count whole packets, or none.
Error SkipPackets(TcpReader& r, uint64_t count);
// Whether a whole packet is buffered at the position.
bool HasPacket(const TcpReader& r);
// Whether the packet at the position lies whole in the flight's last segment and ends
// it: nothing is buffered after it (the common request, checked without a walk).
bool EndsFlight(TcpReader& r);

// What the response packet at the position is; needs its header and first byte.
Result<PacketType> PeekPktType(const TcpReader& r);
// The first payload byte of the packet at the position.
Result<uint8_t> RawPeekPktType(const TcpReader& r);
// The command byte of the request at the position.
Result<Command> PeekPktCommand(const TcpReader& r);

}  // namespace ks::mysql
