#include "tcp/sniffer.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "log/log.h"
#include "pipeline/pipeline.h"
#include "heap_in_use.h"
#include "recording_handler.h"

namespace ks {
namespace {

using namespace std::chrono_literals;
using testing::CallLog;
using testing::RecordingFactory;

constexpr uint32_t kServer = 0x0100007F;  // 127.0.0.1 as an address word
constexpr uint32_t kClient = 0x0200000A;  // 10.0.0.2

struct Harness {
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    ConnectionEventChannel events{1 << 18};
    SynLatencyChannel syn{1024};
    std::shared_ptr<TcpConnectionSniffer> sniffer;
    std::vector<std::unique_ptr<std::string>> keep;
    int64_t clock = 1'700'000'000'000'000'000;

    Harness(const std::string& device, int maxConn, CapSyncMode mode = CapSyncMode::Sync,
            testing::Policy policy = nullptr, bool ipv6 = false, UptimeSource uptime = nullptr, int64_t numProcs = 0) {
        Netdevice dev;
        dev.Name = device;
        ParseTcpEndpoint("127.0.0.1:3306", dev.Binds.emplace_back());
        CaptureOptionValues v;
        v.binding = "127.0.0.1:3306";
        v.supportIPv6 = ipv6 ? "true" : "false";
        v.captureMode = mode == CapSyncMode::Async ? "async" : mode == CapSyncMode::Auto ? "auto" : "sync";
        v.numProcs = numProcs;
        auto config = MakeCaptureConfig(v);
        EXPECT_TRUE(config) << config.error().text();
        SnifferOutputs outputs;
        outputs.connectionEvents = &events;
        outputs.synLatency = &syn;
        const CapturePipeline pipeline(*config, RecordingFactory(log, policy), outputs, std::move(uptime));
        auto s = pipeline.OpenFed(dev);
        EXPECT_TRUE(s) << s.error().text();
        sniffer = *s;
        sniffer->Begin(maxConn);
    }
    ~Harness() {
        if (sniffer) sniffer->End();
    }

    // A client (port) to server segment, or back.
    TcpPacket pkt(bool toServer, uint16_t port, uint32_t seq, uint32_t ack, const std::string& data,
                  uint16_t flags = kAck | kPsh, uint32_t client = kClient) {
        keep.push_back(std::make_unique<std::string>(data));
        TcpPacket p;
        p.SrcAddr0 = toServer ? client : kServer;
        p.DstAddr0 = toServer ? kServer : client;
        p.Source = toServer ? port : 3306;
        p.Dest = toServer ? 3306 : port;
        p.Seq = seq;
        p.AckSeq = ack;
        p.Flags = flags;
        p.HeaderLen = 40;
        p.Timestamp = CaptureTime(std::chrono::nanoseconds(clock += 1000));
        p.Payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(keep.back()->data()), data.size());
        return p;
    }
    PacketOutcome send(TcpPacket p) { return sniffer->Dispatch(p); }

    std::vector<ConnectionState> drainEvents() {
        std::vector<ConnectionState> v;
        ConnectionState s;
        while (events.try_receive(s) == RecvStatus::Ok) v.push_back(s);
        return v;
    }
};

using CS = ConnectionState;
using Events = std::vector<ConnectionState>;

TEST(Sniffer, DirectionAndConnectionCreation) {
    Harness h("t-direction", 10);
    // Server data to an unknown client never creates a connection.
    h.send(h.pkt(false, 40001, 100, 200, "greeting"));
    EXPECT_EQ(h.sniffer->ConnectionCount(), 0u);
    // Client data does, without SYN latency.
    h.send(h.pkt(true, 40001, 200, 100, "Q"));
    EXPECT_EQ(h.sniffer->ConnectionCount(), 1u);
    EXPECT_EQ(h.drainEvents(), Events{CS::OpenNoSyn});
    // The server's answer goes to the same connection (keyed by the client).
    h.send(h.pkt(false, 40001, 100, 201, "R"));
    EXPECT_EQ(h.sniffer->ConnectionCount(), 1u);
    auto calls = h.log->of(0);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].kind, "req");
    EXPECT_EQ(calls[1].origin, "10.0.0.2:40001");
    EXPECT_EQ(calls[2].kind, "resp");
    // A packet to some other host:port is a response keyed by its destination.
    h.send(h.pkt(false, 40002, 1, 1, "x", kAck | kPsh, 0x0900000A));
    EXPECT_EQ(h.sniffer->ConnectionCount(), 1u);
}

