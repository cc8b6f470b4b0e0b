/*
 * Tests the MySQL wire-format helpers on byte flights built in the test: the limits on header
 * lengths, framing a whole packet or only its head, detailed extraction, peeking at the packet
 * type, and length-encoded integers. The parsers covered are ERR, OK, EOF, the server greeting,
 * handshake responses, prepare-OK, close, change-user and admin commands, together with checks on
 * user and database names and the string helpers. Each case wraps the bytes in a TcpStream, using
 * one for a single segment or flight for several, and reads them through a TcpReader. Most failure
 * cases also assert that the reader's Position is still at the start, so a failed parse consumes
 * nothing.
 */
#include "mysql/packets.h"

#include <gtest/gtest.h>

#include "core/ids.h"
#include "test_util.h"

namespace ks::mysql {
namespace {

using namespace test;

TEST(Packets, HeaderLengthLimit) {
    // Lengths 0xFFFFFD and above are never a valid header: every header-based function
    // fails as if the data were short, and consumes nothing.
    for (uint32_t len : {0xFFFFFDu, 0xFFFFFEu, 0xFFFFFFu}) {
        // A 3-byte little-endian length and a zero byte, then 16 real payload bytes: the data is
        // present, so the EOF answer comes from the length alone and not from missing bytes.
        Bytes b = cat({le(len, 3), {0}, Bytes(16, 'x')});
        TcpStream s = one(b);
        TcpReader r(s);
        EXPECT_TRUE(ExtractPacketHdr(r).error().is_eof()) << len;
        EXPECT_TRUE(ExtractPacket(r).error().is_eof());
        EXPECT_TRUE(ExtractPacketDetailed(r, true, 0).error().is_eof());
        Bytes scratch;
        EXPECT_TRUE(ExtractPacketDetailedView(r, true, 0, scratch).error().is_eof());
        EXPECT_FALSE(HasPacket(r));
        // Zero here means nothing was skipped.
        EXPECT_EQ(SkipPacket(r), 0u);
        EXPECT_TRUE(ExtractPacketHead(r, 1).error().is_eof());
        EXPECT_EQ(r.Position(), Offset{});
    }
    // 0xFFFFFC is the largest accepted length: the header is good, the payload short.
    TcpStream s = one(cat({le(0xFFFFFC, 3), {0}, {3}}));
    TcpReader r(s);
    EXPECT_FALSE(HasPacket(r));
    // The header is still read even though HasPacket said no, because only one of the 0xFFFFFC
    // payload bytes is buffered.
    auto len = ExtractPacketHdr(r);
    ASSERT_TRUE(len);
    EXPECT_EQ(*len, 0xFFFFFCu);
}

TEST(Framing, WholePacketOrNone) {
    // With the 4-byte header the whole packet is 13 bytes; the payload is the command byte 0x03
    // followed by the 8 text bytes.
    const Bytes q = query("SELECT 1");  // 9-byte payload
    struct Case {
        const char* name;
        std::vector<Bytes> segments;
        bool ready;
        // Whether the framed packet ends the buffered flight; it is false when a second packet
        // follows it, and also false in the cases that never become ready.
        bool lastInFlight;
    };
    const std::vector<Case> cases = {
        {"alone in one segment", {q}, true, true},
        {"followed by more", {cat({q, query("SELECT 2")})}, true, false},
        {"split over segments", {Bytes(q.begin(), q.begin() + 6), Bytes(q.begin() + 6, q.end())}, true, true},
        {"header split", {Bytes(q.begin(), q.begin() + 2), Bytes(q.begin() + 2, q.end())}, true, true},
        {"payload short", {Bytes(q.begin(), q.end() - 1)}, false, false},
        {"header short", {Bytes(q.begin(), q.begin() + 3)}, false, false},
        {"invalid length", {cat({le(0xFFFFFF, 3), {0}, Bytes(8, 'x')})}, false, false},
    };
    for (const auto& c : cases) {
        TcpStream s;
        // Every case has one or two segments, so the two-segment branch covers each split case.
        if (c.segments.size() == 1) {
            s = one(c.segments[0]);
        } else {
            s = flight({c.segments[0], c.segments[1]});
        }
        TcpReader r(s);
        PacketFramer framer;
        FramedPacket p;
        const bool ready = framer.Frame(r, p) == PacketFramer::Status::Ready;
        ASSERT_EQ(ready, c.ready) << c.name;
        EXPECT_EQ(r.Position(), Offset{}) << c.name;  // framing consumes nothing
        if (!ready) continue;
        // The body is the payload alone, without the 4-byte header, whichever way the packet was
        // split.
        EXPECT_EQ(asView(Bytes(p.body.begin(), p.body.end())), std::string_view("\x03SELECT 1", 9)) << c.name;
        EXPECT_EQ(p.lastInFlight, c.lastInFlight) << c.name;
        // However little of it a handler read, consuming moves past exactly the packet.
        framer.Consume(r);
        // After Consume, a trailing "SELECT 2" packet remains whole: its 13 bytes, or 0 when the
        // framed packet was the last.
        EXPECT_EQ(r.RemainingBytes(), c.lastInFlight ? 0u : uint32_t(query("SELECT 2").size())) << c.name;
    }
}

TEST(Framing, HeadOfALongPacket) {
    // An execute of 100 parameter bytes of which 30 are buffered.
    const Bytes ex = pkt(cat({{CommandByte(Command::StmtExecute)}, le(7, 4), {0}, le(1, 4), Bytes(100, 'p')}));
    TcpStream s = one(Bytes(ex.begin(), ex.begin() + 4 + 10 + 30));
    TcpReader r(s);
    PacketFramer framer;
    PacketHead h;
    // The head is ready with just 30 of the 100 parameter bytes present, because only the first 10
    // payload bytes are needed.
    ASSERT_EQ(framer.FrameHead(r, kExecuteHeadLen, h), PacketFramer::Status::Ready);
    EXPECT_EQ(h.payloadLen, 110u);
    EXPECT_EQ(h.headLen, 10u);
    // The byte after the command is the low byte of the little-endian statement id 7.
    EXPECT_EQ(h.head[1], 7);
    EXPECT_EQ(h.bufferedAfterHead, 30u);
    EXPECT_EQ(r.Position(), Offset{});
    // Consumes the header, the head and the 30 buffered bytes after it, which is everything in the
    // stream.
    framer.ConsumeBuffered(r);
    EXPECT_EQ(r.RemainingBytes(), 0u);
    // Shorter than its head: never ready.
    TcpStream shortOne = one(pkt({CommandByte(Command::StmtExecute), 1, 2}));
    TcpReader rs(shortOne);
    EXPECT_EQ(framer.FrameHead(rs, kExecuteHeadLen, h), PacketFramer::Status::NeedMore);
}

TEST(Packets, ExtractPacketDetailedChecks) {
    struct Case {
        const char* name;
        Bytes flight;
        bool allowTrailing;
        uint32_t maxLen;
        std::string err;  // "" ok, "EOF", or the message
    };
    const Bytes q = query("SELECT 1");
    // A maxLen of 0 means no limit, since "whole flight" passes with it, and 5 is below the 9-byte
    // payload. An empty payload is an error, not EOF. Three bytes after the packet fail unless
    // trailing bytes are allowed.
    const std::vector<Case> cases = {
        {"whole flight", q, false, 0, ""},
        {"zero length", pkt({}), false, 0, "payload invalid length"},
        {"too long", q, false, 5, "payload too long"},
        {"short payload", Bytes(q.begin(), q.end() - 2), false, 0, "EOF"},
        {"trailing bytes", cat({q, {1, 2, 3}}), false, 0, "want to read 9, and 3 bytes remain in reader"},
        {"trailing allowed", cat({q, {1, 2, 3}}), true, 0, ""},
    };
    for (const auto& c : cases) {
        TcpStream s = one(c.flight);
        TcpReader r(s);
        auto p = ExtractPacketDetailed(r, c.allowTrailing, c.maxLen);
        if (c.err.empty()) {
            ASSERT_TRUE(p) << c.name << ": " << p.error().text();
            EXPECT_EQ(asView(*p), std::string_view("\x03SELECT 1", 9)) << c.name;
        } else {
            ASSERT_FALSE(p) << c.name;
            EXPECT_EQ(p.error().text(), c.err) << c.name;
            EXPECT_EQ(r.Position(), Offset{}) << c.name;
        }
        // The view gives the same answer and leaves the same position, whether the flight
        // is one segment (read in place) or split after its 6th byte (gathered).
        for (bool split : {false, true}) {
            // A cut at byte 6 falls after the 4-byte header and 2 payload bytes, so the gathered
            // path must join a payload that spans both segments.
            const size_t cut = std::min<size_t>(6, c.flight.size());
            TcpStream vs = split ? flight({Bytes(c.flight.begin(), c.flight.begin() + cut),
                                           Bytes(c.flight.begin() + cut, c.flight.end())})
                                 : one(c.flight);
            TcpReader vr(vs);
            Bytes scratch;
            auto v = ExtractPacketDetailedView(vr, c.allowTrailing, c.maxLen, scratch);
            ASSERT_EQ(bool(v), c.err.empty()) << c.name << " split=" << split;
            if (v) {
                EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(v->data()), v->size()),
                          std::string_view("\x03SELECT 1", 9))
                    << c.name << " split=" << split;
                // A split packet is copied into scratch, while an unsplit one is returned as a
                // view into the stream's own bytes.
                EXPECT_EQ(v->data() == scratch.data(), split) << c.name << ": in place only when in one segment";
                // Success leaves the view's reader exactly where ExtractPacketDetailed left its
                // own reader.
                EXPECT_EQ(vr.RemainingBytes(), r.RemainingBytes()) << c.name << " split=" << split;
            } else {
                EXPECT_EQ(v.error().text(), c.err) << c.name << " split=" << split;
                EXPECT_EQ(vr.Position(), Offset{}) << c.name << " split=" << split;
            }
        }
    }
}

