#pragma once
// The contract between connection tracking and a protocol decoder.
#include <cstdint>
#include <functional>
#include <memory>

#include "capture/tcp_packet.h"
#include "core/metric_agent_data.h"

namespace ks {

class TcpReader;

enum class DecoderResponse : uint8_t {
    NeedMoreData = 0,  // keep the buffered segments
    Consumed = 1,      // the buffered data of this direction may be discarded
    StopDecoding = 2,  // (OnRequest only) the connection cannot be decoded, e.g. TLS
};

// One per connection; all calls for a connection come from one thread at a time.
// The reader is valid only during the call.
class TcpConnectionHandler {
public:
    virtual ~TcpConnectionHandler() = default;
    virtual void OnClear() = 0;
    virtual void OnConninfo(const MetricAgentData& record) = 0;
    virtual DecoderResponse OnRequest(CaptureTime time, TcpReader& reader) = 0;
    virtual void OnReset() = 0;
    virtual DecoderResponse OnResponse(CaptureTime time, TcpReader& reader) = 0;
};

// Returns a new, cleared handler.
using TcpConnectionHandlerFactory = std::function<std::unique_ptr<TcpConnectionHandler>()>;

}  // namespace ks
