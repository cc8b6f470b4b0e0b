/*
 * Recognises single MySQL protocol packets in a captured TCP stream and parses their fields into
 * plain structs. Readers of server packets save the TcpReader position first and restore it when
 * the bytes are rejected, so a caller can try another recogniser on the same data. Client requests
 * are framed once by extractFramed, parsed from the payload by a Parse* function, and consumed
 * only when parsing succeeds. The login and change-user parsers share the name validators, which
 * rely on decodeUtf8. Command names are hashed into query ids once, on first use.
 */
#include "mysql/packets.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "core/ids.h"
#include "log/log.h"

namespace ks::mysql {

namespace {

// Indexed by CommandByte, so entry order must follow the Command values; CommandString and
// commandIds both index this table directly.
constexpr std::array<std::string_view, kCommandCount> kCommandNames = {
    "protocol com_sleep",
    "protocol com_quit",
    "protocol com_init_db",
    "protocol com_query",
    "protocol com_field_list",
    "protocol com_create_db",
    "protocol com_drop_db",
    "protocol com_refresh",
    "protocol com_shutdown",
    "protocol com_statistics",
    "protocol com_process_info",
    "protocol com_connect",
    "protocol com_process_kill",
    "protocol com_debug",
    "protocol com_ping",
    "protocol com_time",
    "protocol com_delayed_insert",
    "protocol com_change_user",
    "protocol com_binlog_dump",
    "protocol com_table_dump",
    "protocol com_connect_out",
    "protocol com_register_slave",
    "protocol com_stmt_prepare",
    "protocol com_stmt_execute",
    "protocol com_stmt_send_long_data",
    "protocol com_stmt_close",
    "protocol com_stmt_reset",
    "protocol com_set_option",
    "protocol com_stmt_fetch",
    "protocol com_daemon",
    "protocol com_binlog_dump_gtid",
    "protocol com_reset_connection",
};

// Entry i names bit i of the capability word, because String() tests value & (1u << i) and prints
// the entry at the same index.
constexpr std::array<std::string_view, 32> kCapabilityNames = {
    "LONG_PASSWORD",
    "FOUND_ROWS",
    "LONG_FLAG",
    "CONNECT_WITH_DB",
    "NO_SCHEMA",
    "COMPRESS",
    "ODBC",
    "LOCAL_FILES",
    "IGNORE_SPACE",
    "PROTOCOL_41",
    "INTERACTIVE",
    "SSL",
    "IGNORE_SIGPIPE",
    "TRANSACTIONS",
    "RESERVED",
    "SECURE_CONNECTION",
    "MULTI_STATEMENTS",
    "MULTI_RESULTS",
    "PS_MULTI_RESULTS",
    "PLUGIN_AUTH",
    "CONNECT_ATTRS",
    "PLUGIN_AUTH_LENENC_CLIENT_DATA",
    "CAN_HANDLE_EXPIRED_PASSWORDS",
    "SESSION_TRACK",
    "DEPRECATE_EOF",
    "?",
    "?",
    "?",
    "?",
    "?",
    "SSL_VERIFY_SERVER_CERT",
    "REMEMBER_OPTIONS",
};

// Built on the first call through a function-local static, which C++ initialises once. Each name
// is hashed with IDFromString, and every later call returns the same array.
const std::array<uint64_t, kCommandCount>& commandIds() {
    static const std::array<uint64_t, kCommandCount> ids = [] {
        std::array<uint64_t, kCommandCount> a{};
        for (size_t i = 0; i < a.size(); ++i) a[i] = IDFromString(kCommandNames[i]);
        return a;
    }();
    return ids;
}

// Little-endian reads that do no bounds check, so the caller must guarantee 3, 4 or 2 readable
// bytes; for example, le16 of 0x34,0x12 gives 0x1234.
uint32_t le24(const uint8_t* b) { return b[0] | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16); }
uint32_t le32(const uint8_t* b) { return le24(b) | (uint32_t(b[3]) << 24); }
uint16_t le16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }

std::string_view textOf(std::span<const uint8_t> b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

bool containsText(const Bytes& hay, std::string_view needle) {
    return textOf(hay).find(needle) != std::string_view::npos;
}

}  // namespace

