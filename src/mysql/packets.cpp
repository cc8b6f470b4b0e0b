#include "mysql/packets.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "core/ids.h"
#include "log/log.h"

namespace ks::mysql {

std::atomic<bool> sslOffered{false};

namespace {

constexpr std::array<std::string_view, 32> kCommandNames = {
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

const std::array<uint64_t, 32>& commandIds() {
    static const std::array<uint64_t, 32> ids = [] {
        std::array<uint64_t, 32> a{};
        for (size_t i = 0; i < a.size(); ++i) a[i] = IDFromString(kCommandNames[i]);
        return a;
    }();
    return ids;
}

uint32_t le24(const uint8_t* b) { return b[0] | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16); }
uint32_t le32(const uint8_t* b) { return le24(b) | (uint32_t(b[3]) << 24); }
uint16_t le16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }

// Peeks a valid header; 0 bytes of payload is a valid length here.
bool peekHeader(const TcpReader& r, uint32_t& len) {
    uint8_t h[4];
    if (r.Peek(h).second) return false;
    len = le24(h);
    return len <= kMaxPayloadLen;
}

std::string bytesToString(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

bool containsText(const Bytes& hay, std::string_view needle) {
    return asView(hay).find(needle) != std::string_view::npos;
}

// The payload length of a packet that lies whole in the reader's current segment (the
// common case, handled without the general reads), or -1 when it does not.
int64_t packetInSegment(std::span<const uint8_t> seg) {
    if (seg.size() < 4) return -1;
    const uint32_t len = le24(seg.data());
    if (len > kMaxPayloadLen || uint64_t(len) + 4 > seg.size()) return -1;
    return len;
}

// Skips a packet that lies whole in the current segment; its payload length, or -1.
int64_t skipWithinSegment(TcpReader& r) {
    const int64_t len = packetInSegment(r.SegmentBytes());
    if (len >= 0) r.AdvanceInSegment(uint64_t(len) + 4);
    return len;
}

// Skips one whole packet; false (position unchanged) when it is not all there.
bool skipOne(TcpReader& r) {
    if (skipWithinSegment(r) >= 0) return true;
    uint32_t len;
    if (!peekHeader(r, len)) return false;
    if (r.CanSkip(int64_t(len) + 4)) return false;
    r.Skip(int64_t(len) + 4);
    return true;
}

}  // namespace

std::string_view CommandString(MySQLProtocolCommand c) {
    if (c >= kCommandNames.size()) return "invalid";
    return kCommandNames[c];
}

uint64_t CommandQueryID(MySQLProtocolCommand c) {
    if (c >= 32) throw ProgrammingFault(fmt::format("CommandQueryID: command {} out of range", c));
    return commandIds()[c];
}

std::string MySQLCapabilityFlags::String() const {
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

Result<HdrExtra> extractPacketHdrExtraLen(TcpReader& r, uint32_t n) {
    const Offset save = r.Position();
    uint32_t len;
    if (n > HdrExtra::kMaxExtra)
        throw ProgrammingFault("extractPacketHdrExtraLen: " + std::to_string(n) + " extra bytes");
    if (!peekHeader(r, len) || len < n) return Error::Eof();
    if (r.CanSkip(int64_t(n) + 4)) return Error::Eof();
    r.Skip(4);
    HdrExtra out;
    out.size = n;
    if (n && r.Read(std::span<uint8_t>(out.bytes.data(), n)).second) {
        r.Load(save);
        return Error::Eof();
    }
    out.remaining = len - n;
    return out;
}

Result<Bytes> extractPacketHdrPlusExtra(TcpReader& r, uint32_t n) {
    auto h = extractPacketHdrExtraLen(r, n);
    if (!h) return h.error();
    return Bytes(h->bytes.begin(), h->bytes.begin() + h->size);
}

Result<uint32_t> ExtractPacketHdr(TcpReader& r) {
    uint32_t len;
    if (!peekHeader(r, len)) return Error::Eof();
    r.Skip(4);
    return len;
}

Error SkipPacketHdr(TcpReader& r) { return r.Skip(4); }

Result<Bytes> ExtractPacket(TcpReader& r) {
    uint32_t len;
    if (!peekHeader(r, len)) return Error::Eof();
    if (r.CanSkip(int64_t(len) + 4)) return Error::Eof();
    r.Skip(4);
    Bytes out(len);
    if (len) r.Read(out);
    return out;
}

Error ExtractPacketDetailedInto(TcpReader& r, bool allowTrailing, uint32_t maxLen, Bytes& out) {
    const Offset save = r.Position();
    auto hdr = ExtractPacketHdr(r);
    if (!hdr) return hdr.error();
    const uint32_t len = *hdr;
    if (len == 0 || len == 0xFFFFFF) {
        r.Load(save);
        return Error("payload invalid length");
    }
    if (maxLen != 0 && len > maxLen) {
        r.Load(save);
        return Error("payload too long");
    }
    if (!allowTrailing) {
        const uint32_t rem = r.RemainingBytes();
        if (rem < len) {
            r.Load(save);
            return Error::Eof();
        }
        if (rem > len) {
            r.Load(save);
            return Error(fmt::format("want to read {}, and {} bytes remain in reader", len, rem - len));
        }
    }
    // Nothing is reserved for a payload that is not all there.
    if (!r.HasBytes(len)) {
        r.Load(save);
        return Error::Eof();
    }
    out.resize(len);
    if (auto [n, err] = r.Read(out); err) {
        r.Load(save);
        return err;
    }
    return Error();
}

Result<std::span<const uint8_t>> ExtractPacketDetailedView(TcpReader& r, bool allowTrailing, uint32_t maxLen,
                                                           Bytes& scratch) {
    // The common case, a packet that lies whole in the current segment, with the same
    // checks as the general path; everything else goes that way.
    const auto seg = r.SegmentBytes();
    if (const int64_t len = packetInSegment(seg);
        len > 0 && (maxLen == 0 || len <= maxLen) && (allowTrailing || r.RemainingBytes() == uint64_t(len) + 4)) {
        r.AdvanceInSegment(uint64_t(len) + 4);
        return seg.subspan(4, static_cast<size_t>(len));
    }
    if (Error e = ExtractPacketDetailedInto(r, allowTrailing, maxLen, scratch)) return e;
    return std::span<const uint8_t>(scratch);
}

Result<Bytes> ExtractPacketDetailed(TcpReader& r, bool allowTrailing, uint32_t maxLen) {
    Bytes out;
    if (Error e = ExtractPacketDetailedInto(r, allowTrailing, maxLen, out)) return e;
    return out;
}

uint32_t SkipPacket(TcpReader& r) {
    if (const int64_t n = skipWithinSegment(r); n >= 0) return static_cast<uint32_t>(n);
    uint32_t len;
    if (!peekHeader(r, len)) return 0;
    if (r.CanSkip(int64_t(len) + 4)) return 0;
    r.Skip(int64_t(len) + 4);
    return len;
}

Error SkipPackets(TcpReader& r, uint64_t count) {
    const Offset save = r.Position();
    for (uint64_t i = 0; i < count; ++i) {
        if (!skipOne(r)) {
            r.Load(save);
            return Error::Eof();
        }
    }
    return Error();
}

bool HasPacket(const TcpReader& r) {
    uint32_t len;
    if (!peekHeader(r, len)) return false;
    return r.HasBytes(uint64_t(len) + 4);
}

Result<uint8_t> PeekPktType(const TcpReader& r) {
    uint8_t b[5];
    if (r.Peek(b).second) return Error::Eof();
    const uint32_t len = le24(b);
    switch (b[4]) {
        case 0x00: return uint8_t(PktOk);
        case 0xFB: return uint8_t(PktLocalInfile);
        case 0xFE: return uint8_t(len < 9 ? PktEof : PktData);
        case 0xFF: return uint8_t(PktErr);
        default: return uint8_t(PktData);
    }
}

Result<uint8_t> RawPeekPktType(const TcpReader& r) {
    uint8_t b[5];
    if (r.Peek(b).second) return Error::Eof();
    return b[4];
}

Result<MySQLProtocolCommand> PeekPktCommand(const TcpReader& r) {
    uint8_t b[5];
    if (r.Peek(b).second) return Error::Eof();
    return MySQLProtocolCommand(b[4]);
}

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
    auto v = r.ReadUnsignedInt_le(width);
    if (!v) {
        r.Load(save);
        return v.error();
    }
    return *v;
}

Result<std::string> extractCString(TcpReader& r) {
    auto s = r.ReadCString(false);
    if (!s) return Error::Eof();
    return bytesToString(*s);
}

Result<std::string> extractPascalString(TcpReader& r) {
    const Offset save = r.Position();
    auto l = r.ReadByte();
    if (!l) return l.error();
    std::string out(*l, '\0');
    if (*l && r.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size())).second) {
        r.Load(save);
        return Error::Eof();
    }
    return out;
}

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
    if (v == 0xFF) {
        r.Load(save);
        auto err = ExtractErrPacket(r);
        if (err && err->code == 1129) return Welcome{HandshakeBlocked, 0, false};
        if (err && err->code == 1130) return Welcome{HandshakeRefused, 0, false};
        r.Load(save);
        return {};
    }
    const void* z = std::memchr(p.data() + 1, 0, p.size() - 1);
    if (!z) return reject();
    const size_t s = static_cast<size_t>(static_cast<const uint8_t*>(z) - (p.data() + 1));
    const size_t n = p.size();
    if (v == 9) {
        if (n < s + 7) return reject();
        const uint32_t id = le32(&p[s + 2]);
        if (id == 0) return reject();
        const void* z2 = std::memchr(p.data() + s + 6, 0, n - (s + 6));
        if (!z2) return reject();
        const size_t scramble = static_cast<size_t>(static_cast<const uint8_t*>(z2) - (p.data() + s + 6));
        if (n != s + scramble + 7) return reject();
        return Welcome{HandshakeV9, id, false};
    }
    if (v == 10) {
        if (n < s + 17) return reject();
        const uint32_t id = le32(&p[s + 2]);
        if (id == 0) return reject();
        if (n != s + 17 && n < s + 22) return reject();
        const uint16_t capLow = le16(&p[s + 15]);
        return Welcome{HandshakeV10, id, (capLow & CapSsl) != 0};
    }
    return reject();
}