TEST(Packets, PeekPktTypeTellsEofFromRowsStartingWithFE) {
    struct Case {
        Bytes packet;
        PacketType want;
    };
    // A first byte of 0xFE is read as Eof up to a payload length of 8 and as Data at length 9.
    // 0xFF gives Err, 0xFB gives LocalInfile, and any other first byte gives Data.
    const std::vector<Case> cases = {
        {okPkt(), PacketType::Ok},
        {eofPkt(), PacketType::Eof},
        {pkt(cat({{0xFE}, Bytes(7, 0)})), PacketType::Eof},     // length 8: still EOF
        {pkt(cat({{0xFE}, Bytes(8, 'a')})), PacketType::Data},  // length 9: a row starting 0xFE
        {errPkt(1064), PacketType::Err},
        {pkt({0xFB, 'f'}), PacketType::LocalInfile},
        {pkt({0x03, 'a', 'b'}), PacketType::Data},
    };
    for (const auto& c : cases) {
        TcpStream s = one(c.packet, false);
        TcpReader r(s);
        auto t = PeekPktType(r);
        ASSERT_TRUE(t);
        EXPECT_EQ(*t, c.want);
        EXPECT_EQ(r.Position(), Offset{});
    }
    // The header promises a 1-byte payload that is not there, so there is no first byte to peek
    // at.
    TcpStream s = one({1, 0, 0, 0}, false);
    TcpReader r(s);
    EXPECT_TRUE(PeekPktType(r).error().is_eof());
}

