/*
 * Captures TCP packets from a live device or a capture file and hands each one to a per-connection
 * reassembly state. That state is keyed by the client endpoint, so both directions of a connection
 * share one entry. Decoders run inline on the capture thread or, for connections switched to
 * worker mode, on a pool fed by per-connection packet channels and a shared ready queue. A
 * process-wide registry under g_mu lets drop requests and metrics-agent hints reach every
 * sniffer's connection table, its least-recently-used list and its map of important hints. The
 * order of calls is: a sniffer is built by OpenLive, OpenFile or WithSource; Run then calls Begin
 * to register it, dispatches every packet, and ends with End, which closes all connections,
 * unregisters the sniffer and stops every other sniffer too.
 */
#include "tcp/sniffer.h"

#include <algorithm>
#include <exception>

#include "core/conninfo.h"
#include "core/gofmt.h"
#include "core/queue_capacities.h"
#include "core/uptime.h"
#include "log/log.h"

namespace ks {
namespace {

// The process-wide sniffer lock. It guards the registry below and, in every
// registered sniffer, the connection table, the usage list and the important-hint map
// (see the members of TcpConnectionSniffer), so that drop requests and metrics-agent
// hints can reach any sniffer's connections.
std::mutex g_mu;
// One sniffer per capture device; guarded by g_mu.
std::map<std::string, TcpConnectionSniffer*>* g_registry = nullptr;

// The traffic counters of every sniffer (atomics: written by every capture thread).
TcpTrafficStats g_traffic;
// Lets the out-of-range latency line be logged once per process: the first exchange(true) returns
// false, and every later one returns true.
std::atomic<bool> g_invalidLatencyLogged{false};

// Connection drops asked for and not yet handed to a sniffer (their own lock: the
// request can come from code that holds the sniffer lock).
std::mutex g_dropMu;
std::vector<uint64_t> g_pendingDrops;  // guarded by g_dropMu
// Lets Dispatch test for pending drops with one atomic load on each packet, taking g_dropMu only
// when there is something to hand over.
std::atomic<bool> g_dropsPending{false};

// The raw tick count since the capture clock's epoch. synTs, ackTs and the latency check below
// treat it as nanoseconds.
int64_t unixNs(CaptureTime t) { return t.time_since_epoch().count(); }

// Spreads four 32-bit words into 16 bytes, low byte first within each word: byte i*4+b is bits
// 8b..8b+7 of word i. For example, w0 = 0x04030201 gives out[0..3] = 01 02 03 04.
void addrBytes(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint8_t out[16]) {
    const uint32_t w[4] = {w0, w1, w2, w3};
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<uint8_t>(w[i] >> (8 * b));
}

// The key of the sending endpoint. IPv4 uses the first address word as it is; IPv6 first unpacks
// the four words into bytes and then folds them through IPv6Key.
uint64_t srcKey(const TcpPacket& p) {
    if (p.IsIPv4) return IPv4Key(p.SrcAddr0, p.Source);
    uint8_t b[16];
    addrBytes(p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3, b);
    return IPv6Key(b, p.Source);
}

// The same as srcKey, for the receiving endpoint.
uint64_t dstKey(const TcpPacket& p) {
    if (p.IsIPv4) return IPv4Key(p.DstAddr0, p.Dest);
    uint8_t b[16];
    addrBytes(p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3, b);
    return IPv6Key(b, p.Dest);
}

// Only called inside a catch block with std::current_exception(), so e always holds a live
// exception. Exceptions not derived from std::exception get a fixed text.
std::string faultText(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown fault";
    }
}

}  // namespace

// Puts the address word in bits 16..47 and the port in the low 16 bits. For example, addrWord
// 0x12345678 with port 0x1F90 gives 0x123456781F90.
uint64_t IPv4Key(uint32_t addrWord, uint16_t port) { return (uint64_t(addrWord) << 16) | port; }

// Folds the 16 address bytes into 48 bits: each output byte XORs three input bytes, and h1 and h0
// also mix in the 8-bit sums of bytes 6+7 and 8+9. The port takes the low 16 bits. 128 bits cannot
// fit into 48, so distinct addresses may share a key.
uint64_t IPv6Key(const uint8_t b[16], uint16_t port) {
    const uint64_t h5 = b[0] ^ b[6] ^ b[10];
    const uint64_t h4 = b[1] ^ b[7] ^ b[11];
    const uint64_t h3 = b[2] ^ b[8] ^ b[12];
    const uint64_t h2 = b[3] ^ b[9] ^ b[13];
    const uint64_t h1 = b[4] ^ uint8_t(b[6] + b[7]) ^ b[14];
    const uint64_t h0 = b[5] ^ uint8_t(b[8] + b[9]) ^ b[15];
    const uint64_t h = h5 << 40 | h4 << 32 | h3 << 24 | h2 << 16 | h1 << 8 | h0;
    return (h << 16) | port;
}

// Builds the IPv4 word with the first address byte in the lowest bits. Any length other than 4 or
// 16 yields 0, which OriginKey's callers treat as "no key".
uint64_t EndpointKey(const TcpEndpoint& ep) {
    if (ep.ip.size() == 4)
        return IPv4Key(
            uint32_t(ep.ip[0]) | uint32_t(ep.ip[1]) << 8 | uint32_t(ep.ip[2]) << 16 | uint32_t(ep.ip[3]) << 24,
            ep.port);
    if (ep.ip.size() == 16) return IPv6Key(ep.ip.data(), ep.port);
    return 0;
}

// Resolves "host:port" text to a key. It returns 0, after logging, when no address comes back or
// the address has an unexpected length. NukeConnection and MetricAgentConninfoHint stop on 0.
uint64_t OriginKey(std::string_view origin) {
    auto [ip, port] = GetIPandPort(origin);
    if (ip.empty()) {
        log::Printf("Could not resolve: {}", origin);
        return 0;
    }
    if (ip.size() != 4 && ip.size() != 16) {
        log::Warnf("GetIPandPort returned a weird IP (len {}) for origin [{}]: {}", ip.size(), origin, IPToString(ip));
        return 0;
    }
    return EndpointKey(TcpEndpoint{ip, port});
}

