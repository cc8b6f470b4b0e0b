#pragma once
// The aggregator side of the local service: takes what the agent's aggregator client
// sends, on the Unix stream socket (binary datagrams back to back) and on UDP (one
// binary datagram, or text lines "host name value type", per packet), and hands the
// observations to a ServiceSink in batches.
//
// Every peer is untrusted: a malformed chunk on a stream closes that connection, a
// malformed datagram is dropped; both are logged, rate limited. Buffers per connection
// and the number of connections are bounded. The stream socket only takes peers of the
// service's own user (or root), as the agent's metrics socket does: points from anyone
// else would be shown as the agent's.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "local_service/records.h"

namespace ks::local_service {

inline constexpr const char* kDefaultAggregatorSocket = "/var/run/kestrune/ks-aggregator/ks-aggregator.sock";
inline constexpr const char* kDefaultAggregatorUdp = "127.0.0.1:8034";

struct AggregatorSinkOptions {
    // Unix stream socket path ("" = none). Its folder is created; a stale socket file
    // is replaced; the file is removed on Stop.
    std::string SocketPath = kDefaultAggregatorSocket;
    // UDP "host:port" or "[v6]:port" ("" = none; port 0 picks one, see UdpPort()).
    std::string UdpAddress = kDefaultAggregatorUdp;
    size_t MaxConnections = 64;
    // Bytes buffered per stream connection; a datagram is at most 64 KiB, so this
    // must stay above that.
    size_t ConnectionBuffer = 256 * 1024;
    // Observations handed to the sink per call, at most.
    size_t BatchSize = 4096;
};

class AggregatorSink {
public:
    AggregatorSink(ServiceSink& sink, AggregatorSinkOptions opt = {});
    ~AggregatorSink();  // Stop()
    AggregatorSink(const AggregatorSink&) = delete;
    AggregatorSink& operator=(const AggregatorSink&) = delete;

    // Binds the sockets and starts the threads.
    Error Start();
    // Closes the listening sockets and the connections, ends the threads and removes
    // the socket file. Idempotent.
    void Stop();

    // The bound UDP port (after Start), 0 when none.
    uint16_t UdpPort() const { return udpPort_; }

    struct Stats {
        uint64_t Observations = 0;
        uint64_t StreamDatagrams = 0;
        uint64_t UdpPackets = 0;
        uint64_t Malformed = 0;           // chunks, datagrams or lines refused
        uint64_t RefusedConnections = 0;  // past MaxConnections
        uint64_t Connections = 0;         // accepted in all
        uint64_t RefusedPeers = 0;        // of another user
    };
    Stats GetStats() const;

private:
    void streamLoop();
    void udpLoop();

    ServiceSink& sink_;
    AggregatorSinkOptions opt_;
    int listenFd_ = -1;
    bool socketBound_ = false;  // the socket file is ours to remove
    int udpFd_ = -1;
    int wakeFd_ = -1;  // eventfd that tells both loops to end
    uint16_t udpPort_ = 0;
    std::thread streamThread_;
    std::thread udpThread_;
    bool started_ = false;
    struct Counters;
    std::unique_ptr<Counters> counters_;
};

}  // namespace ks::local_service
