#!/usr/bin/env python3
"""The ZIP archives of the agent tests, read and made with Python's zipfile, plistlib and
struct, apart from the agent's code.

  members ARCHIVE         one line per member: "member:<name>=<Unix mode, octal>"
  records ARCHIVE         the fields of metadata.plist: its keys, the status record (96
                          bytes) and the catalog record (144 bytes) decoded field by field
  make ARCHIVE ENTRY...   a new archive; ENTRY is file:NAME=TEXT, link:NAME=TARGET or
                          dir:NAME/=MODE (octal)
"""
import os
import plistlib
import stat
import struct
import sys
import zipfile

# The 32-bit-inode status record, 4-byte packing, native (little-endian) order.
STATUS = struct.Struct("<iIHHIIi" + "ii" * 3 + "qqiIIi" + "qq")
# The 32-bit catalog record, 2-byte packing: head, five UTCDateTimes, permissions, Finder
# info, sizes, valence and text encoding.
CATALOG = struct.Struct("<HhIIBBBB" + "HIH" * 5 + "IIBBHI" + "16s16s" + "QQQQ" + "II")
MAC_EPOCH_OFFSET = 2082844800  # 1904-01-01 to 1970-01-01


def members(path):
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            print(f"member:{info.filename}={info.external_attr >> 16:o}")


def records(path):
    with zipfile.ZipFile(path) as z:
        meta = plistlib.loads(z.read("metadata.plist"))
    print("keys=" + ",".join(sorted(meta)))
    print("xattrs=" + ",".join(sorted(meta.get("VLFM_ExtendedAttribs", {}))))
    if "VLFM_ACL" in meta:
        print("acl_ends_nul=" + str(meta["VLFM_ACL"].endswith(b"\0")))
    print("posix=" + str(meta.get("NSFilePosixPermissions")))
    st = meta["VLFM_BSDStatus"]
    print(f"status_len={len(st)}")
    f = STATUS.unpack(st)
    for name, value in zip(("dev", "ino", "mode", "nlink", "uid", "gid", "rdev", "atime", "atime_ns", "mtime",
                            "mtime_ns", "ctime", "ctime_ns", "size", "blocks", "blksize", "flags"), f):
        print(f"st_{name}={value}")
    cat = meta["VLFM_CatalogInfo"]
    print(f"catalog_len={len(cat)}")
    c = CATALOG.unpack(cat)
    content_mod = (c[11] << 32) | c[12]  # contentModDate: high 16 bits, low 32 bits of seconds
    print(f"cat_content_mod={content_mod - MAC_EPOCH_OFFSET}")
    print(f"cat_uid={c[23]}")
    print(f"cat_gid={c[24]}")
    print(f"cat_mode={c[27]}")
    print(f"cat_finder_info={c[29].hex()}")
    print(f"cat_data_size={c[31]}")


def make(path, entries):
    with zipfile.ZipFile(path, "w") as z:
        for entry in entries:
            kind, rest = entry.split(":", 1)
            name, value = rest.split("=", 1)
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            if kind == "link":
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
            elif kind == "dir":  # "dir:name/=mode": a folder entry with its mode in octal
                info.external_attr = (stat.S_IFDIR | int(value, 8)) << 16 | 0x10
                value = ""
            else:
                info.external_attr = (stat.S_IFREG | 0o644) << 16
            z.writestr(info, value)


def main():
    command, path = sys.argv[1], sys.argv[2]
    if command == "members":
        members(path)
    elif command == "records":
        records(path)
    elif command == "make":
        make(path, sys.argv[3:])
    else:
        sys.exit(f"unknown command {command}")


if __name__ == "__main__":
    main()
