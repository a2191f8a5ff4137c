#!/usr/bin/env python3
"""What the system's own tools say about a volume, and the client's volume records decoded
apart from the agent's code. Prints key=value lines.

  volume_oracle.py facts PATH         os.statvfs, os.pathconf, findmnt, blkid -p, sysfs
  volume_oracle.py parms FORM HEX     a volume parameter record (44 or 32 bytes)
  volume_oracle.py info FORM HEX      a volume information record (128 or 126 bytes)

FORM is le64, be64, le32 or be32 (byte order and width of the client's form)."""
import os
import struct
import subprocess
import sys


def run(*argv):
    return subprocess.run(argv, capture_output=True, text=True).stdout


def facts(path):
    out = {}
    v = os.statvfs(path)
    out.update(bsize=v.f_bsize, frsize=v.f_frsize, blocks=v.f_blocks, bfree=v.f_bfree, bavail=v.f_bavail,
               files=v.f_files, ffree=v.f_ffree)
    out["name_max"] = os.pathconf(path, "PC_NAME_MAX")
    target, source, fstype = run("findmnt", "-n", "-r", "-o", "TARGET,SOURCE,FSTYPE", "-T", path).split()[:3]
    out.update(target=target, source=source, fstype=fstype)
    if source.startswith("/dev/"):
        for line in run("blkid", "-p", "-o", "export", source).splitlines():
            key, _, value = line.partition("=")
            if key in ("LABEL", "UUID", "PART_ENTRY_UUID"):
                out[key.lower()] = value
        disk = os.path.basename(source)
        parent = run("lsblk", "-n", "-d", "-o", "PKNAME", source).strip()
        if parent:
            disk = parent
        with open(f"/sys/block/{disk}/removable") as f:
            out["removable"] = f.read().strip()
    return out


def fmt(form, spec):
    return ("<" if form.startswith("le") else ">") + spec


def parms(form, data):
    if form.endswith("64"):
        names = "version attrib localhand serveradr grade foreign extattr deviceid maxname".split()
        values = struct.unpack(fmt(form, "hiQiihiQQ"), data)
    else:
        names = "version attrib localhand serveradr grade foreign extattr deviceid maxname".split()
        values = struct.unpack(fmt(form, "hiIiihiII"), data)
    return dict(zip(names, values))


def date(hi, lo, frac):
    return (hi << 32 | lo) - 2082844800 if (hi or lo) else 0


def info(form, data):
    spec = "HIH" * 4 + "II" + "QQ" + "I" * 7 + "32s" + "HHHH" + ("i" if form.endswith("64") else "h")
    v = struct.unpack(fmt(form, spec), data)
    out = dict(create=date(*v[0:3]), modify=date(*v[3:6]), backup=date(*v[6:9]), checked=date(*v[9:12]))
    names = ("filecount foldercount totalbytes freebytes blocksize totalblocks freeblocks nextalloc rsrcclump "
             "dataclump nextcatalog finderinfo flags fsid signature drive driverref").split()
    out.update(zip(names, v[12:]))
    out["finderinfo"] = out["finderinfo"].hex()
    return out


def main():
    what = sys.argv[1]
    if what == "facts":
        result = facts(sys.argv[2])
    else:
        form, data = sys.argv[2], bytes.fromhex(sys.argv[3])
        result = parms(form, data) if what == "parms" else info(form, data)
    for key, value in result.items():
        print(f"{key}={value}")


main()
