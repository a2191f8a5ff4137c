#!/usr/bin/env python3
"""Writes a sync document: a 128-byte header packed with struct, then a payload file.

usage: sync_document_oracle.py OUT PAYLOAD MAGIC1 MAGIC2 VERSION SIZE
SIZE is the payload size the header claims: a number, or "actual"."""
import struct
import sys

out, payload_path, magic1, magic2, version, size = sys.argv[1:7]
payload = open(payload_path, "rb").read()
claimed = len(payload) if size == "actual" else int(size, 0)
header = struct.pack(">4s4sIIII", magic1.encode(), magic2.encode(), int(version, 0), 0, 0x5EED5EED, claimed)
header += bytes(128 - len(header))
with open(out, "wb") as f:
    f.write(header + payload)