// Adds 1 so that the first second of uptime reports 1 rather than 0.
uint32_t ProcessUptime() { return 1 + static_cast<uint32_t>(uptime::Seconds()); }

const TcpTrafficStats& TrafficStats() { return g_traffic; }

// Reads the request and response byte totals that every capture thread adds to.
std::pair<uint64_t, uint64_t> GetGlobalStats() {
    std::lock_guard<std::mutex> lk(g_mu);
    return {g_traffic.requestBytes.load(), g_traffic.responseBytes.load()};
}

// The exchange reports whether any response payload was seen since the last call and resets the
// flag, so each sighting is reported once.
bool TakeResponseSeen() { return g_traffic.responseSeen.exchange(false); }
bool TakeRequestSeen() { return g_traffic.requestSeen.exchange(false); }

// Asks each registered sniffer's source to break its capture loop. A failure on one is logged, and
// the rest are still asked.
void StopAllSniffers() {
    std::lock_guard<std::mutex> lk(g_mu);
    if (!g_registry) return;
    for (auto& [name, s] : *g_registry) {
        try {
            if (s->handle_) s->handle_->BreakLoop();
        } catch (const std::exception& e) {
            log::Warnf("BreakLoop of {} failed: {}", name, e.what());
        }
    }
}

// ---- construction ----------------------------------------------------------------

Result<std::shared_ptr<TcpConnectionSniffer>> TcpConnectionSniffer::OpenLive(const Netdevice& device,
                                                                             const SnifferOptions& opts,
                                                                             const SnifferOutputs& outputs,
                                                                             TcpConnectionHandlerFactory factory) {
    // Opens the device with the configured buffer size, snapshot length and read timeout. A
    // failure comes back as an error naming the device.
    auto [pcap, err] = ks::OpenLive(device.Name, opts.bufferSize, opts.snaplen, false, opts.timeoutMs);
    if (err) return Error(fmt::format("Openlive({}) failed: {}", device.Name, err.text()));
    if (device.IsLoopback && !pcap->SkipLoopbackEchoes())
        log::Debugf("[{}] outgoing copies stay in the capture buffer (libpcap drops them)", device.Name);
    return WithSource(std::make_unique<LibpcapTcpPacketGenerator>(std::move(pcap)), device, opts, outputs,
                      std::move(factory));
}

// Replays a capture file, with the bound endpoints taken from bindingText instead of from a real
// device.
Result<std::shared_ptr<TcpConnectionSniffer>> TcpConnectionSniffer::OpenFile(const std::string& path,
                                                                             const std::string& bindingText,
                                                                             const SnifferOptions& opts,
                                                                             const SnifferOutputs& outputs,
                                                                             TcpConnectionHandlerFactory factory) {
    auto [pcap, err] = Pcap::OpenOffline(path);
    if (err) return Error(fmt::format("OpenOffline({}) failed: {}\n", path, err.text()));
    Netdevice dev = DenormalizeBindings(bindingText, opts.supportIPv6, true, kTestDevice);
    return WithSource(std::make_unique<LibpcapTcpPacketGenerator>(std::move(pcap)), dev, opts, outputs,
                      std::move(factory));
}

// Validates the device and installs a capture filter built from its bindings. On each early return
// it closes the source, so the handle does not outlive the failed setup. A null handle is
// accepted; Run then only registers and unregisters the sniffer.
Result<std::shared_ptr<TcpConnectionSniffer>> TcpConnectionSniffer::WithSource(
    std::unique_ptr<TcpPacketGenerator> handle, const Netdevice& device, const SnifferOptions& opts,
    const SnifferOutputs& outputs, TcpConnectionHandlerFactory factory) {
    std::shared_ptr<TcpConnectionSniffer> s(new TcpConnectionSniffer());
    s->device_ = device.Name;
    if (device.Binds.empty() || device.Err) {
        if (handle) handle->Close();
        return Error(fmt::format("sniffer.setup error: {}", device.String()));
    }
    if (handle) {
        // The filter depends on the binds, the subsampling, the VLAN options and the source's link
        // type. It is kept in filter_.
        s->filter_ = BuildCaptureFilter(device.Binds, opts.subsampling, opts.vlanLevel, opts.vlanId, handle->Datalink(),
                                        device.Name);
        if (Error e = InstallCaptureFilter(*handle, device.Name, s->filter_)) {
            handle->Close();
            return e;
        }
    }
    s->handle_ = std::move(handle);
    s->handlerFactory_ = std::move(factory);
    s->opts_ = opts;
    s->bindings_ = device.Binds;
    s->outputs_ = outputs;
    // Collects the events emitted on the capture thread. Run's loop flushes it when due, and End
    // flushes it once more after closing the connections.
    s->captureBatch_ = std::make_unique<EventBatch>(outputs.decoder);
    return s;
}

// Closing ready_ makes each worker's receive return empty, so its loop ends and the join below can
// finish.
TcpConnectionSniffer::~TcpConnectionSniffer() {
    if (ready_) ready_->close();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
}

size_t TcpConnectionSniffer::ConnectionCount() const {
    std::lock_guard<std::mutex> lk(g_mu);
    return connections_.size();
}

void TcpConnectionSniffer::BreakLoop() {
    std::lock_guard<std::mutex> lk(g_mu);
    if (handle_) handle_->BreakLoop();
}

// Reports Eof once this sniffer is no longer the registered entry under its key (after End) or has
// no source. Otherwise it adds the tracked-connection count and the over-limit turns to the
// source's own counters.
Result<Stat> TcpConnectionSniffer::GetPacketStats() {
    std::lock_guard<std::mutex> lk(g_mu);
    if (!g_registry) return Error::Eof();
    auto it = g_registry->find(registryKey_);
    if (it == g_registry->end() || it->second != this || !handle_) return Error::Eof();
    auto st = handle_->GetStats();
    if (st) {
        st->ConnTracked = static_cast<uint32_t>(connections_.size());
        st->TurnsOverLimit = static_cast<uint32_t>(turnsOverLimit_.load(std::memory_order_relaxed));
    }
    return st;
}

