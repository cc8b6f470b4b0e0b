/*
 * Checks the capture layer against recorded and hand-written capture files. BuildCaptureFilter's
 * text for given binds, subsampling and VLAN settings is compared with expected strings, and each
 * text is also compiled by libpcap. Pcap::OpenOffline returns a handle; SetFilter narrows it, and
 * LoopInPlace then passes each decoded TcpPacket to a callback, with an optional batch-end
 * callback after each buffer. LibpcapTcpPacketGenerator pulls the same packets one call at a time.
 * Files made at run time are written with libpcap's dump API into the test temp directory and
 * removed afterwards.
 */
#include "capture/pcap.h"

#include <gtest/gtest.h>

#include <pcap/pcap.h>

#include <cstdio>

namespace ks {
namespace {

// KS_TEST_DATA is a build-time macro naming the data root; fixtures sit under its pcap
// subdirectory.
std::string fixture(const char* name) { return std::string(KS_TEST_DATA) + "/pcap/" + name; }

std::vector<TcpEndpoint> eps(std::initializer_list<const char*> binds) {
    std::vector<TcpEndpoint> v;
    // emplace_back supplies a default TcpEndpoint that ParseTcpEndpoint fills in place; its result
    // is discarded, so every case relies on well-formed bind strings.
    for (const char* b : binds) ParseTcpEndpoint(b, v.emplace_back());
    return v;
}

// The expected texts show how settings shape the filter: binds sharing a port have that port
// factored out, and an IPv6 bind turns the prefix from "ip proto \tcp" into plain "tcp".
TEST(CaptureFilter, Texts) {
    struct Case {
        const char* name;
        std::vector<TcpEndpoint> binds;
        // sub is the subsampling setting. Per the expected texts the mask is (1<<sub)-1 over the
        // low byte of the client's port (tcp[1] inbound, tcp[3] outbound): 1 gives &1 and 2 gives
        // &3. 8 covers the whole byte, so the mask is dropped, and 12 is capped to 8; vlan/vlanId
        // add tagged alternatives, and dlt is the link type.
        int sub, vlan, vlanId, dlt;
        const char* want;
    } cases[] = {
        {"two binds one port", eps({"10.0.0.5:3306", "10.0.0.6:3306"}), 0, 0, 0, 1,
         "ip proto \\tcp and ((dst port 3306 and (dst host 10.0.0.5 or dst host 10.0.0.6)) or (src port 3306 and "
         "(src host 10.0.0.5 or src host 10.0.0.6)))"},
        {"single bind", eps({"127.0.0.1:3306"}), 0, 0, 0, 1,
         "ip proto \\tcp and ((dst host 127.0.0.1 and dst port 3306) or (src host 127.0.0.1 and src port 3306))"},
        {"subsampling 2", eps({"127.0.0.1:3306"}), 2, 0, 0, 1,
         "ip proto \\tcp and ((dst host 127.0.0.1 and dst port 3306 and tcp[1]&3=0) or (src host 127.0.0.1 and "
         "src port 3306 and tcp[3]&3=0))"},
        {"subsampling 8 has no mask", eps({"127.0.0.1:3306"}), 8, 0, 0, 1,
         "ip proto \\tcp and ((dst host 127.0.0.1 and dst port 3306 and tcp[1]=0) or (src host 127.0.0.1 and "
         "src port 3306 and tcp[3]=0))"},
        {"subsampling 12 is 8", eps({"127.0.0.1:3306"}), 12, 0, 0, 1,
         "ip proto \\tcp and ((dst host 127.0.0.1 and dst port 3306 and tcp[1]=0) or (src host 127.0.0.1 and "
         "src port 3306 and tcp[3]=0))"},
        {"ipv6 without subsampling term", eps({"127.0.0.1:3306", "[::1]:3306"}), 1, 0, 0, 1,
         "tcp and ((dst host 127.0.0.1 and dst port 3306 and tcp[1]&1=0) or (src host 127.0.0.1 and src port 3306 "
         "and tcp[3]&1=0) or (dst host ::1 and dst port 3306) or (src host ::1 and src port 3306))"},
        {"vlan 2 with id", eps({"127.0.0.1:3306"}), 0, 2, 7, 1,
         "(ip proto \\tcp and ((dst host 127.0.0.1 and dst port 3306) or (src host 127.0.0.1 and src port "
         "3306))) or ((vlan 7) and (ip proto \\tcp and ((dst host 127.0.0.1 and dst port 3306) or (src host "
         "127.0.0.1 and src port 3306)))) or (vlan and (ip proto \\tcp and ((dst host 127.0.0.1 and dst port 3306) "
         "or (src host 127.0.0.1 and src port 3306))))"},
        {"vlan ignored off ethernet", eps({"127.0.0.1:3306"}), 0, 2, 7, 113,
         "ip proto \\tcp and ((dst host 127.0.0.1 and dst port 3306) or (src host 127.0.0.1 and src port 3306))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument is a device name; it does not appear in any expected text.
        const std::string f = BuildCaptureFilter(c.binds, c.sub, c.vlan, c.vlanId, c.dlt, "dev");
        EXPECT_EQ(f, c.want);
        // libpcap compiles every one of them.
        pcap_t* dead = pcap_open_dead(c.dlt, 65535);
        bpf_program prog{};
        // Optimisation is on and the netmask unknown, since these filters never test broadcast
        // addresses.
        EXPECT_EQ(pcap_compile(dead, &prog, f.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0) << pcap_geterr(dead);
        pcap_freecode(&prog);
        pcap_close(dead);
    }
}

TEST(Pcap, OfflineLoopCountsAndFilters) {
    auto [p, err] = Pcap::OpenOffline(fixture("cli_basic.pcap"));
    ASSERT_FALSE(err) << err.text();
    // Link type 1 is libpcap's Ethernet (DLT_EN10MB).
    EXPECT_EQ(p->Datalink(), 1);
    auto st = p->Stats();
    ASSERT_TRUE(st) << st.error().text();
    // Nothing has been read yet, so the counters start at zero.
    EXPECT_EQ(st->Captured, 0u);
    EXPECT_TRUE(st->DecodeErr.empty());

    // Only the server's own direction.
    auto n = p->SetFilter("tcp and src port 3306");
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_GT(*n, 0);
    EXPECT_EQ(p->Filters, std::vector<std::string>{"tcp and src port 3306"});
    int seen = 0;
    // A false return keeps the loop going; packets handed over in place are not Saved copies,
    // unlike those from GetPacket.
    p->LoopInPlace(0, [&](TcpPacket& pkt) {
        EXPECT_EQ(pkt.Source, 3306);
        EXPECT_FALSE(pkt.Saved);
        ++seen;
        return false;
    });
    EXPECT_GT(seen, 10);
    st = p->Stats();
    // Captured counts only packets that passed the filter, so it matches the callback count
    // exactly.
    EXPECT_EQ(st->Captured, uint32_t(seen));
    EXPECT_NE(st->String().find("Captured: " + std::to_string(seen) + "\nDecodeErr: 0\n"), std::string::npos);

    // A filter that fails to compile is reported and not recorded, so Filters keeps its one entry.
    EXPECT_FALSE(p->SetFilter("tcp and and"));
    EXPECT_EQ(p->Filters.size(), 1u);
}

// The loop hands control back after every buffer of packets: a count is honoured
// across buffers, every packet of a file longer than one buffer is seen once, and the
// batch-end callback runs after each buffer, with nothing left behind at the end.
TEST(Pcap, LoopCountsAcrossBuffersAndFlushesBatches) {
    // A file of several buffers' worth: the same capture written over and over.
    const std::string path = ::testing::TempDir() + "/many_times.pcap";
    int perCopy = 0;
    int copies = 0;
    {
        char errbuf[PCAP_ERRBUF_SIZE];
        pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
        pcap_dumper_t* out = pcap_dump_open(dead, path.c_str());
        ASSERT_NE(out, nullptr);
        // On the first pass perCopy is still 0, so copies<2 drives it. After that, copies grow
        // until the total exceeds two chunks: with 52 packets per copy and a chunk of C, the loop
        // stops at the first copies where 52*copies > 2*C.
        for (; copies < 2 || perCopy * copies <= 2 * ks::kDispatchChunk; ++copies) {
            pcap_t* in = pcap_open_offline(fixture("cli_basic.pcap").c_str(), errbuf);
            ASSERT_NE(in, nullptr) << errbuf;
            pcap_pkthdr* h;
            const u_char* data;
            int n = 0;
            while (pcap_next_ex(in, &h, &data) == 1) {
                // libpcap's dump callback takes the dumper as its user pointer, hence the cast.
                pcap_dump(reinterpret_cast<u_char*>(out), h, data);
                ++n;
            }
            perCopy = n;
            pcap_close(in);
        }
        pcap_dump_close(out);
        pcap_close(dead);
    }
    const int total = perCopy * copies;
    ASSERT_GT(total, 2 * ks::kDispatchChunk) << "the file must span more than two buffers";

    const struct {
        int count;
        int want;
    } cases[] = {
        {0, total}, {-1, total}, {5, 5}, {ks::kDispatchChunk + 300, ks::kDispatchChunk + 300}, {total * 2, total}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        auto [p, err] = Pcap::OpenOffline(path);
        ASSERT_FALSE(err) << err.text();
        int seen = 0;
        int pending = 0;  // seen since the last batch end
        int flushed = 0;
        int batchEnds = 0;
        p->LoopInPlace(
            c.count,
            [&](TcpPacket&) {
                ++seen;
                ++pending;
                // pending is reset only by the batch-end callback, so a value above one chunk
                // means a buffer went out without its batch end.
                EXPECT_LE(pending, ks::kDispatchChunk) << "a batch longer than one buffer";
                return false;
            },
            [&](bool mustFlush) -> BatchDeadline {
                EXPECT_TRUE(mustFlush) << "a capture file's buffers go out as they are";
                flushed += pending;
                pending = 0;
                ++batchEnds;
                // Returning no deadline lets the loop go straight on to the next buffer.
                return std::nullopt;
            });
        EXPECT_EQ(seen, c.want);
        EXPECT_EQ(flushed, c.want) << "packets left behind after the last batch end";
        // Ceiling division: for want=5 at least one batch end, for kDispatchChunk+300 at least
        // two.
        EXPECT_GE(batchEnds, (c.want + ks::kDispatchChunk - 1) / ks::kDispatchChunk);
    }
    std::remove(path.c_str());
}

TEST(Pcap, BreakLoopFromCallbackAndGetPacket) {
    auto [p, err] = Pcap::OpenOffline(fixture("cli_basic.pcap"));
    ASSERT_FALSE(err);
    int seen = 0;
    // Returning true from the callback stops the loop, so the fourth packet is never delivered.
    p->LoopInPlace(0, [&](TcpPacket&) { return ++seen == 3; });
    EXPECT_EQ(seen, 3);

    auto [q, err2] = Pcap::OpenOffline(fixture("cli_basic.pcap"));
    ASSERT_FALSE(err2);
    // The generator takes ownership of the handle and yields Saved copies one call at a time.
    LibpcapTcpPacketGenerator gen(std::move(q));
    int total = 0;
    for (;;) {
        auto pkt = gen.GetPacket();
        if (!pkt) {
            // End of file is reported as an error value flagged is_eof, not as a missing packet.
            EXPECT_TRUE(pkt.error().is_eof());
            break;
        }
        EXPECT_TRUE(pkt->Saved);
        ++total;
    }
    // The fixture holds 52 TCP packets.
    EXPECT_EQ(total, 52);
}

TEST(Pcap, OpenErrors) {
    // The texts are libpcap's own, whichever way the file was opened.
    char errbuf[PCAP_ERRBUF_SIZE];
    const std::string notCapture = ::testing::TempDir() + "/not_a_capture.pcap";
    {
        FILE* f = std::fopen(notCapture.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("this is not a capture file, just text long enough for a header\n", f);
        std::fclose(f);
    }
    for (const std::string& path : {std::string("/nonexistent/x.pcap"), notCapture}) {
        SCOPED_TRACE(path);
        auto [p, err] = Pcap::OpenOffline(path);
        // Each open is repeated directly through libpcap so its error text can be compared word
        // for word.
        ASSERT_TRUE(err);
        ASSERT_EQ(pcap_open_offline(path.c_str(), errbuf), nullptr);
        EXPECT_EQ(err.text(), std::string(errbuf));
    }
    std::remove(notCapture.c_str());

    auto [good, gerr] = Pcap::OpenOffline(fixture("cli_basic.pcap"));
    ASSERT_FALSE(gerr) << gerr.text();
    int n = 0;
    // ++n < 0 is never true, so the loop reads the whole file through its buffering.
    good->LoopInPlace(0, [&](TcpPacket&) { return ++n < 0; });
    EXPECT_EQ(n, 52) << "every packet read through the file buffer";
}

// A replay must not end silently short of the file's end: a link type whose frames
// would all fail to decode is refused at the open, and a file cut short or with a
// damaged record header ends the loop with libpcap's reason after the records
// before it.
TEST(Pcap, FilesThatCannotBeReadWholeSayWhy) {
    const std::string radio = ::testing::TempDir() + "/radiotap.pcap";
    {
        // One all-zero 32-byte radiotap frame is enough: the open refuses the link type before any
        // frame is read.
        pcap_t* dead = pcap_open_dead(DLT_IEEE802_11_RADIO, 65535);
        pcap_dumper_t* d = pcap_dump_open(dead, radio.c_str());
        ASSERT_NE(d, nullptr) << pcap_geterr(dead);
        const u_char frame[32] = {};
        pcap_pkthdr h{};
        // caplen equal to len marks the frame as captured whole.
        h.caplen = h.len = sizeof frame;
        pcap_dump(reinterpret_cast<u_char*>(d), &h, frame);
        pcap_dump_close(d);
        pcap_close(dead);
    }
    auto [p, err] = Pcap::OpenOffline(radio);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("link type 127 (IEEE802_11_RADIO) is not supported"), std::string::npos) << err.text();
    std::remove(radio.c_str());

    const std::string real = std::string(KS_TEST_DATA) + "/real/";
    struct Case {
        std::string file;
        uint32_t records;  // read before the loop ends
        const char* why;   // in the error; null: read to the end
    } cases[] = {
        {real + "truncated_record.pcap", 17, "truncated dump file"},
        {real + "corrupt_record_header.pcap", 17, "2147483632"},
        {real + "cached_metadata_libmariadb.pcap", 34, nullptr},
        {real + "sll2_any.pcap", 16, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto [q, qerr] = Pcap::OpenOffline(c.file);
        ASSERT_FALSE(qerr) << qerr.text();
        uint32_t decoded = 0;
        // ++decoded == 0 stays false for these counts, so the loop runs until the file ends or
        // libpcap fails.
        const Error loop = q->LoopInPlace(0, [&](TcpPacket&) { return ++decoded == 0; });
        // CapturedCount and the callback count must agree: every record read up to the failure
        // still decodes.
        EXPECT_EQ(q->CapturedCount(), c.records);
        EXPECT_EQ(decoded, c.records) << "every record decodes";
        if (!c.why) {
            EXPECT_FALSE(loop) << loop.text();
            continue;
        }
        ASSERT_TRUE(loop);
        // A failing case must name both libpcap's reason and the file's path.
        EXPECT_NE(loop.text().find(c.why), std::string::npos) << loop.text();
        EXPECT_NE(loop.text().find(c.file), std::string::npos) << loop.text();
    }
}

}  // namespace
}  // namespace ks
