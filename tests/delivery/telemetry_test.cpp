/*
 * Checks the telemetry helpers the senders rely on: metric-name scrubbing, digit digesting,
 * turning a Sample into Observations, and the text line format with its parser. It also covers the
 * binary frame, a 16-byte header of length, count, host and timestamp followed by value, type
 * byte, length byte and name for each observation. Binary tests encode into fixed buffers, decode
 * the result and require equality, covering exact-fit limits, the 255-byte name cap, truncation,
 * random data and garbage input.
 */
#include "delivery/telemetry.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <random>

#include "core/error.h"

namespace ks {
namespace {

TEST(ScrubMetricNameComponent, Table) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"My DB-01", "my_db_01"},    {"__x", "x"},         {"", ""}, {"___", ""}, {"a?b", "a?b"}, {"fe80::1", "fe80_1"},
        {"10.0.0.5", "10_0_0_5"},    {"x--", "x_"},  // a trailing run still becomes one '_'
        {"\xc3\xa9t\xc3\xa9", "t_"}, {"ABCxyz", "abcxyz"},
    };
    // Letters are lowercased, each run of other characters becomes one '_', a leading run is
    // dropped, and '?' passes through unchanged. Non-ASCII bytes count as separators too.
    for (const auto& c : cases) EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << c.in;
}

TEST(DigestNumbers, Table) {
    // Each run of digits collapses to a single '?'; for example "db12_3" has two runs and gives
    // "db?_?".
    EXPECT_EQ(DigestNumbers("db12_3"), "db?_?");
    EXPECT_EQ(DigestNumbers("shop_01"), "shop_?");
    EXPECT_EQ(DigestNumbers("nodigits"), "nodigits");
    EXPECT_EQ(DigestNumbers("0123456789"), "?");
    EXPECT_EQ(DigestNumbers(""), "");
}

TEST(GetObservations, CarriesHostAndTimestamp) {
    Sample s;
    s.Host = 7;
    s.Timestamp = 1234;
    s.Add("a", 1, 'c');
    s.Add("b", 2, 'g');
    auto obs = GetObservations(s);
    ASSERT_EQ(obs.size(), 2u);
    for (const auto& o : obs) {
        EXPECT_EQ(o.Host, 7u);
        EXPECT_EQ(o.Timestamp, 1234u);
        // Observations built from a sample carry rate 0.
        EXPECT_EQ(o.Rate, 0);
        EXPECT_EQ(o.Value, o.Name == "a" ? 1 : 2);
        EXPECT_EQ(o.Type, o.Name == "a" ? 'c' : 'g');
    }
}

TEST(EncodeObservationText, Table) {
    // The first five fields of an Observation are host, name, value, type and timestamp.
    struct Case {
        Observation o;
        std::string want;
    } cases[] = {
        {{42, "a.b", 1.5, 'c', 0, 0}, "42 a.b 1.5 c"},
        {{0, "a.b", 1.5, 'c', 0, 0}, "a.b 1.5 c"},
        {{1, "x", 2500, 't', 0, 0}, "1 x 2.5us t"},
        {{1, "x", 12345678, 'd', 0, 0}, "1 x 12345678 d"},
        {{1, "x", 1e21, 'g', 0, 0}, "1 x 1000000000000000000000 g"},  // no exponent
        {{1, "x", 0.1, 'g', 0, 0}, "1 x 0.1 g"},                      // shortest round trip
        {{1, "x", -3, 'g', 0, 0}, "1 x -3 g"},
        {{18446744073709551615ull, "x", 0, 'c', 0, 0}, "18446744073709551615 x 0 c"},
    };
    // Host 0 drops the host field. Timing values are written divided by 1000 with a "us" suffix,
    // so 2500 becomes "2.5us". Other values use the shortest decimal that round-trips, never an
    // exponent.
    for (const auto& c : cases) {
        std::string out;
        EncodeObservationText(c.o, out);
        EXPECT_EQ(out, c.want);
    }
}

TEST(DecodeObservationText, ReadsBackWhatTheEncoderWrites) {
    const Observation cases[] = {
        {42, "a.b", 1.5, 'c', 0, 0},
        {0, "a.b", 1.5, 'c', 0, 0},
        {1, "x", 2500, 't', 0, 0},
        {1, "x", 12345678, 'd', 0, 0},
        {1, "x", 1e21, 'g', 0, 0},
        {1, "x", -3, 'g', 0, 0},
        {18446744073709551615ull, "host.queries.q.00000000000000ff.tput", 0, 'c', 0, 0},
        {7, "x", std::numeric_limits<double>::infinity(), 'g', 0, 0},
    };
    for (const Observation& want : cases) {
        std::string line;
        EncodeObservationText(want, line);
        Observation got;
        // Every encoder output, including infinity and the largest host, parses back to an equal
        // Observation.
        ASSERT_TRUE(DecodeObservationText(line, got)) << line;
        EXPECT_EQ(got, want) << line;
    }
}

