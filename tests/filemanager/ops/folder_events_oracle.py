#!/usr/bin/env python3
"""Random create/write/rename/delete sequences over small 3-level trees, and what a history
query of the whole volume should answer after them, from the folder-event rules alone:

  an entry made, removed or moved (at both ends), a hard link made: its folder
  a file written (also through a shared mapping) or its mode changed: the folder of every
    name the file has (hard links in other folders too)
  a folder's own mode changed: that folder
  a folder moved: also "must rescan" at its new path

folded by the change-tree model of history_oracle.py (existence as after the sequences).

  generate SEED COUNT   prints the script: "S <op>" lines to run before the base query,
                        "O <op>" lines after it, "T <path>" lines to test; an op is
                        "mkdir P", "create P", "write P", "mapwrite P" (through a shared
                        mapping), "link P Q", "delete P", "rmdir P", "rename P Q" or
                        "chmod P MODE" (octal), paths relative to the volume root
  answer SEED COUNT MOUNT  prints one "[at,beneath]" line per "T" line of the same script

Folders that an event named may be moved afterwards (the agent must find where the change
was), but are never removed: a folder gone before the agent read the event can only be
named by what it saw of it before.
"""
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from history_oracle import Query  # noqa: E402


class Node:
    def __init__(self, name, parent, folder):
        self.name, self.parent, self.folder = name, parent, folder
        self.children = {}
        self.touched = False  # named by an event: never goes afterwards
        self.names = [self]  # a file's names, hard links included (shared by them)

    def path(self):
        return self.name if self.parent is None else self.parent.path() + "/" + self.name

    def walk(self):
        yield self
        for c in list(self.children.values()):
            yield from c.walk()


class Script:
    def __init__(self, seed, count):
        rng = random.Random(seed)
        self.setup, self.ops, self.tests, self.records = [], [], [], []
        self.roots = []
        counter = [0]

        def fresh(prefix):
            counter[0] += 1
            return "%s%d" % (prefix, counter[0])

        for i in range(count):
            root = Node("s%d" % i, None, True)
            self.roots.append(root)
            self.setup.append("mkdir " + root.path())
            for a in ("A", "B"):
                na = self.attach(root, a, True, self.setup)
                self.attach(na, "g0", False, self.setup)
                for b in ("0", "1"):
                    nb = self.attach(na, b, True, self.setup)
                    for c in ("x", "y"):
                        nc = self.attach(nb, c, True, self.setup)
                        self.attach(nc, "f0", False, self.setup)
            # A file with names in two folders.
            original = root.children["A"].children["0"].children["x"].children["f0"]
            self.link(original, root.children["B"].children["1"].children["y"], "h0", self.setup)
            before = [n.path() for n in root.walk() if n.folder]
            for _ in range(rng.randint(1, 8)):
                self.step(rng, root, fresh)
            after = [n.path() for n in root.walk() if n.folder]
            self.tests += sorted(set(before) | set(after))

    def attach(self, parent, name, folder, out):
        node = Node(name, parent, folder)
        parent.children[name] = node
        out.append(("mkdir " if folder else "create ") + node.path())
        return node

    def link(self, f, folder, name, out):
        node = Node(name, folder, False)
        folder.children[name] = node
        node.names = f.names
        f.names.append(node)
        out.append("link %s %s" % (f.path(), node.path()))
        return node

    def written(self, f):
        for name in f.names:
            self.event(name.parent)

    def event(self, folder, flags=0):
        folder.touched = True
        self.records.append([flags, folder.path()])

    def move(self, node, to, name):
        old = node.path()
        del node.parent.children[node.name]
        self.event(node.parent)
        node.name, node.parent = name, to
        to.children[name] = node
        self.ops.append("rename %s %s" % (old, node.path()))
        self.event(to)

    def step(self, rng, root, fresh):
        nodes = list(root.walk())
        folders = [n for n in nodes if n.folder]
        files = [n for n in nodes if not n.folder]
        kind = rng.choice(["create", "write", "mapwrite", "link", "delete", "rename", "mkdir", "rmdir", "movedir",
                           "chmod", "chmoddir"])
        if kind == "create" or (kind in ("write", "mapwrite", "link", "delete", "rename", "chmod") and not files):
            parent = rng.choice(folders)
            node = self.attach(parent, fresh("n"), False, self.ops)
            self.event(parent)
        elif kind in ("write", "mapwrite"):
            f = rng.choice(files)
            self.ops.append(kind + " " + f.path())
            self.written(f)
        elif kind == "link":
            f = rng.choice(files)
            folder = rng.choice(folders)
            self.link(f, folder, fresh("l"), self.ops)
            self.event(folder)
        elif kind == "delete":
            f = rng.choice(files)
            self.ops.append("delete " + f.path())
            del f.parent.children[f.name]
            f.names.remove(f)
            self.event(f.parent)
        elif kind == "rename":
            self.move(rng.choice(files), rng.choice(folders), fresh("r"))
        elif kind == "chmod":
            f = rng.choice(files)
            self.ops.append("chmod %s %o" % (f.path(), rng.choice([0o600, 0o644])))
            self.written(f)
        elif kind == "mkdir":
            parent = rng.choice(folders)
            self.attach(parent, fresh("d"), True, self.ops)
            self.event(parent)
        elif kind == "rmdir":
            empty = [n for n in folders if n.parent and not n.children and not n.touched]
            if not empty:
                return
            d = rng.choice(empty)
            self.ops.append("rmdir " + d.path())
            del d.parent.children[d.name]
            self.event(d.parent)
        elif kind == "movedir":
            movable = [n for n in folders if n.parent]
            if not movable:
                return
            d = rng.choice(movable)
            inside = set(id(m) for m in d.walk())
            targets = [n for n in folders if id(n) not in inside]
            self.move(d, rng.choice(targets), fresh("m"))
            self.records.append([1, d.path()])
        elif kind == "chmoddir":
            d = rng.choice([n for n in folders if n.parent])
            self.ops.append("chmod %s %o" % (d.path(), rng.choice([0o700, 0o755])))
            self.event(d)
            d.parent.touched = True  # the kernel may name it through its folder

    def existing(self):
        out = []
        for root in self.roots:
            out += [n.path() for n in root.walk()]
        return out


def main():
    mode, seed, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    script = Script(seed, count)
    if mode == "generate":
        for op in script.setup:
            print("S " + op)
        for op in script.ops:
            print("O " + op)
        for t in script.tests:
            print("T " + t)
        return
    mount = sys.argv[4]
    q = Query({"mountPoint": mount, "path": mount, "caseSensitive": True, "flags": 0,
               "existing": script.existing(), "reference": 1, "oldest": 1})
    for flags, path in script.records:
        q.add(path, flags)
    for t in script.tests:
        p = mount + "/" + t
        print("[%d,%d]" % (q.test(p, False), q.test(p, True)))


if __name__ == "__main__":
    main()
