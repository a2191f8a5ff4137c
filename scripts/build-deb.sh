#!/usr/bin/env bash
# Builds the Debian package from a copy of the checkout (tracked and new files, not the
# build folders), so that dpkg-buildpackage leaves its files in build/deb/ and nothing in
# the checkout or beside it. Prints the paths of the two packages it made.
# Usage: scripts/build-deb.sh [JOBS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${1:-$(nproc)}
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
out="$top/build/deb"
src="$out/halvoagent-$version"

rm -rf "$out"
mkdir -p "$src"
(cd "$top" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf - | tar -xf - -C "$src")

(cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -b -us -uc) >"$out/build.log" 2>&1 || {
  tail -n 40 "$out/build.log" >&2
  echo "build-deb: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
}
ls "$out"/halvoagent_"$version"_*.deb "$out"/halvoagent-desktop_"$version"_*.deb
