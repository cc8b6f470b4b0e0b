/*
 * Compose test traffic from small byte builders: integers become little-endian or length-encoded
 * fields, payloads are framed by pkt, and packets are joined with cat into requests, answers,
 * result sets, a greeting and a login. flight cuts the bytes into TCP segments with contiguous
 * sequence numbers for one direction. Harness owns a RecordingSink and one MySQLConnectionState
 * fed from it. Its login sends greeting, login and OK at 1000, 2000 and 3000 ns, and drain or
 * loginCodes hand back what was reported since the last call and empty the sink.
 */
#pragma once
// Builders for MySQL wire bytes and captured flights, and a decoder harness.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "capture/tcp_packet.h"
#include "core/channel.h"
#include "mysql/connection.h"
#include "mysql/decoder.h"
#include "mysql/event.h"
#include "mysql/packets.h"
#include "tcp/reader.h"
#include "tcp/stream.h"

namespace ks::mysql::test {

using Bytes = std::vector<uint8_t>;

// Copies the characters as bytes, with no terminating zero.
inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Joins the parts in the order given.
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Writes the lowest width bytes, least significant first; higher bytes are dropped. For example,
// le(300, 2) gives {0x2C, 0x01}.
inline Bytes le(uint64_t v, int width) {
    Bytes out;
    for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}

// Values below 251 fit in one byte. Values from 251 up need the 0xFC form, because a single byte
// 251 is not a length. For example, 300 gives {0xFC, 0x2C, 0x01}; 0xFD takes 3 bytes and 0xFE
// takes 8.
inline Bytes lenenc(uint64_t v) {
    if (v < 251) return {static_cast<uint8_t>(v)};
    if (v < 0x10000) return cat({{0xFC}, le(v, 2)});
    if (v < 0x1000000) return cat({{0xFD}, le(v, 3)});
    return cat({{0xFE}, le(v, 8)});
}

// One packet: 3-byte length, sequence number, payload.
inline Bytes pkt(const Bytes& payload, uint8_t seq = 0) { return cat({le(payload.size(), 3), {seq}, payload}); }

// A request starts at sequence 0; the SQL follows the command byte with no terminator.
inline Bytes query(std::string_view sql) { return pkt(cat({{CommandByte(Command::Query)}, B(sql)})); }

// Affected rows, then a zero last-insert id, status and warnings. Sequence 1 makes it the first
// answer to a sequence-0 request.
inline Bytes okPkt(uint64_t rows = 0, uint16_t status = 0x0002, uint16_t warnings = 0, uint8_t seq = 1) {
    return pkt(cat({{0x00}, lenenc(rows), lenenc(0), le(status, 2), le(warnings, 2)}), seq);
}

// The "#" marker and five-character state give the error the 4.1 form.
inline Bytes errPkt(uint16_t code, std::string_view state = "42000", std::string_view msg = "error") {
    return pkt(cat({{0xFF}, le(code, 2), B("#"), B(state), B(msg)}), 1);
}

// Warnings come before status, and the sequence is 0 unless pkt is given another.
inline Bytes eofPkt(uint16_t status = 0x0002, uint16_t warnings = 0) {
    return pkt(cat({{0xFE}, le(warnings, 2), le(status, 2)}));
}

// The payload of one column definition: a VARCHAR column "c".
inline Bytes columnDefinition() {
    // Length-prefixed catalog "def", three empty names, the name and original name "c", then the
    // 0x0c-length block of fixed fields.
    return cat({lenenc(3),
                B("def"),
                {0},
                {0},
                {0},
                {1, 'c'},
                {1, 'c'},
                {0x0c},
                le(33, 2),
                le(11, 4),
                {3},
                le(0, 2),
                {0},
                le(0, 2)});
}

// A text result set: header, n column definitions, EOF, rows, EOF.
inline Bytes resultSet(int columns, int rows, uint16_t finalStatus = 0x0002, uint16_t finalWarnings = 0) {
    // The header is sequence 1 and carries the column count. Every row holds "abc" for each
    // column. For example, resultSet(1, 1) is five packets: header, one definition, EOF, row, EOF.
    Bytes out = pkt(lenenc(columns), 1);
    for (int c = 0; c < columns; ++c) {
        out = cat({out, pkt(columnDefinition())});
    }
    out = cat({out, eofPkt()});
    for (int r = 0; r < rows; ++r) {
        Bytes row;
        for (int c = 0; c < columns; ++c) row = cat({row, lenenc(3), B("abc")});
        out = cat({out, pkt(row)});
    }
    return cat({out, eofPkt(finalStatus, finalWarnings)});
}

inline Bytes greetingV10(uint32_t connId, bool ssl = false, std::string_view version = "10.11.6-MariaDB") {
    // The two low capability words differ only in bit 0x0800, the SSL capability.
    const uint16_t capLow = ssl ? 0xFFFE : 0xF7FE;
    return pkt(cat({{10},
                    B(version),
                    {0},
                    le(connId, 4),
                    B("abcdefgh"),
                    {0},
                    le(capLow, 2),
                    {0x21},
                    le(0x0002, 2),
                    le(0x81BF, 2),
                    {21},
                    Bytes(6, 0),
                    le(0, 4),
                    B("ijklmnopqrst"),
                    {0},
                    B("mysql_native_password"),
                    {0}}));
}

// The database capability is left out here; login41 adds it whenever a database is named.
constexpr uint32_t kClientCaps = cap::kLongPassword | cap::kProtocol41 | cap::kSecureConnection | cap::kPluginAuth |
                                 cap::kConnectAttrs | cap::kPluginAuthLenencClientData | cap::kMultiResults;

// The payload holds capabilities, a maximum packet size of 16777216, the charset, 23 zero bytes
// and the user. The 20-byte auth answer is written in whichever of three forms the capabilities
// pick. Sequence 1 answers the greeting's 0.
inline Bytes login41(std::string_view user, std::string_view db, uint32_t caps = kClientCaps, bool attrs = true) {
    if (!db.empty()) caps |= cap::kConnectWithDb;
    Bytes p = cat({le(caps, 4), le(16777216, 4), {0x21}, Bytes(23, 0), B(user), {0}});
    Bytes auth(20, 0x5A);
    if (caps & cap::kPluginAuthLenencClientData) {
        p = cat({p, lenenc(auth.size()), auth});
    } else if (caps & cap::kSecureConnection) {
        p = cat({p, {static_cast<uint8_t>(auth.size())}, auth});
    } else {
        p = cat({p, auth, {0}});
    }
    if (caps & cap::kConnectWithDb) p = cat({p, B(db), {0}});
    if (caps & cap::kPluginAuth) p = cat({p, B("mysql_native_password"), {0}});
    // Attributes are one key-value pair, preceded by its total length.
    if (attrs && (caps & cap::kConnectAttrs)) {
        Bytes kv = cat({lenenc(4), B("_pid"), lenenc(4), B("1234")});
        p = cat({p, lenenc(kv.size()), kv});
    }
    return pkt(p, 1);
}

// Counts from the clock's epoch, so time_since_epoch returns the same nanoseconds.
inline CaptureTime T(int64_t ns) { return CaptureTime(std::chrono::nanoseconds(ns)); }

// A stream holding the given flights as consecutive segments of one turn.
inline TcpStream flight(std::initializer_list<Bytes> segments, bool request = true, uint32_t seq = 1000,
                        uint32_t ack = 5000) {
    // Each segment's sequence number moves on by the previous segment's length, and all share one
    // ack value, so the segments read as one contiguous turn in one direction.
    TcpStream s;
    for (const Bytes& b : segments) {
        TcpPacket p;
        p.Seq = seq;
        p.AckSeq = ack;
        p.IsRequest = request;
        p.IsIPv4 = true;
        // client 10.0.0.7:40000, server 10.0.0.1:3306
        const uint32_t client = 10 | (7u << 24), server = 10 | (1u << 24);
        p.SrcAddr0 = request ? client : server;
        p.DstAddr0 = request ? server : client;
        p.Source = request ? 40000 : 3306;
        p.Dest = request ? 3306 : 40000;
        // At least one byte is allocated so an empty segment still has a buffer; its payload
        // length stays 0.
        std::shared_ptr<uint8_t[]> owned(new uint8_t[b.empty() ? 1 : b.size()]);
        std::copy(b.begin(), b.end(), owned.get());
        p.SetOwnedPayload(std::move(owned), b.size());
        s.packets.push_back(std::move(p));
        seq += static_cast<uint32_t>(b.size());
    }
    return s;
}

inline TcpStream one(const Bytes& b, bool request = true) { return flight({b}, request); }

// Matches the client address and port that flight gives the requests.
constexpr const char* kOrigin = "10.0.0.7:40000";

// A sink that records what a decoder reports.
struct RecordingSink final : DecoderSink {
    std::vector<QueryEventPtr> events;
    std::vector<LoginEventCode> logins;
    std::vector<std::string> drops;  // origins asked to be dropped
    // Returned by every DropConnection, so a test can see that key come back.
    uint64_t dropKey = 99;

