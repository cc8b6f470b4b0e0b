#pragma once
// The contract between connection tracking and a protocol decoder.
//
// The sniffer makes one decoder per tracked connection through a factory, handing it
// that connection's DecoderSink. The decoder reads the connection's turns through
// OnRequest/OnResponse and reports everything it finds through the sink only; it knows
// nothing of queues, threads or other connections. Tests implement the sink with a
// vector.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "capture/tcp_packet.h"
#include "core/metric_agent_data.h"
#include "query/connection_events.h"
#include "query/query_event.h"

namespace ks {

class TcpReader;

enum class DecoderResponse : uint8_t {
    NeedMoreData = 0,  // keep the buffered segments
    Consumed = 1,      // the buffered data of this direction may be discarded
    StopDecoding = 2,  // (OnRequest only) the connection cannot be decoded, e.g. TLS
};

// Where one connection's decoder reports. (Hints about a connection travel the other
// way, into the decoder through OnConninfo.) Calls come from the thread decoding the
// connection at that moment; the sniffer decides how events are batched and handed
// over (they leave at the end of each capture batch and before the connection moves
// to another thread, so one connection's events keep their order).
class DecoderSink {
public:
    virtual ~DecoderSink() = default;
    // A completed exchange.
    virtual void QueryEvent(QueryEventPtr event) = 0;
    // A login that was refused or failed.
    virtual void LoginEvent(LoginEventCode code) = 0;
    // Asks for the tracked connection of a client address to be dropped (a statement
    // abandoned long ago). Returns its connection key, 0 when the address cannot be
    // parsed. The drop happens later, on the capture thread of its sniffer.
    virtual uint64_t DropConnection(std::string_view origin) = 0;
};

// One per connection; all calls for a connection come from one thread at a time.
// The reader is valid only during the call.
class TcpConnectionHandler {
public:
    virtual ~TcpConnectionHandler() = default;
    // Forget everything: the connection is new (SYN) or gone.
    virtual void OnClear() = 0;
    virtual void OnConninfo(const MetricAgentData& record) = 0;
    virtual DecoderResponse OnRequest(CaptureTime time, TcpReader& reader) = 0;
    virtual void OnReset() = 0;
    virtual DecoderResponse OnResponse(CaptureTime time, TcpReader& reader) = 0;
    // The stream lost its place (data that belongs before what was already offered):
    // the exchange in progress cannot be completed, but the connection and whatever
    // the decoder knows of its session go on. By default the same as OnClear.
    virtual void OnStreamGap() { OnClear(); }
    // The connection ended (FIN or RST) at `time`. It comes after the last turns were
    // offered (data a FIN carries included) and before OnClear: an exchange still
    // waiting for its answer ends here.
    virtual void OnClosed(CaptureTime time) { (void)time; }
};

// Returns a new, cleared handler reporting to `sink`, which outlives it.
using TcpConnectionHandlerFactory = std::function<std::unique_ptr<TcpConnectionHandler>(DecoderSink& sink)>;

}  // namespace ks