TEST(Packets, LengthEncodedInteger) {
    struct Case {
        Bytes in;
        uint64_t want;
        std::string err;
    };
    // Below 251 the byte is the value itself; 252, 253 and 254 are followed by 2, 3 and 8
    // little-endian bytes. For example, {252, 0x34, 0x12} gives 0x1234. 251 and 255 are refused,
    // and too few following bytes give EOF.
    const std::vector<Case> cases = {
        {{0x00}, 0, ""},
        {{250}, 250, ""},
        {{252, 0x34, 0x12}, 0x1234, ""},
        {{253, 1, 2, 3}, 0x030201, ""},
        {{254, 1, 2, 3, 4, 5, 6, 7, 8}, 0x0807060504030201ull, ""},
        {{251}, 0, "Unsupported - not RLEint"},
        {{255}, 0, "Unsupported - not RLEint"},
        {{252, 0x34}, 0, "EOF"},
        {{254, 1, 2, 3}, 0, "EOF"},
    };
    for (const auto& c : cases) {
        TcpStream s = one(c.in);
        TcpReader r(s);
        auto v = ExtractLengthEncodedInteger(r);
        if (c.err.empty()) {
            ASSERT_TRUE(v);
            EXPECT_EQ(*v, c.want);
            EXPECT_EQ(r.RemainingBytes(), 0u);
        } else {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().text(), c.err);
            EXPECT_EQ(r.Position(), Offset{});
        }
    }
}

TEST(Packets, ErrPacketStateAndPreAuthErrors) {
    struct Case {
        const char* name;
        Bytes packet;
        bool ok;
        uint16_t code;
    };
    // Builds an ERR packet without the '#' SQL-state marker: 0xFF, a 2-byte code, then the
    // message.
    auto noState = [](uint16_t code, std::string_view text) { return pkt(cat({{0xFF}, le(code, 2), B(text)})); };
    // With a state marker the state must be uppercase. Without one, only 1129 with "blocked" in
    // the text and 1130 with "not allowed" are accepted. The "short" case gives code 0x047A, which
    // is 1146, then '#' and no state, and every rejection reads as EOF.
    const std::vector<Case> cases = {
        {"with state", errPkt(1146, "42S02", "Table doesn't exist"), true, 1146},
        {"bad state char", errPkt(1146, "42s02", "x"), false, 0},
        {"1129 blocked", noState(1129, "Host 'x' is blocked because of many connection errors"), true, 1129},
        {"1129 without blocked", noState(1129, "Host 'x' is something else entirely"), false, 0},
        {"1130 not allowed", noState(1130, "Host 'x' is not allowed to connect to this server"), true, 1130},
        {"1064 without #", noState(1064, "You have an error in your SQL syntax"), false, 0},
        {"short", pkt({0xFF, 0x7A, 0x04, '#'}), false, 0},
    };
    for (const auto& c : cases) {
        TcpStream s = one(c.packet, false);
        TcpReader r(s);
        auto e = ExtractErrPacket(r);
        EXPECT_EQ(bool(e), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(e->code, c.code) << c.name;
        } else {
            EXPECT_TRUE(e.error().is_eof()) << c.name;
            EXPECT_EQ(r.Position(), Offset{}) << c.name;
        }
    }
}

