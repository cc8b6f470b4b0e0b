/*
 * Tests how MySQL compressed-protocol packets are pulled out of captured TCP data, and tests the
 * zlib inflate reader beneath that. Helpers build each compressed packet by hand. Its header is a
 * 3-byte little-endian payload length, a sequence byte, and a 3-byte uncompressed length that is 0
 * for a stored payload. The header is followed by the raw payload or its zlib stream. Each test
 * wraps the bytes in a TcpStream, reads them through a TcpReader, and checks three things: the
 * returned CompressedStatus, the plain bytes written to the output stream, and where the reader
 * was left. ExtractCompressedHeader is also checked on its own against the header rules.
 */
#include "mysql/compressed.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "test_util.h"

namespace ks::mysql {
namespace {

using namespace test;

// Compresses into a buffer sized by compressBound, the worst case for this input, then shrinks it
// to the length compress2 wrote back through n. EXPECT is used rather than ASSERT because gtest's
// ASSERT macros cannot be used in a function that returns a value.
Bytes zlibOf(const Bytes& in, int level = Z_DEFAULT_COMPRESSION) {
    uLongf n = compressBound(in.size());
    Bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, in.data(), in.size(), level), Z_OK);
    out.resize(n);
    return out;
}

// A compressed packet holding `plain`, deflated or stored.
Bytes zpkt(const Bytes& plain, bool deflate = true, uint8_t seq = 0) {
    // Stored form: the first length is the payload's own size and the uncompressed length is 0.
    // For example, an 11-byte payload gets the header 0B 00 00, the sequence byte, then 00 00 00.
    if (!deflate) return cat({le(plain.size(), 3), {seq}, le(0, 3), plain});
    Bytes z = zlibOf(plain);
    // Deflated form: the first length is the zlib stream's size, and the second is the plain size
    // that inflating must give back.
    return cat({le(z.size(), 3), {seq}, le(plain.size(), 3), z});
}

// Drains every byte left in an output stream into a string, so decoded packets can be compared as
// text.
std::string streamText(TcpStream& s) {
    TcpReader r(s);
    Bytes all(r.RemainingBytes());
    r.Read(all);
    return std::string(all.begin(), all.end());
}

TEST(Compressed, StoredPayloadIsPassedUnchanged) {
    // An 11-byte plain MySQL packet: the 3-byte length 7, sequence 0, the Query command byte and
    // the 6 bytes of SELECT. Sent stored, it must come out byte for byte.
    const Bytes eleven = cat({le(7, 3), {0}, {CommandByte(Command::Query)}, B("SELECT")});
    ASSERT_EQ(eleven.size(), 11u);
    TcpStream in = one(zpkt(eleven, false));
    TcpReader r(in);
    TcpStream out;
    ASSERT_EQ(ExtractCompressedPacket(r, out), CompressedStatus::Ok);
    EXPECT_EQ(streamText(out), std::string(eleven.begin(), eleven.end()));
    // The reader must have moved past the whole 18-byte compressed packet: 7 header bytes plus 11
    // payload bytes.
    EXPECT_EQ(r.RemainingBytes(), 0u);
}

