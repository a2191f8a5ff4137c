#!/usr/bin/env python3
"""What the system's own tools say of the volume mounted at argv[1], as key=value lines:
findmnt for the mount, blkid -p for the file system's and partition's UUIDs and label,
sysfs for the loop device's backing file and whether the disk under that file rotates."""
import os
import subprocess
import sys

mount_point = sys.argv[1]
source, fstype = subprocess.check_output(
    ["findmnt", "-n", "-o", "SOURCE,FSTYPE", "--mountpoint", mount_point], text=True).split()
probe = {}
for line in subprocess.check_output(["blkid", "-p", "-o", "export", source], text=True).splitlines():
    key, _, value = line.partition("=")
    probe[key] = value
name = os.path.basename(source)
with open(f"/sys/block/{name}/loop/backing_file") as f:
    backing = f.read().strip()
st = os.stat(backing)
rotational = ""
if os.major(st.st_dev) != 0:
    disk = os.path.realpath(f"/sys/dev/block/{os.major(st.st_dev)}:{os.minor(st.st_dev)}")
    if os.path.exists(os.path.join(disk, "partition")):
        disk = os.path.dirname(disk)
    with open(os.path.join(disk, "queue", "rotational")) as f:
        rotational = f.read().strip()
print(f"name={name}")
print(f"type={fstype}")
print(f"uuid={probe.get('UUID', '').upper()}")
print(f"label={probe.get('LABEL', '')}")
print(f"partuuid={probe.get('PART_ENTRY_UUID', '').upper()}")
print(f"backing={backing}")
print(f"rotational={rotational}")
