#!/usr/bin/env python3
"""Checks catalog information records against what Linux tools tell of the same items.

Reads lines "<path> <hex of the 148-byte record> <catalog bitmap>" on standard input; the
fields the bitmap asks for are checked (the volume reference number is not). The first argument is the mount point of the volume. Prints one line per field that
differs and nothing when every record agrees. Written apart from the agent's code: stat -c,
lsattr, getfattr and os.lstat are the sources.
"""
import os
import stat
import struct
import subprocess
import sys

SINCE_1904 = 2082844800
RECORD = struct.Struct("<HhII4B8s8s8s8s8sIIBBH8s16s16sQQQQII")
assert RECORD.size == 148


def utc(seconds, nanoseconds):
    """The record's date: u16 high seconds, u32 low seconds, u16 fraction, little-endian."""
    # 1970 is a date like any other; only a time before 1904 is held as its first second.
    s = seconds + SINCE_1904
    s = 1 if s < 0 else s
    fraction = nanoseconds * 65535 // 10**9
    return struct.pack("<HIH", s >> 32, s & 0xFFFFFFFF, fraction)


def xattr(path, name):
    r = subprocess.run(["getfattr", "-h", "--only-values", "-n", name, path], capture_output=True)
    return r.stdout if r.returncode == 0 else None


def birth(path):
    text = subprocess.run(["stat", "-c", "%.9W", path], capture_output=True, text=True).stdout.strip()
    seconds, _, fraction = text.partition(".")
    return int(seconds), int(fraction or 0)


def lsattr_immutable(path):
    r = subprocess.run(["lsattr", "-d", path], capture_output=True, text=True)
    return r.returncode == 0 and "i" in r.stdout.split(" ")[0]


def expected(path, mount):
    st = os.lstat(path)
    is_dir, is_link = stat.S_ISDIR(st.st_mode), stat.S_ISLNK(st.st_mode)
    fields = {}
    word = xattr(path, "trusted.halvoagent.flags")
    flags = struct.unpack("<I", word)[0] if word and len(word) == 4 else 0
    locked = (flags & 0x20002) != 0 if is_link else lsattr_immutable(path)
    fields["nodeFlags"] = (0x10 if is_dir else 0) | (0x100 if not is_dir and st.st_nlink >= 2 else 0) | (1 if locked else 0)
    parent = os.path.dirname(path)
    root = os.path.samefile(path, mount)
    fields["nodeID"] = 2 if root else st.st_ino & 0xFFFFFFFF
    fields["parentDirID"] = 1 if root else (2 if os.path.samefile(parent, mount) else os.lstat(parent).st_ino & 0xFFFFFFFF)
    created = xattr(path, "trusted.halvoagent.created")
    if created and len(created) == 12:
        fields["createDate"] = utc(*struct.unpack("<qI", created))
    else:
        seconds, nanoseconds = birth(path)
        if seconds == 0:  # no birth time on this volume: the earlier of modification and change
            earlier = min(st.st_mtime_ns, st.st_ctime_ns)
            seconds, nanoseconds = earlier // 10**9, earlier % 10**9
        fields["createDate"] = utc(seconds, nanoseconds)
    fields["contentModDate"] = utc(st.st_mtime_ns // 10**9, st.st_mtime_ns % 10**9)
    fields["attributeModDate"] = utc(st.st_ctime_ns // 10**9, st.st_ctime_ns % 10**9)
    fields["accessDate"] = utc(st.st_atime_ns // 10**9, st.st_atime_ns % 10**9)
    backup = xattr(path, "trusted.halvoagent.backup")
    fields["backupDate"] = utc(*struct.unpack("<qI", backup)) if backup and len(backup) == 12 else bytes(8)
    fields["userID"], fields["groupID"], fields["mode"] = st.st_uid, st.st_gid, st.st_mode
    access = 0
    for bit, mode in ((4, os.R_OK), (2, os.W_OK), (1, os.X_OK)):
        if os.access(path, mode, effective_ids=True, follow_symlinks=False):
            access |= bit
    fields["userAccess"] = access
    stored = xattr(path, "trusted.halvoagent.finderinfo" if is_link else "user.com.apple.FinderInfo")
    stored = stored if stored and len(stored) == 32 else bytes(32)
    if is_dir:
        info = struct.pack("<8H", *struct.unpack(">8H", stored[:16]))
        ext = struct.pack("<hhiHhi", *struct.unpack(">hhiHhi", stored[16:]))
    else:
        ftype, creator, fflags, rest = struct.unpack(">IIH6s", stored[:16])
        rest = struct.pack("<3H", *struct.unpack(">3H", rest))
        if is_link:
            ftype, creator, fflags = 0x736C6E6B, 0x72686170, fflags | 0x8000
        elif stored[:4] == b"slnk":
            ftype, creator, fflags = 0, 0, fflags & ~0x8000
        if flags & 0x8000:
            fflags |= 0x4000
        info = struct.pack("<IIH", ftype, creator, fflags) + rest
        ext = struct.pack("<6Hi", *struct.unpack(">6Hi", stored[16:]))
    if is_dir and flags & 0x8000:
        info = info[:8] + struct.pack("<H", struct.unpack("<H", info[8:10])[0] | 0x4000) + info[10:]
    fields["finderInfo"], fields["extFinderInfo"] = info, ext
    if is_dir:
        fields["dataLogicalSize"] = fields["dataPhysicalSize"] = 0
        fields["rsrcLogicalSize"] = fields["rsrcPhysicalSize"] = 0
        fields["valence"] = len(os.listdir(path))
    else:
        fields["dataLogicalSize"], fields["dataPhysicalSize"] = st.st_size, st.st_blocks * 512
        fork = xattr(path, "user.com.apple.ResourceFork")
        fields["rsrcLogicalSize"] = fields["rsrcPhysicalSize"] = len(fork) if fork else 0
        fields["valence"] = 0
    fields["textEncodingHint"] = 0
    return fields


BITS = {"textEncodingHint": 0x1, "nodeFlags": 0x2, "parentDirID": 0x8, "nodeID": 0x10, "createDate": 0x20,
        "contentModDate": 0x40, "attributeModDate": 0x80, "accessDate": 0x100, "backupDate": 0x200,
        "userID": 0x400, "groupID": 0x400, "mode": 0x400, "userAccess": 0x20000, "finderInfo": 0x800,
        "extFinderInfo": 0x1000, "valence": 0x2000, "dataLogicalSize": 0x4000, "dataPhysicalSize": 0x4000,
        "rsrcLogicalSize": 0x8000, "rsrcPhysicalSize": 0x8000}


def main():
    mount = sys.argv[1]
    names = ["nodeFlags", "volume", "parentDirID", "nodeID", "sharing", "privileges", "r1", "r2",
             "createDate", "contentModDate", "attributeModDate", "accessDate", "backupDate", "userID",
             "groupID", "reserved1", "userAccess", "mode", "fileSec", "finderInfo", "extFinderInfo",
             "dataLogicalSize", "dataPhysicalSize", "rsrcLogicalSize", "rsrcPhysicalSize", "valence",
             "textEncodingHint"]
    for line in sys.stdin:
        path, record, bitmap = line.rstrip("\n").rsplit(" ", 2)
        got = dict(zip(names, RECORD.unpack(bytes.fromhex(record))))
        for name, want in expected(path, mount).items():
            if int(bitmap) & BITS[name] and got[name] != want:
                print(f"{path}: {name} is {got[name]!r}, expected {want!r}")


main()