TEST(Packets, OkAndEofPackets) {
    {
        // okPkt(affected, status, warnings), so each field should come back as given.
        TcpStream s = one(okPkt(7, 0x0832, 3), false);
        TcpReader r(s);
        auto ok = ExtractOkPacket(r);
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->rowsAffected, 7u);
        EXPECT_EQ(ok->statusFlags, 0x0832);
        EXPECT_EQ(ok->warnings, 3);
        EXPECT_EQ(r.RemainingBytes(), 0u);
    }
    {
        // Session-state bytes after the fixed fields are skipped.
        Bytes p = cat({{0x00}, lenenc(1), lenenc(0), le(0x4002, 2), le(0, 2), B("info text")});
        TcpStream s = one(cat({pkt(p), eofPkt()}), false);
        TcpReader r(s);
        ASSERT_TRUE(ExtractOkPacket(r));
        EXPECT_EQ(r.RemainingBytes(), 9u);
    }
    {
        // Shorter than 7 bytes: not an OK packet.
        TcpStream s = one(pkt({0, 0, 0, 2, 0}), false);
        TcpReader r(s);
        EXPECT_FALSE(ExtractOkPacket(r));
        EXPECT_EQ(r.Position(), Offset{});
    }
    {
        TcpStream s = one(cat({eofPkt(0x0808, 2), eofPkt()}), false);
        TcpReader r(s);
        auto e = ExtractEofPacket(r);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->statusFlags, 0x0808);
        EXPECT_EQ(e->warnings, 2);
        EXPECT_EQ(r.RemainingBytes(), 9u);
    }
    {
        // The OK-shaped terminator of deprecate-EOF sessions is consumed whole.
        TcpStream s = one(cat({pkt({0xFE, 0, 0, 0x22, 0, 0, 0}), okPkt()}), false);
        TcpReader r(s);
        ASSERT_TRUE(ExtractEofPacket(r));
        EXPECT_EQ(r.RemainingBytes(), okPkt().size());
    }
}

TEST(Packets, WelcomePacket) {
    const std::string v = "5.5.5-10.11.6-MariaDB";
    const size_t s = v.size();
    auto v10 = [&](size_t len, uint16_t cap, uint32_t id = 99) {
        // Protocol 10: the version, a NUL, a 4-byte connection id, 8 scramble bytes, a NUL and 2
        // capability bytes make s+17 bytes, which resize then pads with zeros to len.
        Bytes p = cat({{10}, B(v), {0}, le(id, 4), B("12345678"), {0}, le(cap, 2)});
        p.resize(len, 0);
        return pkt(p);
    };
    struct Case {
        const char* name;
        Bytes packet;
        uint8_t kind;
        uint32_t id;
        bool ssl;
    };
    // An s+17 payload with capabilities 0x0800 reports SSL offered. Lengths s+18 and s+21 are
    // refused while s+22 is accepted, and a zero connection id is refused. kind is 10 or 9 for a
    // greeting, 255 for a 1129 block, 254 for a 1130 refusal and 0 for anything else.
    const std::vector<Case> cases = {
        {"full greeting with ssl", greetingV10(77, true), 10, 77, true},
        {"full greeting no ssl", greetingV10(78, false), 10, 78, false},
        {"exactly s+17", v10(s + 17, 0x0800), 10, 99, true},
        {"s+18 rejected", v10(s + 18, 0), 0, 0, false},
        {"s+21 rejected", v10(s + 21, 0), 0, 0, false},
        {"s+22 accepted", v10(s + 22, 0), 10, 99, false},
        {"zero connection id", v10(s + 22, 0, 0), 0, 0, false},
        {"protocol 9", pkt(cat({{9}, B("3.23"), {0}, le(5, 4), B("scramble"), {0}})), 9, 5, false},
        {"protocol 9 trailing", pkt(cat({{9}, B("3.23"), {0}, le(5, 4), B("scr"), {0}, {1}})), 0, 0, false},
        {"blocked", pkt(cat({{0xFF}, le(1129, 2), B("Host '10.0.0.7' is blocked because of many connection errors")})),
         255, 0, false},
        {"refused",
         pkt(cat({{0xFF}, le(1130, 2), B("Host '10.0.0.7' is not allowed to connect to this MariaDB server")})), 254, 0,
         false},
        {"other error", errPkt(1040, "08004", "Too many connections"), 0, 0, false},
        {"a query", query("SELECT 1"), 0, 0, false},
        {"too short", pkt({10, 'a', 0, 1, 0, 0}), 0, 0, false},
    };
    for (const auto& c : cases) {
        TcpStream st = one(c.packet, false);
        TcpReader r(st);
        const Welcome w = ExtractWelcomePacket(r);
        EXPECT_EQ(static_cast<uint8_t>(w.kind), c.kind) << c.name;
        EXPECT_EQ(w.connectionId, c.id) << c.name;
        EXPECT_EQ(w.sslOffered, c.ssl) << c.name;
    }
}

