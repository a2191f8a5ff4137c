#!/usr/bin/env bash
# The fuzz step of make test: every libFuzzer target on its seed corpus within one fixed
# budget: FUZZ_TOTAL_SECONDS CPU seconds (default 35 for each of the FUZZ_JOBS CPUs we may
# use), FUZZ_JOBS targets at a time. Targets named in fuzz/make-test-seconds.txt run for the
# seconds given there (parsers whose acceptance asks for a full run in every test run) and
# start first; the others share what is left equally, each getting at least FUZZ_MIN_SECONDS
# (default 10). So the step takes about the same wall time however many parsers there are,
# until each target is down to its minimum. The targets are those of the ASan tree
# (clang-14, -O0), built on the libraries the parser tests use. `make fuzz` runs optimised
# targets for longer (scripts/fuzz-run.sh). --build-only: build them, run nothing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${FUZZ_JOBS:-$(nproc)}
total=${FUZZ_TOTAL_SECONDS:-$(( 35 * jobs ))}
minimum=${FUZZ_MIN_SECONDS:-10}

declare -A fixed=()
fixed_total=0
while read -r name seconds _; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  fixed[$name]=$seconds
  fixed_total=$(( fixed_total + seconds ))
done < "$top/fuzz/make-test-seconds.txt"

shopt -s nullglob
names=()
for name in "${!fixed[@]}"; do
  [ -e "$top/fuzz/$name.cpp" ] || { echo "fuzz: make-test-seconds.txt names no target $name"; exit 2; }
  names+=("$name")
done
shared=()
for src in "$top"/fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  [ -n "${fixed[$name]:-}" ] || shared+=("$name")
done
names+=("${shared[@]}")
[ ${#names[@]} -gt 0 ] || { echo "fuzz: no targets"; exit 0; }

secs=$minimum
if [ ${#shared[@]} -gt 0 ] && [ $(( (total - fixed_total) / ${#shared[@]} )) -gt "$minimum" ]; then
  secs=$(( (total - fixed_total) / ${#shared[@]} ))
fi
each=
for name in "${!fixed[@]}"; do each+="$name=${fixed[$name]} "; done
build_only=()
if [ "${1:-}" = --build-only ]; then build_only=(--build-only); shift; fi
FUZZ_SECONDS=$secs FUZZ_SECONDS_EACH=$each FUZZ_JOBS=$jobs FUZZ_BUILD_JOBS=${FUZZ_BUILD_JOBS:-$jobs} \
  FUZZ_KEEP=0 FUZZ_PRESET=asan exec "$top/scripts/fuzz-run.sh" "${build_only[@]}" "${names[@]}"
