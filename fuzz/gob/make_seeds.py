#!/usr/bin/env python3
"""Seeds for fuzz_gob: each recorded stream of tests/data/gob behind a few read-size bytes.
Usage: python3 fuzz/gob/make_seeds.py tests/data/gob OUT_DIR"""
import os
import sys

src, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
n = 0
for name in sorted(os.listdir(src)):
    if not name.endswith(".gob"):
        continue
    data = open(os.path.join(src, name), "rb").read()
    for chunk in (0, 3, 255):
        with open(os.path.join(out, f"{name}.{chunk}"), "wb") as f:
            f.write(bytes([chunk]) + data)
        n += 1
print(f"{n} seeds in {out}")