void TcpConnectionSniffer::sendEvent(ConnectionState s) {
    if (outputs_.connectionEvents) outputs_.connectionEvents->send(s);
}

// Every connection shares the one reassembly budget, through the same pointer. The handler is
// built by the factory around the connection's sink, so handlerFactory_ must still be set; End
// clears it, and dispatchData checks it.
std::shared_ptr<TcpConnection> TcpConnectionSniffer::newConnection(uint64_t key) {
    auto conn = std::make_shared<TcpConnection>(outputs_.decoder);
    conn->key = key;
    conn->request.budget = conn->response.budget = opts_.reassembly.budget.get();
    conn->handler = handlerFactory_(conn->sink);
    return conn;
}

// ---- run ---------------------------------------------------------------------

void TcpConnectionSniffer::Begin(int maxConn) {
    // The usage list holds at least one entry, so maxConn 0 or below still allows one connection.
    // The reserve is capped: maxConn 100000 reserves 1024 slots, and maxConn 0 reserves 1.
    idleConnByUsage_.emplace(static_cast<uint32_t>(std::max(maxConn, 1)));
    // The table grows with the connections seen, not with the limit.
    connections_.reserve(static_cast<size_t>(std::clamp(maxConn, 1, 1024)));
    // The binding keys are rebuilt on each run. Dispatch uses them to tell requests (sent to a
    // bound endpoint) from responses.
    bindingKeys_.clear();
    for (const auto& b : bindings_) bindingKeys_.push_back(EndpointKey(b));
    {
        std::lock_guard<std::mutex> lk(g_mu);
        if (!g_registry) g_registry = new std::map<std::string, TcpConnectionSniffer*>();
        // A second sniffer on the same device (two captures of one process compared
        // side by side) gets a key of its own rather than taking the first one's.
        registryKey_ = device_;
        // For example, if "dev" is already registered, this sniffer registers as "dev#2", then
        // "dev#3" if that is taken too.
        for (int n = 2; g_registry->count(registryKey_) != 0; ++n) registryKey_ = device_ + "#" + std::to_string(n);
        (*g_registry)[registryKey_] = this;
    }
    // Setting registered_ under stateMu_ before notifying means WaitRegistered cannot miss the
    // change.
    std::lock_guard<std::mutex> lk(stateMu_);
    registered_ = true;
    stateCv_.notify_all();
}

// Returns false if the sniffer is not registered within the timeout.
bool TcpConnectionSniffer::WaitRegistered(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(stateMu_);
    return stateCv_.wait_for(lk, timeout, [this] { return registered_; });
}

// Woken by workerFinish each time a worker-mode connection finishes. It returns false on timeout.
bool TcpConnectionSniffer::WaitAsyncConnsAtMost(int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(stateMu_);
    return stateCv_.wait_for(lk, timeout, [this, n] { return activeAsyncConns_.load() <= n; });
}

// Begin must come first: Dispatch relies on the usage list and the binding keys that Begin sets
// up.
Error TcpConnectionSniffer::Run(int maxConn) {
    Begin(maxConn);
    // Events of the connections closed at the end go out with the last batch.
    inLoop_ = true;
    // Stays empty when there is no source, so Run then returns only a fault recorded by End.
    Error readErr;
    if (handle_) {
        readErr = handle_->LoopInPlace(
            0,
            [this](TcpPacket& p) {
                try {
                    Dispatch(p);
                    return false;
                } catch (...) {
                    // A decoder fault on the capture thread ends this sniffer; unwinding
                    // through libpcap's loop is not an option, so break it off instead.
                    fault_ = Error(faultText(std::current_exception()));
                    return true;
                }
            },
            [this](bool mustFlush) { return captureBatch_->FlushIfDue(mustFlush); });
    }
    // End runs while inLoop_ is still set, so the events of the connections closed here go out
    // with the final batch flush.
    End();
    inLoop_ = false;
    // A read that failed (a capture file cut short or damaged) ends the run like its
    // end would, with what was read decoded, but the caller hears of it.
    return fault_ ? fault_ : readErr;
}

// Copies the connections under g_mu and closes them outside it, because closing runs decoder code.
// Clearing handlerFactory_ first stops packets and hints from creating new connections during
// shutdown.
void TcpConnectionSniffer::End() {
    std::vector<std::shared_ptr<TcpConnection>> all;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        handlerFactory_ = nullptr;
        all.reserve(connections_.size());
        for (auto& [k, c] : connections_) all.push_back(c);
    }
    for (auto& c : all) {
        try {
            // An exception while closing one connection is recorded (only the first one is kept),
            // and the remaining connections are still closed.
            closeConnection(c, captureBatch());
        } catch (const std::exception& e) {
            if (!fault_) fault_ = Error(e.what());
        }
    }
    captureBatch_->Flush();
    // Worker-mode connections were only sent a close item above, so this gives their workers up to
    // five seconds to finish them.
    WaitAsyncConnsAtMost(0, std::chrono::seconds(5));
    if (int n = activeAsyncConns_.load(); n > 0)
        log::Warnf("[{}] TCP sniffer: exiting with {} async conns still active", device_, n);
    else
        log::Debugf("[{}] TCP sniffer: exiting", device_);
    if (fault_) log::Warnf("TCP sniffer exiting with panic: {} {}", device_, fault_.text());
    {
        std::lock_guard<std::mutex> lk(g_mu);
        // Done under g_mu because other threads reach this state through the registry. The
        // registry entry is erased only if it still points at this sniffer.
        connections_.clear();
        idleConnByUsage_.reset();
        importantConninfos_.reset();
        if (g_registry) {
            auto it = g_registry->find(registryKey_);
            if (it != g_registry->end() && it->second == this) g_registry->erase(it);
        }
        if (handle_) {
            handle_->Close();
            handle_.reset();
        }
    }
    // Closing ready_ ends each worker's loop once it has drained the queue; the workers are then
    // joined, and the list is emptied.
    if (ready_) ready_->close();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
    // The end of one sniffer ends them all; the driver decides what comes next.
    StopAllSniffers();
}