std::string_view CommandString(Command c) {
    // The IsKnownCommand test keeps CommandByte(c) inside kCommandNames before the index.
    if (!IsKnownCommand(c)) return "invalid";
    return kCommandNames[CommandByte(c)];
}

uint64_t CommandQueryID(Command c) {
    if (!IsKnownCommand(c)) {
        // An out-of-range command throws instead of returning a value that could be mistaken for a
        // real id.
        throw ProgrammingFault(fmt::format("CommandQueryID: command {} out of range", CommandByte(c)));
    }
    return commandIds()[CommandByte(c)];
}

std::string MySQLCapabilityFlags::String() const {
    // When no bit above 15 is set, only the low 16 flags are listed. For example, value 0x0200
    // gives 16 space-separated tokens: 'x' for each clear bit and PROTOCOL_41 at position 9.
    const int top = value <= 0xFFFF ? 15 : 31;
    std::string out;
    for (int i = 0; i <= top; ++i) {
        if (i) out.push_back(' ');
        if (value & (1u << i)) {
            out.append(kCapabilityNames[static_cast<size_t>(i)]);
        } else {
            out.push_back('x');
        }
    }
    return out;
}

// A prefix byte below 251 is the value itself; prefixes 252, 253 and 254 are followed by 2, 3 or 8
// little-endian bytes. For example, FC 10 27 gives 10000. A refused prefix or a short tail puts
// the reader back at the prefix.
Result<uint64_t> ExtractLengthEncodedInteger(TcpReader& r) {
    const Offset save = r.Position();
    auto b = r.ReadByte();
    if (!b) return b.error();
    int width = 0;
    switch (*b) {
        case 251:
        case 255: r.Load(save); return Error("Unsupported - not RLEint");
        case 252: width = 2; break;
        case 253: width = 3; break;
        case 254: width = 8; break;
        default: return uint64_t(*b);
    }
    auto v = r.ReadUintLE(width);
    if (!v) {
        r.Load(save);
        return v.error();
    }
    return *v;
}

// Same decoding over a BodyReader, except that every short read is reported as the end-of-data
// error.
Result<uint64_t> ReadLengthEncodedInteger(BodyReader& r) {
    const size_t save = r.Position();
    auto b = r.ReadByte();
    if (!b) return Error::Eof();
    size_t width = 0;
    switch (*b) {
        case 251:
        case 255: r.SetPosition(save); return Error("Unsupported - not RLEint");
        case 252: width = 2; break;
        case 253: width = 3; break;
        case 254: width = 8; break;
        default: return uint64_t(*b);
    }
    auto v = r.ReadUintLE(width);
    if (!v) {
        r.SetPosition(save);
        return Error::Eof();
    }
    return *v;
}

// With no complete packet, returns a default Welcome (NotGreeting). An error packet is reread from
// the saved position by ExtractErrPacket, and only the two host-refusal codes are accepted; those
// leave the error packet consumed.
Welcome ExtractWelcomePacket(TcpReader& r) {
    const Offset save = r.Position();
    auto pkt = ExtractPacket(r);
    if (!pkt) return {};
    const Bytes& p = *pkt;
    auto reject = [&]() {
        r.Load(save);
        return Welcome{};
    };
    if (p.size() <= 6) return reject();
    const uint8_t v = p[0];
    if (v == kErrMarker) {
        r.Load(save);
        auto err = ExtractErrPacket(r);
        if (err && err->code == kErHostIsBlocked) return Welcome{GreetingKind::Blocked, 0, false};
        if (err && err->code == kErHostNotPrivileged) return Welcome{GreetingKind::Refused, 0, false};
        r.Load(save);
        return {};
    }
    // Protocol version, server version text, connection id, ...
    const void* z = std::memchr(p.data() + 1, 0, p.size() - 1);
    if (!z) return reject();
    // s is the length of the text after the version byte, so its terminator sits at index s+1 and
    // the 4-byte connection id at s+2.
    const size_t s = static_cast<size_t>(static_cast<const uint8_t*>(z) - (p.data() + 1));
    const size_t n = p.size();
    // Version 9: the zero-terminated text starting at s+6 must end at the last byte, so n ==
    // s+6+scramble+1. For example, s=5 and scramble=8 require n=20.
    if (v == kProtocolVersion9) {
        if (n < s + 7) return reject();
        const uint32_t id = le32(&p[s + 2]);
        if (id == 0) return reject();
        const void* z2 = std::memchr(p.data() + s + 6, 0, n - (s + 6));
        if (!z2) return reject();
        const size_t scramble = static_cast<size_t>(static_cast<const uint8_t*>(z2) - (p.data() + s + 6));
        if (n != s + scramble + 7) return reject();
        return Welcome{GreetingKind::V9, id, false};
    }
    // Version 10 must reach the 2-byte low capability word at s+15. A greeting longer than s+17
    // must be at least s+22 bytes, and only the SSL bit of the low word is reported.
    if (v == kProtocolVersion10) {
        if (n < s + 17) return reject();
        const uint32_t id = le32(&p[s + 2]);
        if (id == 0) return reject();
        if (n != s + 17 && n < s + 22) return reject();
        const uint16_t capLow = le16(&p[s + 15]);
        return Welcome{GreetingKind::V10, id, (capLow & cap::kSsl) != 0};
    }
    return reject();
}