TEST(Compressed, Statuses) {
    const Bytes a = query(std::string(100, 'a'));
    const Bytes b = query("SELECT '" + std::string(200, 'b') + "'");
    const Bytes za = zpkt(a), zb = zpkt(b);
    Bytes corrupt = za;
    // Flips every byte from index 9 on. This leaves the 7-byte packet header and the 2-byte zlib
    // header intact, so only the deflate data is damaged.
    for (size_t i = 9; i < corrupt.size(); ++i) corrupt[i] ^= 0x5A;
    // A zlib stream cut right after its two header bytes: zlib can make no progress.
    const Bytes headerOnly = cat({le(2, 3), {0}, le(50, 3), {0x78, 0x9C}});
    // Half of za's deflate bytes, declared as the packet's whole length. The packet is complete on
    // the wire, but its zlib stream stops midway.
    const size_t half = (za.size() - 7) / 2;
    const Bytes truncatedStream =
        cat({le(half, 3), {0}, le(a.size(), 3), Bytes(za.begin() + 7, za.begin() + 7 + half)});
    struct Case {
        const char* name;
        Bytes flight;
        CompressedStatus want;
        std::string text;  // decompressed text on success
    };
    // A deflated packet followed by a cut or by a plain packet gives Incomplete. A stored packet
    // followed by a plain packet gives NotCompressed. A flight cut inside its first packet gives
    // NeedMore. A plain ping is 5 bytes, short of the 7-byte header, so it cannot be judged yet.
    const std::vector<Case> cases = {
        {"one packet", za, CompressedStatus::Ok, std::string(a.begin(), a.end())},
        {"two packets in order", cat({za, zb}), CompressedStatus::Ok,
         std::string(a.begin(), a.end()) + std::string(b.begin(), b.end())},
        {"stored then deflated", cat({zpkt(b, false), za}), CompressedStatus::Ok,
         std::string(b.begin(), b.end()) + std::string(a.begin(), a.end())},
        {"plain query", query("SELECT 1"), CompressedStatus::NotCompressed, ""},
        {"plain ping (too short to tell)", pkt({CommandByte(Command::Ping)}), CompressedStatus::NeedMore, ""},
        {"cut 3 bytes into the second", cat({za, Bytes(zb.begin(), zb.begin() + 3)}), CompressedStatus::Incomplete, ""},
        {"cut inside the second", cat({za, Bytes(zb.begin(), zb.end() - 2)}), CompressedStatus::Incomplete, ""},
        {"cut inside the first", Bytes(za.begin(), za.end() - 2), CompressedStatus::NeedMore, ""},
        {"stored then garbage", cat({zpkt(b, false), query("SELECT 1")}), CompressedStatus::NotCompressed, ""},
        {"compressed then garbage", cat({za, query("SELECT 1")}), CompressedStatus::Incomplete, ""},
        {"corrupt deflate data", corrupt, CompressedStatus::NotCompressed, ""},
        {"zlib header only", headerOnly, CompressedStatus::NotCompressed, ""},
        {"stream cut short", truncatedStream, CompressedStatus::NotCompressed, ""},
        {"declared length larger than inflated",
         cat({le(za.size() - 7, 3), {0}, le(a.size() + 10, 3), Bytes(za.begin() + 7, za.end())}),
         CompressedStatus::NotCompressed, ""},
    };
    for (const auto& c : cases) {
        TcpStream in = one(c.flight);
        TcpReader r(in);
        TcpStream out;
        // Each case gets its own stream, reader and output, so no state carries over between
        // cases.
        EXPECT_EQ(ExtractCompressedPacket(r, out), c.want) << c.name;
        if (c.want == CompressedStatus::Ok) {
            EXPECT_EQ(streamText(out), c.text) << c.name;
            EXPECT_EQ(r.RemainingBytes(), 0u) << c.name;
        } else {
            // On any status but Ok, the reader is back at its start and nothing was written:
            // extraction is all or nothing.
            EXPECT_EQ(r.Position(), Offset{}) << c.name;
            EXPECT_TRUE(out.empty()) << c.name;
        }
    }
}

TEST(Compressed, PacketsSplitOverSegmentsAreJoined) {
    const Bytes a = query(std::string(3000, 'q'));
    const Bytes za = zpkt(a, true);
    // The first segment ends 5 bytes in, inside the 7-byte header, so the header itself has to be
    // joined across segments.
    TcpStream in = flight({Bytes(za.begin(), za.begin() + 5), Bytes(za.begin() + 5, za.end())});
    TcpReader r(in);
    TcpStream out;
    ASSERT_EQ(ExtractCompressedPacket(r, out), CompressedStatus::Ok);
    EXPECT_EQ(streamText(out), std::string(a.begin(), a.end()));
}

TEST(Compressed, InflatedSizeIsBounded) {
    // Each packet claims 16 MB of zeros; together they exceed what one flight may inflate to.
    const Bytes zeros(0xFFFFF0, 0);
    // Level 9 keeps each run of zeros small on the wire, so only the inflated size can trip the
    // bound.
    const Bytes z = zlibOf(zeros, 9);
    const Bytes one16 = cat({le(z.size(), 3), {0}, le(zeros.size(), 3), z});
    Bytes many;
    // Five such packets declare 5 × 0xFFFFF0 bytes of output, about 80 MB.
    for (int i = 0; i < 5; ++i) many = cat({many, one16});
    TcpStream in = one(many);
    TcpReader r(in);
    TcpStream out;
    EXPECT_EQ(ExtractCompressedPacket(r, out), CompressedStatus::NotCompressed);
    EXPECT_TRUE(out.empty());
}

