"""Oracle for the serialization modes: Python's plistlib, apart from the code under test.

  check MODE FILE   FILE must hold EXPECTED in the form of MODE (1 binary, 2 XML)
  write FORM FILE   writes EXPECTED in FORM ("binary" or "xml")
"""
import datetime
import plistlib
import sys

EXPECTED = {
    "name": "Grüße \U0001F389",
    "count": 5,
    "ratio": 0.5,
    "flag": True,
    "blob": b"\x00\x01\xff",
    "when": datetime.datetime(2001, 1, 2, 0, 0, 0),
    "list": [1, "two"],
    "huge": 2**63 + 1,
}


def main():
    action, arg, path = sys.argv[1:4]
    if action == "write":
        fmt = plistlib.FMT_BINARY if arg == "binary" else plistlib.FMT_XML
        with open(path, "wb") as f:
            plistlib.dump(EXPECTED, f, fmt=fmt)
        return 0
    data = open(path, "rb").read()
    want_binary = arg == "1"
    if data.startswith(b"bplist00") != want_binary:
        print("wrong form:", data[:20])
        return 1
    if not want_binary and not data.startswith(b"<?xml"):
        print("no XML declaration:", data[:20])
        return 1
    got = plistlib.loads(data)
    if got != EXPECTED:
        print("got", got)
        return 1
    return 0


sys.exit(main())
