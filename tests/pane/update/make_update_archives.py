#!/usr/bin/env python3
"""Writes the update archives of the unpacking tests, made by tarfile, zipfile and zip -P.

  make_update_archives.py OUTDIR KIND

Writes OUTDIR/KIND.tar, .tar.gz or .zip and prints its path. OUTDIR/outside is the folder
that hostile entries aim at; "linked" puts an installer there."""
import io
import os
import subprocess
import sys
import tarfile
import zipfile

OUT, KIND = sys.argv[1], sys.argv[2]
OUTSIDE = os.path.join(OUT, "outside")
SETUP = b"#!/bin/sh\necho installing\n"


def member(name, kind=tarfile.REGTYPE, data=b"", mode=0o644, target=""):
    info = tarfile.TarInfo(name)
    info.type, info.mode, info.size, info.linkname = kind, mode, len(data), target
    return info, io.BytesIO(data) if data else None


def tar(suffix, members):
    path = os.path.join(OUT, KIND + suffix)
    with tarfile.open(path, "w:gz" if suffix.endswith("gz") else "w", format=tarfile.PAX_FORMAT) as t:
        for info, data in members:
            t.addfile(info, data)
    return path


def many_empty_files(count):
    """A gzip'd ustar archive of `count` empty files, headers written here: tarfile takes
    some ten seconds for 200,000 members."""
    import gzip
    fixed = bytearray(512)
    fixed[100:108] = b"0000644\0"
    fixed[108:116] = fixed[116:124] = b"0000000\0"
    fixed[124:136] = fixed[136:148] = b"00000000000\0"
    fixed[156:157] = b"0"
    fixed[257:265] = b"ustar\x0000"
    base_sum = sum(fixed) + 8 * 32  # the checksum field counts as blanks
    path = os.path.join(OUT, KIND + ".tar.gz")
    with gzip.open(path, "wb", compresslevel=1) as f:
        for i in range(count):
            name = b"f%06d" % i
            header = bytearray(fixed)
            header[0:len(name)] = name
            header[148:156] = b"%06o\0 " % (base_sum + sum(name))
            f.write(header)
        f.write(bytes(1024))
    return path


def installer_tree(top=""):
    return [member(top + "Install", tarfile.DIRTYPE, mode=0o755),
            member(top + "Install/setup.sh", data=SETUP, mode=0o755),
            member(top + "Install/link", tarfile.SYMTYPE, target="setup.sh")]


def make():
    os.makedirs(OUTSIDE, exist_ok=True)
    if KIND == "good":
        return tar(".tar.gz", installer_tree())
    if KIND == "nested":  # the release's folder at the top, as "tar czf x.tar.gz HalvoAgent-3.0" makes it
        return tar(".tar.gz", [member("HalvoAgent-3.0", tarfile.DIRTYPE, mode=0o755)] + installer_tree("HalvoAgent-3.0/"))
    if KIND == "twodeep":  # a deeper decoy in the folder that sorts first, the real one a level up
        return tar(".tar.gz", [member("a/b/Install/setup.sh", data=b"decoy", mode=0o755)] + installer_tree("z/"))
    if KIND == "linked":  # the only installer lies behind a link to a folder outside the tree
        os.makedirs(os.path.join(OUTSIDE, "Install"), exist_ok=True)
        return tar(".tar", [member("l", tarfile.SYMTYPE, target=OUTSIDE)])
    if KIND == "dotdot":
        return tar(".tar", [member("ok", data=b"ok"), member("../x", data=b"escaped")])
    if KIND == "absolute":
        return tar(".tar", [member(os.path.join(OUTSIDE, "x"), data=b"escaped")])
    if KIND == "linkout":
        return tar(".tar", [member("l", tarfile.SYMTYPE, target=OUTSIDE), member("l/evil", data=b"escaped")])
    if KIND == "linkclimb":
        return tar(".tar", [member("l", tarfile.SYMTYPE, target="../../outside"), member("l/evil", data=b"escaped")])
    if KIND == "special":
        return tar(".tar", [member("dev", tarfile.CHRTYPE), member("fifo", tarfile.FIFOTYPE),
                            member("hard", tarfile.LNKTYPE, target="ok"), member("ok", data=b"ok")])
    if KIND == "setuid":
        return tar(".tar", [member("suid", data=b"#!/bin/sh\n", mode=0o6755)])
    if KIND == "many":
        return many_empty_files(200000)
    if KIND == "plain":
        path = os.path.join(OUT, KIND + ".zip")
        with zipfile.ZipFile(path, "w") as z:
            z.writestr("Install/setup.sh", SETUP)
        return path
    if KIND == "secret":
        src = os.path.join(OUT, "secret-src")
        os.makedirs(os.path.join(src, "Install"), exist_ok=True)
        with open(os.path.join(src, "Install", "setup.sh"), "wb") as f:
            f.write(SETUP)
        path = os.path.join(OUT, KIND + ".zip")
        subprocess.run(["zip", "-q", "-r", "-P", "secret", path, "Install"], cwd=src, check=True)
        return path
    raise SystemExit("unknown kind " + KIND)


print(make())
