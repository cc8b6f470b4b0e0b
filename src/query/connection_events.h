#pragma once
// What capture and decoders report about connections besides query events: the
// connection events of the sniffers and the outcomes of logins that did not succeed.
// Plain codes, shared by their producers (tcp, decoders) and the samplers that count
// them.
#include <cstdint>
#include <string_view>

namespace ks {

// Connection events, in the order of their codes 1 to 9.
enum class ConnectionState : uint8_t {
    OpenSyn = 1,    // first seen with the client's SYN
    OpenNoSyn = 2,  // first seen in mid-session
    OpenHint = 3,   // made from a metrics-agent hint before any packet
    CloseFin = 4,
    CloseRst = 5,
    CloseLru = 6,      // evicted for a new connection
    CloseHint = 7,     // a hinted connection that never showed traffic
    CloseDecoder = 8,  // dropped at a decoder's request
    Encrypted = 9,     // TLS: no longer decoded
};
std::string_view ConnectionStateName(ConnectionState s);

// Outcome of a login that did not succeed, as the login-failure sampler counts it.
enum class LoginEventCode : uint8_t {
    Blocked = 0,     // the server refused the connection before the login
    Failure = 1,     // wrong user or password
    OtherError = 2,  // any other error answering the login
};

}  // namespace ks