TEST(Sniffer, LruEvictionAtMaxConn) {
    Harness h("t-lru", 3);
    for (uint16_t port = 1; port <= 3; ++port) h.send(h.pkt(true, port, 10, 10, "Q"));
    h.send(h.pkt(true, 1, 11, 10, "Q"));  // port 1 is fresh again; port 2 is the oldest
    h.drainEvents();
    h.send(h.pkt(true, 4, 10, 10, "Q"));
    EXPECT_EQ(h.drainEvents(), (Events{CS::CloseLru, CS::OpenNoSyn}));
    EXPECT_EQ(h.sniffer->ConnectionCount(), 3u);
    // Handler 1 (port 2) was closed.
    auto calls = h.log->of(1);
    EXPECT_EQ(calls.back().kind, "clear");
    EXPECT_NE(h.log->of(0).back().kind, "clear");
}

TEST(Sniffer, PureAckRefreshesOnlyAWaitingConnection) {
    for (bool lastWasRequest : {true, false}) {
        SCOPED_TRACE(lastWasRequest);
        Harness h(lastWasRequest ? "t-ack1" : "t-ack2", 2);
        h.send(h.pkt(true, 1, 10, 10, "Q"));
        if (!lastWasRequest) h.send(h.pkt(false, 1, 10, 11, "R"));
        h.send(h.pkt(true, 2, 10, 10, "Q"));
        h.send(h.pkt(true, 1, 11, 11, "", kAck));  // pure ACK from port 1
        h.send(h.pkt(true, 3, 10, 10, "Q"));       // evicts the least recently used
        // Refreshed: port 2 goes (handler 1); not refreshed: port 1 goes (handler 0).
        const size_t evicted = lastWasRequest ? 1 : 0;
        EXPECT_EQ(h.log->of(evicted).back().kind, "clear");
        EXPECT_NE(h.log->of(1 - evicted).back().kind, "clear");
    }
}

TEST(Sniffer, FinAndRstClose) {
    Harness h("t-fin", 10, CapSyncMode::Sync, [](bool, TcpReader&) { return DecoderResponse::NeedMoreData; });
    h.send(h.pkt(true, 1, 10, 10, "aa"));
    h.send(h.pkt(true, 1, 12, 10, "bb"));
    h.send(h.pkt(true, 1, 14, 10, "FINDATA", kFin | kAck));
    EXPECT_EQ(h.sniffer->ConnectionCount(), 0u);
    std::vector<std::string> got;
    for (const auto& c : h.log->of(0)) got.push_back(c.kind + ":" + c.bytes);
    // The FIN's bytes join the buffered turn, which is flushed whole before the close.
    EXPECT_EQ(got, (std::vector<std::string>{"reset:", "req:aa", "req:aabbFINDATA", "closed:", "clear:"}));
    h.send(h.pkt(false, 1, 10, 22, "", kFin | kAck));  // the peer's FIN finds nothing
    EXPECT_EQ(h.drainEvents(), (Events{CS::OpenNoSyn, CS::CloseFin}));

    h.send(h.pkt(true, 2, 10, 10, "Q"));
    h.send(h.pkt(false, 2, 10, 11, "RSTDATA", kRst));
    EXPECT_EQ(h.drainEvents(), (Events{CS::OpenNoSyn, CS::CloseRst}));
    for (const auto& c : h.log->of(1)) EXPECT_EQ(c.bytes.find("RST"), std::string::npos);
}

