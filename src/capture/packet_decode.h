#pragma once
// Frame decoding: one captured frame (record header, bytes, link type) into one
// TcpPacket, or the status of the first layer that does not fit. Pure and
// allocation-free; every read stays within the captured bytes.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "capture/tcp_packet.h"

namespace ks {

enum PktDecodeStatus : uint8_t {
    kPktOk = 0,
    kPktLong = 1,
    kPktShort = 2,
    kPktSll = 3,
    kPktEth = 4,
    kPktBsd = 5,
    kPktUnkDlt = 6,
    kPktInvIp4 = 7,
    kPktInvTcp4 = 8,
    kPktInv4 = 9,
    kPktInvIp6 = 10,
    kPktInvTcp6 = 11,
    kPktInv6 = 12,
    kPktUnknown = 13,
};
inline constexpr int kPktStatusCount = 14;

// "ok", "long", ... ; 14 and above print as "unknown".
std::string_view PktDecodeStatusName(uint8_t status);

// Link types handled (libpcap's DLT numbers).
inline constexpr int kDltNull = 0;
inline constexpr int kDltEn10mb = 1;
inline constexpr int kDltLinuxSll = 113;

// The per-record header libpcap gives with every frame.
struct PacketHeader {
    int32_t tsSec = 0;
    int32_t tsUsec = 0;
    uint32_t caplen = 0;  // bytes captured (the frame span's length)
    uint32_t len = 0;     // bytes on the wire
};

// Decodes into `out`; the payload views `frame`. On a non-zero status `out` is
// left partially filled. Frames too short for the header being read get the
// status of that layer (e.g. "eth" for a truncated Ethernet header, "invtcp4"
// for a truncated TCP header, "inv4" when the IP length runs past the capture).
PktDecodeStatus NewPacketAllocless(const PacketHeader& hdr, std::span<const uint8_t> frame, int linkType,
                                   TcpPacket& out);

// Allocating variant: a fresh record, or null on any failure.
std::unique_ptr<TcpPacket> NewPacket2(const PacketHeader& hdr, std::span<const uint8_t> frame, int linkType);

}  // namespace ks
