"""Atom records written and read apart from the code under test, with struct, plistlib,
zlib and lz4.

  atom_oracle.py write DIR   writes m<mode>-c<compression>.atom for modes 0, 2, 3 and
                             compression 0 (none), 1 (LZ4), 2 (zlib 1), 3 (zlib 9)
  atom_oracle.py check DIR   decodes every ours-m<mode>-c<compression>.atom in DIR and
                             checks it against the same cases; prints what differs
"""
import os
import plistlib
import struct
import sys
import zlib

import lz4.block

HEADER = struct.Struct("<10I12x")
TRAILER = struct.Struct("<4IQ16x")
HEADER_MAGIC, TRAILER_MAGIC = 0x41746F6D, 0x6D6F7441
KIND = int.from_bytes(b"file", "big")
TAG1, TAG2 = 7, 0xFFFFFFFE

RAW = b"The quick brown fox jumps over the lazy dog. " * 40
DICT = {
    "name": "Quarterly Report.pdf",
    "size": 1234567,
    "neg": -42,
    "ratio": 0.5,
    "flag": True,
    "tags": ["red", "blue"],
    "note": "lorem ipsum " * 50,
    "blob": bytes(range(64)) * 4,
    "empty": {},
}
MODES = (0, 2, 3)
COMPRESSIONS = (0, 1, 2, 3)


def expected(mode):
    return RAW if mode == 0 else DICT


def serialise(mode):
    if mode == 0:
        return RAW
    return plistlib.dumps(DICT, fmt=plistlib.FMT_BINARY if mode == 2 else plistlib.FMT_XML)


def compress(payload, compression):
    size = struct.pack("<I", len(payload))
    if compression == 1:
        return b"HS4l" + size + lz4.block.compress(payload, store_size=False)
    return b"HSlz" + size + zlib.compress(payload, 1 if compression == 2 else 9)


def decompress(block, compression):
    magic, size = block[:4], struct.unpack("<I", block[4:8])[0]
    if compression == 1:
        assert magic == b"HS4l", magic
        out = lz4.block.decompress(block[8:], uncompressed_size=size)
    else:
        assert magic == b"HSlz", magic
        out = zlib.decompress(block[8:])
    assert len(out) == size, (len(out), size)
    return out


def atom(mode, compression):
    payload = serialise(mode)
    if compression:
        payload = compress(payload, compression)
    header_mode = mode | (compression << 28)
    header = HEADER.pack(HEADER_MAGIC, ~HEADER_MAGIC & 0xFFFFFFFF, KIND, ~KIND & 0xFFFFFFFF, 256, 52,
                         header_mode, TAG1, TAG2, len(payload))
    return header + payload + TRAILER.pack(TRAILER_MAGIC, ~TRAILER_MAGIC & 0xFFFFFFFF, 1, 0, 0)


def check(data, mode, compression):
    """What is wrong with one atom of ours, or None."""
    (magic, magic_c, kind, kind_c, version, size, header_mode, tag1, tag2, length) = HEADER.unpack_from(data)
    if data[40:52] != bytes(12):
        return "reserved header bytes not zero"
    want = (HEADER_MAGIC, ~HEADER_MAGIC & 0xFFFFFFFF, KIND, ~KIND & 0xFFFFFFFF, 256, 52, TAG1, TAG2)
    got = (magic, magic_c, kind, kind_c, version, size, tag1, tag2)
    if got != want:
        return "header %r, expected %r" % (got, want)
    if header_mode != mode | (compression << 28):
        return "mode 0x%08X" % header_mode
    if len(data) != 52 + length + 40:
        return "atom is %d bytes for payload length %d" % (len(data), length)
    payload = data[52:52 + length]
    t_magic, t_magic_c, t_version, t_reserved, _marker = TRAILER.unpack_from(data, 52 + length)
    if (t_magic, t_magic_c, t_version, t_reserved) != (TRAILER_MAGIC, ~TRAILER_MAGIC & 0xFFFFFFFF, 1, 0):
        return "bad trailer"
    if data[52 + length + 24:] != bytes(16):
        return "reserved trailer bytes not zero"
    if compression:
        payload = decompress(payload, compression)
    if mode == 2 and not payload.startswith(b"bplist00"):
        return "not a binary property list"
    if mode == 3 and not payload.startswith(b"<?xml"):
        return "not an XML property list"
    obj = payload if mode == 0 else plistlib.loads(payload)
    if obj != expected(mode):
        return "object differs: %r" % (obj,)
    return None


def main():
    command, folder = sys.argv[1], sys.argv[2]
    failures = 0
    for mode in MODES:
        for compression in COMPRESSIONS:
            name = "m%d-c%d.atom" % (mode, compression)
            if command == "write":
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(atom(mode, compression))
                continue
            with open(os.path.join(folder, "ours-" + name), "rb") as f:
                data = f.read()
            try:
                problem = check(data, mode, compression)
            except Exception as e:  # a decoder's complaint is a finding too
                problem = "%s: %s" % (type(e).__name__, e)
            if problem:
                failures += 1
                print("%s: %s" % (name, problem))
    print("failures: %d" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
