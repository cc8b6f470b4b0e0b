/*
 * Decoding tests built on real frames from recorded captures. Helpers re-wrap a frame's IP packet
 * in other link layers: VLAN-tagged Ethernet, Linux cooked headers of both versions, and the BSD
 * null header. decode passes each frame to DecodeFrameInto from an exact-size heap copy. The tests
 * check the decoded addresses, sequence numbers, flags, header length and payload, the status
 * returned for each kind of bad frame, and that no truncated prefix of a frame decodes
 * successfully.
 */
#include "capture/packet_decode.h"

#include <gtest/gtest.h>

#include <memory>

#include "frames.h"

namespace ks {
namespace {

using testing::Frame;
using testing::ReadFrame;

// cli_basic.pcap frame 4: the server greeting, 127.0.0.1:3306 -> 127.0.0.1:51666,
// 104 payload bytes, seq 0xd9799321, ack 0xaf87d142, PSH|ACK.
Frame greeting() { return ReadFrame("cli_basic.pcap", 4); }
// ipv6.pcap frame 4: the greeting over ::1.
Frame greeting6() { return ReadFrame("ipv6.pcap", 4); }

std::vector<uint8_t> withVlanTags(const std::vector<uint8_t>& eth, const std::vector<uint16_t>& tags) {
    // Keeps the 12 bytes of destination and source MAC, then inserts each tag as a 2-byte
    // big-endian type plus a 2-byte tag control field. The original EtherType and IP packet
    // follow, so each tag adds 4 bytes.
    std::vector<uint8_t> out(eth.begin(), eth.begin() + 12);
    for (uint16_t t : tags) {
        out.push_back(uint8_t(t >> 8));
        out.push_back(uint8_t(t));
        out.push_back(0x00);
        out.push_back(0x2a);  // VLAN id 42
    }
    out.insert(out.end(), eth.begin() + 12, eth.end());
    return out;
}

// Strips the 14-byte Ethernet header, so it is only correct for untagged frames.
std::vector<uint8_t> ipOf(const std::vector<uint8_t>& eth) { return {eth.begin() + 14, eth.end()}; }

// Linux cooked header: packet type, ARPHRD, address length, address (8), protocol.
std::vector<uint8_t> sll(uint16_t proto, const std::vector<uint8_t>& rest) {
    // Sixteen bytes in all: address length 6, six address bytes and two zero pad bytes come before
    // the big-endian protocol at offsets 14 and 15.
    std::vector<uint8_t> out = {0, 0, 0x03, 0x04, 0, 6, 1, 2, 3, 4, 5, 6, 0, 0, uint8_t(proto >> 8), uint8_t(proto)};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// A Linux cooked header, version 2 (20 bytes, the protocol first), then `rest`.
std::vector<uint8_t> sll2(uint16_t proto, const std::vector<uint8_t>& rest) {
    // The protocol is big-endian at offsets 0 and 1, and the other 18 bytes are fixed values.
    std::vector<uint8_t> out = {
        uint8_t(proto >> 8), uint8_t(proto), 0, 0, 0, 0, 0, 1, 0x03, 0x04, 4, 6, 1, 2, 3, 4, 5, 6, 0, 0};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

std::vector<uint8_t> bsd(uint32_t family, const std::vector<uint8_t>& ip) {
    // The family is written least significant byte first, so 2 becomes 02 00 00 00.
    std::vector<uint8_t> out = {uint8_t(family), uint8_t(family >> 8), uint8_t(family >> 16), uint8_t(family >> 24)};
    out.insert(out.end(), ip.begin(), ip.end());
    return out;
}

PacketHeader hdrFor(const std::vector<uint8_t>& b, int32_t sec = 1797305811, int32_t usec = 54057) {
    // Captured and wire lengths both equal the buffer size; tests that need a mismatch change len
    // afterwards.
    return PacketHeader{sec, usec, uint32_t(b.size()), uint32_t(b.size())};
}

// Decodes from a heap copy of exactly the frame's size, so a read past the
// captured bytes shows up under AddressSanitizer. The copy lives until the next
// call, as long as the packet's payload view is checked.
PktDecodeStatus decode(const PacketHeader& h, const std::vector<uint8_t>& b, int dlt, TcpPacket& out) {
    static std::unique_ptr<uint8_t[]> exact;
    // Each call frees the previous copy. An empty frame still allocates one byte, while the span
    // keeps length 0.
    exact.reset(new uint8_t[b.size() ? b.size() : 1]);
    std::copy(b.begin(), b.end(), exact.get());
    return DecodeFrameInto(h, std::span<const uint8_t>(exact.get(), b.size()), dlt, out);
}

void expectGreeting(const TcpPacket& p, const std::vector<uint8_t>& frame) {
    EXPECT_TRUE(p.IsIPv4);
    EXPECT_EQ(p.GetSrc(), "127.0.0.1:3306");
    EXPECT_EQ(p.GetDst(), "127.0.0.1:51666");
    EXPECT_EQ(p.Seq, 0xd9799321u);
    EXPECT_EQ(p.AckSeq, 0xaf87d142u);
    EXPECT_EQ(p.Flags, kPsh | kAck);
    // 20 bytes of IPv4 header plus a 32-byte TCP header with options.
    EXPECT_EQ(p.HeaderLen, 52);
    ASSERT_EQ(p.Payload.size(), 104u);
    EXPECT_EQ(p.Payload[0], 0x64);  // MySQL packet length 100
    EXPECT_EQ(p.Payload[4], 0x0a);  // protocol version 10
}

TEST(PacketDecode, EthernetWithVlanTagsOfEveryType) {
    const Frame f = greeting();
    struct Case {
        const char* name;
        std::vector<uint16_t> tags;
    } cases[] = {
        {"untagged", {}},
        {"8100", {0x8100}},
        {"9100", {0x9100}},
        {"88a8", {0x88A8}},
        {"88a8+8100", {0x88A8, 0x8100}},
        {"9100+8100", {0x9100, 0x8100}},
        {"three tags", {0x88A8, 0x9100, 0x8100}},
        {"three 8100", {0x8100, 0x8100, 0x8100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = withVlanTags(f.bytes, c.tags);
        TcpPacket p;
        // Decoding must step over any mix and count of the 0x8100, 0x88A8 and 0x9100 tag types to
        // reach the same greeting.
        ASSERT_EQ(decode(hdrFor(bytes), bytes, kDltEn10mb, p), PktDecodeStatus::Ok);
        expectGreeting(p, bytes);
    }
}

TEST(PacketDecode, LinkLayers) {
    const Frame f = greeting();
    const auto ip = ipOf(f.bytes);
    const Frame f6 = greeting6();
    const auto ip6 = ipOf(f6.bytes);
    // Ethertype 0 puts the IPv4 header two bytes further.
    std::vector<uint8_t> zeroType(f.bytes.begin(), f.bytes.begin() + 12);
    zeroType.insert(zeroType.end(), {0, 0, 0xee, 0xee});
    zeroType.insert(zeroType.end(), ip.begin(), ip.end());

    auto sllVlan = sll(0x8100, {});
    // After the cooked header's 0x8100 protocol come a tag control field for VLAN 42 and the inner
    // IPv4 EtherType.
    sllVlan.insert(sllVlan.end(), {0x00, 0x2a, 0x08, 0x00});
    sllVlan.insert(sllVlan.end(), ip.begin(), ip.end());
    // An unknown protocol followed by an IPv4 protocol value 4 bytes further.
    auto sllInner = sll(0x1234, {});
    sllInner.insert(sllInner.end(), {0x08, 0x00, 0x08, 0x00});
    sllInner.insert(sllInner.end(), ip.begin(), ip.end());

    // sll2 carries the same VLAN tag layout directly after its 20-byte header.
    auto sll2Vlan = sll2(0x8100, {0x00, 0x2a, 0x08, 0x00});
    sll2Vlan.insert(sll2Vlan.end(), ip.begin(), ip.end());

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int dlt;
        uint32_t wireDelta;  // wire length = captured - delta (as libpcap reports it)
        bool v4;
    } cases[] = {
        {"sll2 ipv4", sll2(0x0800, ip), kDltLinuxSll2, 0, true},
        {"sll2 ipv6", sll2(0x86DD, ip6), kDltLinuxSll2, 0, false},
        {"sll2 vlan", sll2Vlan, kDltLinuxSll2, 0, true},
        {"ethertype 0", zeroType, kDltEn10mb, 0, true},
        {"sll ipv4", sll(0x0800, ip), kDltLinuxSll, 0, true},
        {"sll ipv4 wire+16", sll(0x0800, ip), kDltLinuxSll, 16, true},
        {"sll vlan", sllVlan, kDltLinuxSll, 0, true},
        {"sll inner type", sllInner, kDltLinuxSll, 0, true},
        {"sll ipv6", sll(0x86DD, ip6), kDltLinuxSll, 0, false},
        {"bsd 2", bsd(2, ip), kDltNull, 0, true},
        {"bsd 24", bsd(24, ip6), kDltNull, 0, false},
        {"bsd 28", bsd(28, ip6), kDltNull, 0, false},
        {"bsd 30", bsd(30, ip6), kDltNull, 0, false},
        {"ethernet ipv6", f6.bytes, kDltEn10mb, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacketHeader h = hdrFor(c.bytes);
        // With the first cooked version, a wire length 16 below the captured length still decodes,
        // as the "sll ipv4 wire+16" case expects.
        h.len -= c.wireDelta;
        TcpPacket p;
        ASSERT_EQ(decode(h, c.bytes, c.dlt, p), PktDecodeStatus::Ok);
        // BSD families 24, 28 and 30 are each expected to decode as IPv6, and family 2 as IPv4.
        EXPECT_EQ(p.IsIPv4, c.v4);
        if (c.v4) {
            expectGreeting(p, c.bytes);
        } else {
            EXPECT_EQ(p.GetSrc(), "[::1]:3306");
            // IPv6's fixed 40-byte header plus the same 32-byte TCP header, so the payload is
            // whatever follows those 72 bytes.
            EXPECT_EQ(p.HeaderLen, 40 + 32);
            EXPECT_EQ(p.Payload.size(), ip6.size() - 40 - 32);
        }
    }
}

TEST(PacketDecode, PaddingToMinimumFrameSizeIsNotPayload) {
    // cli_basic.pcap frame 3: a pure ACK. Pad it as Ethernet pads short frames.
    Frame f = ReadFrame("cli_basic.pcap", 3);
    auto bytes = f.bytes;
    // Fourteen filler bytes follow the IP packet. The decoder must bound the payload by the IP
    // total length, not by the captured size, or it would report 14 bytes of payload.
    bytes.insert(bytes.end(), 14, 0xAB);
    TcpPacket p;
    ASSERT_EQ(decode(hdrFor(bytes), bytes, kDltEn10mb, p), PktDecodeStatus::Ok);
    EXPECT_TRUE(p.Payload.empty());
    EXPECT_EQ(p.Flags, kAck);

    // And a data frame with padding behind the payload.
    Frame g = greeting();
    bytes = g.bytes;
    bytes.insert(bytes.end(), 6, 0xCD);
    ASSERT_EQ(decode(hdrFor(bytes), bytes, kDltEn10mb, p), PktDecodeStatus::Ok);
    // The six 0xCD bytes behind the greeting are likewise excluded, leaving its 104 bytes.
    EXPECT_EQ(p.Payload.size(), 104u);
}

TEST(PacketDecode, Rejections) {
    const Frame f = greeting();
    const Frame f6 = greeting6();
    auto edit4 = [&](size_t off, uint8_t v) {
        auto b = f.bytes;
        // Offsets are relative to the IP header, which starts after the 14-byte Ethernet header.
        b[14 + off] = v;
        return b;
    };
    auto edit6 = [&](size_t off, uint8_t v) {
        auto b = f6.bytes;
        b[14 + off] = v;
        return b;
    };
    auto arp = f.bytes;
    // EtherType 0x0806 is ARP, which the Ethernet decoder is expected to reject with Eth.
    arp[12] = 0x08;
    arp[13] = 0x06;

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int dlt;
        int64_t capDelta;  // captured length = size + delta relative to the wire length
        PktDecodeStatus want;
    } cases[] = {
        {"captured above wire", f.bytes, kDltEn10mb, +1, PktDecodeStatus::Long},
        {"captured below wire", f.bytes, kDltEn10mb, -1, PktDecodeStatus::Short},
        {"sll unknown protocol", sll(0x0806, ipOf(f.bytes)), kDltLinuxSll, 0, PktDecodeStatus::Sll},
        {"sll2 unknown protocol", sll2(0x0806, ipOf(f.bytes)), kDltLinuxSll2, 0, PktDecodeStatus::Sll},
        {"sll2 with the first version's length quirk", sll2(0x0800, ipOf(f.bytes)), kDltLinuxSll2, 16,
         PktDecodeStatus::Long},
        {"ethernet arp", arp, kDltEn10mb, 0, PktDecodeStatus::Eth},
        {"bsd family 23", bsd(23, ipOf(f6.bytes)), kDltNull, 0, PktDecodeStatus::Bsd},
        {"unknown link type", f.bytes, 105, 0, PktDecodeStatus::UnkDlt},
        {"ipv4 carrying udp", edit4(9, 17), kDltEn10mb, 0, PktDecodeStatus::InvIp4},
        {"ip version 5", edit4(0, 0x55), kDltEn10mb, 0, PktDecodeStatus::InvIp4},
        {"ipv4 header of 16 bytes", edit4(0, 0x44), kDltEn10mb, 0, PktDecodeStatus::InvIp4},
        {"tcp data offset 4 over ipv4", edit4(20 + 12, 0x40), kDltEn10mb, 0, PktDecodeStatus::InvTcp4},
        {"ipv4 total below headers",
         [&] {
             // A total length of 40 is less than the 20-byte IPv4 header plus the 32-byte TCP
             // header.
             auto b = edit4(2, 0);
             b[14 + 3] = 40;
             return b;
         }(),
         kDltEn10mb, 0, PktDecodeStatus::Inv4},
        {"ipv6 hop-by-hop header", edit6(6, 0), kDltEn10mb, 0, PktDecodeStatus::InvIp6},
        {"ipv6 version 4 nibble", edit6(0, 0x40), kDltEn10mb, 0, PktDecodeStatus::InvIp6},
        {"tcp data offset 4 over ipv6", edit6(40 + 12, 0x40), kDltEn10mb, 0, PktDecodeStatus::InvTcp6},
        {"ipv6 payload below tcp header",
         [&] {
             // A payload length of 8 is less than the 32-byte TCP header that should follow.
             auto b = edit6(4, 0);
             b[14 + 5] = 8;
             return b;
         }(),
         kDltEn10mb, 0, PktDecodeStatus::Inv6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacketHeader h = hdrFor(c.bytes);
        // For example, capDelta +1 makes the wire length one byte less than the captured length,
        // which gives Long. The sll2 case with 16 shows that the first cooked version's allowance
        // does not apply to version 2.
        h.len = uint32_t(int64_t(h.caplen) - c.capDelta);
        TcpPacket p;
        EXPECT_EQ(decode(h, c.bytes, c.dlt, p), c.want);
        EXPECT_EQ(PktDecodeStatusName(c.want), PktDecodeStatusName(decode(h, c.bytes, c.dlt, p)));
        // Every rejected frame also makes DecodeFrame return a null pointer.
        EXPECT_EQ(DecodeFrame(h, c.bytes, c.dlt), nullptr);
    }
}

TEST(PacketDecode, StatusNames) {
    const char* want[] = {"ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
                          "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown"};
    // Each status below kPktStatusCount is named by its position in want. Out-of-range values such
    // as 14 and 255 map to unknown.
    for (size_t i = 0; i < kPktStatusCount; ++i) EXPECT_EQ(PktDecodeStatusName(PktDecodeStatus(i)), want[i]);
    EXPECT_EQ(PktDecodeStatusName(PktDecodeStatus(14)), "unknown");
    EXPECT_EQ(PktDecodeStatusName(PktDecodeStatus(255)), "unknown");
}

// Every prefix of real frames, on every link type, with the header claiming the
// prefix length: decoding never reads past the bytes and never reports success
// for a frame whose IP length runs past them.
TEST(PacketDecode, TruncatedFramesNeverReadPastCapture) {
    const Frame f = greeting();
    const Frame f6 = greeting6();
    // Covers each link type and both IP versions, including a double-tagged Ethernet frame and
    // IPv6 behind an sll2 VLAN tag.
    const std::vector<std::pair<std::vector<uint8_t>, int>> frames = {
        {f.bytes, kDltEn10mb},
        {f6.bytes, kDltEn10mb},
        {withVlanTags(f.bytes, {0x8100, 0x88A8}), kDltEn10mb},
        {sll(0x0800, ipOf(f.bytes)), kDltLinuxSll},
        {sll(0x86DD, ipOf(f6.bytes)), kDltLinuxSll},
        {sll2(0x0800, ipOf(f.bytes)), kDltLinuxSll2},
        {sll2(0x8100,
              [&] {
                  std::vector<uint8_t> v = {0x00, 0x2a, 0x86, 0xDD};
                  const auto ip6 = ipOf(f6.bytes);
                  v.insert(v.end(), ip6.begin(), ip6.end());
                  return v;
              }()),
         kDltLinuxSll2},
        {bsd(2, ipOf(f.bytes)), kDltNull},
        {bsd(30, ipOf(f6.bytes)), kDltNull},
    };
    for (const auto& [full, dlt] : frames) {
        // Prefix lengths run from 0 to one short of the full frame, and none may decode as Ok.
        for (size_t n = 0; n < full.size(); ++n) {
            std::vector<uint8_t> prefix(full.begin(), full.begin() + n);
            TcpPacket p;
            // The null link type accepts wire = 2*captured - 4, so a prefix can pass
            // the length check; the IP length must still be honoured.
            PacketHeader h = hdrFor(prefix);
            // For example, a 50-byte prefix claims a 96-byte wire length.
            if (dlt == kDltNull) h.len = uint32_t(2 * n - 4);
            const auto st = decode(h, prefix, dlt, p);
            EXPECT_NE(st, PktDecodeStatus::Ok) << "prefix " << n << " of " << full.size();
        }
    }
}

TEST(PacketDecode, TimestampAndSourceText) {
    const Frame f = greeting();
    TcpPacket p;
    // Microseconds of a million or more carry into the seconds.
    ASSERT_EQ(
        decode(PacketHeader{100, 2500000, uint32_t(f.bytes.size()), uint32_t(f.bytes.size())}, f.bytes, kDltEn10mb, p),
        PktDecodeStatus::Ok);
    // 100 s plus 2,500,000 µs is 102.5 s, which the timestamp counts as 102,500,000,000.
    EXPECT_EQ(p.Timestamp.time_since_epoch().count(), 102'500'000'000LL);
    // Address words hold the first address byte in the least significant position.
    auto b = f.bytes;
    b[14 + 12] = 10;
    b[14 + 13] = 1;
    b[14 + 14] = 2;
    b[14 + 15] = 3;
    ASSERT_EQ(decode(hdrFor(b), b, kDltEn10mb, p), PktDecodeStatus::Ok);
    EXPECT_EQ(p.SrcAddr0, 0x0302010Au);
    EXPECT_EQ(p.GetSrc(), "10.1.2.3:3306");
    // For IPv4 the other three address words are expected to stay zero.
    EXPECT_EQ(p.SrcAddr1 | p.SrcAddr2 | p.SrcAddr3, 0u);
}

TEST(PacketDecode, NewPacket2CopiesNothingButDecodesTheSame) {
    const Frame f = greeting();
    // DecodeFrame is expected to yield the same fields as DecodeFrameInto does for the unmodified
    // greeting.
    auto p = DecodeFrame(hdrFor(f.bytes), f.bytes, kDltEn10mb);
    ASSERT_NE(p, nullptr);
    expectGreeting(*p, f.bytes);
}

}  // namespace
}  // namespace ks