TEST(DecodeObservationText, RefusesMalformedLines) {
    for (const char* line : {
             "",                 // empty
             "a.b 1",            // no type
             "a.b 1 x",          // unknown type
             "a.b 1 cc",         // type of two bytes
             "1 a.b 1 c extra",  // five fields
             "-1 a.b 1 c",       // host not a number
             "1x a.b 1 c",       // host with a tail
             "a.b 1.5.5 c",      // value with a tail
             "a.b one c",        // value not a number
             "a.b  1 c",         // empty field
             "a.b 1 c ",         // trailing space
             "1 x 2.5ms t",      // a timing in another unit
         }) {
        Observation o;
        EXPECT_FALSE(DecodeObservationText(line, o)) << '"' << line << '"';
    }
    // Names may be up to 255 bytes, the same cap the binary length byte imposes.
    Observation o;
    EXPECT_FALSE(DecodeObservationText(std::string(256, 'n') + " 1 c", o)) << "name over 255 bytes";
    EXPECT_TRUE(DecodeObservationText(std::string(255, 'n') + " 1 c", o));
}

TEST(EncodeObservation, UnknownTypeIsAProgrammingFault) {
    std::string out;
    Observation o{1, "x", 1, 'z', 0, 0};
    // Both encoders throw on an unknown type instead of producing output.
    EXPECT_THROW(EncodeObservationText(o, out), ProgrammingFault);
    uint8_t buf[64];
    EXPECT_THROW(EncodeObservationsBinbuf(std::span(&o, 1), buf), ProgrammingFault);
}

TEST(EncodeObservationsBinbuf, LayoutByteForByte) {
    std::vector<Observation> obs = {
        {0x0102030405060708ull, "ab", 1.0, 'c', 0x0A0B0C0D, 0},
        {0x0102030405060708ull, "xyz", -2.5, 'g', 0x0A0B0C0D, 0},
    };
    uint8_t buf[508];
    // The 0xEE fill shows which bytes the encoder touched.
    std::memset(buf, 0xEE, sizeof buf);
    auto r = EncodeObservationsBinbuf(obs, buf);
    ASSERT_EQ(r.observations, 2u);
    // 16 header bytes, then 10 bytes per observation plus its name: 10 + 2 and 10 + 3.
    ASSERT_EQ(r.bytes, 16u + 12 + 13);
    // Multi-byte fields are big-endian, and the observations of a frame share one host and
    // timestamp.
    const std::vector<uint8_t> want = {
        0x00, 41,                                                               // total length
        0x00, 2,                                                                // count
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,                         // host
        0x0A, 0x0B, 0x0C, 0x0D,                                                 // timestamp
        0x3F, 0xF0, 0,    0,    0,    0,    0,    0,    'c', 2, 'a', 'b',       // 1.0
        0xC0, 0x04, 0,    0,    0,    0,    0,    0,    'g', 3, 'x', 'y', 'z',  // -2.5
    };
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + r.bytes), want);
    EXPECT_EQ(buf[r.bytes], 0xEE);  // nothing written past the datagram
}

TEST(EncodeObservationsBinbuf, NineOfThirtyFortyByteNames) {
    std::vector<Observation> obs;
    for (int i = 0; i < 30; ++i) {
        std::string name(40, 'a');
        name[0] = static_cast<char>('a' + i % 26);
        obs.push_back({5, name, double(i), 'c', 99, 0});
    }
    uint8_t buf[kDatagramBufferSize];
    std::span<const Observation> rest(obs);
    std::vector<size_t> counts;
    std::vector<Observation> decoded;
    while (!rest.empty()) {
        // Each 40-byte name costs 50 bytes, so 16 + 9 * 50 = 466 fits in 508 while a tenth would
        // need 516. The 30 observations therefore split 9, 9, 9, 3.
        auto r = EncodeObservationsBinbuf(rest, buf);
        ASSERT_GT(r.observations, 0u);
        EXPECT_LE(r.bytes, kDatagramBufferSize);
        counts.push_back(r.observations);
        size_t consumed = 0;
        ASSERT_TRUE(DecodeObservationsBinbuf(std::span<const uint8_t>(buf, r.bytes), decoded, consumed));
        EXPECT_EQ(consumed, r.bytes);
        rest = rest.subspan(r.observations);
    }
    EXPECT_EQ(counts, (std::vector<size_t>{9, 9, 9, 3}));
    EXPECT_EQ(decoded, obs);
}

