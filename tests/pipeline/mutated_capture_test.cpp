// Reassembly against damaged captures: the recorded captures are mutated (segments
// duplicated, neighbours swapped, segments dropped, payloads cut into smaller
// segments), written back with libpcap's dump writer, and replayed through the
// pipeline with the MySQL decoder. The query events must be those of the unmutated
// capture, or lack exactly what the mutation explains.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "log/log.h"
#include "mysql/decoder.h"
#include "pipeline/pipeline.h"
#include "pipeline/replay.h"
#include "tcp/recording_handler.h"

namespace ks {
namespace {

std::string fixture(const std::string& name) { return std::string(KS_TEST_DATA) + "/pcap/" + name + ".pcap"; }

// ---- frames ------------------------------------------------------------------

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xffff);
}

uint32_t sum16(const uint8_t* p, size_t n, uint32_t acc = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) acc += be16(p + i);
    if (n % 2) acc += uint32_t(p[n - 1]) << 8;
    return acc;
}
uint16_t fold(uint32_t acc) {
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<uint16_t>(~acc);
}

// One Ethernet frame carrying TCP over IPv4 or IPv6, with its layers located.
struct Frame {
    pcap_pkthdr hdr{};
    std::vector<uint8_t> bytes;
    size_t ip = 14, tcp = 0, payload = 0;
    bool v4 = true;

    size_t PayloadLen() const { return bytes.size() - payload; }
    uint32_t Seq() const { return be32(&bytes[tcp + 4]); }
    uint32_t Ack() const { return be32(&bytes[tcp + 8]); }
    uint8_t Flags() const { return bytes[tcp + 13]; }
    uint16_t SrcPort() const { return be16(&bytes[tcp]); }
    uint16_t DstPort() const { return be16(&bytes[tcp + 2]); }
    bool ToServer() const { return DstPort() == 3306; }
    uint16_t Client() const { return ToServer() ? SrcPort() : DstPort(); }
    bool Control() const { return (Flags() & 0x07) != 0; }  // FIN, SYN or RST

    // Locates the layers; false for anything but Ethernet + IP + TCP.
    bool Parse() {
        if (bytes.size() < 14) return false;
        const uint16_t type = be16(&bytes[12]);
        if (type == 0x0800) {
            v4 = true;
            tcp = ip + size_t(bytes[ip] & 0x0f) * 4;
            const size_t end = ip + be16(&bytes[ip + 2]);
            if (end > bytes.size()) return false;
            bytes.resize(end);  // drops Ethernet padding
        } else if (type == 0x86dd) {
            v4 = false;
            tcp = ip + 40;
            const size_t end = tcp + be16(&bytes[ip + 4]);
            if (end > bytes.size()) return false;
            bytes.resize(end);
        } else {
            return false;
        }
        payload = tcp + size_t(bytes[tcp + 12] >> 4) * 4;
        hdr.caplen = hdr.len = static_cast<uint32_t>(bytes.size());
        return payload <= bytes.size();
    }

    // Rewrites lengths and checksums after the payload or sequence number changed.
    void Fix() {
        const size_t tcpLen = bytes.size() - tcp;
        uint32_t pseudo = 0;
        if (v4) {
            put16(&bytes[ip + 2], static_cast<uint32_t>(bytes.size() - ip));
            put16(&bytes[ip + 10], 0);
            put16(&bytes[ip + 10], fold(sum16(&bytes[ip], tcp - ip)));
            pseudo = sum16(&bytes[ip + 12], 8) + 6 + static_cast<uint32_t>(tcpLen);
        } else {
            put16(&bytes[ip + 4], static_cast<uint32_t>(tcpLen));
            pseudo = sum16(&bytes[ip + 8], 32) + 6 + static_cast<uint32_t>(tcpLen);
        }
        put16(&bytes[tcp + 16], 0);
        put16(&bytes[tcp + 16], fold(sum16(&bytes[tcp], tcpLen, pseudo)));
        hdr.caplen = hdr.len = static_cast<uint32_t>(bytes.size());
    }
};

