#!/usr/bin/env bash
# Runs every libFuzzer target for FUZZ_SECONDS (default 60) on its seed corpus
# (fuzz/corpus/<name>/). The targets run side by side, so the step takes about
# FUZZ_SECONDS of wall time however many parsers there are.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${FUZZ_SECONDS:-60}
shopt -s nullglob
targets=("$top"/fuzz/*_fuzz.cpp)
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets"; exit 0; }
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
names=()
for src in "${targets[@]}"; do
  name=$(basename "$src" .cpp)
  mkdir -p "$work/$name"
  [ -d "$top/fuzz/corpus/$name" ] && cp -r "$top/fuzz/corpus/$name/." "$work/$name/"
  echo "fuzz: $name for ${secs}s"
  "$top/build/fuzz/fuzz/$name" -max_total_time="$secs" -rss_limit_mb=2048 -malloc_limit_mb=64 \
     -max_len=65536 -print_final_stats=0 -artifact_prefix="$work/$name-" "$work/$name" \
     >"$work/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
failed=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz: $name $(grep -E '^#[0-9]+.*DONE' "$work/$name.log" | tail -1)"
  else
    echo "fuzz: $name FAILED"
    tail -50 "$work/$name.log"
    for a in "$work/$name-"*; do
      [ -e "$a" ] && { mkdir -p "$top/build/fuzz/artifacts"; cp "$a" "$top/build/fuzz/artifacts/"; echo "fuzz: input kept in build/fuzz/artifacts/$(basename "$a")"; }
    done
    failed=1
  fi
done
exit $failed