class HandshakeResponse : public ::testing::Test {};

TEST_F(HandshakeResponse, Forms) {
    // A 3.20-style response: 2 flag bytes, the 3-byte maximum packet size 0xFFFFFF, then the
    // caller's bytes.
    auto p320 = [](uint16_t flags, const Bytes& rest) { return pkt(cat({le(flags, 2), le(0xFFFFFF, 3), rest}), 1); };
    struct Case {
        const char* name;
        Bytes packet;
        std::string err;  // "" ok
        std::string user, db;
    };
    // An empty database name reads back as "null_database", in both the 4.1 and the 3.20 forms. A
    // 33-character user is EOF, and a dotted database or non-ASCII user fails with a message
    // carrying the printable and hex forms and the capability flags.
    const std::vector<Case> cases = {
        {"4.1 with db and attributes", login41("app", "shop"), "", "app", "shop"},
        {"4.1 without db", login41("app", ""), "", "app", ""},
        {"4.1 secure connection auth", login41("bob", "db1", cap::kProtocol41 | cap::kSecureConnection, false), "",
         "bob", "db1"},
        {"4.1 old zero-terminated auth", login41("bob", "", cap::kProtocol41, false), "", "bob", ""},
        {"4.1 empty db name",
         pkt(cat({le(kClientCaps | cap::kConnectWithDb, 4),
                  Bytes(28, 0),
                  B("app"),
                  {0},
                  {0},
                  {0},
                  B("mysql_native_password"),
                  {0}}),
             1),
         "", "app", "null_database"},
        {"4.1 db with dot", login41("app", "a.b"), "invalid database name {a.b} user {app} capFlags=3a8209", "", ""},
        {"4.1 user too long", login41(std::string(33, 'u'), "shop"), "EOF", "", ""},
        {"4.1 non-ascii user", login41("\xC3\xA9t\xC3\xA9", ""),
         "invalid user name {..t..}{c3a974c3a9} db=[] capFlags=3a8201", "", ""},
        {"3.20 with db",
         p320(cap::kLongPassword | cap::kConnectWithDb, cat({B("old"), {0}, B("hash"), {0}, B("legacy")})), "", "old",
         "legacy"},
        {"3.20 without db", p320(cap::kLongPassword, cat({B("old"), {0}})), "", "old", "null_database"},
        {"3.20 trailing bytes without db", p320(cap::kLongPassword, cat({B("old"), {0}, B("pw")})), "EOF", "", ""},
        {"not a login", query("SELECT 1"), "EOF", "", ""},
    };
    for (const auto& c : cases) {
        TcpStream s = one(c.packet);
        TcpReader r(s);
        auto h = ExtractHandshakeResponse(r, false);
        if (c.err.empty()) {
            ASSERT_TRUE(h) << c.name << ": " << h.error().text();
            EXPECT_EQ(h->user, c.user) << c.name;
            EXPECT_EQ(h->database, c.db) << c.name;
            EXPECT_FALSE(h->ssl);
            EXPECT_EQ(r.RemainingBytes(), 0u) << c.name;
        } else {
            ASSERT_FALSE(h) << c.name;
            EXPECT_EQ(h.error().text(), c.err) << c.name;
            // Even the detailed-message failures leave the reader untouched.
            EXPECT_EQ(r.Position(), Offset{}) << c.name;
        }
    }
}

TEST_F(HandshakeResponse, ConnectionAttributes) {
    const uint32_t caps = cap::kProtocol41 | cap::kSecureConnection | cap::kConnectAttrs;
    auto withAttrs = [&](uint32_t c, const Bytes& tail) {
        // Caps, 28 zero bytes, the user "app" with its NUL, an auth length of 20 and 20 auth
        // bytes, then the caller's tail.
        return pkt(cat({le(c, 4), Bytes(28, 0), B("app"), {0}, {20}, Bytes(20, 1), tail}), 1);
    };
    struct Case {
        const char* name;
        Bytes packet;
        std::string err;
    };
    // An attribute length of 40 with only 5 bytes present fails, and so does 10001 even when all
    // its bytes are present. Without the attribute flag, the trailing bytes after the auth data do
    // not cause a failure.
    const std::vector<Case> cases = {
        {"attributes of 6 bytes", withAttrs(caps, cat({{6}, B("k"), {1}, B("vvvv")})), ""},
        {"native password name then attributes", withAttrs(caps, cat({B("mysql_native_password"), {0}, {0}})), ""},
        {"attributes without the flag", withAttrs(cap::kProtocol41 | cap::kSecureConnection, cat({{2}, B("ab")})), ""},
        {"attributes length beyond the data", withAttrs(caps, cat({{40}, B("short")})),
         "CAP_CONNECT_ATTRS keysLen=40 err=[<nil>] user=[app] db=[] capFlags=108200"},
        {"attributes above 10000", withAttrs(caps, cat({lenenc(10001), Bytes(10001, 'a')})),
         "CAP_CONNECT_ATTRS keysLen=10001 err=[<nil>] user=[app] db=[] capFlags=108200"},
        {"non-zero tail", withAttrs(caps, cat({{0}, {0}, {7}})),
         "remaining=2 i=1 zero=7!=0 user=[app] db=[] capFlags=108200"},
        {"plugin name unterminated", withAttrs(caps | cap::kPluginAuth, B("mysql_native")),
         "CAP_PLUGIN_AUTH EOF user=[app] db=[] capFlags=188200"},
    };
    for (const auto& c : cases) {
        TcpStream s = one(c.packet);
        TcpReader r(s);
        auto h = ExtractHandshakeResponse(r, false);
        if (c.err.empty()) {
            EXPECT_TRUE(h) << c.name << ": " << h.error().text();
        } else {
            ASSERT_FALSE(h) << c.name;
            EXPECT_EQ(h.error().text(), c.err) << c.name;
        }
    }
}

