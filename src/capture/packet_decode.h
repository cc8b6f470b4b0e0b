#pragma once
// Frame decoding: one captured frame (record header, bytes, link type) into one
// TcpPacket, or the status of the first layer that does not fit. Pure and
// allocation-free; every read stays within the captured bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "capture/tcp_packet.h"

namespace ks {

// What frame decoding made of a frame: Ok, or the first layer that did not fit.
enum class PktDecodeStatus : uint8_t {
    Ok = 0,
    Long = 1,      // captured more bytes than were on the wire
    Short = 2,     // captured fewer bytes than were on the wire (snapshot length)
    Sll = 3,       // Linux cooked header (either version), or a protocol other than IPv4/IPv6
    Eth = 4,       // Ethernet header, or an EtherType other than IPv4/IPv6/VLAN
    Bsd = 5,       // BSD loopback header, or an address family other than IPv4/IPv6
    UnkDlt = 6,    // a link type not handled
    InvIp4 = 7,    // IPv4 header, or not TCP
    InvTcp4 = 8,   // TCP header over IPv4
    Inv4 = 9,      // IPv4 total length short of the headers, or past the captured bytes
    InvIp6 = 10,   // IPv6 header, or not TCP (extension headers included)
    InvTcp6 = 11,  // TCP header over IPv6
    Inv6 = 12,     // IPv6 payload length short of the TCP header, or past the captured bytes
    Unknown = 13,
};
inline constexpr size_t kPktStatusCount = 14;

// "ok", "long", ... ; values past the last print as "unknown".
std::string_view PktDecodeStatusName(PktDecodeStatus status);

// Link types handled (libpcap's DLT numbers).
inline constexpr int kDltNull = 0;
inline constexpr int kDltEn10mb = 1;
inline constexpr int kDltLinuxSll = 113;
inline constexpr int kDltLinuxSll2 = 276;  // what `tcpdump -i any` writes on current Linux

// Whether frames of this link type are decoded at all.
constexpr bool LinkTypeDecoded(int linkType) {
    return linkType == kDltNull || linkType == kDltEn10mb || linkType == kDltLinuxSll || linkType == kDltLinuxSll2;
}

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
PktDecodeStatus DecodeFrameInto(const PacketHeader& hdr, std::span<const uint8_t> frame, int linkType, TcpPacket& out);

// Allocating variant: a fresh record, or null on any failure.
std::unique_ptr<TcpPacket> DecodeFrame(const PacketHeader& hdr, std::span<const uint8_t> frame, int linkType);

}  // namespace ks