TEST(Sniffer, SynToGreetingLatency) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds gap;
        bool sample;
    } cases[] = {{"50ms", 50ms, true}, {"20s", 20s, false}, {"700s", 700s, false}};
    std::vector<std::string> lines;
    log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
    uint16_t port = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(std::string("t-syn-") + c.name, 10);
        ++port;
        auto syn = h.pkt(true, port, 1000, 0, "", kSyn);
        h.send(syn);
        EXPECT_EQ(h.drainEvents(), Events{CS::OpenSyn});
        h.send(h.pkt(false, port, 5000, 1001, "", kSyn | kAck));
        h.send(h.pkt(true, port, 1001, 5001, "", kAck));
        h.clock = syn.Timestamp.time_since_epoch().count() + c.gap.count() - 1000;
        h.send(h.pkt(false, port, 5001, 1001, "greeting"));
        h.send(h.pkt(false, port, 5009, 1001, "more"));
        std::chrono::nanoseconds lat;
        std::vector<std::chrono::nanoseconds> got;
        while (h.syn.try_receive(lat) == RecvStatus::Ok) got.push_back(lat);
        if (c.sample) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], c.gap);
        } else {
            EXPECT_TRUE(got.empty());
        }
        // The greeting still reached the decoder.
        auto calls = h.log->of(0);
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](auto& x) { return x.bytes == "greeting"; }));
    }
    log::ResetSink();
    // The implausible gap is reported once, as a duration.
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](auto& l) { return l.find("invalid latency 11m40s == packet.ts=") != std::string::npos; }),
        1);
}

// A turn longer than stream-length-limit is dropped, counted once however many
// segments follow it, and logged; a second one soon after is counted but not logged
// again.
TEST(Sniffer, TurnsOverTheLimitAreCountedAndLoggedSparingly) {
    std::vector<std::string> lines;
    log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
    {
        Harness h("t-over-limit", 10, CapSyncMode::Sync,
                  [](bool, TcpReader&) { return DecoderResponse::NeedMoreData; });
        for (uint16_t port : {1, 2}) {
            for (uint32_t i = 0; i < 420; ++i) {
                using O = PacketOutcome;
                const O want = i == 0 ? O::Pending : i < 400 ? O::Buffered : i == 400 ? O::OverLimit : O::PastLimit;
                EXPECT_EQ(h.send(h.pkt(true, port, 10 + i, 100, "+")), want) << "segment " << i;
            }
            EXPECT_EQ(h.sniffer->TurnsOverLimit(), port);
        }
    }
    log::ResetSink();
    const auto logged = std::count_if(lines.begin(), lines.end(), [](auto& l) {
        return l.find(
                   "a request longer than the reassembly allows (stream-length-limit 400 segments, 8388608 bytes a "
                   "turn, 134217728 bytes in all) was dropped on connection "
                   "10.0.0.2:1; 1 dropped so far") != std::string::npos;
    });
    EXPECT_EQ(logged, 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](auto& l) { return l.find("stream-length-limit") != std::string::npos; }),
              1);
}

TEST(Sniffer, DecoderStopMarksTheConnectionEncrypted) {
    Harness h("t-enc", 10, CapSyncMode::Sync, [](bool req, TcpReader& r) {
        auto b = r.ReadByte();
        return (req && b && *b == 0x16) ? DecoderResponse::StopDecoding : DecoderResponse::Consumed;
    });
    h.send(h.pkt(true, 1, 10, 10, "\x16\x03\x01"));
    h.send(h.pkt(false, 1, 10, 13, "server hello"));
    h.send(h.pkt(true, 1, 13, 22, "more tls"));
    EXPECT_EQ(h.drainEvents(), (Events{CS::OpenNoSyn, CS::Encrypted}));
    for (const auto& c : h.log->of(0)) EXPECT_NE(c.kind, "resp");
}