// ---- dispatch ----------------------------------------------------------------

void TcpConnectionSniffer::handleImportant(std::unique_lock<std::mutex>& lk, uint64_t packetKey) {
    // Walk a copy: closing a dropped connection releases the lock, and other threads
    // may add entries meanwhile (they land in a fresh map, handled next packet).
    std::unique_ptr<std::map<uint64_t, bool>> work = std::move(importantConninfos_);
    // A true entry comes from an important hint: its conninfo is delivered and the connection is
    // marked recent. A false entry comes from a drop request: the connection is closed.
    for (auto& [key, deliver] : *work) {
        auto it = connections_.find(key);
        // Only inline connections get the conninfo here. A worker-mode connection keeps the stored
        // record, which reassembly delivers when the next turn begins.
        if (it != connections_.end() && deliver) {
            std::shared_ptr<TcpConnection> conn = it->second;
            if (conn->handler && conn->syncStatus.load() == SyncStatus::Inline) {
                conn->sink.UseBatch(captureBatch());
                if (auto rec = conn->TakeConninfo()) conn->handler->OnConninfo(*rec);
            }
            // Moving to the back marks the connection as most recently used; eviction always takes
            // the front.
            if (conn->usageListNode != List::kNone) idleConnByUsage_->MoveToBack(conn->usageListNode);
        } else if (it != connections_.end()) {
            // The connection that the current packet belongs to is not dropped. Because work was
            // moved out, this entry is discarded rather than retried.
            if (key == packetKey) {
                log::Printf("Unable to nuke conn with key {} - active", key);
                continue;
            }
            log::Printf("Nuking conn key {}", key);
            if (it->second->usageListNode != List::kNone) {
                idleConnByUsage_->Remove(it->second->usageListNode);
                it->second->usageListNode = List::kNone;
            }
            // Releases and then retakes the lock around the close. That is why the loop walks the
            // moved-out map instead of importantConninfos_.
            disposeConnection(lk, key, false, true, captureBatch());
        } else if (!deliver) {
            log::Printf("Unable to nuke conn with key {} - not found", key);
        }
    }
}

// The per-packet path of every capture.
[[gnu::hot]] PacketOutcome TcpConnectionSniffer::Dispatch(TcpPacket& packet) {
    // A packet is a request when its destination is a bound endpoint. The key is always the client
    // side (the source of a request, the destination of a response), so both directions find the
    // same connection.
    const uint64_t dkey = dstKey(packet);
    packet.IsRequest = std::find(bindingKeys_.begin(), bindingKeys_.end(), dkey) != bindingKeys_.end();
    const uint64_t key = packet.IsRequest ? srcKey(packet) : dkey;
    const bool hasPayload = !packet.Payload.empty();

    // g_mu covers the table and list updates. dispatchData releases it before any decoder call,
    // which is why lk is passed along.
    std::unique_lock<std::mutex> lk(g_mu);
    // Drop requests are handed over on the first packet after they are made, by whichever
    // sniffer's capture thread gets that packet. scheduleDropsLocked needs g_mu.
    if (g_dropsPending.load(std::memory_order_acquire)) scheduleDropsLocked();
    if (importantConninfos_) handleImportant(lk, key);

    // Counts the header length as well as the payload, for either direction.
    g_traffic.CountBytes(packet.IsRequest, packet.Payload.size() + packet.HeaderLen);

    // FIN and RST on a key with no connection are ignored.
    if (packet.Flags & (kFin | kRst)) {
        auto it = connections_.find(key);
        if (it == connections_.end()) return PacketOutcome::Untracked;
        // Data that travels with a FIN is the last of its direction (a client's final
        // statement close and quit often do, behind Nagle): it is decoded before the
        // connection closes. What an RST carries is not part of the stream.
        if (hasPayload && !(packet.Flags & (kRst | kSyn))) {
            dispatchData(lk, packet, key);
            // dispatchData may return with the lock released, and the connection may have been
            // removed meanwhile. So the lock is retaken and the entry looked up again.
            if (!lk.owns_lock()) lk.lock();
            it = connections_.find(key);
            if (it == connections_.end()) return PacketOutcome::Closed;  // dropped meanwhile
        }
        // The connection leaves the table and the usage list under the lock and is closed after it
        // is released, so its decoder runs unlocked.
        std::shared_ptr<TcpConnection> conn = std::move(it->second);
        connections_.erase(it);
        if (conn->usageListNode != List::kNone) idleConnByUsage_->Remove(conn->usageListNode);
        conn->usageListNode = List::kNone;
        lk.unlock();
        closeConnection(conn, captureBatch(), packet.Timestamp);
        sendEvent((packet.Flags & kFin) ? ConnectionState::CloseFin : ConnectionState::CloseRst);
        return PacketOutcome::Closed;
    }
    return dispatchData(lk, packet, key);
}

