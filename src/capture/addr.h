#pragma once
// Address-and-port texts: parsing, normalising and resolving the forms used for
// server bindings and connection origins.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ks {

using IPBytes = std::vector<uint8_t>;  // 4 bytes (IPv4), 16 bytes (IPv6) or empty

// An IPv4 or IPv6 literal, optionally in brackets; IPv4-mapped IPv6 gives 4 bytes.
IPBytes GetIP(std::string_view text);
// Canonical text of GetIP's result, or empty.
std::string GetIPStr(std::string_view text);
// Canonical text of 4 or 16 address bytes ("" otherwise).
std::string IPToString(const IPBytes& ip);

// "a.b.c.d:port", "[v6]:port" or "v6:port" (last colon separates the port).
// The bind variant also takes "0:port" as the IPv6 any-address and accepts
// 3-character texts. Returns empty bytes on failure.
std::pair<IPBytes, uint16_t> GetIPandPort(std::string_view text, bool bindVariant = false);

// Normalised "a.b.c.d:port" or "[v6]:port"; empty when the text is not an IP
// literal with a port.
std::string GetBindStr(std::string_view text);

// host:port with an optionally bracketed host; ("", 0) when rejected.
std::pair<std::string, uint16_t> SplitHostAndPort(std::string_view text);

// GetBindStr, or else one bind string per address the resolver gives for the host.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);

// A server endpoint as used by filters and binding maps.
struct TcpEndpoint {
    IPBytes ip;  // 4 or 16 bytes
    uint16_t port = 0;
    bool IsIPv4() const { return ip.size() == 4; }
    bool IsUnspecified() const;
    std::string IPString() const { return IPToString(ip); }
    std::string String() const;  // the bind-string form
    friend bool operator==(const TcpEndpoint&, const TcpEndpoint&) = default;
};

// A bind string back into an endpoint.
bool ParseTcpEndpoint(std::string_view bind, TcpEndpoint& out);

}  // namespace ks