    void QueryEvent(QueryEventPtr event) override { events.push_back(std::move(event)); }
    void LoginEvent(LoginEventCode code) override { logins.push_back(code); }
    uint64_t DropConnection(std::string_view origin) override {
        drops.emplace_back(origin);
        return dropKey;
    }
};

// A decoder configuration from the given settings (the option defaults when none are
// given), with digest switches of its own unless it is given some to share. The
// settings must be valid.
inline DecoderConfigPtr makeConfig(DecoderSettings s = {}, std::shared_ptr<DigestSwitches> switches = nullptr) {
    // Bad settings throw, so a test stops at setup instead of running with no configuration.
    auto made = MakeDecoderConfig(std::move(s), nullptr, std::move(switches));
    if (!made) throw std::invalid_argument("decoder settings rejected: " + made.error().text());
    return *made;
}

// One decoder with its own sink; the default configuration and its own registry of
// watermarked decoders unless it is given others.
struct Harness {
    RecordingSink sink;
    DecoderConfigPtr config;
    std::shared_ptr<WatermarkRegistry> watermarks;
    std::unique_ptr<MySQLConnectionState> d;

    // Members are built in declaration order, so sink, config and watermarks exist before the
    // decoder that is given them. The decoder is cleared before first use.
    explicit Harness(DecoderConfigPtr cfg = makeConfig(),
                     std::shared_ptr<WatermarkRegistry> registry = std::make_shared<WatermarkRegistry>())
        : config(std::move(cfg)),
          watermarks(std::move(registry)),
          d(std::make_unique<MySQLConnectionState>(sink, config, watermarks)) {
        d->OnClear();
    }
    explicit Harness(std::shared_ptr<WatermarkRegistry> registry) : Harness(makeConfig(), std::move(registry)) {}

