#pragma once
// One tracked client connection and the stream reassembly that feeds its decoder.
//
// How to use it
// -------------
// A connection has two streams, request (client to server) and response, each holding
// the segments of the current turn. A turn is one side's flight: the segments one
// side sends while the other side's acknowledged position stays put. A request turn
// ends when the server answers (or the client acknowledges something new); a
// response turn ends when the client sends again.
//
// Feed every data-bearing or SYN segment of the connection, in capture order, to
// PushPacket (FIN and RST segments are the sniffer's business: it pushes the data a
// FIN carries like any other segment, then calls FlushTurns and closes the
// connection). Each call returns what became of the packet (PacketOutcome); none is
// dropped without an outcome saying so. Sequence numbers are compared as serial
// numbers (SeqBefore), so a connection whose numbers wrap past 2^32 mid-turn is
// reassembled like any other.
//
// Which decoder call fires when:
//   OnReset     a new request turn begins (and before a response that follows a
//               flushed turn), so the decoder forgets a half-read exchange;
//   OnRequest   the first segment of a request turn, or a later one that belongs
//               before every buffered segment; with the whole turn when it ends;
//   OnResponse  the first segment of a response turn that acknowledges all request
//               data seen, and the whole turn when it ends;
//   OnStreamGap a segment earlier than the buffered ones: the exchange is abandoned
//               rather than re-ordered in front of what the decoder read, but the
//               connection's session goes on;
//   OnClosed    the connection ended on the wire (FIN or RST): called by the sniffer
//               after the last turns were offered, with the time of the FIN or RST;
//   OnClear     a SYN; the sniffer calls it once more when the connection closes;
//   OnConninfo  at the start of a turn, with the latest metrics-agent hint not yet
//               given.
// Segments after the first of a turn are only buffered while the decoder asked for
// more data (NeedMoreData); the decoder is offered the whole turn when the turn ends
// (FlushTurns). A decoder answer of Consumed empties the stream; StopDecoding (to a
// request) ends decoding of the connection.
//
// Cleaning up: the sniffer removes a closed connection (FIN, RST, least-recently-used
// eviction, a drop request, an old hint) from its table, flushes its turns, calls
// OnClosed (FIN and RST only) and OnClear and destroys the decoder; in worker mode
// the connection's worker does so when it reaches the close marker in the
// connection's queue.
//
// Settings (ReassemblySettings): streamLengthLimit is the most segments one direction
// of one turn may buffer (stream-length-limit, 0 or negative for no limit). The turn
// that reaches it keeps its segments as empty placeholders until it ends, so the
// decoder never sees a partial turn out of it; the packet that makes it reach the
// limit gets the outcome OverLimit (the sniffer counts those), the later ones
// PastLimit.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/channel.h"
#include "core/metric_agent_data.h"
#include "tcp/decoder_outputs.h"
#include "tcp/handler.h"
#include "tcp/lru.h"
#include "tcp/stream.h"