Result<HandshakeResponsePacket> ParseHandshakeResponse(std::span<const uint8_t> body, bool serverOfferedSsl) {
    // Capability flags (4 bytes) and the first byte of the maximum packet size.
    static constexpr size_t kHead = 5;
    if (body.size() < kHead) return Error::Eof();
    BodyReader r(body);
    // C takes the first four bytes; the fifth, already covered by kHead, is skipped with them.
    const uint32_t C = le32(body.data());
    r.Skip(kHead);
    HandshakeResponsePacket out;
    out.capabilityFlags.value = C;

    // In the 4.1 form the reader is at offset 32 after the skip, which is where the user name
    // starts.
    if (C & cap::kProtocol41) {
        // The rest of the maximum packet size, the character set and 23 filler bytes.
        if (!r.Skip(27)) return Error::Eof();
        // The word is read from a fixed offset in the body, and only when the client left
        // LONG_PASSWORD clear.
        if (!(C & cap::kLongPassword)) out.mariadbCapabilities = le32(body.data() + kMariadbCapabilitiesOffset);
        // A 32-byte body with the SSL bit, sent after the server offered SSL, is the SSL request:
        // it returns at once with ssl set and no user.
        if (serverOfferedSsl && (C & cap::kSsl) && r.Remaining() == 0) {
            out.ssl = true;
            return out;
        }
        auto user = r.ReadCString(false);
        // A missing, empty or over-32-byte user means the bytes are not a login, so the
        // end-of-data error is returned.
        if (!user || user->empty() || user->size() > 32) return Error::Eof();
        out.user = std::string(*user);
        // Auth response.
        if (C & cap::kPluginAuthLenencClientData) {
            auto k = ReadLengthEncodedInteger(r);
            if (!k || *k > UINT32_MAX || !r.Skip(static_cast<size_t>(*k))) return Error::Eof();
        } else if (!(C & cap::kSecureConnection)) {
            if (r.SkipPast(0) == 0) return Error::Eof();
        } else {
            auto l = r.ReadByte();
            if (!l || !r.Skip(*l)) return Error::Eof();
        }
        if (C & cap::kConnectWithDb) {
            auto db = r.ReadCString(false);
            if (!db) return Error::Eof();
            // An empty name is stored as kNullDatabase, which keeps "no database" apart from any
            // real name.
            if (db->empty()) {
                out.database = kNullDatabase;
            } else {
                out.database = std::string(*db);
                if (!IsValidDatabaseName(out.database)) {
                    return Error(fmt::format("invalid database name {} user {} capFlags={:x}",
                                             PrintableWithHex(out.database), PrintableWithHex(out.user), C));
                }
            }
        }
        // The user is checked after the database so the error can include both. A one-byte
        // unprintable user gives the end-of-data error, not a message.
        for (const char ch : out.user) {
            const auto c = static_cast<unsigned char>(ch);
            if (c < 0x20 || c > 0x7E) {
                if (out.user.size() > 1) {
                    return Error(fmt::format("invalid user name {} db=[{}] capFlags={:x}", PrintableWithHex(out.user),
                                             out.database, C));
                }
                return Error::Eof();
            }
        }
        // Everything after this point is optional; a body that ends here is accepted.
        if (r.HasBytes(1)) {
            if (C & cap::kPluginAuth) {
                const size_t n = r.SkipPast(0);
                if (n == 0) {
                    return Error(
                        fmt::format("CAP_PLUGIN_AUTH EOF user=[{}] db=[{}] capFlags={:x}", out.user, out.database, C));
                }
                // An empty plugin name: the name follows after the zero.
                if (n == 1 && r.SkipPast(0) == 0) {
                    return Error(fmt::format("CAP_PLUGIN_AUTH EOF after empty name user=[{}] db=[{}] capFlags={:x}",
                                             out.user, out.database, C));
                }
            } else {
                // Without PLUGIN_AUTH, a native plugin name is skipped when present; sizeof counts
                // the trailing zero, so 22 bytes are skipped.
                static constexpr uint8_t kNative[] = "mysql_native_password";  // 21 chars + the zero
                if (r.StartsWith(kNative)) r.Skip(sizeof kNative);
            }
            if (r.HasBytes(1)) {
                auto k = ReadLengthEncodedInteger(r);
                // The attributes length must be 0, or at most 10000 with that many bytes present.
                // Anything else is reported as a message error, not as short data.
                const bool ok = k && (*k == 0 || (*k <= 10000 && r.HasBytes(static_cast<size_t>(*k))));
                if (!ok) {
                    const std::string errText = k ? std::string("<nil>") : k.error().text();
                    return Error(fmt::format("CAP_CONNECT_ATTRS keysLen={} err=[{}] user=[{}] db=[{}] capFlags={:x}",
                                             k ? *k : 0, errText, out.user, out.database, C));
                }
                // Attributes without the CONNECT_ATTRS flag are logged and still skipped, not
                // rejected.
                if (!(C & cap::kConnectAttrs) && *k != 0) {
                    log::Debugf(
                        "Warning - CAP_CONNECT_ATTRS sent without flag set! remaining={} user=[{}] db=[{}] "
                        "capFlags={:x}",
                        r.Remaining(), out.user, out.database, C);
                }
                r.Skip(static_cast<size_t>(*k));
            }
            // Any bytes left after the attributes must all be zero.
            const size_t rem = r.Remaining();
            for (size_t i = 0; i < rem; ++i) {
                const uint8_t b = *r.ReadByte();
                if (b != 0) {
                    return Error(fmt::format("remaining={} i={} zero={}!=0 user=[{}] db=[{}] capFlags={:x}", rem, i, b,
                                             out.user, out.database, C));
                }
            }
        }
        return out;
    }

    // The 3.20 form needs a non-zero C with bits 14 and 15 clear. Only the low 16 bits are kept as
    // flags, because the upper bytes belonged to the max packet size.
    if (C != 0 && (C & 0xC000) == 0) {
        // The 3.20 form: 2 flag bytes and a 3-byte max packet size, both already read.
        const uint32_t flags = C & 0xFFFF;
        out.capabilityFlags.value = flags;
        auto user = r.ReadCString(false);
        if (!user) return Error::Eof();
        out.user = std::string(*user);
        if (!IsValidUserName(out.user, true)) return Error::Eof();
        if (flags & cap::kConnectWithDb) {
            // One zero-terminated field is skipped before the database name is read.
            if (r.SkipPast(0) == 0) return Error::Eof();
            auto db = r.ReadCString(true);
            if (!db) return Error::Eof();
            out.database = std::string(*db);
            if (!IsValidDatabaseName(out.database)) return Error::Eof();
        } else {
            // Without CONNECT_WITH_DB, nothing may follow the user name.
            if (r.Remaining() != 0) return Error::Eof();
            out.database = kNullDatabase;
        }
        return out;
    }
    // A body that fits neither form is reported as the end-of-data error, not as a bad login.
    return Error::Eof();
}

