#!/usr/bin/env python3
"""The count, size and content hash of the generator's tree as tests/agent/content_hash_oracle.py
computes them, with each file's resource fork taken from the generator's manifest (the bytes
it asked the test to write) instead of the attribute, since the larger forks live where only
the agent finds them.

usage: mirror_hash_chain.py MANIFEST FOLDER NAME
prints: <count> <size> <hash in hex, or "none">
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import content_hash_oracle  # noqa: E402


def forks_of(manifest):
    forks = {}
    with open(manifest) as f:
        for line in f:
            words = line.split()
            if words and words[0] == "fork":
                size, seed = int(words[2]), int(words[3])
                forks[bytes.fromhex(words[1]).decode()] = bytes((seed + 7 * i + (i >> 12)) & 0xFF for i in range(size))
    return forks


def main():
    manifest, folder, name = sys.argv[1:4]
    top = os.path.join(folder, name)
    forks = forks_of(manifest)
    content_hash_oracle.resource_fork = lambda path: forks.get(os.path.relpath(path, top), b"")
    content_hash_oracle.main([folder, name])


if __name__ == "__main__":
    main()
