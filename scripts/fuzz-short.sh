#!/usr/bin/env bash
# The fuzz step of make test: every libFuzzer target on its seed corpus within one fixed
# budget: FUZZ_TOTAL_SECONDS CPU seconds (default 35 for each of the FUZZ_JOBS CPUs we may
# use) shared equally by the targets, each getting at least FUZZ_MIN_SECONDS (default 10),
# FUZZ_JOBS at a time. So the step takes about the same wall time, some 35 seconds, however
# many parsers there are and however large the machine, until each target is down to its
# minimum. The targets are those of the ASan tree (clang-14, -O0), built on the libraries
# the parser tests use. `make fuzz` runs optimised targets for longer (scripts/fuzz-run.sh).
# --build-only: build them, run nothing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${FUZZ_JOBS:-$(nproc)}
total=${FUZZ_TOTAL_SECONDS:-$(( 35 * jobs ))}
minimum=${FUZZ_MIN_SECONDS:-10}
shopt -s nullglob
targets=("$top"/fuzz/*_fuzz.cpp)
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets"; exit 0; }
secs=$(( total / ${#targets[@]} ))
[ "$secs" -ge "$minimum" ] || secs=$minimum
FUZZ_SECONDS=$secs FUZZ_JOBS=$jobs FUZZ_BUILD_JOBS=${FUZZ_BUILD_JOBS:-$jobs} FUZZ_KEEP=0 FUZZ_PRESET=asan \
  exec "$top/scripts/fuzz-run.sh" "$@"
