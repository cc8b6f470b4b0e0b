/*
 * Tests TcpReader over TcpStream packet lists built with add(). Readable bytes run only while
 * sequence numbers are contiguous and the acknowledgement number stays the same. A position is an
 * Offset of packet index and offset within that packet's payload. The tests check byte counts,
 * errors and Position after reads, peeks, seeks and segment-local advances, along with C-string
 * and delimiter scans, trimming, load validation and AppendData.
 */
#include "tcp/reader.h"

#include <gtest/gtest.h>

using ks::Offset;
using ks::TcpPacket;
using ks::TcpReader;
using ks::TcpStream;

namespace {

// Appends an owned packet with the given seq/ack and bytes.
void add(TcpStream& s, uint32_t seq, uint32_t ack, std::vector<uint8_t> bytes) {
    TcpPacket p;
    p.Seq = seq;
    p.AckSeq = ack;
    p.Payload = std::span<const uint8_t>(bytes.data(), bytes.size());
    // The span views the local vector, which is destroyed when add returns; after Save the stored
    // packet must own its bytes, or later reads would see freed memory.
    p.Save();
    s.packets.push_back(p);
}

}  // namespace

TEST(TcpReader, GapStopsReading) {
    TcpStream s;
    add(s, 100, 1, {1, 2, 3});
    add(s, 110, 1, {4, 5});  // gap: 103..109 missing
    TcpReader r(s);
    // 100 + 3 = 103, not 110, so the second packet is not contiguous and only the first packet's 3
    // bytes count.
    EXPECT_EQ(r.RemainingBytes(), 3u);
    uint8_t buf[4];
    // The 4-byte buffer asks for more than the 3 readable bytes, so the 3 bytes are copied and EOF
    // is reported.
    auto [n, err] = r.Read(buf);
    EXPECT_TRUE(err.is_eof());
    EXPECT_EQ(err.text(), "EOF");
    EXPECT_EQ(n, 3u);
    // Although 3 bytes were copied, the short read leaves the position where it started.
    EXPECT_EQ(r.Position(), (Offset{0, 0}));
}

TEST(TcpReader, DifferentAckStopsReading) {
    TcpStream s;
    add(s, 100, 1, {1, 2});
    // Sequence 102 is contiguous, but the acknowledgement changes from 1 to 2, so this packet is
    // not readable.
    add(s, 102, 2, {3});
    TcpReader r(s);
    EXPECT_EQ(r.RemainingBytes(), 2u);
    auto st = r.GetPayloadStats();
    EXPECT_EQ(st.totalPackets, 2u);
    EXPECT_EQ(st.readablePackets, 1u);
    EXPECT_EQ(st.readableBytes, 2u);
}

TEST(TcpReader, ReadsAcrossContiguousPackets) {
    TcpStream s;
    add(s, 100, 1, {1, 2});
    add(s, 102, 1, {3, 4, 5});  // 1,2,3 little-endian = 197121
    TcpReader r(s);
    auto v = r.ReadUintLE(3);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 197121u);
    // Three bytes are two from packet 0 and one from packet 1, so the reader ends at {1, 1}.
    EXPECT_EQ(r.Position(), (Offset{1, 1}));
    // Only bytes 4 and 5 are left, so a 3-byte read fails.
    auto w = r.ReadUintLE(3);
    EXPECT_FALSE(w);
    EXPECT_EQ(r.Position(), (Offset{1, 1})) << "a failed read does not move";
    auto b = r.ReadByte();
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, 4);
}

TEST(TcpReader, ReadEndingAtPacketEndStaysInThatPacket) {
    TcpStream s;
    add(s, 100, 1, {1, 2});
    add(s, 102, 1, {3});
    TcpReader r(s);
    uint8_t buf[2];
    ASSERT_FALSE(r.Read(buf).second);
    // The read ends exactly at packet 0's end and stays at {0, 2} rather than moving on to {1, 0}.
    EXPECT_EQ(r.Position(), (Offset{0, 2}));
    auto st = r.GetPayloadStats();
    // The stats cover only what lies past the position: packet 1's single byte.
    EXPECT_EQ(st.totalPackets, 1u);
    EXPECT_EQ(st.readablePackets, 1u);
    EXPECT_EQ(st.readableBytes, 1u);
    EXPECT_EQ(*r.ReadByte(), 3);
}

