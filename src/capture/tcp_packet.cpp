/*
 * Turns a packet's address words and port into "a.b.c.d:port" or "[v6]:port" text for the source
 * and destination getters.
 */
#include "capture/tcp_packet.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstring>

namespace ks {

std::string FormatEndpoint(bool ipv4, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint16_t port) {
    char buf[INET6_ADDRSTRLEN + 16];
    if (ipv4) {
        snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", a0 & 0xff, (a0 >> 8) & 0xff, (a0 >> 16) & 0xff, a0 >> 24, port);
        return buf;
    }
    uint8_t bytes[16];
    const uint32_t words[4] = {a0, a1, a2, a3};
    for (int w = 0; w < 4; ++w) {
        // Unpacks each word low byte first, putting the 16 bytes back in wire order for inet_ntop.
        for (int b = 0; b < 4; ++b) bytes[w * 4 + b] = static_cast<uint8_t>(words[w] >> (8 * b));
    }
    char addr[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, bytes, addr, sizeof addr);
    snprintf(buf, sizeof buf, "[%s]:%u", addr, port);
    return buf;
}

std::string TcpPacket::GetSrc() const { return FormatEndpoint(IsIPv4, SrcAddr0, SrcAddr1, SrcAddr2, SrcAddr3, Source); }

std::string TcpPacket::GetDst() const { return FormatEndpoint(IsIPv4, DstAddr0, DstAddr1, DstAddr2, DstAddr3, Dest); }

}  // namespace ks
