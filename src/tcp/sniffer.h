#pragma once
// The connection sniffer: one per capture source. It decides the direction of every
// packet from the server bindings, keys connections by the client endpoint, keeps at
// most max-conn of them with least-recently-used eviction, makes a decoder for each
// new connection and feeds its packets to reassembly, inline on the capture thread
// or through a fixed pool of worker threads that serve per-connection queues.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "capture/bindings.h"
#include "capture/pcap.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/metric_agent_data.h"
#include "query/connection_events.h"
#include "tcp/connection.h"
#include "tcp/handler.h"
#include "tcp/lru.h"

namespace ks {

enum class CapSyncMode : int { Sync = 0, Async = 1, Auto = 2 };

using ConnectionEventChannel = Channel<ConnectionState>;
using SynLatencyChannel = Channel<std::chrono::nanoseconds>;

// Every queue a sniffer reports to; any may be null.
struct SnifferOutputs {
    DecoderOutputs decoder;                              // query events and login outcomes of its decoders
    ConnectionEventChannel* connectionEvents = nullptr;  // connections opened and closed
    SynLatencyChannel* synLatency = nullptr;             // time from a client's SYN to the server's first answer
};

// The uptime in seconds, counting from 1, that dates connection hints. Null means
// the process uptime.
using UptimeSource = std::function<uint32_t()>;
// Seconds since the process started, counting from 1: the uptime a sniffer uses when
// none is given.
uint32_t ProcessUptime();

// Everything a sniffer is configured with; fixed for its life.
struct SnifferOptions {
    int bufferSize = 16777216;  // live capture: kernel buffer bytes
    int snaplen = 65552;        // live capture: bytes kept of each frame
    int timeoutMs = 0;          // live capture: read time-out (at least 10 ms is used)
    bool supportIPv6 = false;   // IPv6 clients and bindings are tracked
    int vlanLevel = 0;          // stacked VLAN tags the filter looks through
    int vlanId = 0;             // the outer VLAN id the filter asks for (0: any)
    bool captureResponses = true;
    uint8_t subsampling = 0;  // capture 1 in 2^n client ports (filter side)
    CapSyncMode syncMode = CapSyncMode::Sync;
    // Threads that decode worker-mode connections; 0: from the CPU count (2 to 8).
    int workerThreads = 0;
    ReassemblySettings reassembly;
    UptimeSource uptime;
};

// Traffic counters of every sniffer of the process: written only through these
// methods, by Dispatch; atomics, as every capture thread writes them.
struct TcpTrafficStats {
    std::atomic<uint64_t> requestBytes{0};   // payload + headers of every packet, client to server
    std::atomic<uint64_t> responseBytes{0};  // the same, server to client
    // Raised by payload that reaches a tracked connection; the watchdog takes and
    // clears them.
    std::atomic<bool> requestSeen{false};
    std::atomic<bool> responseSeen{false};

    void CountBytes(bool isRequest, uint64_t bytes) {
        (isRequest ? requestBytes : responseBytes).fetch_add(bytes, std::memory_order_relaxed);
    }
    void MarkSeen(bool isRequest) { (isRequest ? requestSeen : responseSeen).store(true, std::memory_order_relaxed); }
};

// Connection keys: the client endpoint as 64 bits (address word or hash48 of the
// IPv6 address, shifted left 16, or'ed with the port).
uint64_t IPv4Key(uint32_t addrWord, uint16_t port);
uint64_t IPv6Key(const uint8_t addr[16], uint16_t port);
uint64_t EndpointKey(const TcpEndpoint& ep);
// An origin as GetSrc prints it; 0 when it cannot be parsed.
uint64_t OriginKey(std::string_view origin);

class TcpConnectionSniffer {
public:
    // Live capture on a device (never promiscuous).
    static Result<std::shared_ptr<TcpConnectionSniffer>> OpenLive(const Netdevice& device, const SnifferOptions& opts,
                                                                  const SnifferOutputs& outputs,
                                                                  TcpConnectionHandlerFactory factory);
    // Replay of a capture file; the binding text is expanded for the capture-file device.
    static Result<std::shared_ptr<TcpConnectionSniffer>> OpenFile(const std::string& path,
                                                                  const std::string& bindingText,
                                                                  const SnifferOptions& opts,
                                                                  const SnifferOutputs& outputs,
                                                                  TcpConnectionHandlerFactory factory);
    // Any capture source (tests, fuzzing): no filter is installed when the source is null.
    static Result<std::shared_ptr<TcpConnectionSniffer>> WithSource(std::unique_ptr<TcpPacketGenerator> source,
                                                                    const Netdevice& device, const SnifferOptions& opts,
                                                                    const SnifferOutputs& outputs,
                                                                    TcpConnectionHandlerFactory factory);