// Many connections in worker mode: each connection's flights reach its decoder in
// order, never two at once, and shutdown waits for every worker.
TEST(Sniffer, WorkerModeKeepsPerConnectionOrder) {
    for (CapSyncMode mode : {CapSyncMode::Async, CapSyncMode::Auto}) {
        SCOPED_TRACE(int(mode));
        // Two calls for the same connection at once would find its key busy.
        std::mutex mu;
        std::set<std::string> busy;
        std::atomic<bool> overlap{false};
        // Auto mode switches once a decoder leaves data pending: the first request
        // of every connection asks for more.
        auto policy = [&, mode](bool req, TcpReader& r) {
            const std::string conn = req ? r.GetOrigin() : r.GetDestination();
            {
                std::lock_guard<std::mutex> lk(mu);
                if (!busy.insert(conn).second) overlap = true;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            {
                std::lock_guard<std::mutex> lk(mu);
                busy.erase(conn);
            }
            if (mode == CapSyncMode::Auto && req && r.Stream().size() == 1 && r.Stream().packets[0].Seq == 10)
                return DecoderResponse::NeedMoreData;
            return DecoderResponse::Consumed;
        };
        auto h = std::make_unique<Harness>(mode == CapSyncMode::Async ? "t-async" : "t-auto", 100, mode, policy);
        constexpr int kConns = 40, kTurns = 30;
        for (int t = 0; t < kTurns; ++t) {
            for (int c = 0; c < kConns; ++c) {
                const uint16_t port = uint16_t(1000 + c);
                const uint32_t cs = 10 + uint32_t(t), ss = 500 + uint32_t(t);
                h->send(h->pkt(true, port, cs, ss, std::string(1, char('A' + t % 26))));
                h->send(h->pkt(false, port, ss, cs + 1, std::string(1, char('a' + t % 26))));
            }
        }
        EXPECT_GT(h->sniffer->ActiveAsyncConns(), 0);
        auto sniffer = h->sniffer;
        h.reset();  // End(): closes every connection and waits for the workers
        EXPECT_EQ(sniffer->ActiveAsyncConns(), 0);
        EXPECT_FALSE(overlap);
    }
}

TEST(Sniffer, AsyncConnectionsSeeEveryFlightInOrder) {
    auto h = std::make_unique<Harness>("t-async-order", 100, CapSyncMode::Async);
    auto log = h->log;
    constexpr int kConns = 20, kTurns = 50;
    for (int t = 0; t < kTurns; ++t)
        for (int c = 0; c < kConns; ++c) {
            const uint16_t port = uint16_t(2000 + c);
            const uint32_t cs = 10 + uint32_t(t) * 4, ss = 500 + uint32_t(t) * 4;
            h->send(h->pkt(true, port, cs, ss, "Q" + std::to_string(t)));
            h->send(h->pkt(false, port, ss, cs + uint32_t(("Q" + std::to_string(t)).size()), "R" + std::to_string(t)));
        }
    h.reset();
    for (int c = 0; c < kConns; ++c) {
        std::vector<std::string> flights;
        for (const auto& call : log->of(size_t(c)))
            if (call.kind == "req" || call.kind == "resp") flights.push_back(call.bytes);
        ASSERT_EQ(flights.size(), size_t(2 * kTurns)) << "connection " << c;
        for (int t = 0; t < kTurns; ++t) {
            EXPECT_EQ(flights[size_t(2 * t)], "Q" + std::to_string(t));
            EXPECT_EQ(flights[size_t(2 * t + 1)], "R" + std::to_string(t));
        }
        EXPECT_EQ(log->of(size_t(c)).back().kind, "clear");
    }
}

// num-procs sets how many threads decode worker-mode connections.
TEST(Sniffer, NumProcsSetsTheWorkerThreads) {
    std::mutex mu;
    std::set<std::thread::id> threads;
    auto policy = [&](bool, TcpReader&) {
        {
            std::lock_guard<std::mutex> lk(mu);
            threads.insert(std::this_thread::get_id());
        }
        // Slow decoding, so that more workers, were there any, would take part.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        return DecoderResponse::Consumed;
    };
    auto h = std::make_unique<Harness>("t-one-worker", 100, CapSyncMode::Async, policy, false, nullptr, 1);
    for (int t = 0; t < 20; ++t)
        for (int c = 0; c < 20; ++c) {
            const uint16_t port = uint16_t(2000 + c);
            const uint32_t cs = 10 + uint32_t(t) * 2, ss = 500 + uint32_t(t) * 2;
            h->send(h->pkt(true, port, cs, ss, "Q"));
            h->send(h->pkt(false, port, ss, cs + 1, "R"));
        }
    h.reset();
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u) << "decoded on a worker, not the capture thread";
}