TEST(EncodeObservationsBinbuf, NameLengthLimits) {
    uint8_t big[1024];
    Observation at255{1, std::string(255, 'n'), 3, 'd', 2, 0};
    auto r = EncodeObservationsBinbuf(std::span(&at255, 1), big);
    ASSERT_EQ(r.observations, 1u);
    EXPECT_EQ(r.bytes, 16u + 10 + 255);
    // The length byte sits after the 16-byte header, the 8-byte value and the type byte.
    EXPECT_EQ(big[16 + 9], 255);
    std::vector<Observation> back;
    size_t consumed = 0;
    ASSERT_TRUE(DecodeObservationsBinbuf(std::span<const uint8_t>(big, r.bytes), back, consumed));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], at255);

    // 256 bytes cannot be described by the length byte: never encoded, nothing written.
    Observation at256{1, std::string(256, 'n'), 3, 'd', 2, 0};
    std::memset(big, 0, sizeof big);
    EXPECT_EQ(EncodeObservationsBinbuf(std::span(&at256, 1), big).observations, 0u);
    // A refused first observation leaves even the header unwritten.
    EXPECT_EQ(big[0], 0);

    // Filling the 508-byte buffer exactly: 16 + (10 + 255) + (10 + 217) = 508; one
    // byte more and the second observation waits for the next datagram.
    uint8_t small[kDatagramBufferSize];
    std::vector<Observation> exact = {at255, {1, std::string(217, 'm'), 3, 'd', 2, 0}};
    auto fill = EncodeObservationsBinbuf(exact, small);
    EXPECT_EQ(fill.observations, 2u);
    EXPECT_EQ(fill.bytes, kDatagramBufferSize);
    exact[1].Name.push_back('m');
    EXPECT_EQ(EncodeObservationsBinbuf(exact, small).observations, 1u);
}

TEST(DecodeObservationsBinbuf, RejectsMalformed) {
    Observation o{1, "abc", 1, 'c', 2, 0};
    uint8_t buf[64];
    auto r = EncodeObservationsBinbuf(std::span(&o, 1), buf);
    std::vector<Observation> out;
    size_t consumed = 0;
    // Every truncation, including zero bytes, is refused.
    for (size_t cut = 0; cut < r.bytes; ++cut) {
        EXPECT_FALSE(DecodeObservationsBinbuf(std::span<const uint8_t>(buf, cut), out, consumed)) << cut;
    }
    // Byte 3 is the low byte of the count field.
    buf[3] = 2;  // claims two observations
    EXPECT_FALSE(DecodeObservationsBinbuf(std::span<const uint8_t>(buf, r.bytes), out, consumed));
}

TEST(Binbuf, RandomRoundTripsAndGarbage) {
    std::mt19937_64 rng(1);
    uint8_t buf[kStreamBufferSize];
    for (int round = 0; round < 300; ++round) {
        std::vector<Observation> obs;
        const uint64_t host = rng();
        const Ts ts = static_cast<Ts>(rng());
        // n may be 0; then nothing is encoded, and the two empty vectors compare equal.
        const size_t n = rng() % 200;
        for (size_t i = 0; i < n; ++i) {
            std::string name(rng() % 256, 'x');
            for (auto& c : name) c = static_cast<char>(rng());
            obs.push_back({host, name, std::bit_cast<double>(rng() & ~(1ull << 62)) /* finite, never NaN */,
                           "cdgt"[rng() % 4], ts, 0});
        }
        // Odd rounds use the datagram cap, even rounds the stream cap.
        const size_t cap = round % 2 ? kDatagramBufferSize : kStreamBufferSize;
        std::span<const Observation> rest(obs);
        std::vector<Observation> back;
        while (!rest.empty()) {
            auto r = EncodeObservationsBinbuf(rest, std::span(buf, cap));
            ASSERT_GT(r.observations, 0u);
            ASSERT_LE(r.bytes, cap);
            size_t consumed = 0;
            ASSERT_TRUE(DecodeObservationsBinbuf(std::span<const uint8_t>(buf, r.bytes), back, consumed));
            ASSERT_EQ(consumed, r.bytes);
            rest = rest.subspan(r.observations);
        }
        ASSERT_EQ(back, obs);
    }
    // Arbitrary bytes are rejected or decoded, never read out of bounds.
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> junk(rng() % 600);
        for (auto& b : junk) b = static_cast<uint8_t>(rng());
        if (junk.size() >= 2 && round % 2) {  // a plausible length field
            junk[0] = static_cast<uint8_t>(junk.size() >> 8);
            junk[1] = static_cast<uint8_t>(junk.size());
        }
        std::vector<Observation> out;
        size_t consumed = 0;
        // A successful decode must never report more bytes consumed than it was given.
        if (DecodeObservationsBinbuf(junk, out, consumed)) {
            EXPECT_LE(consumed, junk.size());
        }
    }
}

}  // namespace
}  // namespace ks
