#!/usr/bin/env python3
"""A seeded tree of exactly COUNT items below TOP (TOP itself not counted), for the mirror
test: folders to depth 12; files of 0 bytes to 8 MiB; names with non-ASCII characters
(some beyond the Basic Multilingual Plane, some in the private-use and compatibility
blocks, so UTF-16 order differs from code-point order) and ":"; relative, absolute and
dangling symbolic links; user attributes; POSIX ACLs (setfacl); Finder info and tags;
owners; dates with nanoseconds; a locked (immutable) file, set-ID files and a package. No
FIFOs or devices.

What only the agent can write is listed in MANIFEST for the test to write through the
protocol, one line each, paths relative to TOP in hex (UTF-8):
  fork <path> <size> <seed>   a resource fork whose byte i is (seed + 7*i + (i >> 12)) & 0xFF
  acl <path> <text>           a platform ACL text (hex) with deny entries, set with 1093
  lock <path>                 the locked file (locked by the generator, after everything else)
  totals items=<n> folders=<n> files=<n> links=<n> data=<bytes> forks=<bytes>

usage: mirror_tree_generator.py SEED TOP MANIFEST [COUNT]
"""
import os
import plistlib
import random
import subprocess
import sys

MiB = 1 << 20
NAMES = ["café", "naïve", "日本語", "Ωmega", "fête 🎉", "a:b", "ﬁle", "＠mark", "Zürich", "x:y:z",
         "plain", "notes", "data", "Ünïcödé", "𝒮cript", "é", "ok", "Report 2026", "ÅÄÖ", "mixed:Ω"]
USER = "FFFFEEEE-DDDD-CCCC-BBBB-AAAA00000001"   # daemon, uid 1
GROUP = "ABCDEFAB-CDEF-ABCD-EFAB-CDEF00000004"  # group 4
ACL_TEXTS = [
    f"!#acl 1\nuser:{USER}:daemon:1:deny:delete\nuser:{USER}:daemon:1:allow:read,write\n",
    f"!#acl 1\ngroup:{GROUP}:adm:4:deny:write,append\n",
    f"!#acl 1\nuser:{USER}:daemon:1:deny:file_inherit,directory_inherit,delete_child\n"
    f"group:{GROUP}:adm:4:allow:list,search\n",
]