TEST(Sniffer, DropRequests) {
    Harness h("t-nuke", 10);
    h.send(h.pkt(true, 1, 10, 10, "Q"));
    h.send(h.pkt(true, 2, 10, 10, "Q"));
    h.drainEvents();
    EXPECT_EQ(NukeConnection("not an origin"), 0u);
    // The request is only noted; the next packet of any sniffer hands it over, and the
    // tracking sniffer acts on it at that same packet.
    const uint64_t key = NukeConnection("10.0.0.2:1");
    EXPECT_EQ(key, IPv4Key(kClient, 1));
    // A packet of the connection itself: the drop is refused as active.
    h.send(h.pkt(true, 1, 11, 10, "Q"));
    EXPECT_EQ(h.sniffer->ConnectionCount(), 2u);
    NukeConnection("10.0.0.2:1");
    h.send(h.pkt(true, 2, 11, 10, "Q"));
    EXPECT_EQ(h.sniffer->ConnectionCount(), 1u);
    EXPECT_EQ(h.drainEvents(), Events{CS::CloseDecoder});
}

TEST(Sniffer, ConnectionHints) {
    uint32_t now = 10;
    {
        Harness h("t-hint", 4, CapSyncMode::Sync, nullptr, false, [&] { return now; });
        auto hint = [](const std::string& origin, const std::string& running) {
            return MetricAgentData{2, origin, "17\n" + origin + "\napp\n0\n" + running};
        };
        MetricAgentConninfoHint(hint("10.0.0.2:1", "0"));
        EXPECT_EQ(h.sniffer->ConnectionCount(), 1u);
        EXPECT_EQ(h.drainEvents(), Events{CS::OpenHint});
        // IPv6 clients need IPv6 support.
        MetricAgentConninfoHint(hint("[2001:db8::1]:5", "0"));
        EXPECT_EQ(h.sniffer->ConnectionCount(), 1u);
        // Short names and other record types are ignored.
        MetricAgentConninfoHint(MetricAgentData{2, "1:2", ""});
        MetricAgentConninfoHint(MetricAgentData{1, "10.0.0.2:9", ""});
        EXPECT_EQ(h.sniffer->ConnectionCount(), 1u);

        // Traffic on the hinted connection delivers the hint at the turn change.
        h.send(h.pkt(true, 1, 10, 10, "Q"));
        auto calls = h.log->of(0);
        ASSERT_FALSE(calls.empty());
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](auto& c) { return c.kind == "conninfo"; }));

        // An important hint for a known connection is handed over on the next packet.
        MetricAgentConninfoHint(hint("10.0.0.2:1", "12"));
        h.send(h.pkt(true, 2, 10, 10, "other"));
        calls = h.log->of(0);
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.kind == "conninfo"; }), 2);

        // With one free place left no connection is created from a hint.
        h.send(h.pkt(true, 3, 10, 10, "Q"));
        h.drainEvents();
        MetricAgentConninfoHint(hint("10.0.0.2:7", "0"));
        EXPECT_EQ(h.sniffer->ConnectionCount(), 3u);

        // A hinted connection never seen in traffic goes at the first sweep > 307 s later.
        h.send(h.pkt(true, 3, 10, 10, "", kFin | kAck));
        MetricAgentConninfoHint(hint("10.0.0.2:8", "0"));
        EXPECT_EQ(h.sniffer->ConnectionCount(), 3u);
        h.drainEvents();
        now = 400;
        MetricAgentConninfoHint(hint("10.0.0.2:9", "0"));
        auto ev = h.drainEvents();
        EXPECT_EQ(ev, (Events{CS::CloseHint, CS::OpenHint}));
    }
}

