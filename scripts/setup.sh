#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt (or in the lists given as
# arguments) and the pinned npm test tools; does nothing when all of them are present already.
# With --programs first (make run), the npm test tools are left out; with --build-depends
# first (make deb), so are they, and the Build-Depends of debian/control are installed
# after the lists (which must then hold dpkg-dev). apt waits up to 10 minutes for the
# package lock that another apt or an unattended upgrade holds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive

programs_only= build_depends=
case "${1:-}" in
  --programs) programs_only=1; shift ;;
  --build-depends) programs_only=1; build_depends=1; shift ;;
esac
apt_get=($SUDO apt-get -o DPkg::Lock::Timeout=600)
lists=("$@")
[ ${#lists[@]} -gt 0 ] || lists=("$here/packages.txt")
missing=()
while read -r pkg; do
  pkg=${pkg%%#*}; pkg=${pkg//[[:space:]]/}
  [ -n "$pkg" ] || continue
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done < <(cat "${lists[@]}")

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  "${apt_get[@]}" update -qq
  "${apt_get[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -n "$build_depends" ] && ! dpkg-checkbuilddeps "$top/debian/control" 2>/dev/null; then
  echo "setup: installing the build dependencies of debian/control"
  "${apt_get[@]}" update -qq
  "${apt_get[@]}" build-dep -y -qq --no-install-recommends "$top/"
fi

[ -z "$programs_only" ] || exit 0

# The machine may ship its own Node.js; Debian's is the fallback.
if ! command -v npm >/dev/null 2>&1; then
  "${apt_get[@]}" install -y -qq --no-install-recommends nodejs npm
fi

# npm test tools, pinned in tests/support/package.json
if [ -f "$top/tests/support/package.json" ]; then
  if [ ! -f "$top/tests/support/node_modules/.setup-stamp" ] || \
     [ "$top/tests/support/package.json" -nt "$top/tests/support/node_modules/.setup-stamp" ]; then
    (cd "$top/tests/support" && npm install --no-audit --no-fund --silent)
    touch "$top/tests/support/node_modules/.setup-stamp"
  fi
fi