namespace {

// Frames the packet at the reader, parses its payload, and consumes it on success.
template <class Parse>
auto extractFramed(TcpReader& r, Parse parse) -> decltype(parse(std::span<const uint8_t>())) {
    PacketFramer framer;
    FramedPacket p;
    // An incomplete or unframeable packet is reported as short data. A parse error leaves the
    // reader where it was, because Consume runs only on success.
    if (framer.Frame(r, p) != PacketFramer::Status::Ready) return Error::Eof();
    auto out = parse(p.body);
    if (out) framer.Consume(r);
    return out;
}

}  // namespace

Result<HandshakeResponsePacket> ExtractHandshakeResponse(TcpReader& r, bool serverOfferedSsl) {
    return extractFramed(r, [&](std::span<const uint8_t> b) { return ParseHandshakeResponse(b, serverOfferedSsl); });
}

bool IsTlsFlight(const TcpReader& reader) {
    // TLS records: content type 20..24, version 3.0..3.3, 2-byte length.
    TcpReader r = reader;
    for (;;) {
        uint8_t h[5];
        if (r.Peek(h).second) return false;
        // Each record needs a 5-byte header; its 2-byte big-endian length is followed by that many
        // body bytes. For example, 17 03 03 00 20 covers 37 bytes.
        if (h[0] < 20 || h[0] > 24 || h[1] != 3 || h[2] > 3) return false;
        const uint32_t len = (uint32_t(h[3]) << 8) | h[4];
        if (len == 0 || r.Skip(int64_t(len) + 5)) return false;
        // Returns true only when the records end exactly at the end of the data. Empty or partial
        // data gives false.
        if (r.RemainingBytes() == 0) return true;
    }
}

