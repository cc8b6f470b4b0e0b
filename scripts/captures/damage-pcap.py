#!/usr/bin/python3
"""Writes a damaged copy of a classic pcap file, for the checks that a reader ends such a
file with a clear warning instead of failing or looping.

usage: damage-pcap.py truncate|bad-caplen IN.pcap OUT.pcap [RECORD]

truncate:   keeps the records before RECORD, then RECORD's header and half of its data.
bad-caplen: keeps every record but gives RECORD's header a captured length of 0x7FFFFFF0,
            far past both the snapshot length and the end of the file.
RECORD counts from 1 (tshark's frame number); the default is the middle record.
Prints where the damage lies.
"""
import struct
import sys


def main():
    if len(sys.argv) not in (4, 5) or sys.argv[1] not in ("truncate", "bad-caplen"):
        sys.exit(__doc__)
    mode, src, dst = sys.argv[1:4]
    data = open(src, "rb").read()
    endian = "<" if data[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    offsets, pos = [], 24
    while pos + 16 <= len(data):
        offsets.append(pos)
        pos += 16 + struct.unpack(endian + "I", data[pos + 8:pos + 12])[0]
    record = int(sys.argv[4]) if len(sys.argv) == 5 else len(offsets) // 2 + 1
    if not 1 <= record <= len(offsets):
        sys.exit("damage-pcap: the file has %d records" % len(offsets))
    at = offsets[record - 1]
    incl = struct.unpack(endian + "I", data[at + 8:at + 12])[0]
    if mode == "truncate":
        cut = at + 16 + incl // 2
        out = data[:cut]
        print("%s: %d of %d records whole, record %d cut after %d of its %d bytes (file ends at byte %d)"
              % (dst, record - 1, len(offsets), record, incl // 2, incl, cut))
    else:
        out = bytearray(data)
        struct.pack_into(endian + "I", out, at + 8, 0x7FFFFFF0)
        print("%s: record %d (header at byte %d) claims 0x7FFFFFF0 captured bytes; %d records before it are sound"
              % (dst, record, at, record - 1))
    open(dst, "wb").write(bytes(out))


if __name__ == "__main__":
    main()
