#!/usr/bin/env python3
"""Folder totals as the agent's two walkers should find them, from os.lstat and the
extended attributes alone (an oracle written apart from the agent's code).

usage: aggregation_oracle.py main|alt with-forks|without-forks FOLDER
prints: <latest mtime, seconds since 1970> <size> <valence>

main: every item but folders, aliases and symbolic links is counted (FIFOs and sockets
      too); a folder's date and the dates of the items it walks join the latest date.
alt:  only regular files that are no alias are counted.
An alias: Finder type among the alias types, or Finder flag 0x8000.
"""
import os
import stat
import sys

ALIAS_TYPES = {b"alis", b"fdrp", b"fapa", b"fpka", b"flpy", b"hdsk", b"srvr", b"trsh",
               b"drop", b"dtpa", b"cddr", b"acdp", b"addp", b"adrp"}


def xattr(path, name):
    try:
        return os.getxattr(path, name, follow_symlinks=False)
    except OSError:
        return None


def is_alias(path):
    info = xattr(path, "user.com.apple.FinderInfo")
    if not info or len(info) < 10:
        return False
    return info[0:4] in ALIAS_TYPES or (int.from_bytes(info[8:10], "big") & 0x8000) != 0


def fork_size(path, with_forks):
    if not with_forks:
        return 0
    fork = xattr(path, "user.com.apple.ResourceFork")
    return len(fork) if fork is not None else 0


def walk(folder, main, with_forks):
    date = os.lstat(folder).st_mtime_ns
    size = valence = 0
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        st = os.lstat(path)
        if stat.S_ISDIR(st.st_mode):
            if main and is_alias(path):
                continue
            if main:
                date = max(date, st.st_mtime_ns)
            d, s, v = walk(path, main, with_forks)
            date, size, valence = max(date, d), size + s, valence + v + 1
        elif stat.S_ISLNK(st.st_mode) or is_alias(path):
            continue
        elif main or stat.S_ISREG(st.st_mode):
            date = max(date, st.st_mtime_ns)
            size += st.st_size + fork_size(path, with_forks)
            valence += 1
    return date, size, valence


def main():
    walker, forks, folder = sys.argv[1:4]
    sys.setrecursionlimit(100000)
    date, size, valence = walk(folder, walker == "main", forks == "with-forks")
    print("%.9f %d %d" % (date / 1e9, size, valence))


if __name__ == "__main__":
    main()