Result<HandshakeResponsePacket> ExtractHandshakeResponse(TcpReader& r) {
    const Offset save = r.Position();
    auto fail = [&](Error e) -> Result<HandshakeResponsePacket> {
        r.Load(save);
        return e;
    };
    auto head = extractPacketHdrExtraLen(r, 5);
    if (!head) return head.error();
    const uint32_t C = le32(head->bytes.data());
    HandshakeResponsePacket out;
    out.capabilityFlags.value = C;

    if (C & CapProtocol41) {
        if (r.Skip(27)) return fail(Error::Eof());
        if (sslOffered.load(std::memory_order_relaxed) && (C & CapSsl) && r.RemainingBytes() == 0) {
            out.ssl = true;
            return out;
        }
        auto user = r.ReadCString(false);
        if (!user || user->empty() || user->size() > 32) return fail(Error::Eof());
        out.user = bytesToString(*user);
        // Auth response.
        if (C & CapPluginAuthLenencClientData) {
            auto k = ExtractLengthEncodedInteger(r);
            if (!k || *k > UINT32_MAX || r.Skip(int64_t(*k))) return fail(Error::Eof());
        } else if (!(C & CapSecureConnection)) {
            if (r.SkipBytes(0) == 0) return fail(Error::Eof());
        } else {
            auto l = r.ReadByte();
            if (!l || r.Skip(*l)) return fail(Error::Eof());
        }
        if (C & CapConnectWithDb) {
            auto db = r.ReadCString(false);
            if (!db) return fail(Error::Eof());
            if (db->empty()) {
                out.database = kNullDatabase;
            } else {
                out.database = bytesToString(*db);
                if (!validDatabaseName(out.database)) {
                    return fail(Error(fmt::format("invalid database name {} user {} capFlags={:x}",
                                                  str2hex(out.database), str2hex(out.user), C)));
                }
            }
        }
        for (unsigned char c : out.user) {
            if (c < 0x20 || c > 0x7E) {
                if (out.user.size() > 1) {
                    return fail(Error(
                        fmt::format("invalid user name {} db=[{}] capFlags={:x}", str2hex(out.user), out.database, C)));
                }
                return fail(Error::Eof());
            }
        }
        if (r.HasBytes(1)) {
            if (C & CapPluginAuth) {
                const uint32_t n = r.SkipBytes(0);
                if (n == 0) {
                    return fail(Error(
                        fmt::format("CAP_PLUGIN_AUTH EOF user=[{}] db=[{}] capFlags={:x}", out.user, out.database, C)));
                }
                if (n == 1 && r.SkipBytes(0) == 0) {
                    return fail(Error(fmt::format("CAP_PLUGIN_AUTH EOF2 user=[{}] db=[{}] capFlags={:x}", out.user,
                                                  out.database, C)));
                }
            } else {
                static constexpr char kNative[] = "mysql_native_password";  // 21 chars + the zero
                uint8_t buf[22];
                if (!r.Peek(buf).second && std::memcmp(buf, kNative, 22) == 0) r.Skip(22);
            }
            if (r.HasBytes(1)) {
                auto k = ExtractLengthEncodedInteger(r);
                const bool ok = k && (*k == 0 || (*k <= 10000 && !r.CanSkip(int64_t(*k))));
                if (!ok) {
                    const std::string errText = k ? std::string("<nil>") : k.error().text();
                    return fail(
                        Error(fmt::format("CAP_CONNECT_ATTRS keysLen={} err=[{}] user=[{}] db=[{}] capFlags={:x}",
                                          k ? *k : 0, errText, out.user, out.database, C)));
                }
                if (!(C & CapConnectAttrs) && *k != 0) {
                    log::Debugf(
                        "Warning - CAP_CONNECT_ATTRS sent without flag set! remaining={} user=[{}] db=[{}] "
                        "capFlags={:x}",
                        r.RemainingBytes(), out.user, out.database, C);
                }
                r.Skip(int64_t(*k));
            }
            const uint32_t rem = r.RemainingBytes();
            for (uint32_t i = 0; i < rem; ++i) {
                auto b = r.ReadByte();
                if (!b || *b != 0) {
                    return fail(Error(fmt::format("remaining={} i={} zero={}!=0 user=[{}] db=[{}] capFlags={:x}", rem,
                                                  i, b ? *b : 0, out.user, out.database, C)));
                }
            }
        }
        return out;
    }

    if (C != 0 && (C & 0xC000) == 0) {
        // The 3.20 form: 2 flag bytes and a 3-byte max packet size, both already read.
        const uint32_t flags = C & 0xFFFF;
        out.capabilityFlags.value = flags;
        auto user = r.ReadCString(false);
        if (!user) return fail(Error::Eof());
        out.user = bytesToString(*user);
        if (!validUserName(out.user, true)) return fail(Error::Eof());
        if (flags & CapConnectWithDb) {
            if (r.SkipBytes(0) == 0) return fail(Error::Eof());
            auto db = r.ReadCString(true);
            if (!db) return fail(Error::Eof());
            out.database = bytesToString(*db);
            if (!validDatabaseName(out.database)) return fail(Error::Eof());
        } else {
            if (r.RemainingBytes() != 0) return fail(Error::Eof());
            out.database = kNullDatabase;
        }
        return out;
    }
    return fail(Error::Eof());
}

