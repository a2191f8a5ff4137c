#!/usr/bin/env bash
# Runs libFuzzer targets (fuzz/<name>.cpp), each on a copy of its seed corpus
# (fuzz/corpus/<name>/) for FUZZ_SECONDS seconds, FUZZ_JOBS of them at a time, and prints
# one line of figures per target: executions, coverage (edges "cov", features "ft"),
# corpus size and what it found. Arguments name the targets; none means every target;
# --build-only first builds them and runs nothing.
#
#   FUZZ_SECONDS   seconds each target runs (default 600)
#   FUZZ_SECONDS_EACH  "name=seconds ..." for targets that run longer or shorter than that
#   FUZZ_JOBS      targets running at once (default: all of them, side by side)
#   FUZZ_KEEP      1: merge the inputs that reached new coverage into fuzz/corpus/<name>/
#   FUZZ_BUILD_JOBS  compile jobs for building the targets (default nproc)
#   FUZZ_PRESET    the build tree: fuzz (default; -O2, for long runs) or asan (make test's
#                  short run, on the libraries the parser tests built already)
#
# A crash, leak, timeout or out-of-memory input fails the run; the input is kept in
# build/fuzz/artifacts/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${FUZZ_SECONDS:-600}
declare -A seconds_of=()
for pair in ${FUZZ_SECONDS_EACH:-}; do seconds_of[${pair%%=*}]=${pair#*=}; done
keep=${FUZZ_KEEP:-0}
# One input running this long is a hang, not a slow parser (default: 1200 s, longer than a
# short run).
per_input_timeout=60
limits=(-rss_limit_mb=2048 -malloc_limit_mb=64 -max_len=65536 -timeout=$per_input_timeout)
# Targets that decode as the agent decodes a request, under its decoding budget
# (fuzz/decode_budget_rule.h, 64 MiB): their memory may not grow much beyond it (the budget,
# the round trip's second value, the sanitizer's own memory with a small quarantine), so an
# input that builds more than a request may is a finding.
budgeted='plist_fuzz keyed_archive_fuzz typedstream_fuzz payload_fuzz codec_fuzz'
budgeted_rss_mb=448
budgeted_asan=quarantine_size_mb=32

preset=${FUZZ_PRESET:-fuzz}
build_only=
if [ "${1:-}" = --build-only ]; then build_only=1; shift; fi
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  shopt -s nullglob
  for src in "$top"/fuzz/*_fuzz.cpp; do names+=("$(basename "$src" .cpp)"); done
fi
[ ${#names[@]} -gt 0 ] || { echo "fuzz: no targets"; exit 0; }
jobs=${FUZZ_JOBS:-${#names[@]}}

cmake --preset "$preset" >/dev/null
# Only the targets and the libraries they link.
cmake --build --preset "$preset" -j "${FUZZ_BUILD_JOBS:-$(nproc)}" --target "${names[@]}"
bin=$top/build/$preset/fuzz
[ -z "$build_only" ] || exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
declare -A running=()  # pid -> target
failed=0

# "#123 DONE cov: 10 ft: 20 corp: 5/1Kb ..." -> "cov 10, ft 20, corpus 5"
coverage() {
  grep -E '^#[0-9]+' "$1" | tail -1 |
    sed -nE 's/.*cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+).*/cov \1, ft \2, corpus \3/p'
}

# Waits for one target to end and reports it.
reap() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  local name=${running[$pid]} log=$work/${running[$pid]}.log
  unset "running[$pid]"
  local execs
  execs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$log" | tail -1)
  local figures="${execs:-?} executions, $(coverage "$log")"
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $name: $figures, no finding"
    if [ "$keep" = 1 ]; then
      local before after
      before=$(find "$top/fuzz/corpus/$name" -type f | wc -l)
      "$bin/$name" -merge=1 "${limits[@]}" "$top/fuzz/corpus/$name" "$work/$name" >"$work/$name.merge" 2>&1
      after=$(find "$top/fuzz/corpus/$name" -type f | wc -l)
      echo "fuzz: $name: $((after - before)) new inputs kept in fuzz/corpus/$name/"
    fi
    return
  fi
  echo "fuzz: $name: $figures, FAILED"
  tail -50 "$log"
  for a in "$work/$name-"*; do
    [ -e "$a" ] || continue
    mkdir -p "$top/build/fuzz/artifacts"
    cp "$a" "$top/build/fuzz/artifacts/"
    echo "fuzz: input kept in build/fuzz/artifacts/$(basename "$a")"
  done
  failed=1
}

for name in "${names[@]}"; do
  [ -x "$bin/$name" ] || { echo "fuzz: no target $name"; exit 2; }
  while [ ${#running[@]} -ge "$jobs" ]; do reap; done
  mkdir -p "$work/$name"
  [ "$keep" = 1 ] && mkdir -p "$top/fuzz/corpus/$name"
  [ -d "$top/fuzz/corpus/$name" ] && cp -r "$top/fuzz/corpus/$name/." "$work/$name/"
  own=${seconds_of[$name]:-$secs}
  echo "fuzz: $name for ${own}s"
  own_limits=("${limits[@]}")
  asan=${ASAN_OPTIONS:-}
  if [[ " $budgeted " == *" $name "* ]]; then
    own_limits[0]=-rss_limit_mb=$budgeted_rss_mb
    asan=${asan:+$asan:}$budgeted_asan
  fi
  ASAN_OPTIONS=$asan "$bin/$name" -max_total_time="$own" "${own_limits[@]}" -print_final_stats=1 \
    -artifact_prefix="$work/$name-" "$work/$name" >"$work/$name.log" 2>&1 &
  running[$!]=$name
done
while [ ${#running[@]} -gt 0 ]; do reap; done
exit $failed