using Frames = std::vector<Frame>;

Frames readCapture(const std::string& path) {
    char err[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_open_offline(path.c_str(), err);
    EXPECT_NE(p, nullptr) << err;
    Frames out;
    if (!p) return out;
    EXPECT_EQ(pcap_datalink(p), DLT_EN10MB);
    pcap_pkthdr* h;
    const u_char* d;
    while (pcap_next_ex(p, &h, &d) == 1) {
        Frame f;
        f.hdr = *h;
        f.bytes.assign(d, d + h->caplen);
        if (f.Parse()) out.push_back(std::move(f));
    }
    pcap_close(p);
    return out;
}

void writeCapture(const Frames& frames, const std::string& path) {
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 262144);
    pcap_dumper_t* dump = pcap_dump_open(dead, path.c_str());
    ASSERT_NE(dump, nullptr) << pcap_geterr(dead);
    for (const Frame& f : frames) pcap_dump(reinterpret_cast<u_char*>(dump), &f.hdr, f.bytes.data());
    pcap_dump_close(dump);
    pcap_close(dead);
}

// ---- mutations ---------------------------------------------------------------

// A mutated capture and the client ports of the connections the mutation changed.
struct Mutated {
    Frames frames;
    std::set<uint16_t> touched;
};

bool isData(const Frame& f) { return f.PayloadLen() > 0 && !f.Control(); }

// Cuts every data segment into segments of at most `size` payload bytes, numbered on
// from its sequence number, with the original's capture time. Segments with FIN, SYN
// or RST stay whole: their payload is never read.
Mutated resegment(const Frames& in, size_t size) {
    Mutated out;
    for (const Frame& f : in) {
        if (!isData(f) || f.PayloadLen() <= size) {
            out.frames.push_back(f);
            continue;
        }
        out.touched.insert(f.Client());
        for (size_t off = 0; off < f.PayloadLen(); off += size) {
            Frame c = f;
            const size_t n = std::min(size, f.PayloadLen() - off);
            c.bytes.assign(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(f.payload));
            c.bytes.insert(c.bytes.end(), f.bytes.begin() + static_cast<std::ptrdiff_t>(f.payload + off),
                           f.bytes.begin() + static_cast<std::ptrdiff_t>(f.payload + off + n));
            put32(&c.bytes[c.tcp + 4], f.Seq() + static_cast<uint32_t>(off));
            if (off + n < f.PayloadLen()) c.bytes[c.tcp + 13] &= static_cast<uint8_t>(~0x08);  // PSH on the last
            c.Fix();
            out.frames.push_back(std::move(c));
        }
    }
    return out;
}

// Flights: runs of data segments of one connection and direction with one
// acknowledgement number, as index lists in capture order.
std::vector<std::vector<size_t>> flights(const Frames& f) {
    std::map<std::tuple<uint16_t, bool, uint32_t>, size_t> open;
    std::vector<std::vector<size_t>> out;
    for (size_t i = 0; i < f.size(); ++i) {
        if (!isData(f[i])) continue;
        const auto key = std::make_tuple(f[i].Client(), f[i].ToServer(), f[i].Ack());
        auto it = open.find(key);
        if (it == open.end()) {
            open[key] = out.size();
            out.push_back({i});
        } else {
            out[it->second].push_back(i);
        }
    }
    return out;
}

// Every data segment twice in a row.
Mutated duplicateData(const Frames& in) {
    Mutated out;
    for (const Frame& f : in) {
        out.frames.push_back(f);
        if (isData(f)) out.frames.push_back(f);
    }
    return out;
}

