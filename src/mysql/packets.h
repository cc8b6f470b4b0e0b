#pragma once
// Stateless recognisers for single MySQL client/server packets in one direction of a
// captured connection. Each function either consumes exactly the packet it recognised
// or leaves the reader where it was. Short data is reported with the end-of-data error
// ("EOF"), which callers treat as "wait for more bytes"; any other error means the bytes
// are not the packet that was expected.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mysql/body_reader.h"
#include "mysql/framing.h"
#include "mysql/protocol.h"
#include "tcp/reader.h"

namespace ks::mysql {

// "protocol com_query" etc.; "invalid" for None and above.
std::string_view CommandString(Command c);
// Query id of the command's name; None or above is a programming fault.
uint64_t CommandQueryID(Command c);

// Client/server capability bits with their names.
struct MySQLCapabilityFlags {
    uint32_t value = 0;
    std::string String() const;
};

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
    uint32_t mariadbCapabilities = 0;  // mariadb_cap bits; 0 for other clients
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

struct Welcome {
    GreetingKind kind = GreetingKind::NotGreeting;
    uint32_t connectionId = 0;
    bool sslOffered = false;  // the server's capabilities include SSL
};

// ---- fields -----------------------------------------------------------------------

// A length-encoded integer; the 0xFB (NULL) and 0xFF prefixes are refused.
Result<uint64_t> ExtractLengthEncodedInteger(TcpReader& r);
Result<uint64_t> ReadLengthEncodedInteger(BodyReader& r);

// ---- server packets (responses), read from the flight ------------------------------

// The first server packet of a connection: a greeting, or the error refusing the host.
Welcome ExtractWelcomePacket(TcpReader& r);
Result<OkPacket> ExtractOkPacket(TcpReader& r);
Result<ErrPacket> ExtractErrPacket(TcpReader& r);
// An EOF packet, or the OK-layout terminator that replaces it under deprecate-EOF.
Result<EofPacket> ExtractEofPacket(TcpReader& r);
Result<PrepareOk> ExtractPrepareOKPacket(TcpReader& r);

// ---- client packets (requests), parsed from one framed payload ---------------------
// Each Parse* reads only the payload it is given; each Extract* frames the packet at
// the reader's position, parses it, and consumes it only on success.

// The login packet (4.1 or 3.20 form) or, when the server offered SSL, the SSL request
// that precedes a TLS handshake. A packet whose first bytes cannot be a login fails
// with the end-of-data error; one that is a login with bad contents, with a message.
Result<HandshakeResponsePacket> ParseHandshakeResponse(std::span<const uint8_t> body, bool serverOfferedSsl);
Result<HandshakeResponsePacket> ExtractHandshakeResponse(TcpReader& r, bool serverOfferedSsl);
// The statement id of a COM_STMT_CLOSE.
Result<uint32_t> ParseStmtCloseRequest(std::span<const uint8_t> body);
Result<uint32_t> ExtractStmtCloseRequest(TcpReader& r);
// The first request of a COM_CHANGE_USER.
Result<ChangeUserRequestPacket> ParseChangeUserRequest(std::span<const uint8_t> body);
Result<ChangeUserRequestPacket> ExtractChangeUserPacket(TcpReader& r);
// Whether the payload has the shape of the given simple (administrative) command.
bool IsAdminCommandPacket(Command command, std::span<const uint8_t> body);
bool IsAdminCommand(Command command, TcpReader& r);

// Whether the flight is a sequence of TLS records (the connection went encrypted).
bool IsTlsFlight(const TcpReader& r);

// ---- names ------------------------------------------------------------------------

bool IsValidUserName(std::string_view name, bool lenient);
bool IsValidDatabaseName(std::string_view name);
// "{text}" with unprintable bytes as dots, followed by "{hex}" when there were any.
std::string PrintableWithHex(std::string_view text);

// Decodes one UTF-8 character at s[i]; invalid sequences give U+FFFD and advance by one.
char32_t decodeUtf8(std::string_view s, size_t& i);

inline std::string_view asView(const Bytes& b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace ks::mysql
