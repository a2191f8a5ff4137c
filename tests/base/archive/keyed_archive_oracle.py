"""Resolves keyed archives with plistlib, independently of the code under test.

For each file: the archive's "$top" with every UID replaced by the object it names,
printed as one line of canonical JSON (sorted keys; data as {"data": hex}, reals as
{"real": "%.17g"}). A file plistlib cannot read prints {"error": ...}.
"""
import json
import plistlib
import sys


def canon(o, objects, stack):
    if isinstance(o, plistlib.UID):
        if o.data in stack:
            raise ValueError("cycle")
        return canon(objects[o.data], objects, stack | {o.data})
    if isinstance(o, bool) or isinstance(o, int) or isinstance(o, str):
        return o
    if isinstance(o, float):
        return {"real": "%.17g" % o}
    if isinstance(o, bytes):
        return {"data": o.hex()}
    if isinstance(o, list):
        return [canon(e, objects, stack) for e in o]
    if isinstance(o, dict):
        return {k: canon(v, objects, stack) for k, v in o.items()}
    raise TypeError(type(o).__name__)


for path in sys.argv[1:]:
    try:
        with open(path, "rb") as f:
            archive = plistlib.load(f)
        out = canon(archive["$top"], archive["$objects"], frozenset())
    except Exception as e:  # reported to the test, which fails on it
        out = {"error": repr(e)}
    print(json.dumps(out, sort_keys=True, separators=(",", ":"), ensure_ascii=False))
