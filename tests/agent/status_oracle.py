"""Describes a property-list file as Python's plistlib reads it, one line per value:
'<path> <type> [<value>]', where the path joins dictionary keys and list positions with '/'.
Scalars show their value (dates as ISO text); containers show their length."""
import plistlib
import sys


def walk(prefix, v, out):
    t = type(v).__name__
    if isinstance(v, dict):
        out.append(f"{prefix} dict {len(v)}")
        for k in sorted(v):
            walk(f"{prefix}/{k}", v[k], out)
    elif isinstance(v, list):
        out.append(f"{prefix} list {len(v)}")
        for i, e in enumerate(v):
            walk(f"{prefix}/{i}", e, out)
    elif isinstance(v, (bool, int, float, str)):
        out.append(f"{prefix} {t} {v!r}")
    else:
        out.append(f"{prefix} {t}")


with open(sys.argv[1], "rb") as f:
    data = f.read()
fmt = "xml" if data.lstrip().startswith(b"<") else "binary"
value = plistlib.loads(data)
lines = [f"format {fmt}"]
walk("", value, lines)
print("\n".join(lines))
