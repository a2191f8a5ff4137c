#!/usr/bin/env python3
"""One line per item of a tree, the items sorted by their path below the top ("." is the
top): kind, mode, owner, group, size, modification time in nanoseconds, the SHA-256 of a
file's bytes or a link's text, the user attributes (names and SHA-256 of their values),
the POSIX ACL as getfacl prints it and whether the item is immutable (lsattr). Two trees
whose lines are equal hold the same items with the same metadata."""
import hashlib
import os
import stat
import subprocess
import sys


def tool(*args):
    done = subprocess.run(args, capture_output=True, text=True)
    return done.stdout


def describe(top, rel):
    path = os.path.join(top, rel) if rel != "." else top
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        kind, digest = "link", hashlib.sha256(os.readlink(path).encode()).hexdigest()
    elif stat.S_ISDIR(st.st_mode):
        kind, digest = "folder", "-"
    else:
        with open(path, "rb") as f:
            kind, digest = "file", hashlib.sha256(f.read()).hexdigest()
    attributes, acl, immutable = "-", "-", "-"
    if kind != "link":
        names = sorted(n for n in os.listxattr(path) if n.startswith("user."))
        attributes = ",".join(f"{n}={hashlib.sha256(os.getxattr(path, n)).hexdigest()[:16]}" for n in names)
        acl = tool("getfacl", "-c", "-p", "-n", path).strip().replace("\n", ";")
        flags = tool("lsattr", "-d", path).split(" ")[0]
        immutable = "i" if "i" in flags else "-"
    size = st.st_size if kind != "folder" else 0
    return (f"{rel} {kind} {stat.S_IMODE(st.st_mode):o} {st.st_uid} {st.st_gid} {size} {st.st_mtime_ns} "
            f"{digest} [{attributes}] [{acl}] {immutable}")


def main():
    top = sys.argv[1]
    rels = ["."]
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            rels.append(os.path.relpath(os.path.join(folder, name), top))
    for rel in sorted(rels):
        print(describe(top, rel))


if __name__ == "__main__":
    main()