Result<OkPacket> ExtractOkPacket(TcpReader& r) {
    const Offset save = r.Position();
    // Reads the packet header and the first payload byte. remaining is the number of payload bytes
    // after that byte.
    auto h = ExtractPacketHead(r, 1);
    if (!h) return h.error();
    auto fail = [&]() -> Result<OkPacket> {
        r.Load(save);
        return Error::Eof();
    };
    const uint32_t rest = h->remaining;
    // Marker, two length-encoded integers and two 2-byte fields: at least 7 bytes.
    if (h->bytes[0] != kOkMarker || rest + 1 < 7 || !r.HasBytes(rest)) return fail();
    const uint32_t before = r.RemainingBytes();
    OkPacket ok;
    auto rows = ExtractLengthEncodedInteger(r);
    if (!rows) return fail();
    auto id = ExtractLengthEncodedInteger(r);
    if (!id) return fail();
    auto st = r.ReadUintLE(2);
    if (!st) return fail();
    auto w = r.ReadUintLE(2);
    if (!w) return fail();
    // used counts the bytes the four fields took. Fields that run past the packet are rejected,
    // and any info text after them is skipped.
    const uint32_t used = before - r.RemainingBytes();
    if (used > rest) return fail();
    r.Skip(rest - used);
    ok.rowsAffected = *rows;
    ok.lastInsertId = *id;
    ok.statusFlags = static_cast<uint16_t>(*st);
    ok.warnings = static_cast<uint16_t>(*w);
    if (ok.warnings) log::Debugf("Warnings: {}", ok.warnings);
    return ok;
}

Result<ErrPacket> ExtractErrPacket(TcpReader& r) {
    const Offset save = r.Position();
    auto fail = [&]() -> Result<ErrPacket> {
        r.Load(save);
        return Error::Eof();
    };
    // Marker, code, '#' and the five-character SQL state.
    auto h = ExtractPacketHead(r, 9);
    if (!h) return h.error();
    const auto& b = h->bytes;
    if (b[0] != kErrMarker) return fail();
    ErrPacket e;
    e.code = le16(&b[1]);
    // The SQL state must be five characters, each a digit or an uppercase letter; otherwise the
    // packet is refused.
    if (b[3] == '#') {
        for (size_t i = 4; i < 9; ++i) {
            const uint8_t c = b[i];
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return fail();
        }
        e.state.assign(b.begin() + 4, b.begin() + 9);
    } else if (e.code != kErHostIsBlocked && e.code != kErHostNotPrivileged) {
        // Only the pre-4.1 host errors come without a SQL state.
        return fail();
    }
    // The message is the rest of this packet only: more packets may follow it.
    e.message.resize(h->remaining);
    if (!e.message.empty() && r.Read(e.message).second) return fail();
    // The host-refusal codes are accepted only when the message contains the matching phrase. This
    // keeps other bytes from being read as these errors.
    if (e.code == kErHostIsBlocked && !containsText(e.message, "blocked")) return fail();
    if (e.code == kErHostNotPrivileged && !containsText(e.message, "not allowed to connect")) return fail();
    return e;
}

