#pragma once
// One tracked client connection and the stream reassembly that feeds its decoder.
// Turns are told apart by acknowledgement numbers: the segments one side sends
// while the other side's acknowledged position stays put form one flight, which
// the decoder reads through a TcpReader.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/channel.h"
#include "core/metric_agent_data.h"
#include "tcp/decoder_outputs.h"
#include "tcp/handler.h"
#include "tcp/lru.h"
#include "tcp/stream.h"

namespace ks {

// syncStatus values.
enum SyncStatus : uint32_t {
    kInline = 0,
    kInlineFinished = 1,
    kWorker = 2,
    kWorkerFinished = 3,
    kWorkerClosing = 4,
    kClosed = 5,
};

// An item of a connection's worker queue; `close` marks the end of the connection.
struct WorkItem {
    TcpPacket packet;
    bool close = false;
};

struct TcpConnection {
    explicit TcpConnection(const DecoderOutputs& outputs) : sink(outputs) {}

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
    uint32_t nextSequenceNumber = 0;
    std::atomic<uint32_t> syncStatus{kInline};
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
    bool HasConninfo() const { return hasConninfo_.load(std::memory_order_acquire); }

private:
    std::mutex conninfoMu_;
    std::optional<MetricAgentData> conninfo_;
    std::atomic<bool> hasConninfo_{false};
};

struct PushResult {
    bool pending = false;  // a segment stays buffered without a decoder result
    bool stop = false;     // the decoder asked to stop decoding the connection
};

// Process-wide packet limit per direction and turn ("stream-length-limit");
// 0 or negative means unlimited.
void SetStreamLengthLimit(int limit);
int StreamLengthLimit();

// Feeds one data-bearing or SYN packet into the connection's streams. The packet
// may view a capture buffer; it is copied only if it stays buffered.
PushResult pushPacket(TcpConnection& conn, const TcpPacket& packet);
// Offers the buffered data to the decoder one last time and empties both streams.
void pushFIN(TcpConnection& conn);

}  // namespace ks
