// Replays the recorded captures through the pipeline in file mode and compares the
// flights the decoder is offered with the MySQL exchanges tshark found in them.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "capture/packet_decode.h"
#include "pipeline/pipeline.h"
#include "tcp/recording_handler.h"

namespace ks {
namespace {

using testing::CallLog;

// KS_TEST_DATA names the test data directory; every capture and tshark listing lives under its
// pcap subdirectory.
std::string fixture(const std::string& name) { return std::string(KS_TEST_DATA) + "/pcap/" + name; }

// Returns a config that reads the named capture file instead of a live device. A bad config
// records a non-fatal failure and yields a default CaptureConfig, so the caller still gets a
// value.
CaptureConfig fileConfig(const std::string& file, const std::string& binding) {
    CaptureOptionValues v;
    v.dumpFile = fixture(file);
    v.binding = binding;
    auto c = MakeCaptureConfig(v);
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : CaptureConfig{};
}

// One run of consecutive traffic in a single direction, bounded by the times of its first and last
// piece. bytes is filled only by Replay; flights built from tshark leave it at 0.
struct Flight {
    bool request;
    int64_t first, last;  // Unix ns
    size_t bytes = 0;
};

// Flights per client port from tshark's listing: runs of rows in one direction.
std::map<int, std::vector<Flight>> tsharkFlights(const std::string& name) {
    // The listing sits next to the capture as <name>.tshark.txt.
    std::ifstream in(fixture(name + ".tshark.txt"));
    std::string line;
    std::getline(in, line);  // header
    std::map<int, std::vector<Flight>> out;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, '|')) f.push_back(cell);
        // Rows with fewer than eight '|'-separated fields are skipped. Field 1 holds the
        // timestamp, field 4 the source port and field 7 the destination port.
        if (f.size() < 8) continue;
        const int src = std::stoi(f[4]), dst = std::stoi(f[7]);
        // Traffic to port 3306 is a request, so the client is the other end of the row.
        const bool req = dst == 3306;
        const int client = req ? src : dst;
        // frame.time_epoch: seconds with nine decimals.
        const auto dot = f[1].find('.');
        // For "12.000000500", 12 × 1e9 + 500 gives 12000000500 ns. This holds only because the
        // fraction always has nine digits.
        const int64_t ns = std::stoll(f[1].substr(0, dot)) * 1'000'000'000LL + std::stoll(f[1].substr(dot + 1));
        auto& v = out[client];
        // A change of direction starts a new flight; otherwise only the end time of the current
        // flight moves forward.
        if (v.empty() || v.back().request != req)
            v.push_back({req, ns, ns});
        else
            v.back().last = ns;
    }
    return out;
}

