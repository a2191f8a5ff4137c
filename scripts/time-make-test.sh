#!/usr/bin/env bash
# Measures each step of `make test` on a fresh copy of the tree: CPU (user, system) and
# wall seconds per step, with ccache off so that the builds are cold. Usage:
#   scripts/time-make-test.sh [--warm] OUT_DIR [CPUS]   (CPUS default "0,1", JOBS = their count)
# --warm keeps ccache on: what a second run on the same machine (or CI after a developer's
# build) costs. The copy is made from the committed tree (HEAD) under OUT_DIR/src.
set -euo pipefail
warm=0
if [ "${1:-}" = --warm ]; then warm=1; shift; fi
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
cpus=${2:-0,1}
jobs=$(( $(tr ',' '\n' <<<"$cpus" | wc -l) ))
rm -rf "$out/src"
mkdir -p "$out/src"
git -C "$top" archive HEAD | tar -x -C "$out/src"
# The npm test tools sit beside the tree (the test fixtures are in it).
main=$(dirname "$(git -C "$top" rev-parse --path-format=absolute --git-common-dir)")
for nm in "$top/tests/support/node_modules" "$main/tests/support/node_modules"; do
  [ -d "$nm" ] && { cp -a "$nm" "$out/src/tests/support/"; break; }
done
[ "$warm" = 1 ] || export CCACHE_DISABLE=1
report="$out/steps.txt"
: >"$report"
for step in test-asan test-tsan test-fuzz test-default; do
  /usr/bin/time -f "$step user=%U sys=%S wall=%e" -a -o "$report" \
    taskset -c "$cpus" make -C "$out/src" "$step" JOBS="$jobs" >"$out/$step.log" 2>&1 || echo "$step FAILED" >>"$report"
  tail -1 "$report"
done
