#!/usr/bin/env bash
# Runs every libFuzzer target on its seed corpus (fuzz/corpus/<name>/) within one fixed
# budget: FUZZ_TOTAL_SECONDS CPU seconds (default 35 for each of the FUZZ_JOBS CPUs we may
# use) shared equally by the targets, each getting at least FUZZ_MIN_SECONDS (default 10),
# FUZZ_JOBS at a time. So the step takes about the same wall time, some 35 seconds, however
# many parsers there are and however large the machine, until each target is down to its
# minimum.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${FUZZ_JOBS:-$(nproc)}
total=${FUZZ_TOTAL_SECONDS:-$(( 35 * jobs ))}
minimum=${FUZZ_MIN_SECONDS:-10}
shopt -s nullglob
targets=("$top"/fuzz/*_fuzz.cpp)
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets"; exit 0; }
names=()
for src in "${targets[@]}"; do names+=("$(basename "$src" .cpp)"); done
secs=$(( total / ${#names[@]} ))
[ "$secs" -ge "$minimum" ] || secs=$minimum

cmake --preset fuzz >/dev/null
# Only the targets and the libraries they link.
cmake --build --preset fuzz -j "$jobs" --target "${names[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
declare -A running=()  # pid -> target
failed=0

# Waits for one target to end and reports it.
reap() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  local name=${running[$pid]}
  unset "running[$pid]"
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $name $(grep -E '^#[0-9]+.*DONE' "$work/$name.log" | tail -1)"
    return
  fi
  echo "fuzz: $name FAILED"
  tail -50 "$work/$name.log"
  for a in "$work/$name-"*; do
    [ -e "$a" ] || continue
    mkdir -p "$top/build/fuzz/artifacts"
    cp "$a" "$top/build/fuzz/artifacts/"
    echo "fuzz: input kept in build/fuzz/artifacts/$(basename "$a")"
  done
  failed=1
}

for name in "${names[@]}"; do
  while [ ${#running[@]} -ge "$jobs" ]; do reap; done
  mkdir -p "$work/$name"
  [ -d "$top/fuzz/corpus/$name" ] && cp -r "$top/fuzz/corpus/$name/." "$work/$name/"
  echo "fuzz: $name for ${secs}s"
  "$top/build/fuzz/fuzz/$name" -max_total_time="$secs" -rss_limit_mb=2048 -malloc_limit_mb=64 \
     -max_len=65536 -print_final_stats=0 -artifact_prefix="$work/$name-" "$work/$name" \
     >"$work/$name.log" 2>&1 &
  running[$!]=$name
done
while [ ${#running[@]} -gt 0 ]; do reap; done
exit $failed