// Returns with lk still held only on the Control and Untracked paths; every path that reaches a
// decoder unlocks it first. The caller must check owns_lock.
PacketOutcome TcpConnectionSniffer::dispatchData(std::unique_lock<std::mutex>& lk, TcpPacket& packet, uint64_t key) {
    const bool hasPayload = !packet.Payload.empty();
    const bool syn = packet.Flags & kSyn;
    auto it = connections_.find(key);
    std::shared_ptr<TcpConnection> conn;

    if (it != connections_.end()) {
        conn = it->second;
        // Notes the time of the client's first pure ACK on a connection still waiting for its
        // first server data. It appears only in the latency log line.
        if (!hasPayload && !syn) {
            // Keep-alive or pure ACK.
            if (!conn->seenAck && packet.IsRequest && conn->ackTs == 0 && (packet.Flags & kAck))
                conn->ackTs = unixNs(packet.Timestamp);
            // Keep-alives refresh the connection's place in the usage list only when its last
            // payload was a request.
            if (conn->lastOpWasARequest) idleConnByUsage_->MoveToBack(conn->usageListNode);
            return PacketOutcome::Control;
        }
        idleConnByUsage_->MoveToBack(conn->usageListNode);
        // Any data clears the hint mark. The stale-hint sweep in hintLocked then skips the
        // connection, and disposeConnection no longer reports it as CloseHint.
        conn->hintedTs = 0;
        lk.unlock();
        if (!conn->seenAck) {
            // Measures handshake-to-answer latency once, on the first server payload of a
            // connection opened with a SYN. This happens only for inline connections whose answer
            // acknowledges exactly nextSequenceNumber, that is, all the request data so far. For
            // example, synTs 1,000,000,000 and now 1,250,000,000 send 250 ms. Values of 10 s or
            // more are not sent; those over 600 s are logged once.
            const int64_t now = unixNs(packet.Timestamp);
            if (!packet.IsRequest && hasPayload && conn->synTs != 0) {
                if (outputs_.synLatency && conn->synTs < now && conn->syncStatus.load() == SyncStatus::Inline &&
                    packet.AckSeq == conn->nextSequenceNumber) {
                    const int64_t lat = now - conn->synTs;
                    if (lat < 10'000'000'000LL) {
                        outputs_.synLatency->send(std::chrono::nanoseconds(lat));
                    } else if (lat > 600'000'000'000LL && !g_invalidLatencyLogged.exchange(true)) {
                        log::Printf(
                            "invalid latency {} == packet.ts={} - conn.synTs={} ; conn.ackTs={} now-ackTs={} "
                            "packet.IsIPv4={} conn.lastOpWasARequest={}  packet.AckSeq={}  len(packet.Payload)={} "
                            "packet.Flags={}",
                            gofmt::Duration(std::chrono::nanoseconds(lat)), now, conn->synTs, conn->ackTs,
                            gofmt::Duration(std::chrono::nanoseconds(now - conn->ackTs)), packet.IsIPv4,
                            conn->lastOpWasARequest, packet.AckSeq, packet.Payload.size(), packet.Flags);
                    }
                }
                // Ends the wait whether or not a latency was sent, so the measurement is tried at
                // most once.
                conn->seenAck = true;
            } else {
                // A server packet without payload reaching here must carry SYN, so it is the
                // SYN-ACK. That, or a repeated client SYN, keeps the wait open; any other packet
                // ends it.
                const bool synAck = !packet.IsRequest && !hasPayload && conn->synTs != 0;
                const bool repeatedSyn =
                    packet.IsRequest && syn && !(packet.Flags & kAck) && !hasPayload && conn->synTs != 0;
                if (!synAck && !repeatedSyn) conn->seenAck = true;
            }
        }
    } else {
        // Only a SYN in either direction, or a client packet with payload, starts tracking. Server
        // data and pure ACKs on unknown keys are ignored.
        if ((!hasPayload && !syn) || (!packet.IsRequest && !syn)) return PacketOutcome::Untracked;
        if (!handlerFactory_) return PacketOutcome::Untracked;
        // A full list evicts its least recently used connection. With a capacity of 1, each new
        // connection evicts the previous one.
        if (idleConnByUsage_->IsFull()) {
            const uint32_t front = idleConnByUsage_->Front();
            const uint64_t old = idleConnByUsage_->Remove(front);
            auto oit = connections_.find(old);
            // The node is cleared before the close, so nothing tries to remove it from the list a
            // second time.
            if (oit != connections_.end()) oit->second->usageListNode = List::kNone;
            // disposeConnection retakes the lock before returning, so the inserts below still
            // happen under g_mu.
            disposeConnection(lk, old, true, true, captureBatch());
        }
        conn = newConnection(key);
        conn->usageListNode = idleConnByUsage_->PushBack(key);
        connections_.emplace(key, conn);
        lk.unlock();
        // In Async mode every connection goes to the workers from its first packet.
        if (opts_.syncMode == CapSyncMode::Async) setAsyncMode(conn, captureBatch());
        // Only a bare client SYN marks a connection as seen from its handshake. Anything else
        // means the handshake was missed, so no latency is measured.
        if (packet.IsRequest && syn && !(packet.Flags & kAck) && !hasPayload) {
            sendEvent(ConnectionState::OpenSyn);
            conn->synTs = unixNs(packet.Timestamp);
        } else {
            conn->seenAck = true;
            sendEvent(ConnectionState::OpenNoSyn);
        }
    }

    if (hasPayload) {
        conn->lastOpWasARequest = packet.IsRequest;
        g_traffic.MarkSeen(packet.IsRequest);
    }

    // Also returned for InlineFinished and closing states: packets for a stopped or closing
    // connection are dropped here.
    PacketOutcome r = PacketOutcome::Finished;  // finished or closing: further data is ignored
    switch (conn->syncStatus.load()) {
        case SyncStatus::Inline: {
            // Inline decoders emit into the capture thread's batch.
            conn->sink.UseBatch(captureBatch());
            r = PushPacket(*conn, packet, opts_.reassembly);
            if (r == PacketOutcome::OverLimit) noteOverLimit(packet);
            // The compare-exchange moves the connection to InlineFinished and drops its buffers
            // only if it is still Inline. Later packets then fall to the default case.
            if (r == PacketOutcome::Stopped) {
                SyncStatus expect = SyncStatus::Inline;
                if (conn->syncStatus.compare_exchange_strong(expect, SyncStatus::InlineFinished)) {
                    conn->request.clear();
                    conn->response.clear();
                }
                sendEvent(ConnectionState::Encrypted);
            } else if (KeptBuffered(r) && opts_.syncMode == CapSyncMode::Auto) {
                setAsyncMode(conn, captureBatch());
            }
            break;
        }
        case SyncStatus::Worker:
            // Decoding happens on a worker; the capture thread only queues the packet.
            queuePacket(conn, packet);
            r = PacketOutcome::Queued;
            break;
        default: break;
    }
    return r;
}

