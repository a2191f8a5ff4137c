#!/usr/bin/env python3
"""Prints what the system says of each path, one line a path:
mode uid gid nlink ino size mtime(seconds) then the names of its user.* attributes (getfattr)
and the lsattr letters, "-" for none. Written apart from the code under test."""
import os
import subprocess
import sys

for path in sys.argv[1:]:
    st = os.lstat(path)
    names = subprocess.run(["getfattr", "-h", "--absolute-names", "-m", "^user\\.", path],
                           capture_output=True, text=True).stdout.split()
    names = [n for n in names if n.startswith("user.")]
    letters = "-"
    if not os.path.islink(path):
        out = subprocess.run(["lsattr", "-d", path], capture_output=True, text=True).stdout.split()
        if out:
            letters = out[0].replace("-", "") or "-"
    print(oct(st.st_mode), st.st_uid, st.st_gid, st.st_nlink, st.st_ino, st.st_size, int(st.st_mtime),
          ",".join(sorted(names)) or "-", letters)