    DecoderResponse req(const Bytes& b, int64_t tns) {
        TcpStream s = one(b, true);
        TcpReader r(s);
        return d->OnRequest(T(tns), r);
    }
    DecoderResponse rsp(const Bytes& b, int64_t tns) {
        TcpStream s = one(b, false);
        TcpReader r(s);
        return d->OnResponse(T(tns), r);
    }
    // A full exchange as the sniffer would drive it.
    void exchange(const Bytes& request, const Bytes& response, int64_t reqNs, int64_t rspNs) {
        // Resets first so the request begins a new turn. Events are left in the sink for drain.
        d->OnReset();
        req(request, reqNs);
        rsp(response, rspNs);
    }
    // Greeting and a successful login.
    void login(std::string_view user = "app", std::string_view db = "shop", uint32_t connId = 42) {
        rsp(greetingV10(connId), 1000);
        req(login41(user, db), 2000);
        // The OK is sequence 2, following the login's 1.
        rsp(okPkt(0, 0x0002, 0, 2), 3000);
    }
    // The events reported since the last call.
    std::vector<std::shared_ptr<MySQLQueryEvent>> drain() {
        std::vector<std::shared_ptr<MySQLQueryEvent>> out;
        // The sink is emptied, so the next call returns only later events.
        for (auto& e : sink.events) out.push_back(std::static_pointer_cast<MySQLQueryEvent>(e));
        sink.events.clear();
        return out;
    }
    std::vector<LoginEventCode> loginCodes() {
        std::vector<LoginEventCode> out;
        // Swapping leaves the sink's list empty for the next call.
        out.swap(sink.logins);
        return out;
    }
};

}  // namespace ks::mysql::test
