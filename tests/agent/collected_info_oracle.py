#!/usr/bin/env python3
"""Oracle of the collected-information tests, written apart from the agent.

  record FORM HEX PATH   decodes a status record ("native" 144 bytes little-endian, "be96"
                         the 96-byte big-endian form) with struct and prints its fields and
                         os.lstat's as key=value lines (rec_X and os_X)
  sha1 HEX               the SHA-1 of the bytes, in hex
  listdir PATH           os.listdir's names in its order: count=N and n0=..., n1=...
  tags PATH TAG...       writes the tags as the desktop does: a binary plistlib array in
                         user.com.apple.metadata:_kMDItemUserTags (no tag: empty data)
"""
import hashlib
import os
import plistlib
import struct
import sys

FORMS = {
    # dev, mode, nlink, ino, uid, gid, rdev, pad, atime, mtime, ctime, birth, size, blocks, blksize, flags
    "native": ("<iHHQIIiI16x16x16x16xqqiI24x", ["dev", "mode", "nlink", "ino", "uid", "gid", "rdev", "pad",
                                                 "size", "blocks", "blksize", "flags"], 48, "<q"),
    "be96": (">iIHHIIi8x8x8xqqII24x", ["dev", "ino", "mode", "nlink", "uid", "gid", "rdev", "size", "blocks",
                                       "blksize", "flags"], 32, ">i"),
}


def record(form, hexbytes, path):
    layout, names, mtime_at, sec = FORMS[form]
    data = bytes.fromhex(hexbytes)
    print(f"rec_length={len(data)}")
    fields = dict(zip(names, struct.unpack(layout, data)))
    fields["mtime"] = struct.unpack_from(sec, data, mtime_at)[0]
    for k, v in fields.items():
        print(f"rec_{k}={v}")
    st = os.lstat(path)
    for k, v in (("mode", st.st_mode), ("nlink", st.st_nlink), ("ino", st.st_ino), ("uid", st.st_uid),
                 ("gid", st.st_gid), ("size", st.st_size), ("blocks", st.st_blocks), ("mtime", int(st.st_mtime))):
        print(f"os_{k}={v}")


def main():
    cmd = sys.argv[1]
    if cmd == "record":
        record(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == "sha1":
        print("sha1=" + hashlib.sha1(bytes.fromhex(sys.argv[2])).hexdigest())
    elif cmd == "listdir":
        names = os.listdir(sys.argv[2])
        print(f"count={len(names)}")
        for i, name in enumerate(names):
            print(f"n{i}={name}")
    elif cmd == "tags":
        tags = sys.argv[3:]
        value = plistlib.dumps(tags, fmt=plistlib.FMT_BINARY) if tags else b""
        os.setxattr(sys.argv[2], "user.com.apple.metadata:_kMDItemUserTags", value)
        print("ok=1")


if __name__ == "__main__":
    main()