bool isSslPacket(const TcpReader& reader) {
    TcpReader r = reader;
    for (;;) {
        uint8_t h[5];
        if (r.Peek(h).second) return false;
        if (h[0] < 20 || h[0] > 24 || h[1] != 3 || h[2] > 3) return false;
        const uint32_t len = (uint32_t(h[3]) << 8) | h[4];
        if (len == 0 || r.Skip(int64_t(len) + 5)) return false;
        if (r.RemainingBytes() == 0) return true;
    }
}

Result<OkPacket> ExtractOkPacket(TcpReader& r) {
    const Offset save = r.Position();
    auto h = extractPacketHdrExtraLen(r, 1);
    if (!h) return h.error();
    auto fail = [&]() -> Result<OkPacket> {
        r.Load(save);
        return Error::Eof();
    };
    const uint32_t rest = h->remaining;
    if (h->bytes[0] != 0x00 || rest + 1 < 7 || !r.HasBytes(rest)) return fail();
    const uint32_t before = r.RemainingBytes();
    OkPacket ok;
    auto rows = ExtractLengthEncodedInteger(r);
    if (!rows) return fail();
    auto id = ExtractLengthEncodedInteger(r);
    if (!id) return fail();
    auto st = r.ReadUnsignedInt_le(2);
    if (!st) return fail();
    auto w = r.ReadUnsignedInt_le(2);
    if (!w) return fail();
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
    auto h = extractPacketHdrExtraLen(r, 9);
    if (!h) return h.error();
    const auto& b = h->bytes;
    if (b[0] != 0xFF) return fail();
    ErrPacket e;
    e.code = le16(&b[1]);
    if (b[3] == '#') {
        for (int i = 4; i < 9; ++i) {
            const uint8_t c = b[static_cast<size_t>(i)];
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return fail();
        }
        e.state.assign(b.begin() + 4, b.begin() + 9);
    } else if (e.code != 1129 && e.code != 1130) {
        return fail();
    }
    e.message.resize(r.RemainingBytes());
    if (!e.message.empty() && r.Read(e.message).second) return fail();
    if (e.code == 1129 && !containsText(e.message, "blocked")) return fail();
    if (e.code == 1130 && !containsText(e.message, "not allowed to connect")) return fail();
    return e;
}