TEST(Compressed, HeaderCheck) {
    struct Case {
        const char* name;
        Bytes bytes;
        uint32_t c, u;
    };
    // A rejected header reports compressedLen 0, and the short input also reports uncompressedLen
    // 0xFFFFFF. 0x78 0x9C is a valid zlib header: 0x789C = 30876 is a multiple of 31, and its low
    // nibble 8 names deflate. 0x79 names method 9, and 0x789D fails the multiple-of-31 check.
    const std::vector<Case> cases = {
        {"stored", cat({le(11, 3), {0}, le(0, 3), Bytes(11, 1)}), 11, 0},
        {"deflated", cat({le(10, 3), {0}, le(20, 3), {0x78, 0x9C}}), 10, 20},
        {"fewer than 7 bytes", {1, 0, 0, 0, 0, 0}, 0, 0xFFFFFF},
        {"zero length", cat({le(0, 3), {0}, le(0, 3)}), 0, 0},
        {"length above the limit", cat({le(0xFFFFF9, 3), {0}, le(0, 3)}), 0, 0},
        {"not smaller than uncompressed", cat({le(20, 3), {0}, le(20, 3), {0x78, 0x9C}}), 0, 0},
        {"no zlib header", cat({le(10, 3), {0}, le(20, 3), {0x79, 0x9C}}), 0, 0},
        {"zlib check bits wrong", cat({le(10, 3), {0}, le(20, 3), {0x78, 0x9D}}), 0, 0},
    };
    for (const auto& c : cases) {
        TcpStream in = one(c.bytes);
        TcpReader r(in);
        const CompressedHeader h = ExtractCompressedHeader(r);
        EXPECT_EQ(h.compressedLen, c.c) << c.name;
        EXPECT_EQ(h.uncompressedLen, c.u) << c.name;
        // A rejected header leaves the reader where it started; an accepted one consumes exactly
        // the 7 header bytes.
        if (c.c == 0) {
            EXPECT_EQ(r.Position(), Offset{}) << c.name;
        } else {
            EXPECT_EQ(r.RemainingBytes(), c.bytes.size() - 7) << c.name;
        }
    }
}

TEST(Compressed, InflateReader) {
    const Bytes plain = B(std::string(1000, 'z') + "tail");
    const Bytes z = zlibOf(plain);
    {
        auto rd = OpenInflateReader(z);
        ASSERT_TRUE(rd);
        Bytes out;
        Bytes buf(100);
        // Reads in 100-byte chunks. The 1004 plain bytes take about 11 reads, and the
        // 100-iteration cap only stops a reader that never reports an error.
        for (int i = 0; i < 100; ++i) {
            auto [n, err] = (*rd)->Read(buf);
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
            if (err) {
                EXPECT_TRUE(err.is_eof());
                break;
            }
        }
        EXPECT_EQ(out, plain);
        // After a clean end, Close reports no error, and a further Read still gives 0 bytes with
        // EOF.
        EXPECT_FALSE((*rd)->Close());
        auto [n, err] = (*rd)->Read(buf);
        EXPECT_EQ(n, 0u);
        EXPECT_TRUE(err.is_eof());
    }
    {
        Bytes bad = z;
        // Flips two bytes just past the 2-byte zlib header, so inflation fails partway through the
        // stream.
        bad[5] ^= 0xFF;
        bad[6] ^= 0xFF;
        auto rd = OpenInflateReader(bad);
        ASSERT_TRUE(rd);
        Bytes buf(plain.size());
        Error last;
        for (int i = 0; i < 10 && !last; ++i) last = (*rd)->Read(buf).second;
        ASSERT_TRUE(last);
        // -3 is zlib's Z_DATA_ERROR code. Close must then return the same error that the failing
        // Read did.
        EXPECT_EQ(last.text().rfind("cgzip: failed to inflate (-3): ", 0), 0u) << last.text();
        EXPECT_EQ((*rd)->Close().text(), last.text());
    }
}

}  // namespace
}  // namespace ks::mysql
