#!/usr/bin/env python3
"""Writes fuzz seeds from the recorded captures: each seed is one control byte
followed by the capture's frames in the target's framing."""
import os
import struct
import sys

src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../tests/data/pcap")
out = sys.argv[2] if len(sys.argv) > 2 else "/tmp/capture-fuzz-seeds"
os.makedirs(out, exist_ok=True)
for name in sorted(os.listdir(src)):
    if not name.endswith(".pcap"):
        continue
    with open(os.path.join(src, name), "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    # The control byte's two low bits choose the link type the target decodes with.
    link = struct.unpack(endian + "I", data[20:24])[0]
    ctl = {1: 0, 276: 1, 113: 2, 0: 3}.get(link)
    if ctl is None:
        continue
    off = 24
    frames = []
    while off + 16 <= len(data) and len(frames) < 200:
        _, _, incl, _ = struct.unpack(endian + "IIII", data[off:off + 16])
        off += 16
        frame = data[off:off + incl][:4000]
        off += incl
        frames.append(struct.pack(">H", len(frame)) + b"\x00" + frame)
    for i in range(0, len(frames), 20):
        with open(os.path.join(out, f"{name}-{i}"), "wb") as f:
            f.write(bytes([ctl]) + b"".join(frames[i:i + 20]))
