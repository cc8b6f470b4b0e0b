/*
 * Parses textual IP addresses and host:port pairs and formats TCP endpoints. An IP is 4 or 16
 * bytes, and an empty IPBytes means the parse failed. IPv4-mapped IPv6 addresses are reduced to 4
 * bytes, so both spellings of the same address compare equal. Formatting puts IPv6 addresses in
 * brackets. GetOrResolveBindStr tries a literal address first and resolves a host name only when
 * that fails, returning each distinct endpoint once.
 */
#include "capture/addr.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <charconv>
#include <cstring>

#include "capture/host_interfaces.h"

namespace ks {
namespace {

bool parsePort(std::string_view s, uint16_t& port) {
    // Allowing at most five digits keeps `v` under 100000, so the loop cannot overflow; "65536" is
    // then rejected by the range check, and "080" is read as 80.
    if (s.empty() || s.size() > 5) return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > 65535) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

// This checks for the ::ffff:0:0/96 prefix: ten zero bytes followed by two 0xff bytes.
bool isMapped(const uint8_t* b) {
    for (int i = 0; i < 10; ++i)
        if (b[i] != 0) return false;
    return b[10] == 0xff && b[11] == 0xff;
}

}  // namespace

IPBytes GetIP(std::string_view text) {
    // A single character is rejected here, and "[]" becomes empty and is rejected by the next
    // check.
    if (text.size() < 2) return {};
    if (text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    // Requiring fewer characters than INET6_ADDRSTRLEN leaves room in buf for the copy and its
    // terminator.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return {};
    char buf[INET6_ADDRSTRLEN];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = 0;
    uint8_t b[16];
    if (inet_pton(AF_INET, buf, b) == 1) return IPBytes(b, b + 4);
    if (inet_pton(AF_INET6, buf, b) == 1) {
        if (isMapped(b)) return IPBytes(b + 12, b + 16);
        return IPBytes(b, b + 16);
    }
    return {};
}

std::string IPToString(const IPBytes& ip) {
    char buf[INET6_ADDRSTRLEN];
    // If inet_ntop fails, the result is an empty string, the same as for an IP of any other size.
    if (ip.size() == 4) return inet_ntop(AF_INET, ip.data(), buf, sizeof buf) ? buf : "";
    if (ip.size() == 16) return inet_ntop(AF_INET6, ip.data(), buf, sizeof buf) ? buf : "";
    return "";
}

std::string GetIPStr(std::string_view text) { return IPToString(GetIP(text)); }

std::pair<IPBytes, uint16_t> GetIPandPort(std::string_view text, bool bindVariant) {
    // The shortest accepted bind text is "0:1". For example, "0:80" yields 16 zero bytes and port
    // 80, which String prints as "[::]:80".
    const size_t minLen = bindVariant ? 3 : 4;
    if (text.size() < minLen) return {};
    const size_t colon = text.rfind(':');
    // The split uses the last colon, so an unbracketed "::1:8080" gives host "::1" and port 8080;
    // a colon at the very start leaves an empty host, which is rejected.
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string_view host = text.substr(0, colon);
    uint16_t port = 0;
    if (!parsePort(text.substr(colon + 1), port)) return {};
    if (bindVariant && host == "0") return {IPBytes(16, 0), port};
    if (host.front() == '[') {
        // A host that opens a bracket must close it; GetIP then strips the pair.
        if (host.back() != ']') return {};
        IPBytes ip = GetIP(host);
        if (ip.empty()) return {};
        return {ip, port};
    }
    IPBytes ip = GetIP(host);
    if (ip.empty()) return {};
    return {ip, port};
}

std::string GetBindStr(std::string_view text) {
    auto [ip, port] = GetIPandPort(text, true);
    if (ip.empty()) return "";
    TcpEndpoint ep{ip, port};
    return ep.String();
}

std::pair<std::string, uint16_t> SplitHostAndPort(std::string_view text) {
    // Text that contains a space, comma, '@' or '!' is never treated as a host:port pair.
    if (text.find_first_of(" ,@!") != std::string_view::npos) return {};
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return {};
    std::string_view host = text.substr(0, colon);
    uint16_t port = 0;
    if (!parsePort(text.substr(colon + 1), port)) return {};
    if (!host.empty() && host.front() == '[') {
        if (host.size() < 2 || host.back() != ']') return {};
        host = host.substr(1, host.size() - 2);
    }
    // This rejects "[]:80", whose host is empty once the brackets are stripped, as well as any
    // stray bracket left in the host.
    if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {};
    return {std::string(host), port};
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
    std::string bind = GetBindStr(text);
    if (!bind.empty()) return {bind};
    auto [host, port] = SplitHostAndPort(text);
    if (host.empty()) return {};
    StartResolver();
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    // The port is not passed to getaddrinfo; it is attached to each resolved address below, and a
    // lookup failure yields an empty list.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
    std::vector<std::string> out;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        IPBytes ip;
        if (ai->ai_family == AF_INET) {
            auto* sa = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
            const auto* b = reinterpret_cast<const uint8_t*>(&sa->sin_addr);
            ip.assign(b, b + 4);
        } else if (ai->ai_family == AF_INET6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
            const auto* b = reinterpret_cast<const uint8_t*>(&sa->sin6_addr);
            ip = isMapped(b) ? IPBytes(b + 12, b + 16) : IPBytes(b, b + 16);
        } else {
            continue;
        }
        std::string s = TcpEndpoint{ip, port}.String();
        bool dup = false;
        // Duplicates are found by a linear scan over the formatted strings, which keeps the
        // resolver's order with each endpoint once.
        for (const auto& o : out) dup = dup || o == s;
        if (!dup) out.push_back(std::move(s));
    }
    freeaddrinfo(res);
    return out;
}

bool TcpEndpoint::IsUnspecified() const {
    // An empty IP does not count as unspecified; only 4 or 16 zero bytes do.
    if (ip.empty()) return false;
    for (uint8_t b : ip)
        if (b != 0) return false;
    return true;
}

std::string TcpEndpoint::String() const {
    if (ip.size() == 16) {
        std::string s = "[";
        s += IPToString(ip);
        s += "]:";
        s += std::to_string(port);
        return s;
    }
    return IPToString(ip) + ":" + std::to_string(port);
}

bool ParseTcpEndpoint(std::string_view bind, TcpEndpoint& out) {
    // The bind form is used, so "0:port" is accepted, and `out` is left untouched when parsing
    // fails.
    auto [ip, port] = GetIPandPort(bind, true);
    if (ip.empty()) return false;
    out.ip = std::move(ip);
    out.port = port;
    return true;
}

}  // namespace ks