namespace ks {

struct ReassemblySettings {
    int streamLengthLimit = 400;  // segments of one turn (0 or less: no limit)
    // Bytes one connection's turn may keep while it waits for its end: a slow or
    // hostile client must not hold more (0: no limit).
    size_t turnByteLimit = 8u << 20;
    // The bytes every connection keeps together (none: no limit). When a turn would
    // take the total past it, that turn is dropped.
    std::shared_ptr<BufferBudget> budget;
};

// Who decodes a connection, and whether it still does.
enum class SyncStatus : uint32_t {
    Inline = 0,          // on the capture thread
    InlineFinished = 1,  // on the capture thread; the decoder stopped
    Worker = 2,          // on the worker pool, through the connection's queue
    WorkerFinished = 3,  // on the worker pool; the decoder stopped
    WorkerClosing = 4,   // the close marker is queued for the worker
    Closed = 5,
};

// What became of one packet. PushPacket gives the reassembly outcomes; the sniffer's
// Dispatch gives those or one of connection tracking's.
enum class PacketOutcome : uint8_t {
    // Reassembly.
    Delivered = 0,       // offered to the decoder, which consumed what the turn held
    Pending = 1,         // offered to the decoder, which asked for more; kept
    Buffered = 2,        // kept after the turn's earlier segments; offered when the turn ends
    OutOfOrder = 3,      // kept, slotted in before segments that came earlier (a gap filled)
    Duplicate = 4,       // a segment already buffered, or the one just consumed, again: ignored
    OverLimit = 5,       // the turn reached stream-length-limit segments with it: the turn's payload is dropped
    Unacknowledged = 6,  // a response not acknowledging the request's end: dropped, decoder reset
    Syn = 7,             // a SYN: the turns are flushed, the decoder cleared, its payload not read
    Stopped = 8,         // the decoder stopped decoding the connection (TLS, say)
    // Connection tracking.
    Closed = 9,      // FIN or RST: the connection's turns flushed and the connection closed
    Untracked = 10,  // no connection for it and it opens none (server data, FIN, pure ACK)
    Control = 11,    // no payload on a tracked connection (pure ACK, keep-alive)
    Queued = 12,     // handed to the connection's worker, which reassembles it later
    Finished = 13,   // the connection's decoder has stopped, or it is closing: ignored
    // Reassembly again.
    PastLimit = 14,  // a turn already dropped as over stream-length-limit: ignored until it ends
};
inline constexpr size_t kPacketOutcomeCount = 15;

// "delivered", "pending", ...
std::string_view PacketOutcomeName(PacketOutcome outcome);

// An item of a connection's worker queue; `close` marks the end of the connection,
// and `ended` with it a connection that ended on the wire (FIN or RST) at the
// packet's time rather than one dropped by the sniffer.
struct WorkItem {
    TcpPacket packet;
    bool close = false;
    bool ended = false;
};

struct TcpConnection {
    explicit TcpConnection(const DecoderOutputs& outputs) : sink(outputs) {}
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    uint64_t key = 0;
    // What the decoder reports to; it must outlive the handler, so it comes first.
    ConnectionSink sink;
    TcpStream request;
    TcpStream response;
    std::unique_ptr<Channel<WorkItem>> pktChan;  // worker modes only
    std::unique_ptr<TcpConnectionHandler> handler;

    int64_t synTs = 0;  // Unix ns of the client's SYN; 0 if not seen
    int64_t ackTs = 0;  // Unix ns of the client's first pure ACK after it
    uint32_t usageListNode = List::kNone;
    uint32_t hintedTs = 0;
    uint32_t nextSequenceNumber = 0;  // the server's answer must acknowledge this
    // The client data the last accepted server segment acknowledged (valid when set).
    uint32_t lastAnsweredAck = 0;
    bool answeredAckSet = false;
    std::atomic<SyncStatus> syncStatus{SyncStatus::Inline};
    bool seenAck = false;
    bool lastOpWasARequest = false;
    bool processingResponse = false;

    // Worker scheduling: set while the connection sits in (or is served by) the pool.
    std::atomic<bool> scheduled{false};
    bool decoderStopped = false;  // worker side: the decoder asked to stop

    // The latest metrics-agent hint not yet given to the decoder; hints arrive on
    // other threads.
    void SetConninfo(MetricAgentData record);
    std::optional<MetricAgentData> TakeConninfo();
    bool HasConninfo() const { return conninfo_.load(std::memory_order_acquire) != nullptr; }

private:
    // Owned; swapped whole, so setting and taking need no lock. Hints are rare, and a
    // pointer keeps the thousands of connections without one small.
    std::atomic<MetricAgentData*> conninfo_{nullptr};
};

// Whether the outcome leaves the packet buffered for the decoder.
inline bool KeptBuffered(PacketOutcome o) {
    return o == PacketOutcome::Pending || o == PacketOutcome::Buffered || o == PacketOutcome::OutOfOrder;
}

// Feeds one data-bearing or SYN packet into the connection's streams. The packet
// may view a capture buffer; it is copied only if it stays buffered.
PacketOutcome PushPacket(TcpConnection& conn, const TcpPacket& packet, const ReassemblySettings& settings);
// Offers the buffered data to the decoder one last time and empties both streams.
void FlushTurns(TcpConnection& conn);

}  // namespace ks