// Retakes the lock before rethrowing, so the caller's lock state matches in both outcomes.
// hintedTs is read while the table entry is still locked, and it picks CloseHint when the
// connection was hint-created and never saw data.
void TcpConnectionSniffer::disposeConnection(std::unique_lock<std::mutex>& lk, uint64_t key, bool lru, bool releaseLock,
                                             EventBatch* batch) {
    auto it = connections_.find(key);
    if (it == connections_.end()) {
        log::Printf("disposeConnection failed for key {}", key);
        return;
    }
    std::shared_ptr<TcpConnection> conn = std::move(it->second);
    connections_.erase(it);
    const uint32_t hinted = conn->hintedTs;
    if (releaseLock) lk.unlock();
    try {
        closeConnection(conn, batch);
    } catch (...) {
        if (releaseLock) lk.lock();
        throw;
    }
    sendEvent(lru ? ConnectionState::CloseLru : hinted ? ConnectionState::CloseHint : ConnectionState::CloseDecoder);
    if (releaseLock) lk.lock();
}

// Inline connections are closed here. The Finally guard clears the handler and buffers and marks
// the connection Closed even if a decoder throws. Worker connections are sent a close item
// instead.
void TcpConnectionSniffer::closeConnection(const std::shared_ptr<TcpConnection>& conn, EventBatch* batch,
                                           std::optional<CaptureTime> endedAt) {
    const SyncStatus st = conn->syncStatus.load();
    if (st == SyncStatus::Inline || st == SyncStatus::InlineFinished) {
        conn->sink.UseBatch(batch);
        struct Finally {
            TcpConnection& c;
            ~Finally() {
                c.handler.reset();
                c.request.clear();
                c.response.clear();
                c.syncStatus.store(SyncStatus::Closed);
            }
        } finally{*conn};
        // A connection without a handler is only marked Closed by the guard.
        if (!conn->handler) return;
        // Only a decoder that never stopped gets its pending turns and the close time; one that
        // stopped is just cleared.
        if (st == SyncStatus::Inline) {
            FlushTurns(*conn);
            if (endedAt) conn->handler->OnClosed(*endedAt);
        }
        conn->handler->OnClear();
        conn->processingResponse = false;
    } else if (st == SyncStatus::Worker || st == SyncStatus::WorkerFinished) {
        SyncStatus expect = st;
        // The compare-exchange lets only one caller send the close item. The worker finishes the
        // connection in workerFinish, using the item's ended flag to decide whether to pass a
        // close time.
        if (conn->syncStatus.compare_exchange_strong(expect, SyncStatus::WorkerClosing)) {
            WorkItem item{TcpPacket{}, true, endedAt.has_value()};
            if (endedAt) item.packet.Timestamp = *endedAt;
            conn->pktChan->send(std::move(item));
            // A connection joins ready_ only when scheduled was false, so it is queued at most
            // once at a time.
            if (!conn->scheduled.exchange(true)) ready_->send(conn);
        }
    }
}

// Counts every dropped turn but limits the log. For example, if the last line was at 970 s, a drop
// at 1000 s is silent, while one after 1030 s logs again. A compare-exchange that fails means
// another thread has just logged.
void TcpConnectionSniffer::noteOverLimit(const TcpPacket& packet) {
    const uint64_t n = turnsOverLimit_.fetch_add(1, std::memory_order_relaxed) + 1;
    // A client that keeps sending huge statements must not flood the log: the first
    // drop is logged, then at most one line a minute with the count so far.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    int64_t last = lastOverLimitLog_.load(std::memory_order_relaxed);
    if (last != 0 && now - last < 60) return;
    // 0 means "never logged", so a clock reading of 0 is stored as 1.
    if (!lastOverLimitLog_.compare_exchange_strong(last, now == 0 ? 1 : now)) return;
    log::Warnf(
        "[{}] a {} longer than the reassembly allows (stream-length-limit {} segments, {} bytes a turn, {} bytes in "
        "all) was dropped on connection {}; {} dropped so far",
        device_, packet.IsRequest ? "request" : "response", opts_.reassembly.streamLengthLimit,
        opts_.reassembly.turnByteLimit, opts_.reassembly.budget ? opts_.reassembly.budget->limit : 0,
        packet.IsRequest ? packet.GetSrc() : packet.GetDst(), n);
}

// ---- worker mode -------------------------------------------------------------

void TcpConnectionSniffer::startPool() {
    // Uses workerThreads when it is positive. Otherwise it uses the hardware thread count clamped
    // to 2..8: 16 cores give 8 workers, and a count of 0 gives 2. ready_ holds twice the
    // usage-list capacity plus 1024 (1000 gives 3024), or 65536 when there is no list.
    std::call_once(poolOnce_, [this] {
        const unsigned hw = opts_.workerThreads > 0 ? static_cast<unsigned>(opts_.workerThreads)
                                                    : std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
        // Every worker-mode connection can be queued at most once at a time.
        ready_ = std::make_unique<Channel<std::shared_ptr<TcpConnection>>>(
            idleConnByUsage_ ? size_t(idleConnByUsage_->Capacity()) * 2 + 1024 : 65536);
        for (unsigned i = 0; i < hw; ++i) workers_.emplace_back([this] { workerLoop(); });
    });
}

// Each call adds one to activeAsyncConns_; workerFinish takes it off again. startPool ensures
// ready_ and the workers exist before any close item or packet is queued.
void TcpConnectionSniffer::setAsyncMode(const std::shared_ptr<TcpConnection>& conn, EventBatch* flushFirst) {
    // What the capture thread emitted for this connection goes before what its worker
    // will emit.
    if (flushFirst) flushFirst->Flush();
    startPool();
    // Each worker-mode connection gets its own bounded packet queue.
    conn->pktChan = std::make_unique<Channel<WorkItem>>(queues::kConnectionPackets);
    activeAsyncConns_.fetch_add(1);
    conn->syncStatus.store(SyncStatus::Worker);
}