def fork_sizes(rnd, count):
    """Resource fork sizes up to 1 MiB: most fit an ext4 inode's attribute room, some do not."""
    sizes = [rnd.randint(1, 3000) for _ in range(count - count // 4)]
    sizes += [rnd.randint(5000, 200000) for _ in range(count // 4 - 2)]
    sizes += [MiB, rnd.randint(300000, MiB - 1)]
    return sizes


def file_sizes(rnd, count):
    """0 bytes to 8 MiB; a few above the 1 MiB copy buffer, one exactly at it."""
    big = [8 * MiB, MiB, MiB + 1, 3 * MiB + 17, 5 * MiB - 1, 2 * MiB + 4095, 6 * MiB + 12345]
    sizes = list(big)
    while len(sizes) < count:
        r = rnd.random()
        if r < 0.1:
            sizes.append(0)
        elif r < 0.85:
            sizes.append(rnd.randint(1, 4096))
        else:
            sizes.append(rnd.randint(4097, 65536))
    rnd.shuffle(sizes)
    return sizes


class Tree:
    def __init__(self, seed, top, count):
        self.rnd = random.Random(seed)
        self.top = top
        self.count = count
        self.folders, self.files, self.links = [], [], []
        self.used = set()
        self.manifest = []
        self.data = 0
        self.forks = 0

    def path(self, rel):
        return os.path.join(self.top, rel)

    def unique(self, folder, base):
        n = 0
        name = base
        while os.path.join(folder, name) in self.used:
            n += 1
            name = f"{base} {n}"
        rel = os.path.join(folder, name) if folder else name
        self.used.add(rel)
        return rel

    def mkdir(self, rel):
        os.mkdir(self.path(rel), 0o755)
        self.folders.append(rel)

    def write(self, rel, size):
        with open(self.path(rel), "wb") as f:
            left = size
            while left:
                n = min(left, MiB)
                f.write(self.rnd.randbytes(n))
                left -= n
        self.files.append(rel)
        self.data += size

    def total(self):
        return len(self.folders) + len(self.files) + len(self.links)

    def build(self):
        rnd = self.rnd
        os.mkdir(self.top, 0o755)
        # A chain twelve folders deep, then folders spread over the tree.
        rel = ""
        for depth in range(1, 13):
            rel = self.unique(rel, f"depth {depth}" if depth % 3 else f"tief {depth} ü")
            self.mkdir(rel)
        for i in range(700):
            parent = rnd.choice([""] + self.folders[:-1]) if self.folders else ""
            if parent.count("/") >= 11:
                parent = ""
            self.mkdir(self.unique(parent, rnd.choice(NAMES)))
        # The package: a folder with an .app extension and its contents.
        self.mkdir(self.unique("", "Thing.app"))
        for part in ("Thing.app/Contents", "Thing.app/Contents/MacOS", "Thing.app/Contents/Resources"):
            self.mkdir(self.unique(os.path.dirname(part), os.path.basename(part)))
        info = plistlib.dumps({"CFBundleIdentifier": "com.example.thing", "CFBundlePackageType": "APPL"})
        rel = self.unique("Thing.app/Contents", "Info.plist")
        with open(self.path(rel), "wb") as f:
            f.write(info)
        self.files.append(rel)
        self.data += len(info)

        links = 450
        sizes = file_sizes(rnd, self.count - self.total() - links)
        for size in sizes:
            self.write(self.unique(rnd.choice([""] + self.folders), rnd.choice(NAMES)), size)
        self.make_links(links)
        assert self.total() == self.count, self.total()

        self.decorate()
        self.set_dates()
        locked = rnd.choice([f for f in self.files if f not in self.decorated])
        subprocess.run(["chattr", "+i", self.path(locked)], check=True)
        self.manifest.append(f"lock {locked.encode().hex()}")
        self.manifest.append(f"totals items={self.total()} folders={len(self.folders)} files={len(self.files)} "
                             f"links={len(self.links)} data={self.data} forks={self.forks}")

    def make_links(self, count):
        rnd = self.rnd
        for i in range(count):
            folder = rnd.choice([""] + self.folders)
            kind = i % 3
            if kind == 0:  # relative, to an item of the tree
                target = os.path.relpath(rnd.choice(self.files + self.folders), folder or ".")
            elif kind == 1:  # absolute: into the source tree or to a system file
                target = self.path(rnd.choice(self.files)) if i % 2 else "/etc/hostname"
            else:  # dangling
                target = f"../missing/{rnd.choice(NAMES)}"
            rel = self.unique(folder, "link " + rnd.choice(NAMES))
            os.symlink(target, self.path(rel))
            self.links.append(rel)

    def decorate(self):
        rnd = self.rnd
        self.decorated = set()
        items = self.files + self.folders
        for rel in rnd.sample(items, 1200):
            for n in range(rnd.randint(1, 3)):
                os.setxattr(self.path(rel), f"user.com.example.note{n}", rnd.randbytes(rnd.randint(0, 200)))
        for rel in rnd.sample(self.files, 200):
            info = rnd.choice([b"TEXTttxt", b"APPLmine", b"PDF CARO"]) + bytes([0x01, 0x00]) + bytes(22)
            os.setxattr(self.path(rel), "user.com.apple.FinderInfo", info)
        for rel in rnd.sample(items, 150):
            tags = plistlib.dumps(rnd.sample(["Red\n6", "Work", "Blau\n4", "Ω"], 2), fmt=plistlib.FMT_BINARY)
            os.setxattr(self.path(rel), "user.com.apple.metadata:_kMDItemUserTags", tags)
        acl_files = rnd.sample(self.files, 120)
        for rel in acl_files:
            subprocess.run(["setfacl", "-m", rnd.choice(["u:daemon:rx", "g:adm:r", "u:daemon:r,g:4:rw"]),
                            self.path(rel)], check=True)
        for rel in rnd.sample(self.folders[12:], 25):
            subprocess.run(["setfacl", "-m", "d:u:daemon:rwx,u:daemon:rx", self.path(rel)], check=True)
        owned = rnd.sample(items + self.links, 400)
        for i, rel in enumerate(owned):
            uid, gid = (1234, 5678) if i % 2 else (65534, 65534)
            os.lchown(self.path(rel), uid, gid)
        for rel in rnd.sample(items, 300):
            os.chmod(self.path(rel), rnd.choice([0o700, 0o750, 0o640, 0o444, 0o600]) | (0o100 if rel in self.folders else 0))
        for rel in rnd.sample(self.files, 6):
            os.chmod(self.path(rel), rnd.choice([0o4755, 0o2755, 0o6711]))
        forked = rnd.sample(self.files, 320)
        for rel, size in zip(forked, fork_sizes(rnd, len(forked))):
            self.manifest.append(f"fork {rel.encode().hex()} {size} {rnd.randint(0, 255)}")
            self.forks += size
        mac_acls = rnd.sample(items, 40)
        for rel in mac_acls:
            self.manifest.append(f"acl {rel.encode().hex()} {rnd.choice(ACL_TEXTS).encode().hex()}")
        self.decorated = set(forked) | set(acl_files) | set(mac_acls)

    def set_dates(self):
        """Dates with nanoseconds, folders last and deepest first (their contents are written)."""
        rnd = self.rnd
        for rel in self.files + self.links:
            t = rnd.randint(1_000_000_000, 1_700_000_000) * 10**9 + rnd.randint(0, 10**9 - 1)
            os.utime(self.path(rel), ns=(t, t), follow_symlinks=False)
        for rel in sorted(self.folders, key=lambda r: -r.count("/")) + ["."]:
            t = rnd.randint(1_000_000_000, 1_700_000_000) * 10**9 + rnd.randint(0, 10**9 - 1)
            os.utime(self.path(rel), ns=(t, t))


def main():
    seed, top, manifest = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 10000
    tree = Tree(seed, top, count)
    tree.build()
    with open(manifest, "w") as f:
        f.write("\n".join(tree.manifest) + "\n")


if __name__ == "__main__":
    main()
