"""Reference for the compressed block format, written from the format description alone
with Python's zlib and the lz4 block module.

  codec_oracle.py check DIR   every DIR/NAME.block must decode to DIR/NAME.data
  codec_oracle.py make DIR    writes NAME.block / NAME.data pairs for the C++ side to decode
"""
import os
import random
import struct
import sys
import zlib

import lz4.block

MAGICS = {b"HSlz", b"HS4l", b"Swar"}


def decode(block):
    magic, length = struct.unpack_from("<4sI", block)
    payload = block[8:]
    if magic == b"HSlz":
        d = zlib.decompressobj()
        out = d.decompress(payload)
        if not d.eof:
            raise ValueError("zlib stream does not end")
    elif magic == b"HS4l":
        out = lz4.block.decompress(payload, uncompressed_size=length)
    elif magic == b"Swar":
        out = payload[:length]
    else:
        raise ValueError("unknown magic %r" % magic)
    if len(out) != length:
        raise ValueError("length %d, declared %d" % (len(out), length))
    return magic, out


def check(folder):
    failures = 0
    names = sorted(n[:-6] for n in os.listdir(folder) if n.endswith(".block"))
    for name in names:
        with open(os.path.join(folder, name + ".block"), "rb") as f:
            block = f.read()
        with open(os.path.join(folder, name + ".data"), "rb") as f:
            data = f.read()
        try:
            magic, out = decode(block)
        except Exception as e:  # noqa: BLE001 - report every failure, keep going
            print("%s: %s" % (name, e))
            failures += 1
            continue
        if out != data:
            print("%s: decoded bytes differ" % name)
            failures += 1
        print("%s %s" % (name, magic.decode()))
    return 1 if failures or not names else 0


def inputs():
    rng = random.Random(20261213)
    words = [b"alpha", b"beta", b"gamma", b"catalog", b"fork", b"\x00\x00", b"\xff"]
    text = b" ".join(rng.choice(words) for _ in range(40000))
    return {
        "empty": b"",
        "one": b"x",
        "text": text,
        "random": bytes(rng.getrandbits(8) for _ in range(70000)),
        "zeros": bytes(300000),
    }


def make(folder):
    for name, data in inputs().items():
        blocks = {
            "zlib": b"HSlz" + struct.pack("<I", len(data)) + zlib.compress(data),
            "zlib9": b"HSlz" + struct.pack("<I", len(data)) + zlib.compress(data, 9),
            "lz4": b"HS4l" + struct.pack("<I", len(data))
            + lz4.block.compress(data, store_size=False),
            "lz4hc": b"HS4l" + struct.pack("<I", len(data))
            + lz4.block.compress(data, mode="high_compression", store_size=False),
            "stored": b"Swar" + struct.pack("<I", len(data)) + data,
        }
        for kind, block in blocks.items():
            with open(os.path.join(folder, "%s-%s.block" % (name, kind)), "wb") as f:
                f.write(block)
            with open(os.path.join(folder, "%s-%s.data" % (name, kind)), "wb") as f:
                f.write(data)
            print("%s-%s" % (name, kind))
    return 0


if __name__ == "__main__":
    mode, folder = sys.argv[1], sys.argv[2]
    sys.exit(check(folder) if mode == "check" else make(folder))
