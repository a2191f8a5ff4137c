#!/usr/bin/env python3
"""Oracle of the push client's tests, written from the service's description alone.

  push_oracle.py checksum TEXT PAD_A PAD_B   the request checksum of TEXT
  push_oracle.py payload HEX                 the JSON object in the hex text, keys sorted
  push_oracle.py archive FILE                the root object of a keyed archive: its class
                                             name, then "key=value" per string key, sorted
"""
import hashlib
import json
import plistlib
import sys


def repeated(pad, length):
    return (pad * (length // len(pad) + 1))[:length]


def checksum(text, pad_a, pad_b):
    digest = hashlib.md5(text.encode()).hexdigest()
    first = repeated(pad_a, 68) + digest
    whole = first + repeated(pad_b, 200 - len(first))
    return hashlib.sha1(whole.encode()).hexdigest()


def archive(path):
    with open(path, "rb") as f:
        plist = plistlib.load(f)
    objects = plist["$objects"]
    root = objects[plist["$top"]["root"].data]
    lines = [objects[root["$class"].data]["$classname"]]
    for key in sorted(root):
        value = root[key]
        if isinstance(value, plistlib.UID):
            value = objects[value.data]
        if isinstance(value, str) and not key.startswith("$"):
            lines.append(f"{key}={value}")
    return "\n".join(lines)


def main():
    what = sys.argv[1]
    if what == "checksum":
        print(checksum(*sys.argv[2:5]))
    elif what == "payload":
        print(json.dumps(json.loads(bytes.fromhex(sys.argv[2])), sort_keys=True, ensure_ascii=False))
    elif what == "archive":
        print(archive(sys.argv[2]))


main()