// Swaps segments k and k+1 of every flight whose segment k+1 directly follows k.
Mutated swapInFlights(const Frames& in, size_t k) {
    Mutated out{in, {}};
    for (const auto& fl : flights(in)) {
        if (fl.size() > k + 1 && fl[k] + 1 == fl[k + 1]) {
            std::swap(out.frames[fl[k]], out.frames[fl[k + 1]]);
            out.touched.insert(in[fl[k]].Client());
        }
    }
    return out;
}

Mutated dropWhere(const Frames& in, const std::function<bool(size_t)>& drop) {
    Mutated out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (!drop(i)) {
            out.frames.push_back(in[i]);
        } else if (isData(in[i])) {
            out.touched.insert(in[i].Client());
        }
    }
    return out;
}

Mutated dropPureAcks(const Frames& in) {
    return dropWhere(in, [&in](size_t i) { return in[i].PayloadLen() == 0 && !in[i].Control(); });
}

// The last segment of every server flight of three or more.
Mutated dropLastOfLongResponses(const Frames& in) {
    std::set<size_t> last;
    for (const auto& fl : flights(in))
        if (fl.size() > 2 && !in[fl[0]].ToServer()) last.insert(fl.back());
    return dropWhere(in, [&last](size_t i) { return last.count(i) != 0; });
}

// ---- events ------------------------------------------------------------------

// What must survive a mutation: everything but times.
struct EventKey {
    std::string action, verb, digest, user, database, error;
    uint64_t rows = 0;
    auto tie() const { return std::tie(action, verb, digest, user, database, error, rows); }
    bool operator==(const EventKey& o) const { return tie() == o.tie(); }
    bool operator<(const EventKey& o) const { return tie() < o.tie(); }
};
std::ostream& operator<<(std::ostream& os, const EventKey& e) {
    return os << e.action << "|" << e.verb << "|" << e.digest << "|" << e.user << "|" << e.database << "|" << e.error
              << "|" << e.rows;
}

// Events per client origin, in emission order.
using Events = std::map<std::string, std::vector<EventKey>>;

Events replay(const std::string& path, const std::string& binding, int streamLengthLimit = 400) {
    ReplayOptions o;
    o.file = path;
    o.binding = binding;
    o.streamLengthLimit = streamLengthLimit;
    Events out;
    // Each replay decodes with a configuration of its own, from the option defaults.
    auto decoder = mysql::MakeDecoderConfig(mysql::DecoderSettings{});
    EXPECT_TRUE(decoder) << decoder.error().text();
    if (!decoder) return out;
    const Error err = ReplayCaptureFile(o, *decoder, [&](const QueryEventPtr& e) {
        out[e->Origin()].push_back(EventKey{std::string(e->Action()), std::string(e->Verb()), std::string(e->Digest()),
                                            std::string(e->User()), std::string(e->Database()), std::string(e->Error()),
                                            e->AffectedRows()});
    });
    EXPECT_FALSE(err) << err.text();
    return out;
}

size_t count(const Events& e) {
    size_t n = 0;
    for (const auto& [origin, v] : e) n += v.size();
    return n;
}

class MutatedCaptures : public ::testing::Test {
protected:
    static void SetUpTestSuite() { log::SetLevel(log::ERROR); }
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("ks-mutated-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static std::string binding(const std::string& capture) {
        return capture == "ipv6" ? "[::1]:3306" : "127.0.0.1:3306";
    }
    // The events of the mutated capture, written to a file first.
    Events replayMutated(const std::string& capture, const Frames& frames, int limit = 400) {
        const std::string path = (dir_ / (capture + ".pcap")).string();
        writeCapture(frames, path);
        return replay(path, binding(capture), limit);
    }

    std::filesystem::path dir_;
};

const char* const kCaptures[] = {"admin",      "bigresult", "changeuser", "cli_basic", "compressed",
                                 "login_fail", "multi",     "prepared",   "ssl",       "ipv6"};