TEST_F(HandshakeResponse, SslRequestOnlyAfterSslWasOffered) {
    // An SSL request: caps with the SSL bit, the maximum packet size, charset 0x21 and 23 zero
    // filler bytes, with no user name.
    const Bytes sslReq = pkt(cat({le(kClientCaps | cap::kSsl, 4), le(16777216, 4), {0x21}, Bytes(23, 0)}), 1);
    {
        TcpStream s = one(sslReq);
        TcpReader r(s);
        // The false argument says SSL was not offered, and in that case the SSL request is not
        // accepted.
        auto h = ExtractHandshakeResponse(r, false);
        ASSERT_FALSE(h);
        EXPECT_TRUE(h.error().is_eof());
    }
    TcpStream s = one(sslReq);
    TcpReader r(s);
    auto h = ExtractHandshakeResponse(r, true);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->ssl);
    EXPECT_EQ(h->capabilityFlags.value & cap::kSsl, uint32_t(cap::kSsl));
}

TEST(Packets, TlsDetection) {
    // A TLS record: content type 22, version 3.1, then a 2-byte big-endian length of 5 and 5
    // bytes. le(len, 0) adds nothing to the flight.
    const Bytes hello = cat({{22, 3, 1}, le(0, 0), {0, 5}, B("hello")});
    const Bytes appData = cat({{23, 3, 3, 0, 3}, B("abc")});
    struct Case {
        Bytes flight;
        bool tls;
    };
    // Every record must be complete, with a non-zero length, a known content type and major
    // version 3; a plain MySQL packet is not TLS.
    const std::vector<Case> cases = {
        {hello, true},
        {cat({hello, appData}), true},
        {cat({hello, {23, 3}}), false},  // a cut record
        {{22, 3, 1, 0, 0}, false},       // zero length
        {{25, 3, 1, 0, 1, 0}, false},    // content type
        {{22, 2, 1, 0, 1, 0}, false},    // major version
        {query("SELECT 1"), false},
    };
    for (const auto& c : cases) {
        TcpStream s = one(c.flight);
        TcpReader r(s);
        EXPECT_EQ(IsTlsFlight(r), c.tls);
        EXPECT_EQ(r.Position(), Offset{});
    }
}

TEST(Packets, PrepareOkAndClose) {
    {
        // Status 0, statement id 7, 2 columns, 3 params, a zero filler byte and 1 warning make a
        // 12-byte payload.
        TcpStream s = one(pkt(cat({{0}, le(7, 4), le(2, 2), le(3, 2), {0}, le(1, 2)})), false);
        TcpReader r(s);
        auto ok = ExtractPrepareOKPacket(r);
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->statementId, 7u);
        EXPECT_EQ(ok->numColumns, 2);
        EXPECT_EQ(ok->numParams, 3);
        EXPECT_EQ(ok->warnings, 1);
    }
    // In turn: a non-zero filler byte, one byte too many, and a payload cut after the column
    // count.
    for (const Bytes& bad :
         {pkt(cat({{0}, le(7, 4), le(2, 2), le(3, 2), {1}, le(1, 2)})),
          pkt(cat({{0}, le(7, 4), le(2, 2), le(3, 2), {0}, le(1, 2), {0}})), pkt(cat({{0}, le(7, 4), le(2, 2)}))}) {
        TcpStream s = one(bad, false);
        TcpReader r(s);
        auto ok = ExtractPrepareOKPacket(r);
        ASSERT_FALSE(ok);
        EXPECT_EQ(ok.error().text(), "corrupt payload");
    }
    {
        TcpStream s = one(pkt(cat({{CommandByte(Command::StmtClose)}, le(0x01020304, 4)})));
        TcpReader r(s);
        auto id = ExtractStmtCloseRequest(r);
        ASSERT_TRUE(id);
        EXPECT_EQ(*id, 0x01020304u);
    }
    {
        // Only a StmtClose command is taken as a close request; the same id behind StmtReset is
        // refused.
        TcpStream s = one(pkt(cat({{CommandByte(Command::StmtReset)}, le(1, 4)})));
        TcpReader r(s);
        EXPECT_EQ(ExtractStmtCloseRequest(r).error().text(), "unexpected value");
    }
}