TEST(Sniffer, FloodOfClientPortsStaysBounded) {
    constexpr int kMax = 8000, kPorts = 100000;
    Harness h("t-flood", kMax);
    size_t heapAfterFill = 0;
    size_t maxSeen = 0;
    for (int i = 0; i < kPorts; ++i) {
        const uint32_t client = kClient + (uint32_t(i >> 16) << 24);
        h.send(h.pkt(true, uint16_t(i & 0xffff), 10, 10, "SELECT 1", kAck | kPsh, client));
        if (i % 1000 == 0) maxSeen = std::max(maxSeen, h.sniffer->ConnectionCount());
        if (i == 2 * kMax) heapAfterFill = testing_heap::HeapInUse();
        if (i % 5000 == 0) h.keep.clear();  // the test's own payload copies
    }
    EXPECT_LE(maxSeen, size_t(kMax));
    EXPECT_EQ(h.sniffer->ConnectionCount(), size_t(kMax));
    auto ev = h.drainEvents();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), CS::CloseLru), kPorts - kMax);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), CS::OpenNoSyn), kPorts);
    // The heap does not grow with connections that came and went (the recording
    // decoders' logs aside, which hold a few bytes per handler).
    const size_t heapEnd = testing_heap::HeapInUse();
    if (heapAfterFill != 0) {
        EXPECT_LT(heapEnd, heapAfterFill + 64u * 1024 * 1024);
    }
}

TEST(Sniffer, OriginKeys) {
    EXPECT_EQ(OriginKey("10.0.0.2:1"), IPv4Key(kClient, 1));
    uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(OriginKey("[2001:db8::1]:3306"), IPv6Key(v6, 3306));
    // hash48: byte 5 = b0^b6^b10, byte 1 = b4^(b6+b7)^b14, ...
    uint8_t b[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint64_t h = uint64_t(1 ^ 7 ^ 11) << 40 | uint64_t(2 ^ 8 ^ 12) << 32 | uint64_t(3 ^ 9 ^ 13) << 24 |
                       uint64_t(4 ^ 10 ^ 14) << 16 | uint64_t(5 ^ 15 ^ 15) << 8 | uint64_t(6 ^ 19 ^ 16);
    EXPECT_EQ(IPv6Key(b, 7), h << 16 | 7);
    EXPECT_EQ(OriginKey("localhost:1"), 0u);
}

}  // namespace
}  // namespace ks

namespace ks {
namespace {

// In worker mode a decoder fault drops only its own connection.
TEST(Sniffer, WorkerFaultDropsOnlyThatConnection) {
    auto h = std::make_unique<Harness>("t-worker-fault", 10, CapSyncMode::Async, [](bool req, TcpReader& r) {
        uint8_t b = 0;
        r.Peek(std::span<uint8_t>(&b, 1));
        if (b == '!') throw ProgrammingFault("bad byte");
        return DecoderResponse::Consumed;
    });
    h->send(h->pkt(true, 1, 10, 10, "!"));
    h->send(h->pkt(true, 2, 10, 10, "Q"));
    // The faulted connection's worker lets go of it once it has left the table.
    ASSERT_TRUE(h->sniffer->WaitAsyncConnsAtMost(1, 10s));
    EXPECT_EQ(h->sniffer->ConnectionCount(), 1u);
    h->send(h->pkt(false, 2, 10, 11, "R"));
    auto log = h->log;
    h.reset();
    auto calls = log->of(1);
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](auto& c) { return c.kind == "resp"; }));
    EXPECT_EQ(log->of(0).back().kind, "clear");  // the faulted one was still cleared
}

}  // namespace
}  // namespace ks

