#!/usr/bin/env python3
"""The summary an aggregation with a content hash should give, from os.lstat, os.listdir,
the resource fork attribute and hashlib alone (an oracle written apart from the agent's code).

usage: content_hash_oracle.py [--no-rsrc] [--no-alis] FOLDER NAME...
prints: <count> <size> <hash in hex, or "none">

Items are visited depth first, top-level names in the order given, a folder's names sorted
by UTF-16 code units. H starts as none.
  folder:       H = SHA-1((H or 20 zero bytes) + ":".join(names) in UTF-8, or ":empty:")
  regular file: D = H or 20 zero bytes; for every 524288-byte chunk of the data fork, then
                of the resource fork: D = SHA-1(D + chunk). H = D, or none when no chunk.
  other kinds:  H unchanged. FIFOs, sockets and devices are not counted either.
--no-rsrc leaves resource forks out of the hash (not out of the size); --no-alis counts an
alias file (Finder flag 0x8000) but neither sizes nor hashes it.
A name that does not exist is skipped (the agent reports its error and goes on).
"""
import hashlib
import os
import stat
import sys

CHUNK = 524288
ZEROS = bytes(20)


def resource_fork(path):
    try:
        return os.getxattr(path, "user.com.apple.ResourceFork", follow_symlinks=False)
    except OSError:
        return b""


def is_alias(path):
    try:
        info = os.getxattr(path, "user.com.apple.FinderInfo", follow_symlinks=False)
    except OSError:
        return False
    return len(info) >= 10 and (info[8] << 8 | info[9]) & 0x8000 != 0


def utf16_key(name):
    return name.encode("utf-16-be", "surrogatepass")


class Summary:
    def __init__(self, no_rsrc, no_alis):
        self.no_rsrc = no_rsrc
        self.no_alis = no_alis
        self.count = 0
        self.size = 0
        self.h = None

    def file_hash(self, path, rsrc):
        digest = self.h if self.h is not None else ZEROS
        hashed = False
        with open(path, "rb") as f:
            while True:
                chunk = f.read(CHUNK)
                if not chunk:
                    break
                digest = hashlib.sha1(digest + chunk).digest()
                hashed = True
        if not self.no_rsrc:
            for at in range(0, len(rsrc), CHUNK):
                digest = hashlib.sha1(digest + rsrc[at:at + CHUNK]).digest()
                hashed = True
        self.h = digest if hashed else None

    def visit(self, path):
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            return
        mode = st.st_mode
        if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode) or stat.S_ISLNK(mode)):
            return
        self.count += 1
        if stat.S_ISDIR(mode):
            names = sorted(os.listdir(path), key=utf16_key)
            text = ":".join(names).encode("utf-8") if names else b":empty:"
            self.h = hashlib.sha1((self.h if self.h is not None else ZEROS) + text).digest()
            for name in names:
                self.visit(os.path.join(path, name))
            return
        if self.no_alis and stat.S_ISREG(mode) and is_alias(path):
            return
        rsrc = resource_fork(path) if stat.S_ISREG(mode) else b""
        self.size += st.st_size + len(rsrc)
        if stat.S_ISREG(mode):
            self.file_hash(path, rsrc)


def main(argv):
    options = set()
    while argv and argv[0].startswith("--"):
        options.add(argv.pop(0))
    folder, names = argv[0], argv[1:]
    summary = Summary("--no-rsrc" in options, "--no-alis" in options)
    for name in names:
        summary.visit(os.path.join(folder, name))
    print(summary.count, summary.size, summary.h.hex() if summary.h is not None else "none")


if __name__ == "__main__":
    main(sys.argv[1:])