Result<EofPacket> ExtractEofPacket(TcpReader& r) {
    const Offset save = r.Position();
    auto h = extractPacketHdrExtraLen(r, 5);
    if (!h) return h.error();
    const auto& b = h->bytes;
    // The deprecate-EOF terminator carries the OK layout and is longer than five bytes;
    // its tail is consumed too so the next packet starts where it should.
    if (b[0] != 0xFE || r.Skip(h->remaining)) {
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
    auto p = ExtractPacketDetailed(r, true, 12);
    if (!p) {
        if (p.error().is_eof()) return p.error();
        return Error("corrupt payload");
    }
    const Bytes& b = *p;
    if (b.size() != 12 || b[0] != 0x00 || b[9] != 0) {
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

Result<uint32_t> extractPrepstmtCloseRequest(TcpReader& r) {
    const Offset save = r.Position();
    auto p = ExtractPacketDetailed(r, true, 5);
    if (!p || p->size() != 5) {
        r.Load(save);
        return Error::Eof();
    }
    if ((*p)[0] != ComStmtClose) {
        r.Load(save);
        return Error("unexpected value");
    }
    return le32(&(*p)[1]);
}

Result<ChangeUserRequestPacket> ExtractChangeUserPacket(TcpReader& reader) {
    TcpReader r = reader;
    auto h = extractPacketHdrExtraLen(r, 1);
    if (!h || h->bytes[0] != ComChangeUser) return Error::Eof();
    ChangeUserRequestPacket out;
    auto user = r.ReadCString(false);
    if (!user) return Error::Eof();
    out.user = bytesToString(*user);
    if (!validUserName(out.user, false)) return Error("invalid username " + str2hex(out.user));
    auto l = r.ReadByte();
    if (!l || r.Skip(*l)) return Error("skipping hashed password");
    auto db = r.ReadCString(false);
    if (!db) return Error("cannot read database");
    if (db->empty()) {
        out.database = kNullDatabase;
    } else {
        out.database = bytesToString(*db);
        if (!validDatabaseName(out.database)) return Error("invalid database name " + str2hex(out.database));
    }
    const uint32_t rem = r.RemainingBytes();
    if (rem == 0) return Error("cannot read auth method");
    if (rem != 2) {
        Bytes rest(rem);
        if (r.Read(rest).second) return Error(fmt::format("cannot read auth method remaining={}", rem));
        if (!containsText(rest, "mysql_native_password")) {
            return Error(fmt::format("native password signature not found. user=[{}] db=[{}] remaining={} sig={}",
                                     out.user, out.database, rem, str2hex(asView(rest))));
        }
    } else {
        r.Skip(2);
    }
    reader.Load(r.Position());
    return out;
}

bool isAdminCommand(MySQLProtocolCommand command, TcpReader& r) {
    auto pkt = ExtractPacket(r);
    if (!pkt) return false;
    const Bytes& p = *pkt;
    const size_t n = p.size();
    switch (command) {
        case ComFieldList: return n >= 3 && p[1] != 0 && std::memchr(p.data() + 2, 0, n - 2) != nullptr;
        case ComRefresh: return n == 2;
        case ComShutdown: return n == 1 || (n == 2 && (p[1] == 0 || p[1] == 16));
        case ComStatistics:
        case ComProcessInfo:
        case ComDebug:
        case ComPing:
        case ComDaemon:
        case ComResetConnection: return n == 1;
        case ComProcessKill:
        case ComStmtReset: return n == 5;
        case ComBinlogDump: return n >= 12 && p[5] <= 1 && p[6] == 0;
        case ComRegisterSlave: return n > 20;
        case ComSetOption: return n == 3;
        case ComStmtFetch: return n == 9;
        case ComBinlogDumpGtid: return n > 19;
        default: return false;
    }
}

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
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<size_t>(len);
    return cp;
}

bool validUserName(std::string_view name, bool lenient) {
    if (name.empty() || name.size() > 32) return false;
    if (lenient) return true;
    for (size_t i = 0; i < name.size();) {
        const char32_t c = decodeUtf8(name, i);
        if (c < 0x20 || c > 0xFFFB) return false;
    }
    return true;
}

bool validDatabaseName(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.back() == ' ') return false;
    for (size_t i = 0; i < name.size();) {
        const char32_t c = decodeUtf8(name, i);
        const bool ascii = c >= 0x20 && c <= 0x7E && c != '.' && c != '/' && c != '\\';
        const bool wide = c >= 0xC200 && c <= 0xFFFB;
        if (!ascii && !wide) return false;
    }
    return true;
}

std::string str2hex(std::string_view text) {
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
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        out.push_back(kHex[u >> 4]);
        out.push_back(kHex[u & 15]);
    }
    out.push_back('}');
    return out;
}

}  // namespace ks::mysql
