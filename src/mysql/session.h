#pragma once
// What the decoder knows of one connection's session, across its exchanges: how far
// the handshake got, what was agreed in it, and who is logged in where.
#include <cstdint>
#include <string>

#include "digest/flags.h"

namespace ks::mysql {

enum class HandshakeState : uint8_t {
    None = 0,     // no greeting seen
    Greeted = 1,  // a v10 greeting seen, the login not yet
    Done = 2,     // logged in, or joined too late to tell
};

// How the connection's packets are framed.
enum class Protocol : uint8_t {
    Unknown = 0,
    Plain = 1,
    Compressed = 2,  // groups of packets inside compressed packets
};

struct Session {
    HandshakeState handshake = HandshakeState::None;
    // Learnt from the bytes and kept for the connection's life, even across a clear.
    Protocol protocol = Protocol::Unknown;
    uint32_t connectionId = 0;  // the server's thread id
    uint32_t connectionTs = 0;  // unix seconds of the greeting
    // The client's address; set by the first request and kept.
    std::string origin;
    std::string user;
    std::string database;
    // Whether this connection's greeting offered SSL: only then is a login packet that
    // ends after its fixed part an SSL request.
    bool serverOfferedSsl = false;
    // The client's capabilities from its login packet (0: no login seen), and the
    // MariaDB extended ones it asked for (mariadb_cap).
    uint32_t clientCapabilities = 0;
    uint32_t mariadbCapabilities = 0;
    // The client asked for CLIENT_DEPRECATE_EOF: result sets end in an OK, not an EOF.
    bool deprecateEof = false;
    // Request/response round trips still to ignore (an authentication switch).
    uint8_t skipCycles = 0;
    // Authentication round trips followed so far in the login or change of user in
    // progress (bounded, so that a misread exchange cannot hold the connection).
    uint8_t authRounds = 0;
    // The identity a login, COM_INIT_DB, COM_CHANGE_USER or USE asked for, taken over
    // when the server accepts it.
    std::string pendingUser;
    std::string pendingDatabase;
    // Digest flags in force: the base flags and the ANSI_QUOTES mode of the session.
    SqlDigestFlags digestFlags{};
};

}  // namespace ks::mysql