TEST(TcpReader, SegmentBytesEndAtTheSegmentAndAdvanceStaysInIt) {
    TcpStream s;
    add(s, 100, 1, {1, 2, 3});
    add(s, 103, 1, {4, 5});
    TcpReader r(s);
    auto seg = r.SegmentBytes();
    ASSERT_EQ(seg.size(), 3u) << "only the current segment, though 5 bytes are readable";
    EXPECT_EQ(seg[0], 1);
    // AdvanceInSegment moves within the current segment only: 2 of its 3 bytes.
    r.AdvanceInSegment(2);
    EXPECT_EQ(r.Position(), (Offset{0, 2}));
    EXPECT_EQ(r.SegmentBytes().size(), 1u);
    // One byte is left in the segment, so advancing 2 throws.
    EXPECT_THROW(r.AdvanceInSegment(2), ks::ProgrammingFault);
    EXPECT_EQ(r.Position(), (Offset{0, 2})) << "a refused advance does not move";
    r.AdvanceInSegment(1);
    EXPECT_TRUE(r.SegmentBytes().empty()) << "at a segment's end nothing is offered";
    EXPECT_EQ(*r.ReadByte(), 4) << "the general reads go on into the next segment";
    EXPECT_EQ(r.SegmentBytes().size(), 1u);
    EXPECT_EQ(r.SegmentBytes()[0], 5);
    TcpStream empty;
    EXPECT_TRUE(TcpReader(empty).SegmentBytes().empty());
}

// Reads within the current segment take a shorter path than reads across segments;
// both must agree with the stream seen as one byte sequence. Every start position
// (segment ends included) and every length, over segments of 3, 1 and 4 contiguous
// bytes and one of 2 after a gap.
TEST(TcpReader, ReadsFromEveryPositionAgreeWithTheFlatBytes) {
    TcpStream s;
    add(s, 100, 1, {10, 11, 12});
    add(s, 103, 1, {13});
    add(s, 104, 1, {14, 15, 16, 17});
    add(s, 200, 1, {20, 21});
    const std::vector<uint32_t> sizes = {3, 1, 4, 2};
    // Segments 0 to 2 form one contiguous run ending at flat byte 8. Segment 3 follows a gap and
    // is its own run, ending at 10.
    const std::vector<uint32_t> runEnd = {8, 8, 8, 10};  // flat end of each segment's contiguous run
    std::vector<uint32_t> base = {0};
    // base becomes {0, 3, 4, 8, 10}, the flat index where each segment starts.
    for (uint32_t z : sizes) base.push_back(base.back() + z);
    const std::vector<uint8_t> flat = {10, 11, 12, 13, 14, 15, 16, 17, 20, 21};
    // Where a read ending at flat byte e (exclusive) leaves the reader: in the segment
    // holding its last byte.
    auto endAt = [&](uint32_t ix, uint32_t e) {
        while (e > base[ix + 1]) ++ix;
        // Example: from segment 0, reading 4 bytes gives e = 4. Since 4 > base[1] = 3, ix becomes
        // 1, and the result is {1, 1}, the end of segment 1.
        return Offset{ix, e - base[ix]};
    };
    for (uint32_t ix = 0; ix < sizes.size(); ++ix) {
        for (uint32_t off = 0; off <= sizes[ix]; ++off) {
            const uint32_t g = base[ix] + off;
            const uint32_t readable = runEnd[ix] - g;
            // Lengths go one past what fits, so each position also tries a read that must fail.
            for (uint32_t n = 0; n <= readable + 1; ++n) {
                SCOPED_TRACE(testing::Message() << "from " << ix << "/" << off << ", " << n << " bytes");
                const Offset start{ix, off};
                const bool fits = n <= readable;
                // A zero-length or failing operation leaves the reader at start.
                const Offset end = n == 0 || !fits ? start : endAt(ix, g + n);
                TcpReader r(s);
                r.Load(start);
                EXPECT_EQ(r.HasBytes(n), fits);
                EXPECT_EQ(r.CanSeek(n, 1).ok(), fits);
                std::vector<uint8_t> buf(n, 0);
                auto [pn, perr] = r.Peek(buf);
                EXPECT_EQ(perr.ok(), fits);
                // A peek that does not fit still reports how many bytes were readable.
                EXPECT_EQ(pn, fits ? n : readable);
                if (fits) {
                    EXPECT_EQ(buf, std::vector<uint8_t>(flat.begin() + g, flat.begin() + g + n));
                }
                EXPECT_EQ(r.Position(), start);
                std::fill(buf.begin(), buf.end(), 0);
                auto [rn, rerr] = r.Read(buf);
                EXPECT_EQ(rerr.ok(), fits);
                EXPECT_EQ(rn, fits ? n : readable);
                if (fits) {
                    EXPECT_EQ(buf, std::vector<uint8_t>(flat.begin() + g, flat.begin() + g + n));
                }
                EXPECT_EQ(r.Position(), end);
                r.Load(start);
                auto [sd, serr] = r.Seek(n, 1);
                EXPECT_EQ(serr.ok(), fits);
                EXPECT_EQ(r.Position(), end);
                // This check is skipped at a segment's end, where SegmentBytes offers nothing.
                if (fits && n > 0 && end.packetOffset < sizes[end.packetIx]) {
                    EXPECT_EQ(r.SegmentBytes().size(), sizes[end.packetIx] - end.packetOffset);
                }
            }
        }
    }
}