// Rewriting a capture without changing it gives the same events: the reader and
// writer of the test are sound.
TEST_F(MutatedCaptures, RoundTripChangesNothing) {
    for (const char* capture : kCaptures) {
        SCOPED_TRACE(capture);
        const Events want = replay(fixture(capture), binding(capture));
        ASSERT_GT(count(want), 0u);
        EXPECT_EQ(replayMutated(capture, readCapture(fixture(capture))), want);
    }
}

// Cut into 10-byte segments, every payload byte still reaches a decoder that takes
// what it is given, once and in order: what the decoder does with short packets is
// its own affair.
TEST_F(MutatedCaptures, EveryByteOfACutCaptureReachesTheDecoder) {
    for (const char* capture : kCaptures) {
        SCOPED_TRACE(capture);
        const Frames frames = readCapture(fixture(capture));
        std::map<std::pair<uint16_t, bool>, std::string> want;  // (client, request) -> bytes
        for (const Frame& f : frames)
            if (isData(f))
                want[{f.Client(), f.ToServer()}].append(f.bytes.begin() + static_cast<std::ptrdiff_t>(f.payload),
                                                        f.bytes.end());
        const std::string path = (dir_ / (std::string(capture) + ".pcap")).string();
        writeCapture(resegment(frames, 10).frames, path);

        CaptureOptionValues v;
        v.dumpFile = path;
        v.binding = binding(capture);
        v.streamLengthLimit = 0;
        auto log = std::make_shared<testing::CallLog>();
        ASSERT_FALSE(
            CapturePipeline(*MakeCaptureConfig(v), testing::RecordingFactory(log), SnifferOutputs{}).RunFile());
        std::map<std::pair<uint16_t, bool>, std::string> got;
        for (size_t h = 0; h < log->perHandler.size(); ++h) {
            // A handler's connection is the client of its requests (the greeting comes first).
            const auto calls = log->of(h);
            uint16_t client = 0;
            for (const auto& c : calls)
                if (c.kind == "req" && client == 0) client = GetIPandPort(c.origin).second;
            for (const auto& c : calls)
                if (c.kind == "req" || c.kind == "resp") got[{client, c.kind == "req"}] += c.bytes;
        }
        EXPECT_EQ(got, want);
    }
}

// One row of a family: a mutation, and the captures where it changes the events
// (and why); everywhere else the events must be exactly those of the original.
struct Row {
    const char* name;
    std::function<Mutated(const Frames&)> mutate;
    std::set<std::string> differing;
};

class MutationFamily : public MutatedCaptures {
protected:
    void check(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            for (const char* capture : kCaptures) {
                SCOPED_TRACE(std::string(row.name) + " on " + capture);
                const Events want = replay(fixture(capture), binding(capture));
                const Mutated m = row.mutate(readCapture(fixture(capture)));
                const Events got = replayMutated(capture, m.frames);
                if (!row.differing.count(capture)) {
                    EXPECT_EQ(got, want);
                    continue;
                }
                // An explained difference: the connections the mutation left alone
                // are untouched, and none of the changed ones gains events.
                EXPECT_NE(got, want) << "the difference this row explains is gone";
                std::set<std::string> origins;
                for (const auto& [o, v] : want) origins.insert(o);
                for (const auto& [o, v] : got) origins.insert(o);
                for (const std::string& o : origins) {
                    const auto w = want.count(o) ? want.at(o) : std::vector<EventKey>{};
                    const auto g = got.count(o) ? got.at(o) : std::vector<EventKey>{};
                    const auto port = static_cast<uint16_t>(std::stoi(o.substr(o.rfind(':') + 1)));
                    if (!m.touched.count(port))
                        EXPECT_EQ(g, w) << o << " was not mutated";
                    else
                        EXPECT_LE(g.size(), w.size()) << o;
                }
            }
        }
    }
};

