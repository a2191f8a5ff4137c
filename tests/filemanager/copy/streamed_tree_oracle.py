"""Compares a copied tree with its source as the system's own tools see them.

usage: streamed_tree_oracle.py SOURCE COPY UID GID
Prints one line per difference, or "N items alike" when the trees agree: names, kinds, modes, sizes,
modification seconds (os.lstat), file bytes (cmp), user attributes (getfattr), link texts,
and every copied item's owner, which must be UID:GID (the destination folder's).
"""
import os
import stat
import subprocess
import sys


def items(root):
    found = {".": root}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root)] = path
    return found


def attributes(path):
    out = subprocess.run(["getfattr", "-h", "-d", "-e", "hex", "-m", "^user\\.", "--absolute-names", path],
                         capture_output=True, text=True).stdout
    return sorted(line for line in out.splitlines() if line and not line.startswith("#"))


problems = []


def say(line):
    problems.append(line)
    print(line)


def main():
    source, copy, uid, gid = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    a, b = items(source), items(copy)
    for name in sorted(set(a) ^ set(b)):
        say(f"only on one side: {name}")
    for name in sorted(set(a) & set(b)):
        sa, sb = os.lstat(a[name]), os.lstat(b[name])
        if stat.S_IFMT(sa.st_mode) != stat.S_IFMT(sb.st_mode):
            say(f"{name}: kind")
            continue
        if (sb.st_uid, sb.st_gid) != (uid, gid):
            say(f"{name}: owner {sb.st_uid}:{sb.st_gid}")
        if stat.S_ISLNK(sa.st_mode):
            if os.readlink(a[name]) != os.readlink(b[name]):
                say(f"{name}: link text")
        else:
            if stat.S_IMODE(sa.st_mode) != stat.S_IMODE(sb.st_mode):
                say(f"{name}: mode {oct(sa.st_mode)} {oct(sb.st_mode)}")
            if int(sa.st_mtime) != int(sb.st_mtime):
                say(f"{name}: modified {sa.st_mtime} {sb.st_mtime}")
        if stat.S_ISREG(sa.st_mode):
            if sa.st_size != sb.st_size or subprocess.run(["cmp", "-s", a[name], b[name]]).returncode != 0:
                say(f"{name}: bytes")
        if attributes(a[name]) != attributes(b[name]):
            say(f"{name}: attributes {attributes(a[name])} {attributes(b[name])}")
    if not problems:
        print(f"{len(a)} items alike")


main()