// TCP payload bytes per client port and direction, straight from libpcap.
std::map<std::pair<int, bool>, size_t> payloadBytes(const std::string& name, uint64_t& wireBytes) {
    char err[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_open_offline(fixture(name + ".pcap").c_str(), err);
    std::map<std::pair<int, bool>, size_t> out;
    wireBytes = 0;
    pcap_pkthdr* h;
    const u_char* d;
    // pcap_next_ex returns 1 for each packet read; end of file or an error ends the loop.
    while (pcap_next_ex(p, &h, &d) == 1) {
        TcpPacket pkt;
        const PacketHeader ph{int32_t(h->ts.tv_sec), int32_t(h->ts.tv_usec), h->caplen, h->len};
        // Frames that do not decode as TCP are counted nowhere, neither in the payload map nor in
        // wireBytes.
        if (DecodeFrameInto(ph, {d, h->caplen}, pcap_datalink(p), pkt) != PktDecodeStatus::Ok) continue;
        const bool req = pkt.Dest == 3306;
        // Keyed by client port and direction, chosen by the same port-3306 rule tsharkFlights
        // uses.
        out[{req ? pkt.Source : pkt.Dest, req}] += pkt.Payload.size();
        // wireBytes also counts TCP/IP headers, so it can be compared with the change in the
        // pipeline's global byte statistics.
        wireBytes += pkt.Payload.size() + pkt.HeaderLen;
    }
    pcap_close(p);
    return out;
}

// Runs one capture file through CapturePipeline with a recording handler factory, then gathers the
// connection events and rebuilds each connection's flights from the call log. The constructor does
// all the work, and err holds the run's result for the test to check.
struct Replay {
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    // Events are drained only after RunFile returns, so everything the run reports has to fit in
    // this channel.
    ConnectionEventChannel events{4096};
    std::vector<ConnectionState> ev;
    std::map<int, std::vector<Flight>> flights;  // per client port
    std::set<int> encrypted;                     // clients whose decoder stopped at TLS
    Error err;

    explicit Replay(const std::string& name, testing::Policy policy = nullptr) {
        SnifferOutputs outputs;
        outputs.connectionEvents = &events;
        // Binds both IPv4 and IPv6 loopback so the same call also covers the ipv6 capture.
        err = CapturePipeline(fileConfig(name + ".pcap", "127.0.0.1:3306,[::1]:3306"),
                              testing::RecordingFactory(log, policy), outputs)
                  .RunFile();
        ConnectionState st;
        while (events.try_receive(st) == RecvStatus::Ok) ev.push_back(st);
        // Each handler in the log stands for one connection, and its calls are walked in the order
        // they were recorded.
        for (size_t h = 0; h < log->perHandler.size(); ++h) {
            int client = 0;
            std::vector<Flight> v;
            for (const auto& c : log->of(h)) {
                // Only request and response calls form flights; every other kind of call is
                // skipped.
                if (c.kind != "req" && c.kind != "resp") continue;
                const bool req = c.kind == "req";
                const auto [ip, port] = GetIPandPort(c.origin);
                // The client port comes from a request's origin. A handler that never saw a
                // request keeps client 0 and is left out of flights.
                if (req) client = port;
                if (req && c.bytes.size() > 5 && c.bytes.rfind("\x16\x03", 0) == 0 && c.bytes[5] == 1)
                    encrypted.insert(port);
                const int64_t t = c.time.time_since_epoch().count();
                // Uses the same grouping rule as tsharkFlights, and also adds up the byte count of
                // each call.
                if (v.empty() || v.back().request != req)
                    v.push_back({req, t, t, c.bytes.size()});
                else {
                    v.back().last = t;
                    v.back().bytes += c.bytes.size();
                }
            }
            // A later handler with the same client port replaces the earlier one.
            if (client) flights[client] = v;
        }
    }
};

// A decoder that stops at a TLS ClientHello, as the MySQL decoder does.
// A TLS record header (0x16 0x03 ..) carrying a ClientHello (handshake type 1).
DecoderResponse stopAtTls(bool req, TcpReader& rd) {
    uint8_t b[6];
    // If the six-byte peek does not succeed, the data is treated as not being a ClientHello and is
    // consumed.
    const bool hello = rd.Peek(b).second.ok() && b[0] == 0x16 && b[1] == 0x03 && b[5] == 0x01;
    // Only requests are ever stopped; responses are always consumed.
    return (req && hello) ? DecoderResponse::StopDecoding : DecoderResponse::Consumed;
}

class ReplayFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(ReplayFixture, FlightsMatchTshark) {
    const std::string name = GetParam();
    uint64_t wireBytes = 0;
    // The libpcap byte counts are taken independently of the pipeline and serve as the reference.
    const auto bytes = payloadBytes(name, wireBytes);
    // Global stats are sampled before and after so that bytes counted by earlier tests cancel out.
    // The two counters together must equal the header and payload bytes of every frame
    // payloadBytes decoded.
    const auto before = GetGlobalStats();
    Replay r(name, stopAtTls);
    ASSERT_FALSE(r.err) << r.err.text();
    const auto after = GetGlobalStats();
    EXPECT_EQ((after.first - before.first) + (after.second - before.second), wireBytes);

    const auto want = tsharkFlights(name);
    ASSERT_FALSE(want.empty());
    // The pipeline must see the same set of client connections as tshark, no more and no fewer.
    EXPECT_EQ(r.flights.size(), want.size());
    for (const auto& [client, tflights] : want) {
        SCOPED_TRACE("client port " + std::to_string(client));
        ASSERT_TRUE(r.flights.count(client));
        const auto& got = r.flights.at(client);
        // Equal flight counts per connection; a split or merged flight would fail here.
        ASSERT_EQ(got.size(), tflights.size());
        size_t reqBytes = 0, respBytes = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].request, tflights[i].request) << "flight " << i;
            // tshark lists a flight at the frames where its MySQL packets end.
            EXPECT_LE(got[i].first, tflights[i].first) << "flight " << i;
            EXPECT_GE(got[i].last, tflights[i].last) << "flight " << i;
            (got[i].request ? reqBytes : respBytes) += got[i].bytes;
        }
        // Every payload byte reached the decoder exactly once (up to the TLS
        // handshake, after which neither tshark nor the decoder reads on).
        if (r.encrypted.count(client)) continue;
        EXPECT_EQ(reqBytes, bytes.at({client, true}));
        EXPECT_EQ(respBytes, bytes.at({client, false}));
    }
    // Every connection opened with a SYN and closed with a FIN.
    EXPECT_EQ(std::count(r.ev.begin(), r.ev.end(), ConnectionState::OpenSyn), long(want.size()));
    EXPECT_EQ(std::count(r.ev.begin(), r.ev.end(), ConnectionState::CloseFin), long(want.size()));
}

// Each name must have a matching <name>.pcap and <name>.tshark.txt under the fixture directory.
INSTANTIATE_TEST_SUITE_P(Captures, ReplayFixture,
                         ::testing::Values("admin", "bigresult", "changeuser", "cli_basic", "compressed", "ipv6",
                                           "login_fail", "multi", "prepared", "ssl"));

