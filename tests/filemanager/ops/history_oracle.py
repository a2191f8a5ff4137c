#!/usr/bin/env python3
"""A model of the history query's change tree, written from the rules alone, to check the
agent's answers against.

Reads a JSON list of cases from the file named by argv[1], each:
  mountPoint     the volume's mount point as statfs names it ("/mnt/vol")
  path           the standardized monitored path
  caseSensitive  whether the volume tells case apart
  flags          the query flags (4 aggressive, 8 ignore root phantoms)
  existing       paths relative to the volume root that exist when the query is built
  records        [flags, path relative to the volume root] in order (flag 1: must rescan)
  reference      the reference ID; oldest: the oldest ID the journal still holds
  tests          standardized paths to test
and prints, for each case, a JSON list of [at-path answer, beneath answer] per test.
"""
import json
import sys

CHANGED, RESCAN = "//ndch", "//rchg"


def components(path):
    return [c for c in path.split("/") if c]


def dot_name_without_extension(name):
    if not name.startswith("."):
        return False
    dot = name.rfind(".")
    return dot == 0 or dot + 1 == len(name)


class Query:
    def __init__(self, case):
        self.case_sensitive = case["caseSensitive"]
        self.aggressive = bool(case["flags"] & 4)
        self.ignore_root_phantoms = bool(case["flags"] & 8)
        mount, path = case["mountPoint"], case["path"]
        self.mount_point = mount
        self.base = ""
        if path != mount:
            if not self.mount_point.endswith("/"):
                self.mount_point += "/"
            self.base = path[len(self.mount_point):].rstrip("/")
        self.existing = set(self.key(p) for p in case["existing"])
        self.tree = {}
        if case["reference"] + 1 < case["oldest"]:
            self.tree = {RESCAN: "*"}

    def key(self, name):
        return name if self.case_sensitive else name.upper()

    def above_base(self, path):
        base, folder = self.key(self.base), self.key(path)
        if not base:
            return False
        return folder == "" or base.startswith(folder + "/")

    def add(self, path, flags):
        if (flags & 1) and self.above_base(path):
            self.tree = {RESCAN: "*"}
            return
        path = self.key(path)
        base = self.key(self.base)
        if base and not path.startswith(base):
            return
        node, partial = self.tree, ""
        names = components(path)
        for i, name in enumerate(names):
            if RESCAN in node:
                return
            partial = name if not partial else partial + "/" + name
            if name in node:
                node = node[name]
                continue
            if (self.aggressive or partial in self.existing or (self.ignore_root_phantoms and i == 0)
                    or dot_name_without_extension(name)):
                node[name] = {}
                node = node[name]
                continue
            flags |= 1
            break
        if flags & 1:
            node.clear()
            node[RESCAN] = "*"
        elif RESCAN not in node:
            node[CHANGED] = "*"

    def test(self, path, beneath):
        if not path.startswith(self.mount_point):
            return -1
        rest = path[len(self.mount_point):]
        if not self.mount_point.endswith("/") and rest and not rest.startswith("/"):
            return -1
        if rest.startswith("/"):
            if rest == "/":
                return -1
            rest = rest[1:]
        if rest.endswith("/"):
            rest = rest[:-1]
        node = self.tree
        for name in components(rest):
            if RESCAN in node:
                return 1
            node = node.get(self.key(name))
            if node is None:
                return 0
        if CHANGED in node or RESCAN in node:
            return 1
        if not beneath:
            return 0
        return 2 if node else 0


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    out = []
    for case in cases:
        q = Query(case)
        for flags, path in case["records"]:
            q.add(path, flags)
        out.append([[q.test(p, False), q.test(p, True)] for p in case["tests"]])
    print(json.dumps(out))


if __name__ == "__main__":
    main()
