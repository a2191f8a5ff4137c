#!/usr/bin/env python3
"""Fails when product code names a system path outside the SystemPaths table.

Every system path must come from src/platform/system_paths.*, so that HALVOAGENT_SYSROOT
moves all of them at once for tests and development runs."""
import pathlib
import re
import sys

ALLOWED = {"platform/system_paths.cpp", "platform/system_paths.h"}
PATTERN = re.compile(r'"(/var/|/etc/|/run/|/sys/|/usr/share/|/usr/lib/|/usr/libexec/|/media|/Library)')

root = pathlib.Path(sys.argv[1])
bad = []
for f in sorted(root.rglob("*")):
    if f.suffix not in {".cpp", ".h", ".c", ".hpp"}:
        continue
    rel = f.relative_to(root).as_posix()
    if rel in ALLOWED:
        continue
    for n, line in enumerate(f.read_text(errors="replace").splitlines(), 1):
        if PATTERN.search(line):
            bad.append(f"{rel}:{n}: {line.strip()}")
if bad:
    print("system path literals outside SystemPaths:")
    print("\n".join(bad))
    sys.exit(1)
print("no system path literals outside SystemPaths")