Result<EofPacket> ExtractEofPacket(TcpReader& r) {
    const Offset save = r.Position();
    // Reads the 5-byte body of marker, warnings and status flags; any longer tail is skipped
    // below.
    auto h = ExtractPacketHead(r, 5);
    if (!h) return h.error();
    const auto& b = h->bytes;
    // The deprecate-EOF terminator carries the OK layout and is longer than five bytes;
    // its tail is consumed too so the next packet starts where it should.
    if (b[0] != kEofMarker || r.Skip(h->remaining)) {
        r.Load(save);
        return Error::Eof();
    }
    EofPacket e;
    e.warnings = le16(&b[1]);
    e.statusFlags = le16(&b[3]);
    if (e.warnings) log::Debugf("Warnings: {}", e.warnings);
    if (e.statusFlags & kServerQueryWasSlow) log::Debugf("Flag: SERVER_QUERY_WAS_SLOW");
    if (e.statusFlags & kServerNoIndexUsed) log::Debugf("Flag: SERVER_STATUS_NO_INDEX_USED");
    if (e.statusFlags & kServerNoGoodIndexUsed) log::Debugf("Flag: SERVER_STATUS_NO_GOOD_INDEX_USED");
    return e;
}

Result<PrepareOk> ExtractPrepareOKPacket(TcpReader& r) {
    const Offset save = r.Position();
    // Errors other than end-of-data become "corrupt payload", so the caller can tell waiting from
    // rejection.
    auto p = ExtractPacketDetailed(r, true, kPrepareOkLen);
    if (!p) {
        if (p.error().is_eof()) return p.error();
        return Error("corrupt payload");
    }
    const Bytes& b = *p;
    // Layout: marker, 4-byte statement id, 2-byte columns, 2-byte params, one zero byte at index
    // 9, then 2-byte warnings.
    if (b.size() != kPrepareOkLen || b[0] != kOkMarker || b[9] != 0) {
        r.Load(save);
        return Error("corrupt payload");
    }
    PrepareOk ok;
    ok.statementId = le32(&b[1]);
    ok.numColumns = le16(&b[5]);
    ok.numParams = le16(&b[7]);
    ok.warnings = le16(&b[10]);
    return ok;
}

Result<uint32_t> ParseStmtCloseRequest(std::span<const uint8_t> body) {
    // The body must be exactly kStmtCloseLen bytes: the command byte followed by the 4-byte
    // statement id.
    if (body.size() != kStmtCloseLen) return Error::Eof();
    if (body[0] != CommandByte(Command::StmtClose)) return Error("unexpected value");
    return le32(&body[1]);
}

Result<uint32_t> ExtractStmtCloseRequest(TcpReader& r) { return extractFramed(r, ParseStmtCloseRequest); }

Result<ChangeUserRequestPacket> ParseChangeUserRequest(std::span<const uint8_t> body) {
    // Layout after the command byte: user, one-byte auth length and its bytes, database, then the
    // rest.
    if (body.empty() || body[0] != CommandByte(Command::ChangeUser)) return Error::Eof();
    BodyReader r(body);
    r.Skip(1);
    ChangeUserRequestPacket out;
    auto user = r.ReadCString(false);
    if (!user) return Error::Eof();
    out.user = std::string(*user);
    if (!IsValidUserName(out.user, false)) return Error("invalid username " + PrintableWithHex(out.user));
    auto l = r.ReadByte();
    if (!l || !r.Skip(*l)) return Error("skipping hashed password");
    auto db = r.ReadCString(false);
    if (!db) return Error("cannot read database");
    if (db->empty()) {
        out.database = kNullDatabase;
    } else {
        out.database = std::string(*db);
        if (!IsValidDatabaseName(out.database)) return Error("invalid database name " + PrintableWithHex(out.database));
    }
    // The character set (2 bytes), optionally followed by the auth plugin name.
    const size_t rem = r.Remaining();
    if (rem == 0) return Error("cannot read auth method");
    // Exactly 2 remaining bytes (character set only) are accepted. A longer tail must contain the
    // native password plugin name somewhere.
    if (rem != 2) {
        const std::string_view rest = textOf(r.Rest());
        if (rest.find("mysql_native_password") == std::string_view::npos) {
            return Error(fmt::format("native password signature not found. user=[{}] db=[{}] remaining={} sig={}",
                                     out.user, out.database, rem, PrintableWithHex(rest)));
        }
    }
    return out;
}

