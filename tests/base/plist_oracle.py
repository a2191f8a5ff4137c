"""Property-list oracle: Python's plistlib against the C++ property-list layer.

Usage: plist_oracle.py DIR
Reads DIR/cpp.bin and DIR/cpp.xml (written by the C++ test), compares them with the table
below, type for type (a boolean is not an integer), then writes plistlib's own encodings of
the same table to DIR/py.bin and DIR/py.xml for the C++ side to read. Exit status 1 and a
line per difference when something does not match.
"""
import plistlib
import sys
from datetime import datetime
from pathlib import Path

MIB = bytes((i * 7 + 3) & 0xFF for i in range(1 << 20))

CASES = {
    "int_minus_one": -1,
    "int_zero": 0,
    "int_one": 1,
    "int_2_31": 2**31,
    "int_2_63_plus_5": 2**63 + 5,
    "int_min": -(2**63),
    "uint64_max": 2**64 - 1,
    "real": 1.5,
    "real_third": 1 / 3,
    "bool_true": True,
    "bool_false": False,
    "date": datetime(2026, 12, 13, 14, 15, 16),
    "date_1990": datetime(1990, 5, 6, 7, 8, 9),
    "date_2100": datetime(2100, 1, 2, 3, 4, 5),
    "date_259": datetime(259, 1, 25, 1, 40, 16),
    "data_empty": b"",
    "data_1mib": MIB,
    "string_non_ascii": "Grüße · 日本語 · 😀",
    "string_empty": "",
    "nested": {
        "list": [1, [2, {"deep": [True, "x"]}], {}],
        "empty": [],
        "dict": {"ké": b"\x00\x01"},
    },
}
BINARY_ONLY = {
    "uid": plistlib.UID(7),
    "uid_big": plistlib.UID(70000),
    "date_fraction": datetime(2026, 12, 13, 14, 15, 16, 500000),
}


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def short(v):
    text = repr(v)
    return text if len(text) < 80 else text[:77] + "..."


def main():
    out = Path(sys.argv[1])
    bad = []
    for suffix, fmt in (("bin", plistlib.FMT_BINARY), ("xml", plistlib.FMT_XML)):
        expected = dict(CASES, **(BINARY_ONLY if fmt == plistlib.FMT_BINARY else {}))
        try:
            got = plistlib.loads((out / f"cpp.{suffix}").read_bytes())
        except Exception as e:  # report, do not hide, whatever plistlib rejects
            bad.append(f"cpp.{suffix}: plistlib cannot read it: {e!r}")
            got = {}
        for key in sorted(expected.keys() | got.keys()):
            if key not in got or key not in expected or not same(expected[key], got[key]):
                bad.append(f"cpp.{suffix} {key}: expected {short(expected.get(key))}, got {short(got.get(key))}")
        (out / f"py.{suffix}").write_bytes(plistlib.dumps(expected, fmt=fmt))
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
