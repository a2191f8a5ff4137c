#!/usr/bin/env bash
# Runs every libFuzzer target for a short while on its seed corpus (fuzz/corpus/<name>/).
# FUZZ_SECONDS sets the time per target (default 60).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${FUZZ_SECONDS:-60}
shopt -s nullglob
targets=("$top"/fuzz/*_fuzz.cpp)
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets"; exit 0; }
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
for src in "${targets[@]}"; do
  name=$(basename "$src" .cpp)
  work=$(mktemp -d)
  [ -d "$top/fuzz/corpus/$name" ] && cp -r "$top/fuzz/corpus/$name/." "$work/"
  echo "fuzz: $name for ${secs}s"
  "$top/build/fuzz/fuzz/$name" -max_total_time="$secs" -rss_limit_mb=2048 -malloc_limit_mb=64 \
     -max_len=65536 -print_final_stats=0 "$work" 2>"$work.log" || { tail -50 "$work.log"; exit 1; }
  grep -E '^#[0-9]+.*DONE' "$work.log" | tail -1 || true
  rm -rf "$work" "$work.log"
done