    ~TcpConnectionSniffer();

    // Runs the capture loop until it is broken off or the file ends; then closes
    // every connection, waits for the workers and unregisters. Returns the fault
    // that ended the loop, if any, or the read error that did (a capture file cut
    // short or damaged). Ending one sniffer stops every other one.
    Error Run(int maxConn);

    // Stops the capture loop (safe from any thread).
    void BreakLoop();

    // GetPacketStats: capture statistics with ConnTracked; EOF once Run has ended.
    Result<Stat> GetPacketStats();

    // Waits until Run (or Begin) has registered the sniffer; false on time-out.
    bool WaitRegistered(std::chrono::milliseconds timeout);
    // Waits until at most n connections are decoded by workers; false on time-out.
    bool WaitAsyncConnsAtMost(int n, std::chrono::milliseconds timeout);

    const std::string& Device() const { return device_; }
    const std::vector<TcpEndpoint>& Bindings() const { return bindings_; }
    std::string Filter() const { return filter_; }
    size_t ConnectionCount() const;
    int ActiveAsyncConns() const { return activeAsyncConns_.load(); }
    // Turns dropped as longer than stream-length-limit, since the sniffer was made
    // (also in GetPacketStats while it runs; this one stays readable after Run).
    uint64_t TurnsOverLimit() const { return turnsOverLimit_.load(std::memory_order_relaxed); }

    // The pieces of Run, for callers that feed packets themselves (tests, fuzzing):
    // Begin sets up and registers, Dispatch handles one packet as the capture loop
    // would, End closes everything down. Outside Run the decoders' events go to the
    // event queue at once rather than in batches.
    void Begin(int maxConn);
    PacketOutcome Dispatch(TcpPacket& packet);
    void End();

private:
    friend uint64_t NukeConnection(const std::string& origin);
    friend void MetricAgentConninfoHint(const MetricAgentData& record);
    friend void StopAllSniffers();

    TcpConnectionSniffer() = default;

    void sendEvent(ConnectionState s);
    // The batch of the thread running the capture loop, null outside Run.
    EventBatch* captureBatch() { return inLoop_ ? captureBatch_.get() : nullptr; }
    std::shared_ptr<TcpConnection> newConnection(uint64_t key);
    // Under the sniffer lock: removes the connection and closes it (optionally with
    // the lock released around the close). `batch` is the calling thread's.
    void disposeConnection(std::unique_lock<std::mutex>& lk, uint64_t key, bool lru, bool releaseLock,
                           EventBatch* batch);
    // `endedAt`: the connection ended on the wire (FIN or RST) then; its decoder hears
    // of it (OnClosed). Without it the connection is dropped by the sniffer.
    void closeConnection(const std::shared_ptr<TcpConnection>& conn, EventBatch* batch,
                         std::optional<CaptureTime> endedAt = std::nullopt);
    // Dispatch for a packet that is not a FIN or RST (or the data a FIN carries),
    // entered with the sniffer lock held; it may return with the lock released.
    PacketOutcome dispatchData(std::unique_lock<std::mutex>& lk, TcpPacket& packet, uint64_t key);
    // Counts a turn dropped as longer than stream-length-limit and logs it, rate-limited.
    void noteOverLimit(const TcpPacket& packet);
    // Moves the connection to the worker pool; on the capture thread what its decoder
    // has batched goes out first (`flushFirst`).
    void setAsyncMode(const std::shared_ptr<TcpConnection>& conn, EventBatch* flushFirst);
    void queuePacket(const std::shared_ptr<TcpConnection>& conn, const TcpPacket& packet);
    void finishStop(TcpConnection& conn);
    void handleImportant(std::unique_lock<std::mutex>& lk, uint64_t packetKey);
    // Under the sniffer lock: hands the drop requests made since to the sniffers that
    // track those connections.
    static void scheduleDropsLocked();
    void hintLocked(uint64_t key, const MetricAgentData& record, size_t nSniffers, bool& taken);
    uint32_t uptime() const { return opts_.uptime ? opts_.uptime() : ProcessUptime(); }