// Retransmissions: a segment seen twice is read once.
TEST_F(MutationFamily, Duplicates) {
    check({
        {"every data segment twice", duplicateData, {}},
        {"every data segment twice, cut at 536",
         [](const Frames& f) { return duplicateData(resegment(f, 536).frames); },
         {}},
    });
}

// The same bytes in smaller segments, down to 10 bytes, where a server greeting, an
// OK or an error packet is cut short in the first segment of its turn: the decoder
// waits for the rest of the packet, and the events are those of the original.
TEST_F(MutationFamily, Resegmenting) {
    check({
        {"cut at 1448", [](const Frames& f) { return resegment(f, 1448); }, {}},
        {"cut at 536", [](const Frames& f) { return resegment(f, 536); }, {}},
        {"cut at 10", [](const Frames& f) { return resegment(f, 10); }, {}},
    });
}

// Neighbours swapped. Within a command cut into segments reassembly restores the
// order. Where the swapped segments are whole commands the client sent back to back
// (a statement close and the next prepare, in prepared and compressed), the decoder
// has consumed what came before them, so each is offered as it arrives, in the
// swapped order, and the server's answer is matched to the wrong command. Swapping
// the first two segments of a turn abandons the exchange by design: the segment
// that belongs before what the decoder already read is a gap in the stream, the
// exchange in progress is reported as one whose answer was lost and the session goes
// on (multi: the multi-statement's rows are lost; in bigresult the result set's
// event is the same either way).
TEST_F(MutationFamily, Reordering) {
    check({
        {"second and third of a flight swapped, cut at 536",
         [](const Frames& f) { return swapInFlights(resegment(f, 536).frames, 1); },
         {"compressed", "prepared"}},
        {"first and second of a flight swapped, cut at 536",
         [](const Frames& f) { return swapInFlights(resegment(f, 536).frames, 0); },
         {"multi"}},
    });
}

// Lost segments. Pure acknowledgements carry nothing the decoder needs. A lost last
// segment of a long response takes the end of that response with it: in multi the
// final OK packet of the multi-statement, and with it the affected rows.
TEST_F(MutationFamily, Drops) {
    check({
        {"pure ACKs dropped", dropPureAcks, {}},
        {"last segment of long responses dropped, cut at 536",
         [](const Frames& f) { return dropLastOfLongResponses(resegment(f, 536).frames); },
         {"multi"}},
    });
}

}  // namespace
}  // namespace ks

namespace ks {
namespace {

// A client that sends its next requests before the first answer (Connector/J's
// pipelining), on a network where the server answers before they reach it: each
// answer acknowledges only the requests that came before it. The capture is the
// recorded loopback session with the acknowledgements of the two answers that follow
// a pipelined flight moved back to the end of the first request of that flight.
TEST_F(MutatedCaptures, AnswersAcknowledgingPartOfAPipelinedFlight) {
    const std::string original = std::string(KS_TEST_DATA) + "/real/pipeline_connectorj.pcap";
    const Events want = replay(original, "127.0.0.1:3306");
    ASSERT_EQ(count(want), 15u);
    Frames frames = readCapture(original);
    // Every server segment with data that follows two or more client data segments sent
    // since the last answer acknowledges only the first of them.
    size_t moved = 0;
    std::vector<uint32_t> unanswered;  // ends of the client segments since the last answer
    for (Frame& f : frames) {
        if (f.PayloadLen() == 0) continue;
        if (f.ToServer()) {
            unanswered.push_back(f.Seq() + static_cast<uint32_t>(f.PayloadLen()));
            continue;
        }
        if (unanswered.size() >= 2 && f.Ack() == unanswered.back()) {
            put32(&f.bytes[f.tcp + 8], unanswered.front());
            ++moved;
        }
        unanswered.clear();
    }
    ASSERT_GE(moved, 2u) << "the capture has two pipelined flights";
    EXPECT_EQ(replayMutated("pipeline_partial_ack", frames), want);
}

}  // namespace
}  // namespace ks