Result<ChangeUserRequestPacket> ExtractChangeUserPacket(TcpReader& r) {
    return extractFramed(r, ParseChangeUserRequest);
}

// Checks the payload size and a few bytes for each command. Commands not listed, such as queries,
// always give false.
bool IsAdminCommandPacket(Command command, std::span<const uint8_t> p) {
    const size_t n = p.size();
    switch (command) {
        // Needs a non-empty name starting at index 1, with a zero somewhere from index 2 on.
        case Command::FieldList: return n >= 3 && p[1] != 0 && std::memchr(p.data() + 2, 0, n - 2) != nullptr;
        case Command::Refresh: return n == 2;
        // One byte, or a second byte of 0 or 16.
        case Command::Shutdown: return n == 1 || (n == 2 && (p[1] == 0 || p[1] == 16));
        case Command::Statistics:
        case Command::ProcessInfo:
        case Command::Debug:
        case Command::Ping:
        case Command::Daemon:
        case Command::ResetConnection: return n == 1;
        case Command::ProcessKill:
        case Command::StmtReset: return n == 5;
        case Command::BinlogDump: return n >= 12 && p[5] <= 1 && p[6] == 0;
        case Command::RegisterSlave: return n > 20;
        case Command::SetOption: return n == 3;
        case Command::StmtFetch: return n == 9;
        case Command::BinlogDumpGtid: return n > 19;
        default: return false;
    }
}

bool IsAdminCommand(Command command, TcpReader& r) {
    PacketFramer framer;
    FramedPacket p;
    if (framer.Frame(r, p) != PacketFramer::Status::Ready) return false;
    // The packet is consumed before the shape test, so a false result still moves the reader past
    // it.
    framer.Consume(r);
    return IsAdminCommandPacket(command, p.body);
}

// Reads the length from the lead byte and requires each continuation byte to match 10xxxxxx. For
// example, C3 A9 decodes to U+00E9 and advances i by 2. On error i advances by one, so a caller's
// loop always makes progress.
char32_t decodeUtf8(std::string_view s, size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    // A sequence cut off by the end of the string counts as invalid.
    if (i + static_cast<size_t>(len) > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms (below the minimum for the length), surrogates and values above U+10FFFF are
    // replaced.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<size_t>(len);
    return cp;
}

bool IsValidUserName(std::string_view name, bool lenient) {
    // The 32 limit counts bytes, not characters. A lenient check stops after the length test.
    if (name.empty() || name.size() > 32) return false;
    if (lenient) return true;
    for (size_t i = 0; i < name.size();) {
        const char32_t c = decodeUtf8(name, i);
        if (c < 0x20 || c > 0xFFFB) return false;
    }
    return true;
}

bool IsValidDatabaseName(std::string_view name) {
    // The 64 limit counts bytes. A trailing space is refused.
    if (name.empty() || name.size() > 64 || name.back() == ' ') return false;
    for (size_t i = 0; i < name.size();) {
        const char32_t c = decodeUtf8(name, i);
        // ASCII is allowed only when printable and not '.', '/' or '\\'. Other code points must
        // fall in the wide range to pass.
        const bool ascii = c >= 0x20 && c <= 0x7E && c != '.' && c != '/' && c != '\\';
        const bool wide = c >= 0xC200 && c <= 0xFFFB;
        if (!ascii && !wide) return false;
    }
    return true;
}

std::string PrintableWithHex(std::string_view text) {
    // For example, "a\n" gives "{a.}{610a}", and empty text gives "{}".
    if (text.empty()) return "{}";
    std::string printable(text);
    bool replaced = false;
    for (char& c : printable) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 32 || u > 126) {
            c = '.';
            replaced = true;
        }
    }
    if (!replaced) return "{" + printable + "}";
    std::string out = "{" + printable + "}{";
    static constexpr char kHex[] = "0123456789abcdef";
    // The hex part is built from the original text, so replaced bytes keep their real values.
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        out.push_back(kHex[u >> 4]);
        out.push_back(kHex[u & 15]);
    }
    out.push_back('}');
    return out;
}

}  // namespace ks::mysql
