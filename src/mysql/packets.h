#pragma once
// Stateless recognisers for single MySQL client/server packets in one direction of a
// captured connection. Each function either consumes exactly the packet it recognised
// or leaves the reader where it was. Short data is reported with the end-of-data error
// ("EOF"), which callers treat as "wait for more bytes"; any other error means the bytes
// are not the packet that was expected.
#include <atomic>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "tcp/reader.h"

namespace ks::mysql {

using Bytes = std::vector<uint8_t>;

// Largest payload length the decoder accepts; the 16 MB continuation scheme is not followed.
inline constexpr uint32_t kMaxPayloadLen = 0xFFFFFC;

enum MySQLPacketType : uint8_t {
    PktOk = 0x00,
    PktData = 0x01,
    PktLocalInfile = 0xFB,
    PktEof = 0xFE,
    PktErr = 0xFF,
};

// Request command byte. 32 means "no command".
using MySQLProtocolCommand = uint8_t;
inline constexpr MySQLProtocolCommand kNoCommand = 32;

enum Command : uint8_t {
    ComSleep = 0,
    ComQuit = 1,
    ComInitDb = 2,
    ComQuery = 3,
    ComFieldList = 4,
    ComCreateDb = 5,
    ComDropDb = 6,
    ComRefresh = 7,
    ComShutdown = 8,
    ComStatistics = 9,
    ComProcessInfo = 10,
    ComConnect = 11,
    ComProcessKill = 12,
    ComDebug = 13,
    ComPing = 14,
    ComTime = 15,
    ComDelayedInsert = 16,
    ComChangeUser = 17,
    ComBinlogDump = 18,
    ComTableDump = 19,
    ComConnectOut = 20,
    ComRegisterSlave = 21,
    ComStmtPrepare = 22,
    ComStmtExecute = 23,
    ComStmtSendLongData = 24,
    ComStmtClose = 25,
    ComStmtReset = 26,
    ComSetOption = 27,
    ComStmtFetch = 28,
    ComDaemon = 29,
    ComBinlogDumpGtid = 30,
    ComResetConnection = 31,
};

// "protocol com_query" etc.; "invalid" for 32 and above.
std::string_view CommandString(MySQLProtocolCommand c);
// Query id of the command's name; a value of 32 or more is a programming fault.
uint64_t CommandQueryID(MySQLProtocolCommand c);

// Client/server capability bits.
struct MySQLCapabilityFlags {
    uint32_t value = 0;
    std::string String() const;
};

enum CapabilityBit : uint32_t {
    CapLongPassword = 1u << 0,
    CapConnectWithDb = 1u << 3,
    CapCompress = 1u << 5,
    CapProtocol41 = 1u << 9,
    CapSsl = 1u << 11,
    CapSecureConnection = 1u << 15,
    CapPluginAuth = 1u << 19,
    CapConnectAttrs = 1u << 20,
    CapPluginAuthLenencClientData = 1u << 21,
    CapDeprecateEof = 1u << 24,
};

// Server status bits of OK and EOF packets.
inline constexpr uint16_t kServerMoreResultsExist = 0x0008;
inline constexpr uint16_t kServerNoGoodIndexUsed = 0x0010;
inline constexpr uint16_t kServerNoIndexUsed = 0x0020;
inline constexpr uint16_t kServerQueryWasSlow = 0x0800;
// The only status bits copied into a query's flags.
inline constexpr uint16_t kQueryFlagsMask = kServerNoGoodIndexUsed | kServerNoIndexUsed | kServerQueryWasSlow;

inline constexpr std::string_view kNullDatabase = "null_database";
inline constexpr std::string_view kUnknownDatabase = "unknown_database";
inline constexpr std::string_view kUnknownUser = "unknown_user";

// Set once any server greeting offering SSL was seen; never cleared. A login packet
// that ends right after its fixed part is an SSL request only once this is set.
extern std::atomic<bool> sslOffered;

struct OkPacket {
    uint64_t rowsAffected = 0;
    uint64_t lastInsertId = 0;
    uint16_t statusFlags = 0;
    uint16_t warnings = 0;
};

struct ErrPacket {
    uint16_t code = 0;
    Bytes state;
    Bytes message;
};

struct EofPacket {
    uint16_t statusFlags = 0;
    uint16_t warnings = 0;
};

struct HandshakeResponsePacket {
    std::string user;
    std::string database;
    MySQLCapabilityFlags capabilityFlags;
    bool ssl = false;
};

struct ChangeUserRequestPacket {
    std::string user;
    std::string database;
};

struct PrepareOk {
    uint32_t statementId = 0;
    uint16_t numParams = 0;
    uint16_t numColumns = 0;
    uint16_t warnings = 0;
};

enum MySQLHandshakeType : uint8_t {
    HandshakeNotGreeting = 0,
    HandshakeV9 = 9,
    HandshakeV10 = 10,
    HandshakeRefused = 254,  // error 1130
    HandshakeBlocked = 255,  // error 1129
};

struct Welcome {
    uint8_t kind = HandshakeNotGreeting;
    uint32_t connectionId = 0;
    bool sslOffered = false;
};

// The header and the first few payload bytes of a packet, held inline: these are read
// for every response packet, so they must not cost an allocation.
struct HdrExtra {
    static constexpr uint32_t kMaxExtra = 16;
    std::array<uint8_t, kMaxExtra> bytes{};
    uint32_t size = 0;       // payload bytes held in bytes
    uint32_t remaining = 0;  // payload bytes still unread
};

// n is at most HdrExtra::kMaxExtra.
Result<HdrExtra> extractPacketHdrExtraLen(TcpReader& r, uint32_t n);
Result<Bytes> extractPacketHdrPlusExtra(TcpReader& r, uint32_t n);
Result<uint32_t> ExtractPacketHdr(TcpReader& r);
Error SkipPacketHdr(TcpReader& r);
Result<Bytes> ExtractPacket(TcpReader& r);
Result<Bytes> ExtractPacketDetailed(TcpReader& r, bool allowTrailing, uint32_t maxLen);
// The same into a caller's buffer, whose capacity is reused.
Error ExtractPacketDetailedInto(TcpReader& r, bool allowTrailing, uint32_t maxLen, Bytes& out);
// The same as a view: of the reader's own bytes when the packet lies in one segment,
// else of scratch. Valid until the reader's stream or scratch changes.
Result<std::span<const uint8_t>> ExtractPacketDetailedView(TcpReader& r, bool allowTrailing, uint32_t maxLen,
                                                           Bytes& scratch);
// Payload length of the skipped packet, or 0 when it could not be skipped.
uint32_t SkipPacket(TcpReader& r);
Error SkipPackets(TcpReader& r, uint64_t count);
bool HasPacket(const TcpReader& r);
Result<uint8_t> PeekPktType(const TcpReader& r);
Result<uint8_t> RawPeekPktType(const TcpReader& r);
Result<MySQLProtocolCommand> PeekPktCommand(const TcpReader& r);
Result<uint64_t> ExtractLengthEncodedInteger(TcpReader& r);
Result<std::string> extractCString(TcpReader& r);
Result<std::string> extractPascalString(TcpReader& r);
Welcome ExtractWelcomePacket(TcpReader& r);
Result<HandshakeResponsePacket> ExtractHandshakeResponse(TcpReader& r);
bool isSslPacket(const TcpReader& r);
Result<OkPacket> ExtractOkPacket(TcpReader& r);
Result<ErrPacket> ExtractErrPacket(TcpReader& r);
Result<EofPacket> ExtractEofPacket(TcpReader& r);
Result<PrepareOk> ExtractPrepareOKPacket(TcpReader& r);
Result<uint32_t> extractPrepstmtCloseRequest(TcpReader& r);
Result<ChangeUserRequestPacket> ExtractChangeUserPacket(TcpReader& r);
bool isAdminCommand(MySQLProtocolCommand command, TcpReader& r);

bool validUserName(std::string_view name, bool lenient);
bool validDatabaseName(std::string_view name);
std::string str2hex(std::string_view text);

// Decodes one UTF-8 character at s[i]; invalid sequences give U+FFFD and advance by one.
char32_t decodeUtf8(std::string_view s, size_t& i);

inline std::string_view asView(const Bytes& b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace ks::mysql
