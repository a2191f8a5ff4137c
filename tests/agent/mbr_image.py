#!/usr/bin/env python3
"""Writes a 64 MiB image with an MBR partition table (built with struct, not a partitioning
tool) and two ext4 partitions made with mkfs.ext4 -E offset=: "First" at 1 MiB and
"Second" at 33 MiB, the second holding second.txt."""
import os
import struct
import subprocess
import sys
import tempfile

path = sys.argv[1]
MiB = 1 << 20
with open(path, "wb") as f:
    f.truncate(64 * MiB)
parts = [(1 * MiB, 31 * MiB), (33 * MiB, 31 * MiB)]
table = b""
for start, size in parts:
    # status, CHS first (unused), type 0x83, CHS last (unused), LBA start, sectors
    table += struct.pack("<B3sB3sII", 0, b"\0\0\0", 0x83, b"\0\0\0", start // 512, size // 512)
table += b"\0" * 16 * (4 - len(parts))
with open(path, "r+b") as f:
    f.seek(446)
    f.write(table + b"\x55\xaa")
for (start, size), label in zip(parts, ["First", "Second"]):
    subprocess.run(["mkfs.ext4", "-q", "-F", "-L", label, "-E", f"offset={start}", path, str(size // 1024)],
                   check=True)
with tempfile.TemporaryDirectory() as mnt:
    subprocess.run(["mount", "-o", f"loop,offset={parts[1][0]},sizelimit={parts[1][1]}", path, mnt], check=True)
    with open(os.path.join(mnt, "second.txt"), "w") as f:
        f.write("two\n")
    subprocess.run(["umount", "-d", mnt], check=True)