TEST(Packets, ChangeUser) {
    auto cu = [](std::string_view user, const Bytes& rest) {
        // The command byte, the user and a NUL, an auth length of 20 with 20 bytes, then the
        // caller's database, charset and optional plugin.
        return pkt(cat({{CommandByte(Command::ChangeUser)}, B(user), {0}, {20}, Bytes(20, 9), rest}));
    };
    struct Case {
        const char* name;
        Bytes packet;
        std::string err;
        std::string user, db;
    };
    // A missing database reads back as "null_database", and leaving out the 2-byte charset fails
    // as "cannot read auth method". A plugin other than mysql_native_password fails with its
    // printable and hex forms. A '/' in the database or a control character in the user is
    // refused.
    const std::vector<Case> cases = {
        {"charset only", cu("other", cat({B("inventory"), {0}, le(33, 2)})), "", "other", "inventory"},
        {"with plugin", cu("other", cat({B("inventory"), {0}, le(33, 2), B("mysql_native_password"), {0}})), "",
         "other", "inventory"},
        {"empty db", cu("other", cat({{0}, le(33, 2)})), "", "other", "null_database"},
        {"no auth method", cu("other", cat({B("inventory"), {0}})), "cannot read auth method", "", ""},
        {"unknown plugin", cu("other", cat({B("db"), {0}, le(33, 2), B("ed25519"), {0}})),
         "native password signature not found. user=[other] db=[db] remaining=10 "
         "sig={!.ed25519.}{21006564323535313900}",
         "", ""},
        {"bad db", cu("other", cat({B("a/b"), {0}, le(33, 2)})), "invalid database name {a/b}", "", ""},
        {"control char user", cu("o\x01", cat({B("db"), {0}, le(33, 2)})), "invalid username {o.}{6f01}", "", ""},
        {"unterminated db", pkt(cat({{CommandByte(Command::ChangeUser)}, B("other"), {0}, {2}, B("pw"), B("db")})),
         "cannot read database", "", ""},
    };
    for (const auto& c : cases) {
        TcpStream s = one(c.packet);
        TcpReader r(s);
        auto p = ExtractChangeUserPacket(r);
        if (c.err.empty()) {
            ASSERT_TRUE(p) << c.name << ": " << p.error().text();
            EXPECT_EQ(p->user, c.user);
            EXPECT_EQ(p->database, c.db);
            EXPECT_EQ(r.RemainingBytes(), 0u);
        } else {
            ASSERT_FALSE(p) << c.name;
            EXPECT_EQ(p.error().text(), c.err) << c.name;
            EXPECT_EQ(r.Position(), Offset{});
        }
    }
}

TEST(Packets, AdminCommandShapes) {
    struct Case {
        uint8_t cmd;
        Bytes payload;
        bool ok;
    };
    // Each command must match its shape: Ping and Statistics must be the bare command byte,
    // FieldList needs a NUL-terminated table name, and Shutdown accepts no level or 16 but not 2.
    // RegisterSlave needs 20 bytes after the command and BinlogDumpGtid accepts 19. BinlogDump is
    // refused with flags of 2 and Sleep never passes, nor does the unknown command 40.
    const std::vector<Case> cases = {
        {CommandByte(Command::Ping), {CommandByte(Command::Ping)}, true},
        {CommandByte(Command::Ping), {CommandByte(Command::Ping), 0}, false},
        {CommandByte(Command::Statistics), {CommandByte(Command::Statistics)}, true},
        {CommandByte(Command::FieldList), cat({{CommandByte(Command::FieldList)}, B("t"), {0}, B("%")}), true},
        {CommandByte(Command::FieldList), {CommandByte(Command::FieldList), 0, 0}, false},
        {CommandByte(Command::FieldList), cat({{CommandByte(Command::FieldList)}, B("tab")}), false},
        {CommandByte(Command::Refresh), {CommandByte(Command::Refresh), 1}, true},
        {CommandByte(Command::Shutdown), {CommandByte(Command::Shutdown)}, true},
        {CommandByte(Command::Shutdown), {CommandByte(Command::Shutdown), 16}, true},
        {CommandByte(Command::Shutdown), {CommandByte(Command::Shutdown), 2}, false},
        {CommandByte(Command::ProcessKill), cat({{CommandByte(Command::ProcessKill)}, le(5, 4)}), true},
        {CommandByte(Command::StmtReset), cat({{CommandByte(Command::StmtReset)}, le(5, 4)}), true},
        {CommandByte(Command::SetOption), {CommandByte(Command::SetOption), 0, 0}, true},
        {CommandByte(Command::StmtFetch), cat({{CommandByte(Command::StmtFetch)}, le(1, 4), le(10, 4)}), true},
        {CommandByte(Command::BinlogDump),
         cat({{CommandByte(Command::BinlogDump)}, le(4, 4), {0, 0}, le(1, 4), B("f")}), true},
        {CommandByte(Command::BinlogDump),
         cat({{CommandByte(Command::BinlogDump)}, le(4, 4), {2, 0}, le(1, 4), B("f")}), false},
        {CommandByte(Command::RegisterSlave), cat({{CommandByte(Command::RegisterSlave)}, Bytes(20, 0)}), true},
        {CommandByte(Command::RegisterSlave), cat({{CommandByte(Command::RegisterSlave)}, Bytes(19, 0)}), false},
        {CommandByte(Command::BinlogDumpGtid), cat({{CommandByte(Command::BinlogDumpGtid)}, Bytes(19, 0)}), true},
        {CommandByte(Command::Sleep), {CommandByte(Command::Sleep)}, false},
        {40, {40}, false},
    };
    for (const auto& c : cases) {
        TcpStream s = one(pkt(c.payload));
        TcpReader r(s);
        EXPECT_EQ(IsAdminCommand(static_cast<Command>(c.cmd), r), c.ok) << int(c.cmd) << " len " << c.payload.size();
    }
}

