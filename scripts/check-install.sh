#!/usr/bin/env bash
# Installs both packages of build/deb/ (make deb) the way a new user of a machine without
# systemd would, in a scratch copy of this machine's root (an overlay of "/" in a private
# mount namespace, tests/packaging/in_scratch_root.sh; the machine itself never changes), and
# checks them there, in a network of its own (loopback only, so that the fixed port cannot
# meet another program of this machine; every dependency must be installed already): every program's --help, --version, an unknown option and manual page;
# the README's "Running the service" commands for a machine without systemd, run as
# written (status, start, restart, stop, logs, a fixed port); removal ending a running
# monitor; purge. Needs root. Usage: scripts/check-install.sh [DEB_FOLDER]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
debs=$(cd "${1:-$top/build/deb}" && pwd)
agent_deb=$(ls "$debs"/halvoagent_*.deb)
desktop_deb=$(ls "$debs"/halvoagent-desktop_*.deb)
[ "$(id -u)" -eq 0 ] || { echo "check-install: needs root (mount namespaces)" >&2; exit 2; }

scratch=$(mktemp -d /var/tmp/ha-check-install.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch"/upper/ha-check "$scratch"/work "$scratch"/merged
cp "$agent_deb" "$desktop_deb" "$scratch"/upper/ha-check/

# The README's shell blocks, each under its first line's name ("# start", "# stop: ...").
awk -v out="$scratch/upper/ha-check/readme-" '
  /^```sh$/ { inblock = 1; name = ""; next }
  /^```$/ { inblock = 0; next }
  inblock && name == "" && /^# / { name = substr($0, 3); sub(/:.*/, "", name); gsub(/ /, "-", name); next }
  inblock && name != "" { print > (out name ".sh") }
' "$top/README.md"
for block in status start restart stop logs fixed-port; do
  [ -s "$scratch/upper/ha-check/readme-$block.sh" ] || { echo "check-install: no \"# $block\" block in README.md" >&2; exit 1; }
done
version=$(dpkg-deb -f "$agent_deb" Version)
version=${version%%-*}
cp "$top/scripts/check-install-inside.sh" "$scratch"/upper/ha-check/inside.sh

env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HA_VERSION="$version" \
  unshare -m -n --propagation private /bin/sh "$top/tests/packaging/in_scratch_root.sh" \
  "$scratch/upper" "$scratch/work" "$scratch/merged" / /bin/bash /ha-check/inside.sh