namespace ks {
namespace {

// Every packet the sniffer is given comes back with what became of it.
TEST(Sniffer, EveryPacketHasAnOutcome) {
    using O = PacketOutcome;
    Harness h("t-outcome", 10, CapSyncMode::Sync, [](bool req, TcpReader& r) {
        uint8_t b = 0;
        r.Peek(std::span<uint8_t>(&b, 1));
        if (req && b == 0x16) return DecoderResponse::StopDecoding;
        return b == '+' ? DecoderResponse::NeedMoreData : DecoderResponse::Consumed;
    });
    struct Step {
        const char* what;
        TcpPacket packet;
        PacketOutcome want;
    } steps[] = {
        {"server data to an unknown client", h.pkt(false, 1, 100, 10, "greeting"), O::Untracked},
        {"FIN of an unknown client", h.pkt(true, 1, 10, 100, "", kFin | kAck), O::Untracked},
        {"pure ACK of an unknown client", h.pkt(true, 1, 10, 100, "", kAck), O::Untracked},
        {"SYN opens", h.pkt(true, 1, 9, 0, "", kSyn), O::Syn},
        {"request", h.pkt(true, 1, 10, 100, "Q"), O::Delivered},
        {"the same request again", h.pkt(true, 1, 10, 100, "Q"), O::Duplicate},
        {"pure ACK", h.pkt(false, 1, 100, 11, "", kAck), O::Control},
        {"response", h.pkt(false, 1, 100, 11, "R"), O::Delivered},
        {"response acknowledging too little", h.pkt(false, 1, 101, 10, "R"), O::Unacknowledged},
        {"request the decoder waits on", h.pkt(true, 1, 11, 102, "+1"), O::Pending},
        {"its continuation", h.pkt(true, 1, 13, 102, "+2"), O::Buffered},
        {"FIN closes", h.pkt(true, 1, 15, 102, "", kFin | kAck), O::Closed},
        {"TLS hello", h.pkt(true, 2, 10, 100, "\x16\x03\x01"), O::Stopped},
        {"after the decoder stopped", h.pkt(false, 2, 100, 13, "hello"), O::Finished},
    };
    for (auto& s : steps) EXPECT_EQ(PacketOutcomeName(h.send(s.packet)), PacketOutcomeName(s.want)) << s.what;
}

// Data that travels with a FIN is decoded before the connection closes, and the
// decoder hears of the close, with its time, after the last turns and before it is
// cleared; an RST's payload is not data. The same in either mode.
TEST(Sniffer, ConnectionEndsAfterTheDataItCarries) {
    struct Row {
        const char* what;
        bool toServer;
        std::string payload;
        uint16_t flags;
        std::vector<std::string> tail;  // the calls after "req:Q", "resp:R"
    };
    const Row rows[] = {
        {"client FIN with a last request", true, "QUIT", kFin | kAck | kPsh, {"reset", "req:QUIT", "closed", "clear"}},
        {"client FIN alone", true, "", kFin | kAck, {"closed", "clear"}},
        {"server FIN with a last response", false, "bye", kFin | kAck | kPsh, {"resp:bye", "closed", "clear"}},
        {"client RST with a payload", true, "junk", kRst | kAck, {"closed", "clear"}},
    };
    for (const CapSyncMode mode : {CapSyncMode::Sync, CapSyncMode::Async}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (mode == CapSyncMode::Sync ? " (sync)" : " (async)"));
            auto h = std::make_unique<Harness>("t-fin-data", 10, mode);
            h->send(h->pkt(true, 1, 10, 100, "Q"));
            h->send(h->pkt(false, 1, 100, 11, "R"));
            const TcpPacket last = row.toServer ? h->pkt(true, 1, 11, 101, row.payload, row.flags)
                                                : h->pkt(false, 1, 101, 11, row.payload, row.flags);
            EXPECT_EQ(h->send(last), PacketOutcome::Closed);
            EXPECT_EQ(h->sniffer->ConnectionCount(), 0u);
            auto log = h->log;
            h.reset();  // ends the sniffer: its workers are done with the connection
            std::vector<std::string> got;
            CaptureTime closedAt{};
            for (const auto& c : log->of(0)) {
                got.push_back(c.bytes.empty() ? c.kind : c.kind + ":" + c.bytes);
                if (c.kind == "closed") closedAt = c.time;
            }
            std::vector<std::string> want = {"reset", "req:Q", "resp:R"};
            want.insert(want.end(), row.tail.begin(), row.tail.end());
            EXPECT_EQ(got, want);
            EXPECT_EQ(closedAt, last.Timestamp);
        }
    }
}

// In worker mode the capture thread hands a connection's packets over.
TEST(Sniffer, WorkerModeQueues) {
    Harness h("t-outcome-async", 10, CapSyncMode::Async);
    EXPECT_EQ(h.send(h.pkt(true, 1, 10, 100, "Q")), PacketOutcome::Queued);
    EXPECT_EQ(h.send(h.pkt(false, 1, 100, 11, "R")), PacketOutcome::Queued);
}

}  // namespace
}  // namespace ks