    // Worker pool.
    void startPool();
    void workerLoop();
    void workerServe(const std::shared_ptr<TcpConnection>& conn, EventBatch& batch);
    void workerFinish(TcpConnection& conn, bool faulted, EventBatch& batch, std::optional<CaptureTime> endedAt);

    // Guarded by the process-wide sniffer lock (g_mu in sniffer.cpp), which also
    // guards the registry of sniffers: the connection table, the usage list and the
    // important-hint map below. A connection's own fields are used by one thread at a
    // time: the capture thread, or in worker mode the worker serving it.
    std::unordered_map<uint64_t, std::shared_ptr<TcpConnection>> connections_;
    std::unique_ptr<std::map<uint64_t, bool>> importantConninfos_;  // key -> deliver (false: drop)
    std::optional<List> idleConnByUsage_;                           // least recently used first
    TcpConnectionHandlerFactory handlerFactory_;                    // reset by End: no new connections
    // Closed and released by End under the lock; the capture thread runs its loop
    // without the lock, as End runs on that thread too.
    std::unique_ptr<TcpPacketGenerator> handle_;
    uint32_t lastHintSweepTs_ = 0;

    // Fixed once made.
    std::vector<TcpEndpoint> bindings_;
    std::vector<uint64_t> bindingKeys_;  // set by Begin
    std::string device_;
    std::string registryKey_;  // under g_mu: this sniffer's key in the process-wide registry
    std::string filter_;
    SnifferOutputs outputs_;
    SnifferOptions opts_;

    // The capture thread's own.
    // Events of the connections decoded on the capture thread, flushed after every
    // buffer of packets; used only by the thread in Run.
    std::unique_ptr<EventBatch> captureBatch_;
    bool inLoop_ = false;
    Error fault_;

    std::atomic<int> activeAsyncConns_{0};
    std::atomic<uint64_t> turnsOverLimit_{0};
    std::atomic<int64_t> lastOverLimitLog_{0};  // steady-clock seconds of the last such line
    // Signals registration and workers letting go of connections (waits of tests and
    // of callers that start a sniffer on another thread).
    mutable std::mutex stateMu_;
    std::condition_variable stateCv_;
    bool registered_ = false;  // guarded by stateMu_

    std::once_flag poolOnce_;
    std::unique_ptr<Channel<std::shared_ptr<TcpConnection>>> ready_;
    std::vector<std::thread> workers_;
};

// Asks the sniffer that tracks the origin's connection to drop it: the next packet
// any sniffer sees hands the request to the tracking sniffer, which drops the
// connection at its own next packet. Returns the connection key (0 if the origin
// cannot be parsed).
uint64_t NukeConnection(const std::string& origin);
// A connection-information record from the metrics agent.
void MetricAgentConninfoHint(const MetricAgentData& record);
// Cumulative request and response bytes (payload + headers) of every sniffer.
std::pair<uint64_t, uint64_t> GetGlobalStats();
// The traffic counters behind GetGlobalStats and the activity flags.
const TcpTrafficStats& TrafficStats();
// BreakLoop on every registered sniffer.
void StopAllSniffers();
// Test-and-clear of the activity flags (request payload seen, response payload seen).
bool TakeResponseSeen();
bool TakeRequestSeen();

}  // namespace ks
