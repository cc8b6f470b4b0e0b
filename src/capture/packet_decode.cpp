/*
 * Decodes one captured frame into a TcpPacket without allocating. DecodeFrameInto checks the
 * record's lengths, then strips the link header for the link type, including VLAN tags. It then
 * parses an IPv4 or IPv6 header and the TCP header, checking each read against the smaller of
 * caplen and the span's size. Addresses are stored as words of wire bytes, and the payload is a
 * view into the frame, so the frame must outlive its use. DecodeFrame wraps the same decoding in a
 * fresh allocation.
 */
#include "capture/packet_decode.h"

#include <array>

namespace ks {
namespace {

// Indexed by PktDecodeStatus value, so the order must follow the enum, from Ok (0) to Unknown
// (13).
constexpr std::array<std::string_view, kPktStatusCount> kNames = {"ok",     "long",    "short",  "sll",     "eth",
                                                                  "bsd",    "unkdlt",  "invip4", "invtcp4", "inv4",
                                                                  "invip6", "invtcp6", "inv6",   "unknown"};

// Big-endian 16-bit read: bytes 0x08 0x00 give 0x0800.
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
// An address word: four bytes in wire order, the first one least significant.
inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The three EtherTypes this decoder treats as a 4-byte VLAN tag to step over.
bool isVlanTag(uint16_t t) { return t == 0x8100 || t == 0x9100 || t == 0x88A8; }

// Fills the TCP fields from the segment at `tcp` (at least 20 bytes available).
void readTcp(const uint8_t* tcp, TcpPacket& out) {
    out.Source = be16(tcp);
    out.Dest = be16(tcp + 2);
    out.Seq = be32(tcp + 4);
    out.AckSeq = be32(tcp + 8);
    // Keeps the low 9 bits of the offset/flags word, the flag bits from NS down to FIN, and drops
    // the data offset.
    out.Flags = be16(tcp + 12) & 0x1FF;
}

}  // namespace

std::string_view PktDecodeStatusName(PktDecodeStatus status) {
    const auto i = static_cast<size_t>(status);
    // Out-of-range values map to "unknown" instead of reading past the table.
    return i < kPktStatusCount ? kNames[i] : kNames[static_cast<size_t>(PktDecodeStatus::Unknown)];
}

PktDecodeStatus DecodeFrameInto(const PacketHeader& hdr, std::span<const uint8_t> frame, int linkType, TcpPacket& out) {
    const uint64_t cap = hdr.caplen, wire = hdr.len;
    // Normally caplen must equal the wire length. BSD loopback and Linux cooked v1 also accept the
    // specific relations shown, so a v1 record with cap 76 and wire 60 passes. Any other mismatch
    // is Short when fewer bytes were captured, else Long.
    const bool lengthOk =
        cap == wire || (linkType == kDltNull && 2 * cap - 4 == wire) || (linkType == kDltLinuxSll && cap == wire + 16);
    if (!lengthOk) return cap < wire ? PktDecodeStatus::Short : PktDecodeStatus::Long;

    // Never trust the header's length beyond what the span actually holds.
    const size_t n = std::min<size_t>(frame.size(), hdr.caplen);
    const uint8_t* d = frame.data();

    int64_t sec = hdr.tsSec;
    int64_t usec = hdr.tsUsec;
    // Carries whole seconds out of an oversized microsecond field: sec 10, usec 1500000 gives sec
    // 11, usec 500000.
    if (usec >= 1000000) {
        sec += usec / 1000000;
        usec %= 1000000;
    }
    out.Timestamp = CaptureTime(std::chrono::nanoseconds(sec * 1000000000LL + usec * 1000));
    // Reset on every call, so a reused TcpPacket does not keep the previous frame's family or
    // flags.
    out.IsIPv4 = true;
    out.IsRequest = false;
    out.Saved = false;

    size_t ip = 0;
    switch (linkType) {
        case kDltLinuxSll: {
            size_t rp = 0;
            for (;;) {
                // Cooked v1 header is 16 bytes with the protocol at offset 14. A VLAN tag shifts
                // the header by 4 and the test repeats.
                if (rp + 16 > n) return PktDecodeStatus::Sll;
                const uint16_t proto = be16(d + rp + 14);
                if (proto == 0x0800) break;
                if (proto == 0x86DD) {
                    out.IsIPv4 = false;
                    break;
                }
                if (isVlanTag(proto)) {
                    rp += 4;
                    continue;
                }
                // An unknown protocol still passes when the word 4 bytes further is IPv4 or IPv6;
                // that word is then read as the protocol on the next pass.
                if (rp + 20 > n) return PktDecodeStatus::Sll;
                const uint16_t inner = be16(d + rp + 18);
                if (inner == 0x0800 || inner == 0x86DD) {
                    rp += 4;
                    continue;
                }
                return PktDecodeStatus::Sll;
            }
            ip = rp + 16;
            break;
        }
        case kDltLinuxSll2: {
            // Version 2 puts the protocol first, in a 20-byte header; VLAN tags the
            // kernel left in place follow it.
            if (n < 20) return PktDecodeStatus::Sll;
            // Each VLAN tag is 4 bytes after the 20-byte header, and its inner protocol sits 2
            // bytes into the tag.
            uint16_t proto = be16(d);
            size_t rp = 20;
            while (isVlanTag(proto)) {
                if (rp + 4 > n) return PktDecodeStatus::Sll;
                proto = be16(d + rp + 2);
                rp += 4;
            }
            if (proto == 0x86DD)
                out.IsIPv4 = false;
            else if (proto != 0x0800)
                return PktDecodeStatus::Sll;
            ip = rp;
            break;
        }
        case kDltEn10mb: {
            size_t rp = 0;
            for (;;) {
                // Ethernet type at offset 12 and header of 14 bytes. Each VLAN tag moves both by
                // 4: one 802.1Q tag puts the IP header at 18.
                if (rp + 14 > n) return PktDecodeStatus::Eth;
                const uint16_t type = be16(d + rp + 12);
                if (type == 0x0800) {
                    ip = rp + 14;
                    break;
                }
                if (type == 0x86DD) {
                    out.IsIPv4 = false;
                    ip = rp + 14;
                    break;
                }
                if (isVlanTag(type)) {
                    rp += 4;
                    continue;
                }
                // A zero type field is taken as IPv4 with the IP header at 16 bytes.
                if (type == 0x0000) {
                    ip = rp + 16;
                    break;
                }
                return PktDecodeStatus::Eth;
            }
            break;
        }
        case kDltNull: {
            if (n < 4) return PktDecodeStatus::Bsd;
            // Family 2 is IPv4; 24, 28 and 30 are taken as IPv6. Any other family is rejected.
            const uint32_t family = le32(d);
            if (family == 2) {
            } else if (family == 24 || family == 28 || family == 30) {
                out.IsIPv4 = false;
            } else {
                return PktDecodeStatus::Bsd;
            }
            ip = 4;
            break;
        }
        default: return PktDecodeStatus::UnkDlt;
    }

    if (out.IsIPv4) {
        if (ip + 20 > n) return PktDecodeStatus::InvIp4;
        const uint8_t* h = d + ip;
        // Version must be 4 and protocol 6 (TCP).
        if ((h[0] >> 4) != 4 || h[9] != 6) return PktDecodeStatus::InvIp4;
        out.DstAddr0 = le32(h + 16);
        out.SrcAddr0 = le32(h + 12);
        out.DstAddr1 = out.DstAddr2 = out.DstAddr3 = 0;
        out.SrcAddr1 = out.SrcAddr2 = out.SrcAddr3 = 0;
        // IHL counts 4-byte words: 0x45 gives 20 bytes. The 20 TCP bytes are checked before the
        // TCP data offset is read.
        const size_t ihl = size_t(h[0] & 0x0F) * 4;
        if (ihl < 20) return PktDecodeStatus::InvIp4;
        if (ip + ihl + 20 > n) return PktDecodeStatus::InvTcp4;
        const uint8_t* tcp = h + ihl;
        const size_t thl = size_t(tcp[12] >> 4) * 4;
        if (thl < 20) return PktDecodeStatus::InvTcp4;
        // The total length decides the payload, so trailing link padding is excluded. Total 60
        // with IHL 20 and TCP 20 gives a 20-byte payload.
        const size_t total = be16(h + 2);
        if (total < ihl + thl) return PktDecodeStatus::Inv4;
        if (ip + total > n) return PktDecodeStatus::Inv4;  // the IP length claims bytes we did not capture
        readTcp(tcp, out);
        out.HeaderLen = static_cast<uint16_t>(ihl + thl);
        out.Payload = std::span<const uint8_t>(tcp + thl, total - ihl - thl);
        return PktDecodeStatus::Ok;
    }

    if (ip + 40 > n) return PktDecodeStatus::InvIp6;
    const uint8_t* h = d + ip;
    // Next header must be TCP directly, so any extension header makes the frame InvIp6.
    if ((h[0] >> 4) != 6 || h[6] != 6) return PktDecodeStatus::InvIp6;
    out.SrcAddr0 = le32(h + 8);
    out.SrcAddr1 = le32(h + 12);
    out.SrcAddr2 = le32(h + 16);
    out.SrcAddr3 = le32(h + 20);
    out.DstAddr0 = le32(h + 24);
    out.DstAddr1 = le32(h + 28);
    out.DstAddr2 = le32(h + 32);
    out.DstAddr3 = le32(h + 36);
    if (ip + 40 + 20 > n) return PktDecodeStatus::InvTcp6;
    const uint8_t* tcp = h + 40;
    const size_t thl = size_t(tcp[12] >> 4) * 4;
    if (thl < 20) return PktDecodeStatus::InvTcp6;
    // The IPv6 payload length covers the TCP header and its data but not the 40-byte fixed header,
    // hence the 40 added in the bound check.
    const size_t plen = be16(h + 4);
    if (plen < thl) return PktDecodeStatus::Inv6;
    if (ip + 40 + plen > n) return PktDecodeStatus::Inv6;
    readTcp(tcp, out);
    out.HeaderLen = static_cast<uint16_t>(40 + thl);
    out.Payload = std::span<const uint8_t>(tcp + thl, plen - thl);
    return PktDecodeStatus::Ok;
}

std::unique_ptr<TcpPacket> DecodeFrame(const PacketHeader& hdr, std::span<const uint8_t> frame, int linkType) {
    auto p = std::make_unique<TcpPacket>();
    // Any non-Ok status frees the partial record and gives null.
    if (DecodeFrameInto(hdr, frame, linkType, *p) != PktDecodeStatus::Ok) return nullptr;
    return p;
}

}  // namespace ks
