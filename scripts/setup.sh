#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt (or in the lists given as
# arguments) and the pinned npm test tools; does nothing when all of them are present already.
# With --programs first (make run), the npm test tools are left out.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive

programs_only=
if [ "${1:-}" = "--programs" ]; then programs_only=1; shift; fi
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
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[ -z "$programs_only" ] || exit 0

# The machine may ship its own Node.js; Debian's is the fallback.
if ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi

# npm test tools, pinned in tests/support/package.json
if [ -f "$top/tests/support/package.json" ]; then
  if [ ! -f "$top/tests/support/node_modules/.setup-stamp" ] || \
     [ "$top/tests/support/package.json" -nt "$top/tests/support/node_modules/.setup-stamp" ]; then
    (cd "$top/tests/support" && npm install --no-audit --no-fund --silent)
    touch "$top/tests/support/node_modules/.setup-stamp"
  fi
fi