// The TLS connection stops being decoded at its handshake; the plain one after it
// matches tshark.
TEST(Replay, TlsConnectionIsMarkedEncrypted) {
    Replay r("ssl", stopAtTls);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(std::count(r.ev.begin(), r.ev.end(), ConnectionState::Encrypted), 1);
    const auto want = tsharkFlights("ssl");
    // Only the flight directions of the plain connection are compared here; times and byte counts
    // are covered by FlightsMatchTshark on the same capture.
    ASSERT_TRUE(want.count(54714));
    const auto& got = r.flights.at(54714);
    ASSERT_EQ(got.size(), want.at(54714).size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].request, want.at(54714)[i].request);
    // The TLS connection's decoder saw the greeting, the SSL request and the
    // ClientHello, then nothing more.
    const auto& tls = r.flights.at(54712);
    EXPECT_LE(tls.size(), 4u);
}

TEST(Replay, StatisticsDuringAndAfterTheRun) {
    // Assigned after OpenFile; the decoder callback reads it only while RunSniffer is running, by
    // which time it is set.
    std::shared_ptr<TcpConnectionSniffer> sniffer;
    std::optional<Stat> during;
    auto log = std::make_shared<CallLog>();
    const CapturePipeline pipeline(fileConfig("cli_basic.pcap", "127.0.0.1:3306"),
                                   testing::RecordingFactory(log,
                                                             [&](bool, TcpReader&) {
                                                                 // Keeps the stats from the first decoder call only.
                                                                 if (!during) {
                                                                     auto st = sniffer->GetPacketStats();
                                                                     if (st) during = *st;
                                                                 }
                                                                 return DecoderResponse::Consumed;
                                                             }),
                                   SnifferOutputs{});
    auto s = pipeline.OpenFile();
    ASSERT_TRUE(s) << s.error().text();
    sniffer = *s;
    // The filter is built from the single binding: traffic to the server address and port, or from
    // it.
    EXPECT_EQ(sniffer->Filter(),
              "ip proto \\tcp and ((dst host 127.0.0.1 and dst port 3306) or (src host 127.0.0.1 and src port 3306))");
    // A clean end of file gives a falsy Error.
    EXPECT_FALSE(pipeline.RunSniffer(*sniffer));
    ASSERT_TRUE(during.has_value());
    // Exactly one connection is being tracked at the moment of the first decoder call.
    EXPECT_EQ(during->ConnTracked, 1u);
    EXPECT_GT(during->Captured, 0u);
    // Once the run is over, stats report end of file instead of values.
    EXPECT_TRUE(sniffer->GetPacketStats().error().is_eof());
}

TEST(Replay, OpenFailures) {
    auto factory = testing::RecordingFactory(std::make_shared<CallLog>());
    CaptureOptionValues v;
    v.dumpFile = "/nonexistent.pcap";
    v.binding = "127.0.0.1:3306";
    auto bad = CapturePipeline(*MakeCaptureConfig(v), factory, SnifferOutputs{}).OpenFile();
    ASSERT_FALSE(bad);
    // A prefix test: libpcap's own message follows the prefix, and the text ends with a newline.
    EXPECT_EQ(bad.error().text().rfind("OpenOffline(/nonexistent.pcap) failed: ", 0), 0u);
    EXPECT_EQ(bad.error().text().back(), '\n');
    // An IPv6 binding on the capture-file device without IPv6 support has no binds.
    v.dumpFile = fixture("cli_basic.pcap");
    v.binding = "[::1]:3306";
    v.supportIPv6 = "false";
    auto none = CapturePipeline(*MakeCaptureConfig(v), factory, SnifferOutputs{}).OpenFile();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "sniffer.setup error: KStestDEV()");
}

}  // namespace
}  // namespace ks

namespace ks {
namespace {

// A decoder fault on the capture thread ends the sniffer with that fault.
TEST(Replay, DecoderFaultEndsTheSniffer) {
    int calls = 0;
    auto log = std::make_shared<CallLog>();
    CaptureOptionValues v;
    v.dumpFile = fixture("cli_basic.pcap");
    v.binding = "127.0.0.1:3306";
    v.maxConn = 10;
    const CapturePipeline pipeline(*MakeCaptureConfig(v),
                                   testing::RecordingFactory(log,
                                                             [&](bool, TcpReader&) -> DecoderResponse {
                                                                 // The third decoder call throws. The fault has to
                                                                 // come back as RunSniffer's result rather than
                                                                 // escape the capture thread.
                                                                 if (++calls == 3)
                                                                     throw ProgrammingFault("decoder broke");
                                                                 return DecoderResponse::Consumed;
                                                             }),
                                   SnifferOutputs{});
    auto s = pipeline.OpenFile();
    ASSERT_TRUE(s);
    const Error err = pipeline.RunSniffer(**s);
    EXPECT_EQ(err.text(), "decoder broke");
    // No decoder call happens after the fault.
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE((*s)->GetPacketStats().error().is_eof());
}

}  // namespace
}  // namespace ks
