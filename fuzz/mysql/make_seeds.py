#!/usr/bin/env python3
"""Writes seeds for the MySQL fuzz targets from the recorded captures.

usage: make_seeds.py [CAPTURE_DIR] [DECODER_SEEDS] [PACKET_SEEDS]

fuzz_mysql_decoder: one seed per captured connection, its TCP payloads in order as
the target's segment operations (op byte: bit 0 set for a response, bit 7 to offer
the buffered flight at once; a length byte; up to 255 payload bytes).
fuzz_mysql_packets: one seed per payload (selector, two cut points, the bytes)."""
import os
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))
src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "../../tests/data/pcap")
out_dec = sys.argv[2] if len(sys.argv) > 2 else "/tmp/mysql-decoder-seeds"
out_pkt = sys.argv[3] if len(sys.argv) > 3 else "/tmp/mysql-packets-seeds"
os.makedirs(out_dec, exist_ok=True)
os.makedirs(out_pkt, exist_ok=True)


def frames(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    link = struct.unpack(endian + "I", data[20:24])[0]
    off = 24
    while off + 16 <= len(data):
        _, _, incl, _ = struct.unpack(endian + "IIII", data[off:off + 16])
        off += 16
        yield link, data[off:off + incl]
        off += incl


def tcp_payload(link, frame):
    """(client port, is response, payload) of a TCP frame to or from port 3306."""
    if link == 1:  # Ethernet
        eth = struct.unpack(">H", frame[12:14])[0]
        ip = frame[14:]
    elif link == 0:  # BSD loopback
        ip = frame[4:]
        eth = 0x0800 if ip[:1] and ip[0] >> 4 == 4 else 0x86DD
    elif link == 113:  # Linux cooked
        eth = struct.unpack(">H", frame[14:16])[0]
        ip = frame[16:]
    else:
        return None
    if eth == 0x0800:
        if ip[9] != 6:
            return None
        ihl = (ip[0] & 15) * 4
        total = struct.unpack(">H", ip[2:4])[0]
        tcp = ip[ihl:total]
    elif eth == 0x86DD:
        if ip[6] != 6:
            return None
        tcp = ip[40:40 + struct.unpack(">H", ip[4:6])[0]]
    else:
        return None
    sport, dport = struct.unpack(">HH", tcp[:4])
    payload = tcp[(tcp[12] >> 4) * 4:]
    if not payload or 3306 not in (sport, dport):
        return None
    return (dport if sport == 3306 else sport), sport == 3306, payload


n = 0
for name in sorted(os.listdir(src)):
    if not name.endswith(".pcap"):
        continue
    conns = {}
    for link, frame in frames(os.path.join(src, name)):
        t = tcp_payload(link, frame)
        if not t:
            continue
        port, response, payload = t
        ops = conns.setdefault(port, bytearray())
        for i in range(0, len(payload), 255):
            chunk = payload[i:i + 255]
            last = i + 255 >= len(payload)
            ops += bytes([(1 if response else 0) | (0x80 if last else 0), len(chunk)]) + chunk
        if len(payload) <= 4096 and n < 2000:
            with open(os.path.join(out_pkt, f"{name}-{n}"), "wb") as f:
                f.write(bytes([n % 256, len(payload) // 2 % 256, 0]) + payload)
            n += 1
    # A connection's operations in pieces of at most 4 KB (libFuzzer's default input
    # size), each piece starting at an operation.
    for port, ops in conns.items():
        piece, k, i = bytearray(), 0, 0
        while i < len(ops):
            op = bytes(ops[i:i + 2 + ops[i + 1]])
            if len(piece) + len(op) > 4096 and piece:
                with open(os.path.join(out_dec, f"{name}-{port}-{k}"), "wb") as f:
                    f.write(bytes(piece))
                piece, k = bytearray(), k + 1
            piece += op
            i += len(op)
        if piece:
            with open(os.path.join(out_dec, f"{name}-{port}-{k}"), "wb") as f:
                f.write(bytes(piece))
print(f"{len(os.listdir(out_dec))} decoder seeds, {len(os.listdir(out_pkt))} packet seeds")