void TcpConnectionSniffer::queuePacket(const std::shared_ptr<TcpConnection>& conn, const TcpPacket& packet) {
    WorkItem item{packet, false};
    // Save is called because the queued packet outlives the capture callback and must not point
    // into the capture buffer.
    if (!item.packet.Saved) item.packet.Save();
    conn->pktChan->send(std::move(item));
    if (!conn->scheduled.exchange(true)) ready_->send(conn);
}

// Marks a stopped decoder's connection finished in whichever mode it is in and drops its buffers.
// A connection already in another state keeps it, and only the event is sent.
void TcpConnectionSniffer::finishStop(TcpConnection& conn) {
    SyncStatus expect = SyncStatus::Inline;
    if (conn.syncStatus.compare_exchange_strong(expect, SyncStatus::InlineFinished)) {
        conn.request.clear();
        conn.response.clear();
    } else {
        expect = SyncStatus::Worker;
        if (conn.syncStatus.compare_exchange_strong(expect, SyncStatus::WorkerFinished)) {
            conn.request.clear();
            conn.response.clear();
        }
    }
    sendEvent(ConnectionState::Encrypted);
}

// Each worker keeps its own batch and flushes it after each connection it serves. receive returns
// empty once ready_ is closed, which ends the loop.
void TcpConnectionSniffer::workerLoop() {
    EventBatch batch(outputs_.decoder);
    while (auto conn = ready_->receive()) {
        workerServe(*conn, batch);
        batch.Flush();
    }
}

void TcpConnectionSniffer::workerServe(const std::shared_ptr<TcpConnection>& conn, EventBatch& batch) {
    conn->sink.UseBatch(&batch);
    for (;;) {
        // A bounded batch keeps one busy connection from starving the others.
        for (int n = 0; n < 64; ++n) {
            WorkItem slot;
            // Non-blocking: an empty queue ends this round early.
            if (!conn->pktChan || conn->pktChan->try_receive(slot) != RecvStatus::Ok) break;
            WorkItem* item = &slot;
            // A close item finishes the connection for good. scheduled stays set, so producers
            // never queue it again; workerFinish closes its packet channel.
            if (item->close) {
                workerFinish(*conn, false, batch,
                             item->ended ? std::optional<CaptureTime>(item->packet.Timestamp) : std::nullopt);
                return;
            }
            // After the decoder stops, or once the handler is gone, the remaining packets are
            // drained and discarded.
            if (conn->decoderStopped || !conn->handler) continue;
            try {
                const PacketOutcome r = PushPacket(*conn, item->packet, opts_.reassembly);
                if (r == PacketOutcome::OverLimit) noteOverLimit(item->packet);
                if (r == PacketOutcome::Stopped) {
                    conn->decoderStopped = true;
                    finishStop(*conn);
                }
            } catch (const std::exception& e) {
                // A decoder exception removes the connection from the table, but only if the entry
                // is still this connection. It is then finished as faulted, so its pending turns
                // are not flushed.
                log::Warnf("Recovered from panic: {} {}", device_, e.what());
                {
                    std::lock_guard<std::mutex> lk(g_mu);
                    auto it = connections_.find(conn->key);
                    if (it != connections_.end() && it->second == conn) {
                        if (conn->usageListNode != List::kNone && idleConnByUsage_)
                            idleConnByUsage_->Remove(conn->usageListNode);
                        conn->usageListNode = List::kNone;
                        connections_.erase(it);
                    }
                }
                workerFinish(*conn, true, batch, std::nullopt);
                return;
            }
        }
        // This connection's events go out before another worker may take it up, so
        // that they keep their order.
        batch.Flush();
        // Clears scheduled before checking the queue. A producer that sends after this will queue
        // the connection itself. If items remain and the exchange finds scheduled already set, a
        // producer has re-queued it, and this worker stops.
        conn->scheduled.store(false);
        if (!conn->pktChan || conn->pktChan->size() == 0) return;
        if (conn->scheduled.exchange(true)) return;                       // the producer re-queued it
        // Goes to the back of ready_ when there is room; if ready_ is full, this worker keeps
        // serving the connection.
        if (conn->pktChan->size() > 0 && ready_->try_send(conn)) return;  // let others run first
    }
}

// Exceptions during the final flush are logged, and the connection is still closed. The decoder's
// pending turns are flushed only if it neither stopped nor threw.
void TcpConnectionSniffer::workerFinish(TcpConnection& conn, bool faulted, EventBatch& batch,
                                        std::optional<CaptureTime> endedAt) {
    conn.sink.UseBatch(&batch);
    try {
        if (conn.handler) {
            if (!conn.decoderStopped && !faulted) {
                FlushTurns(conn);
                if (endedAt) conn.handler->OnClosed(*endedAt);
            }
            conn.handler->OnClear();
        }
    } catch (const std::exception& e) {
        log::Warnf("Recovered from panic: {} {}", device_, e.what());
    }
    conn.processingResponse = false;
    if (conn.pktChan) conn.pktChan->close();
    conn.handler.reset();
    conn.request.clear();
    conn.response.clear();
    // A faulted connection can still be in the table for a moment; mark it closed
    // before the count drops so the sniffer's shutdown sees a settled state.
    conn.syncStatus.store(SyncStatus::Closed);
    {
        // Decrementing under stateMu_ means a waiter in WaitAsyncConnsAtMost cannot check the
        // count between the change and the notify.
        std::lock_guard<std::mutex> lk(stateMu_);
        activeAsyncConns_.fetch_sub(1);
    }
    stateCv_.notify_all();
}

// ---- drop requests and hints ----------------------------------------------------

uint64_t NukeConnection(const std::string& origin) {
    const uint64_t key = OriginKey(origin);
    if (key == 0) return 0;
    // The request may come from a decoder called under the sniffer lock (a hint closing
    // connections), so it is only noted here; the next packet of any sniffer takes it.
    {
        std::lock_guard<std::mutex> lk(g_dropMu);
        g_pendingDrops.push_back(key);
    }
    g_dropsPending.store(true, std::memory_order_release);
    return key;
}

