#!/usr/bin/env python3
"""Compares two trees without following links, as the file system shows them (written apart
from the agent's code): the same relative paths and kinds; data byte for byte
(filecmp.cmp, shallow=False); user attributes, names and values (but the resource fork's
attribute, whose place depends on the volume's attribute room: forks are compared through
the agent); POSIX ACLs as getfacl prints them; link targets; mode, owner and group; inode
flags as lsattr prints them. With --stream, what an item stream carries: only the immutable
flag, no ACLs, and no owner or group of a symbolic link (a link's entry holds its target
only).

usage: mirror_comparer.py A B [--stream]
prints: one line per difference, then "items=<n below the top> differences=<n>"
exit status 0 when nothing differs.
"""
import filecmp
import os
import stat
import subprocess
import sys

FORK_ATTRIBUTE = "user.com.apple.ResourceFork"
# Flags a user sets; those the file system sets on its own (extents, indexed folders, inline
# data, ...) differ between ext4 and xfs by nature.
USER_FLAGS = set("aAcCdDijsStTu")


def relative_paths(top):
    rels = ["."]
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            rels.append(os.path.relpath(os.path.join(folder, name), top))
    return rels


def acl_blocks(top):
    """getfacl's text of every item but links, by path relative to the top (as escaped)."""
    out = subprocess.run(["getfacl", "-R", "-P", "-p", "-n", top], capture_output=True, text=True,
                         errors="surrogateescape").stdout
    blocks, current, lines = {}, None, []
    for line in out.split("\n"):
        if line.startswith("# file: "):
            current, lines = line[len("# file: "):], []
        elif line == "" and current is not None:
            rel = os.path.relpath(current, top) if current != top else "."
            blocks[rel] = ";".join(l for l in lines if not l.startswith("# "))
            current = None
        elif current is not None:
            lines.append(line)
    return blocks


def flags(top, rels):
    """lsattr's flags of every item but links, by relative path."""
    found = {}
    paths = [os.path.join(top, r) if r != "." else top for r in rels]
    for at in range(0, len(paths), 400):
        part = paths[at:at + 400]
        out = subprocess.run(["lsattr", "-d"] + part, capture_output=True, text=True,
                             errors="surrogateescape").stdout
        for line, path in zip(out.splitlines(), part):
            flag_text, _, shown = line.partition(" ")
            assert shown == path, (shown, path)
            found[os.path.relpath(path, top) if path != top else "."] = flag_text
    return found


def user_attributes(path):
    names = sorted(n for n in os.listxattr(path, follow_symlinks=False)
                   if n.startswith("user.") and n != FORK_ATTRIBUTE)
    return {n: os.getxattr(path, n, follow_symlinks=False) for n in names}


def main():
    a, b = sys.argv[1], sys.argv[2]
    stream = "--stream" in sys.argv[3:]
    diffs = []

    def differ(rel, what, x, y):
        diffs.append(f"{rel}: {what} {x!r} != {y!r}")

    rels_a, rels_b = relative_paths(a), relative_paths(b)
    for rel in sorted(set(rels_a) ^ set(rels_b)):
        diffs.append(f"{rel}: only in {'A' if rel in rels_a else 'B'}")
    common = sorted(set(rels_a) & set(rels_b))
    not_links = [r for r in common if not os.path.islink(os.path.join(a, r))]
    acls_a, acls_b = ({}, {}) if stream else (acl_blocks(a), acl_blocks(b))
    flags_a, flags_b = flags(a, not_links), flags(b, not_links)
    for rel in common:
        pa, pb = os.path.join(a, rel), os.path.join(b, rel)
        sa, sb = os.lstat(pa), os.lstat(pb)
        if stat.S_IFMT(sa.st_mode) != stat.S_IFMT(sb.st_mode):
            differ(rel, "kind", stat.S_IFMT(sa.st_mode), stat.S_IFMT(sb.st_mode))
            continue
        owners = () if stream and stat.S_ISLNK(sa.st_mode) else (("owner", sa.st_uid, sb.st_uid),
                                                                 ("group", sa.st_gid, sb.st_gid))
        for what, x, y in (("mode", stat.S_IMODE(sa.st_mode), stat.S_IMODE(sb.st_mode)),) + owners:
            if x != y:
                differ(rel, what, oct(x) if what == "mode" else x, oct(y) if what == "mode" else y)
        if stat.S_ISLNK(sa.st_mode):
            if os.readlink(pa) != os.readlink(pb):
                differ(rel, "link target", os.readlink(pa), os.readlink(pb))
            continue
        if stat.S_ISREG(sa.st_mode) and not filecmp.cmp(pa, pb, shallow=False):
            differ(rel, "data", sa.st_size, sb.st_size)
        xa, xb = user_attributes(pa), user_attributes(pb)
        if xa != xb:
            names = sorted(set(xa) | set(xb))
            differ(rel, "user attributes", [n for n in names if xa.get(n) != xb.get(n)], "")
        if not stream and acls_a.get(rel) != acls_b.get(rel):
            differ(rel, "getfacl", acls_a.get(rel), acls_b.get(rel))
        fa, fb = set(flags_a.get(rel, "")) & USER_FLAGS, set(flags_b.get(rel, "")) & USER_FLAGS
        if stream:
            fa, fb = fa & {"i"}, fb & {"i"}
        if fa != fb:
            differ(rel, "lsattr flags", "".join(sorted(fa)), "".join(sorted(fb)))
    filecmp.clear_cache()
    for line in diffs:
        print(line)
    print(f"items={len(rels_a) - 1} differences={len(diffs)}")
    sys.exit(1 if diffs else 0)


if __name__ == "__main__":
    main()
