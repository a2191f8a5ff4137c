#!/usr/bin/env python3
"""What the system's own tools say about an item or its volume, as key=value lines.

  posix_oracle.py lstat PATH    os.lstat, `stat -c %W` (birth), `lsattr -d` (flags)
  posix_oracle.py statfs PATH   os.statvfs and `findmnt -T`

Device numbers are given as the client's platform forms them: major << 24 | minor.
"""
import os
import subprocess
import sys


def run(*args):
    return subprocess.run(args, capture_output=True, text=True).stdout.strip()


def lstat(path):
    st = os.lstat(path)
    dev = lambda d: (os.major(d) << 24) | os.minor(d)
    fields = {
        "dev": dev(st.st_dev), "mode": st.st_mode, "nlink": st.st_nlink, "ino": st.st_ino,
        "uid": st.st_uid, "gid": st.st_gid, "rdev": dev(st.st_rdev), "size": st.st_size,
        "blocks": st.st_blocks, "blksize": st.st_blksize,
        "atime_ns": st.st_atime_ns, "mtime_ns": st.st_mtime_ns, "ctime_ns": st.st_ctime_ns,
        "birth_s": run("stat", "-c", "%W", path),
    }
    attrs = run("lsattr", "-d", path).split(" ")[0] if not os.path.islink(path) else ""
    fields["lsattr_i"] = int("i" in attrs)
    fields["lsattr_a"] = int("a" in attrs)
    fields["lsattr_d"] = int("d" in attrs)
    return fields


def statfs(path):
    v = os.statvfs(path)
    fstype, target, source = run("findmnt", "-no", "FSTYPE,TARGET,SOURCE", "-T", path).split()[:3]
    return {"frsize": v.f_frsize, "bsize": v.f_bsize, "blocks": v.f_blocks, "bfree": v.f_bfree,
            "bavail": v.f_bavail, "files": v.f_files, "ffree": v.f_ffree,
            "fstype": fstype, "target": target, "source": source}


if __name__ == "__main__":
    for key, value in {"lstat": lstat, "statfs": statfs}[sys.argv[1]](sys.argv[2]).items():
        print(f"{key}={value}")
