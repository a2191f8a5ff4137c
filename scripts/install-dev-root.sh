#!/usr/bin/env bash
# Installs the bundle resources into a development or test root: resources/ is copied to
# <root>/usr/share/halvoagent, where the programs look when HALVOAGENT_SYSROOT=<root>.
# Usage: scripts/install-dev-root.sh <root>
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
root=${1:?usage: install-dev-root.sh <root>}
dest="$root/usr/share/halvoagent"
mkdir -p "$dest"
cp -R "$top/resources/." "$dest/"
# The machine's block devices, as sysfs tells them: the volumes' disks are the machine's.
mkdir -p "$root/sys/class" "$root/sys/dev"
[ -e "$root/sys/class/block" ] || ln -s /sys/class/block "$root/sys/class/block"
[ -e "$root/sys/dev/block" ] || ln -s /sys/dev/block "$root/sys/dev/block"
