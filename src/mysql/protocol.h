#pragma once
// Named constants of the MySQL client/server protocol as far as the decoder uses them:
// packet markers, command codes, capability and status bits, server error codes and
// the column types of the binary protocol. Nothing here has state.
#include <cstdint>
#include <string_view>

namespace ks::mysql {

// ---- framing --------------------------------------------------------------------

// Bytes of the packet header: 3-byte little-endian payload length and a sequence id.
inline constexpr uint32_t kPacketHeaderLen = 4;
// Largest payload length the decoder accepts; the 16 MB continuation scheme is not
// followed, and longer lengths are treated as "not a header yet".
inline constexpr uint32_t kMaxPayloadLen = 0xFFFFFC;

// ---- first payload byte of a response packet ------------------------------------

inline constexpr uint8_t kOkMarker = 0x00;
inline constexpr uint8_t kLocalInfileMarker = 0xFB;
inline constexpr uint8_t kEofMarker = 0xFE;  // also the auth-switch request during login
inline constexpr uint8_t kErrMarker = 0xFF;
// An 0xFE packet is an EOF only below this payload length; longer ones are rows.
inline constexpr uint32_t kEofMaxPayloadLen = 8;
// The more-data packet of an authentication exchange.
inline constexpr uint8_t kAuthMoreDataMarker = 0x01;

// What a response packet is, judged from its first byte and length.
enum class PacketType : uint8_t {
    Ok,
    Data,  // a result-set header, column definition or row
    LocalInfile,
    Eof,
    Err,
};

// ---- requests -------------------------------------------------------------------

// The command byte of a request.
enum class Command : uint8_t {
    Sleep = 0,
    Quit = 1,
    InitDb = 2,
    Query = 3,
    FieldList = 4,
    CreateDb = 5,
    DropDb = 6,
    Refresh = 7,
    Shutdown = 8,
    Statistics = 9,
    ProcessInfo = 10,
    Connect = 11,
    ProcessKill = 12,
    Debug = 13,
    Ping = 14,
    Time = 15,
    DelayedInsert = 16,
    ChangeUser = 17,
    BinlogDump = 18,
    TableDump = 19,
    ConnectOut = 20,
    RegisterSlave = 21,
    StmtPrepare = 22,
    StmtExecute = 23,
    StmtSendLongData = 24,
    StmtClose = 25,
    StmtReset = 26,
    SetOption = 27,
    StmtFetch = 28,
    Daemon = 29,
    BinlogDumpGtid = 30,
    ResetConnection = 31,
    None = 32,  // no command (yet); any byte from here on is not a known command
    // MariaDB's array execute: one statement run for many rows of parameters. Outside
    // the 32 classic commands; the decoder reports it as an execute.
    StmtBulkExecute = 250,
};
inline constexpr size_t kCommandCount = 32;

constexpr uint8_t CommandByte(Command c) { return static_cast<uint8_t>(c); }
// Whether the byte names one of the 32 commands (None and above do not).
constexpr bool IsKnownCommand(Command c) { return CommandByte(c) < kCommandCount; }

// Payload bytes of a COM_STMT_EXECUTE head: command, statement id (4), cursor flags,
// iteration count (4).
inline constexpr uint32_t kExecuteHeadLen = 10;
// Statement id of an execute that runs the statement prepared just before it in the
// same flight (MariaDB's direct execute).
inline constexpr uint32_t kLastPreparedStmtId = 0xFFFFFFFF;
// Payload bytes of a COM_STMT_BULK_EXECUTE head: command, statement id (4), flags (2).
inline constexpr uint32_t kBulkExecuteHeadLen = 7;
// Payload length of a COM_STMT_CLOSE: command and statement id.
inline constexpr uint32_t kStmtCloseLen = 5;
// Payload length of a COM_STMT_PREPARE OK: marker, id, columns, params, filler, warnings.
inline constexpr uint32_t kPrepareOkLen = 12;
// A COM_STMT_SEND_LONG_DATA carries at least command, statement id and parameter id.
inline constexpr uint32_t kSendLongDataMinLen = 7;

// ---- capability bits (client and server) ----------------------------------------
// Plain constants rather than an enum: they are combined and tested with bit operators.
namespace cap {
inline constexpr uint32_t kLongPassword = 1u << 0;
inline constexpr uint32_t kConnectWithDb = 1u << 3;
inline constexpr uint32_t kCompress = 1u << 5;
inline constexpr uint32_t kProtocol41 = 1u << 9;
inline constexpr uint32_t kSsl = 1u << 11;
inline constexpr uint32_t kSecureConnection = 1u << 15;
inline constexpr uint32_t kMultiResults = 1u << 17;
inline constexpr uint32_t kPluginAuth = 1u << 19;
inline constexpr uint32_t kConnectAttrs = 1u << 20;
inline constexpr uint32_t kPluginAuthLenencClientData = 1u << 21;
inline constexpr uint32_t kDeprecateEof = 1u << 24;
// The column count of a result set is followed by a metadata-follows byte.
inline constexpr uint32_t kOptionalResultsetMetadata = 1u << 25;
}  // namespace cap

// MariaDB's extended capabilities: four bytes of the login's filler, present when the
// client clears kLongPassword. The client only asks for what the server offered.
namespace mariadb_cap {
inline constexpr uint32_t kProgress = 1u << 0;
inline constexpr uint32_t kStmtBulkOperations = 1u << 2;
inline constexpr uint32_t kExtendedMetadata = 1u << 3;
// A result set's column definitions may be left out when the client has them already
// (a metadata-follows byte after the column count says which).
inline constexpr uint32_t kCacheMetadata = 1u << 4;
}  // namespace mariadb_cap
// Payload offset of the extended capabilities in a protocol 4.1 login.
inline constexpr uint32_t kMariadbCapabilitiesOffset = 28;

// ---- server status bits of OK and EOF packets -----------------------------------

inline constexpr uint16_t kServerMoreResultsExist = 0x0008;
inline constexpr uint16_t kServerNoGoodIndexUsed = 0x0010;
inline constexpr uint16_t kServerNoIndexUsed = 0x0020;
inline constexpr uint16_t kServerQueryWasSlow = 0x0800;
// The only status bits copied into a query's flags.
inline constexpr uint16_t kQueryFlagsMask = kServerNoGoodIndexUsed | kServerNoIndexUsed | kServerQueryWasSlow;

// ---- server error codes the decoder tests for -----------------------------------

inline constexpr uint16_t kErAccessDenied = 1045;            // ER_ACCESS_DENIED_ERROR
inline constexpr uint16_t kErBadField = 1054;                // ER_BAD_FIELD_ERROR
inline constexpr uint16_t kErParse = 1064;                   // ER_PARSE_ERROR
inline constexpr uint16_t kErNoTablesUsed = 1096;            // ER_NO_TABLES_USED
inline constexpr uint16_t kErWrongDbName = 1102;             // ER_WRONG_DB_NAME
inline constexpr uint16_t kErWrongTableName = 1103;          // ER_WRONG_TABLE_NAME
inline constexpr uint16_t kErHostIsBlocked = 1129;           // ER_HOST_IS_BLOCKED
inline constexpr uint16_t kErHostNotPrivileged = 1130;       // ER_HOST_NOT_PRIVILEGED
inline constexpr uint16_t kErSyntax = 1149;                  // ER_SYNTAX_ERROR
inline constexpr uint16_t kErWrongUsage = 1221;              // ER_WRONG_USAGE
inline constexpr uint16_t kErAccessDeniedNoPassword = 1698;  // ER_ACCESS_DENIED_NO_PASSWORD_ERROR
// Not an error: an ERR packet with this code is a progress report sent while a long
// statement runs; the statement's real answer follows.
inline constexpr uint16_t kProgressReportCode = 0xFFFF;

// ---- column types of the binary protocol (MYSQL_TYPE_*) -------------------------

enum class ColumnType : uint8_t {
    Decimal = 0,
    Tiny = 1,
    Short = 2,
    Long = 3,
    Float = 4,
    Double = 5,
    Null = 6,
    Timestamp = 7,
    LongLong = 8,
    Int24 = 9,
    Date = 10,
    Time = 11,
    DateTime = 12,
    Year = 13,
    NewDate = 14,
    VarChar = 15,
    Bit = 16,
    Json = 245,
    NewDecimal = 246,
    Enum = 247,
    Set = 248,
    TinyBlob = 249,
    MediumBlob = 250,
    LongBlob = 251,
    Blob = 252,
    VarString = 253,
    String = 254,
    Geometry = 255,
};
// The flag of a parameter type that marks an unsigned integer.
inline constexpr uint8_t kParamUnsignedFlag = 0x80;

// ---- greetings ------------------------------------------------------------------

// What the first server packet of a connection turned out to be.
enum class GreetingKind : uint8_t {
    NotGreeting = 0,
    V9 = 9,
    V10 = 10,
    Refused = 254,  // an ER_HOST_NOT_PRIVILEGED error instead of a greeting
    Blocked = 255,  // an ER_HOST_IS_BLOCKED error instead of a greeting
};
inline constexpr uint8_t kProtocolVersion9 = 9;
inline constexpr uint8_t kProtocolVersion10 = 10;

// ---- names the decoder reports for what it could not learn ----------------------

inline constexpr std::string_view kNullDatabase = "null_database";
inline constexpr std::string_view kUnknownDatabase = "unknown_database";
inline constexpr std::string_view kUnknownUser = "unknown_user";

}  // namespace ks::mysql