TEST(Packets, NameChecks) {
    struct Db {
        std::string name;
        bool ok;
    };
    // A database name must be non-empty, at most 64 characters and valid UTF-8, must not end in a
    // blank, and must not contain '.', '/' or '\\'. U+00E9 is refused while U+C218 is accepted.
    const std::vector<Db> dbs = {
        {"shop", true},
        {"my db", true},
        {"my db ", false},       // ends in a blank
        {"caf\xC3\xA9", false},  // U+00E9
        {"a.b", false},
        {"a/b", false},
        {"a\\b", false},
        {"", false},
        {std::string(64, 'd'), true},
        {std::string(65, 'd'), false},
        {"\xEC\x88\x98", true},  // U+C218
        {"\xFF", false},         // invalid UTF-8
    };
    for (const auto& d : dbs) EXPECT_EQ(IsValidDatabaseName(d.name), d.ok) << d.name;
    // A user name must be 1 to 32 bytes long; the second argument decides whether a control
    // character such as \x01 is allowed, and with it false, ü passes but U+FFFC is refused.
    EXPECT_TRUE(IsValidUserName("x", true));
    EXPECT_FALSE(IsValidUserName("", true));
    EXPECT_FALSE(IsValidUserName(std::string(33, 'u'), true));
    EXPECT_TRUE(IsValidUserName("\x01", true));
    EXPECT_FALSE(IsValidUserName("\x01", false));
    EXPECT_TRUE(IsValidUserName("j\xC3\xBCrgen", false));
    EXPECT_FALSE(IsValidUserName("\xEF\xBF\xBC", false));  // U+FFFC
}

TEST(Packets, Str2HexAndFlagNames) {
    // Unprintable bytes show as '.', and when any byte is replaced, a second brace pair holds the
    // hex of every byte.
    EXPECT_EQ(PrintableWithHex(""), "{}");
    EXPECT_EQ(PrintableWithHex("abc"), "{abc}");
    EXPECT_EQ(PrintableWithHex(std::string("a\0b", 3)), "{a.b}{610062}");
    EXPECT_EQ(PrintableWithHex("\xC3\xA9"), "{..}{c3a9}");

    // With no bits above the 16th set, the string names the low 16 bits, writing "x" for a clear
    // bit; 0x0A sets bits 1 and 3. Setting bit 31 widens it to 32 words, which gives 31 spaces.
    EXPECT_EQ(MySQLCapabilityFlags{0}.String(), "x x x x x x x x x x x x x x x x");
    EXPECT_EQ(MySQLCapabilityFlags{0x0A}.String(), "x FOUND_ROWS x CONNECT_WITH_DB x x x x x x x x x x x x");
    const std::string wide = MySQLCapabilityFlags{0x80000001}.String();
    EXPECT_EQ(wide.substr(0, 14), "LONG_PASSWORD ");
    EXPECT_EQ(wide.substr(wide.size() - 16), "REMEMBER_OPTIONS");
    EXPECT_EQ(std::count(wide.begin(), wide.end(), ' '), 31);

    EXPECT_EQ(CommandString(Command::Query), "protocol com_query");
    EXPECT_EQ(CommandString(Command::ResetConnection), "protocol com_reset_connection");
    EXPECT_EQ(CommandString(Command::None), "invalid");
    // The command's id is IDFromString of its protocol string, and None, which has no such string,
    // throws ProgrammingFault.
    EXPECT_EQ(CommandQueryID(Command::Ping), IDFromString("protocol com_ping"));
    EXPECT_THROW(CommandQueryID(Command::None), ProgrammingFault);
}

}  // namespace
}  // namespace ks::mysql