TEST(TcpReader, CStringsAndDelimiters) {
    TcpStream s;
    // The flat stream is 0, a, b, c, 0, x, y across two contiguous packets.
    add(s, 0, 0, {0, 'a', 'b'});
    add(s, 3, 0, {'c', 0, 'x', 'y'});
    TcpReader r(s);
    auto e = r.ReadCString(false);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->empty());
    // The empty string still consumes its terminator.
    EXPECT_EQ(r.Position(), (Offset{0, 1}));
    auto abc = r.ReadCString(false);
    ASSERT_TRUE(abc);
    EXPECT_EQ(std::string(abc->begin(), abc->end()), "abc");
    // x and y have no terminator, so the read fails without accepting unterminated data and the
    // position stays {1, 2}.
    EXPECT_FALSE(r.ReadCString(false)) << "unterminated without acceptance";
    EXPECT_EQ(r.Position(), (Offset{1, 2}));
    auto xy = r.ReadCString(true);
    ASSERT_TRUE(xy);
    EXPECT_EQ(std::string(xy->begin(), xy->end()), "xy");
    auto none = r.ReadCString(true);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    r.Load({0, 0});
    // The 4 skipped bytes are 0, a, b and c, delimiter included. A missing delimiter skips
    // nothing, so the next read returns 0, x, y.
    EXPECT_EQ(r.SkipBytes('c'), 4u);
    EXPECT_EQ(r.SkipBytes('q'), 0u);
    auto rb = r.ReadBytes('y');
    ASSERT_TRUE(rb);
    EXPECT_EQ(rb->size(), 3u);
}

TEST(TcpReader, SeekAndTrim) {
    TcpStream s;
    // Four contiguous 20-byte packets share ack 7, and each byte equals its packet's index.
    for (uint32_t i = 0; i < 4; ++i) add(s, i * 20, 7, std::vector<uint8_t>(20, static_cast<uint8_t>(i)));
    TcpReader r(s);
    EXPECT_FALSE(r.CanSeek(1000000, 0));
    EXPECT_TRUE(r.CanSeek(1000, 1));
    EXPECT_TRUE(r.CanSeek(1, 5));
    auto [d, err] = r.Seek(70, 0);
    EXPECT_FALSE(err);
    EXPECT_EQ(d, 70);
    // 70 = 3 × 20 + 10, so the reader lands at {3, 10}.
    EXPECT_EQ(r.Position(), (Offset{3, 10}));
    Offset saved = r.TrimAndSave();
    // The three consumed packets are dropped, and the position is renumbered against the one that
    // remains.
    EXPECT_EQ(saved, (Offset{0, 10}));
    EXPECT_EQ(s.packets.size(), 1u);
    r.Load(saved);
    EXPECT_EQ(*r.ReadByte(), 3);
    EXPECT_TRUE(r.Seek(1000, 0).second);
    EXPECT_EQ(r.Position(), (Offset{0, 0})) << "a failed seek from the start stays at the start";
}

TEST(TcpReader, LoadValidatesPosition) {
    TcpStream s;
    add(s, 0, 0, {1, 2});
    add(s, 2, 0, {3});
    TcpReader r(s);
    // The index one past the last packet, with offset 0, is a valid empty position. Anything
    // beyond it throws.
    EXPECT_NO_THROW(r.Load({2, 0}));
    EXPECT_EQ(r.RemainingBytes(), 0u);
    EXPECT_THROW(r.Load({2, 1}), ks::ProgrammingFault);
    EXPECT_THROW(r.Load({3, 0}), ks::ProgrammingFault);
    try {
        r.Load({0, 5});
        FAIL();
    } catch (const ks::ProgrammingFault& e) {
        EXPECT_STREQ(e.what(), "validateStream ix=0 len(packets)=2 ; ofs=5 > len(payload)=2");
    }
}

TEST(TcpStream, AppendDataIsContiguous) {
    TcpStream s;
    const uint8_t a[] = {1, 2, 3}, b[] = {4};
    s.AppendData(a);
    s.AppendData(b);
    TcpReader r(s);
    EXPECT_EQ(r.RemainingBytes(), 4u);
    // The second packet's Seq follows the first packet's 3 bytes, so the stream reads as 4
    // contiguous bytes.
    EXPECT_EQ(s.packets[1].Seq, 3u);
}