// Called under g_mu. Swapping the list and clearing the flag under g_dropMu means a request noted
// after the swap sets the flag again. Each key is marked on the first Sync-mode sniffer with a
// live connection for it; that sniffer's next packet does the close.
void TcpConnectionSniffer::scheduleDropsLocked() {
    std::vector<uint64_t> keys;
    {
        std::lock_guard<std::mutex> lk(g_dropMu);
        keys.swap(g_pendingDrops);
        g_dropsPending.store(false, std::memory_order_release);
    }
    for (uint64_t key : keys) {
        bool scheduled = false;
        if (g_registry) {
            for (auto& [name, s] : *g_registry) {
                // Sniffers in other sync modes are never asked to drop connections.
                if (s->opts_.syncMode != CapSyncMode::Sync) continue;
                auto it = s->connections_.find(key);
                if (it == s->connections_.end() || !it->second->handler) continue;
                if (!s->importantConninfos_) s->importantConninfos_ = std::make_unique<std::map<uint64_t, bool>>();
                (*s->importantConninfos_)[key] = false;
                log::Printf("Nuke scheduled for conn key {}", key);
                scheduled = true;
                break;
            }
        }
        if (!scheduled) log::Printf("Could not schedule a nuke for conn key {}", key);
    }
}

// The decoder-facing entry point for a drop request; it goes through the same deferred path.
uint64_t ConnectionSink::DropConnection(std::string_view origin) { return NukeConnection(std::string(origin)); }

// A known connection stores the record. Its hintedTs is refreshed only if it was hint-created, and
// in Sync mode an important record is queued for inline delivery. An unknown key is taken only
// when exactly one sniffer is registered. Setting taken stops the caller's loop.
void TcpConnectionSniffer::hintLocked(uint64_t key, const MetricAgentData& record, size_t n, bool& taken) {
    const uint32_t now = uptime();
    auto it = connections_.find(key);
    if (it != connections_.end() && it->second->handler) {
        TcpConnection& c = *it->second;
        c.SetConninfo(record);
        if (c.hintedTs != 0) c.hintedTs = now;
        if (opts_.syncMode == CapSyncMode::Sync && IsConninfoImportant(record)) {
            if (!importantConninfos_) importantConninfos_ = std::make_unique<std::map<uint64_t, bool>>();
            (*importantConninfos_)[key] = true;
        }
        taken = true;
        return;
    }
    if (n != 1) return;
    taken = true;
    // The sweep runs at most once every 30 units, and only once now exceeds 307. It closes
    // hint-created connections that saw no data, still hold their record and were hinted more than
    // 307 ago. For example, with now 400 and the last sweep at 300, a connection hinted at 80 is
    // closed.
    if (now > 307 && lastHintSweepTs_ < now - 30) {
        lastHintSweepTs_ = now;
        std::vector<uint64_t> stale;
        for (auto& [k, c] : connections_)
            if (c->hintedTs != 0 && c->hintedTs < now - 307 && c->HasConninfo() && c->handler) stale.push_back(k);
        std::unique_lock<std::mutex> dummy;  // the sweep closes with the lock kept
        for (uint64_t k : stale) {
            auto& c = connections_[k];
            if (c->usageListNode != List::kNone) idleConnByUsage_->Remove(c->usageListNode);
            c->usageListNode = List::kNone;
            if (importantConninfos_) importantConninfos_->erase(k);
            // Not the capture thread: the closed decoders' events go out at once.
            disposeConnection(dummy, k, false, false, nullptr);
        }
    }
    // Hints never take the last free slot of the usage list.
    if (idleConnByUsage_->SpaceLeft() <= 1) {
        log::Debugf("MetricAgentConninfoHint unknown connection and LRU full: {}", record.Name);
        return;
    }
    // IPv6 hints are ignored unless supportIPv6 is set.
    const bool v4 = GetIP(SplitHostAndPort(record.Name).first).size() == 4;
    if (!v4 && !opts_.supportIPv6) {
        log::Debugf("MetricAgentConninfoHint discarded IPv6 connection: {}", record.Name);
        return;
    }
    auto conn = newConnection(key);
    conn->SetConninfo(record);
    conn->hintedTs = now;
    // Placed at the front as least recently used, so a hinted connection that sees no data is the
    // first to be evicted.
    conn->usageListNode = idleConnByUsage_->PushFront(key);
    connections_.emplace(key, conn);
    // nullptr: there is no capture batch here to flush.
    if (opts_.syncMode == CapSyncMode::Async) setAsyncMode(conn, nullptr);
    sendEvent(ConnectionState::OpenHint);
    log::Debugf("MetricAgentConninfoHint added unknown connection: {}", record.Name);
}

// Only Type 2 records carry a name here. Any other type gets an empty name, which fails the same
// length check as names under 7 characters.
void MetricAgentConninfoHint(const MetricAgentData& record) {
    const std::string name = record.Type == 2 ? record.Name : std::string();
    if (name.size() < 7) {
        log::Debugf("MetricAgentConninfoHint: invalid host {}", name);
        return;
    }
    const uint64_t key = OriginKey(name);
    if (key == 0) return;
    std::lock_guard<std::mutex> lk(g_mu);
    const size_t n = g_registry ? g_registry->size() : 0;
    bool taken = false;
    if (g_registry) {
        for (auto& [dev, s] : *g_registry) {
            // Skips sniffers that have ended (no factory) or not yet begun (no usage list), and
            // stops at the first sniffer, in registry order, that takes the hint.
            if (!s->handlerFactory_ || !s->idleConnByUsage_) continue;
            s->hintLocked(key, record, n, taken);
            if (taken) return;
        }
    }
    log::Debugf("MetricAgentConninfoHint unknown connection and {} sniffers: {}", n, name);
}

}  // namespace ks
