#!/usr/bin/python3
"""Moves one TCP connection's sequence numbers so that they wrap past 2**32 inside
chosen segments, as a connection that has carried 4 GiB would.

usage: seqwrap.py IN.pcap OUT.pcap CLIENT_FRAME SERVER_FRAME

Each direction of the connection that CLIENT_FRAME belongs to gets its own fixed offset:
the client's so that the middle byte of CLIENT_FRAME's payload has sequence number 0, the
server's likewise for SERVER_FRAME. Acknowledgement numbers and SACK blocks move with the
direction they acknowledge, and the TCP checksum is recomputed, so the file stays a
consistent capture. Frames are numbered from 1, as tshark does. Ethernet, Linux cooked
(v1, v2) and raw IP captures, IPv4 and IPv6, classic pcap only.
"""
import struct
import sys

MOD = 1 << 32


def read_pcap(path):
    data = open(path, "rb").read()
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        endian = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        endian = ">"
    else:
        sys.exit("seqwrap: not a classic pcap file")
    linktype = struct.unpack(endian + "I", data[20:24])[0]
    records, pos = [], 24
    while pos + 16 <= len(data):
        ts_s, ts_f, incl, orig = struct.unpack(endian + "IIII", data[pos:pos + 16])
        records.append([ts_s, ts_f, incl, orig, bytearray(data[pos + 16:pos + 16 + incl])])
        pos += 16 + incl
    return data[:24], endian, linktype, records


def ip_offset(linktype, frame):
    """Offset of the IP header in a frame, or None for a frame that carries no IP."""
    if linktype == 1:  # Ethernet
        off, ethertype = 14, struct.unpack(">H", frame[12:14])[0]
        while ethertype == 0x8100:  # VLAN tags
            ethertype = struct.unpack(">H", frame[off + 2:off + 4])[0]
            off += 4
        return off if ethertype in (0x0800, 0x86DD) else None
    if linktype == 113:  # Linux cooked v1
        return 16 if struct.unpack(">H", frame[14:16])[0] in (0x0800, 0x86DD) else None
    if linktype == 276:  # Linux cooked v2
        return 20 if struct.unpack(">H", frame[0:2])[0] in (0x0800, 0x86DD) else None
    if linktype in (101, 12, 14):  # raw IP
        return 0
    sys.exit("seqwrap: link type %d not handled" % linktype)


class Tcp:
    """The TCP header of one frame, located for rewriting in place."""

    def __init__(self, frame, ip):
        self.frame, self.ip = frame, ip
        version = frame[ip] >> 4
        if version == 4:
            ihl = (frame[ip] & 0x0F) * 4
            if frame[ip + 9] != 6:
                raise ValueError
            self.src = bytes(frame[ip + 12:ip + 16])
            self.dst = bytes(frame[ip + 16:ip + 20])
            self.tcp = ip + ihl
            self.end = ip + struct.unpack(">H", frame[ip + 2:ip + 4])[0]
        elif version == 6:
            if frame[ip + 6] != 6:  # extension headers are not expected on loopback
                raise ValueError
            self.src = bytes(frame[ip + 8:ip + 24])
            self.dst = bytes(frame[ip + 24:ip + 40])
            self.tcp = ip + 40
            self.end = self.tcp + struct.unpack(">H", frame[ip + 4:ip + 6])[0]
        else:
            raise ValueError
        self.version = version
        t = self.tcp
        self.sport, self.dport, self.seq, self.ack = struct.unpack(">HHII", frame[t:t + 12])
        self.hlen = (frame[t + 12] >> 4) * 4
        self.flags = frame[t + 13]
        self.payload = max(0, self.end - t - self.hlen)

    def rewrite(self, seq_off, ack_off):
        f, t = self.frame, self.tcp
        struct.pack_into(">I", f, t + 4, (self.seq + seq_off) % MOD)
        if self.flags & 0x10:
            struct.pack_into(">I", f, t + 8, (self.ack + ack_off) % MOD)
        # SACK blocks name the other direction's bytes.
        i = t + 20
        while i < t + self.hlen:
            kind = f[i]
            if kind == 0:
                break
            if kind == 1:
                i += 1
                continue
            length = f[i + 1]
            if length < 2:
                break
            if kind == 5:
                for b in range(i + 2, i + length, 4):
                    struct.pack_into(">I", f, b, (struct.unpack(">I", f[b:b + 4])[0] + ack_off) % MOD)
            i += length
        self.checksum()

    def checksum(self):
        f, t = self.frame, self.tcp
        if self.end > len(f):  # cut by the snapshot length: no checksum can be right
            struct.pack_into(">H", f, t + 16, 0)
            return
        struct.pack_into(">H", f, t + 16, 0)
        seg = bytes(f[t:self.end])
        length = len(seg)
        if self.version == 4:
            pseudo = self.src + self.dst + struct.pack(">BBH", 0, 6, length)
        else:
            pseudo = self.src + self.dst + struct.pack(">IxxxB", length, 6)
        data = pseudo + seg + (b"\0" if length % 2 else b"")
        total = sum(struct.unpack(">%dH" % (len(data) // 2), data))
        while total >> 16:
            total = (total & 0xFFFF) + (total >> 16)
        struct.pack_into(">H", f, t + 16, (~total) & 0xFFFF)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    src, dst = sys.argv[1], sys.argv[2]
    client_frame, server_frame = int(sys.argv[3]), int(sys.argv[4])
    header, endian, linktype, records = read_pcap(src)
    segs = []
    for rec in records:
        ip = ip_offset(linktype, rec[4])
        try:
            segs.append(Tcp(rec[4], ip) if ip is not None else None)
        except (ValueError, IndexError, struct.error):
            segs.append(None)

    def endpoint_pair(frame_no):
        s = segs[frame_no - 1]
        if s is None or s.payload < 2:
            sys.exit("seqwrap: frame %d carries no TCP payload of two bytes or more" % frame_no)
        return s, (s.src, s.sport), (s.dst, s.dport)

    c, client, server = endpoint_pair(client_frame)
    s, s_from, s_to = endpoint_pair(server_frame)
    if (s_from, s_to) != (server, client):
        sys.exit("seqwrap: frame %d is not the server's side of frame %d's connection" % (server_frame, client_frame))
    # Offsets that put sequence number 0 at the middle byte of each chosen payload.
    off = {client: (-(c.seq + c.payload // 2)) % MOD, server: (-(s.seq + s.payload // 2)) % MOD}
    moved = 0
    for seg in segs:
        if seg is None:
            continue
        a, b = (seg.src, seg.sport), (seg.dst, seg.dport)
        if (a, b) in ((client, server), (server, client)):
            seg.rewrite(off[a], off[b])
            moved += 1
    with open(dst, "wb") as out:
        out.write(header)
        for ts_s, ts_f, incl, orig, frame in records:
            out.write(struct.pack(endian + "IIII", ts_s, ts_f, incl, orig))
            out.write(frame)
    for name, frame_no, seg in (("client", client_frame, c), ("server", server_frame, s)):
        first = (seg.seq + off[(seg.src, seg.sport)]) % MOD
        print("%s->%s: sequence numbers wrap inside frame %d (payload %d bytes, sequence %u..%u)"
              % (name, "server" if name == "client" else "client", frame_no, seg.payload, first,
                 (first + seg.payload - 1) % MOD))
    print("rewrote %d frames of the connection" % moved)


if __name__ == "__main__":
    main()
