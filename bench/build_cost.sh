#!/usr/bin/env bash
# What the builds of `make test` cost: CPU seconds (user, system) and wall seconds of each
# build step (asan, tsan, fuzz, default), cold (ccache off, fresh build folders), one step
# after the other as make test runs them. The tests are not run. Usage:
#   bench/build_cost.sh OUT_DIR [JOBS [REV [STEPS]]]
#     JOBS   compile jobs (default 2)
#     REV    the tree measured: a commit, or "worktree" (default) for the checkout with its
#            uncommitted changes
#     STEPS  which steps, e.g. "asan fuzz" (default "asan tsan fuzz default")
# Writes OUT_DIR/steps.txt (one line a step) and OUT_DIR/<step>.top (the 25 dearest build
# edges from ninja's log: seconds, output).  On a shared machine compare CPU seconds, not wall.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
jobs=${2:-2}
rev=${3:-worktree}
steps=(${4:-asan tsan fuzz default})

if [ "$rev" = worktree ]; then
  # A commit of the checkout as it is, uncommitted changes included (HEAD when clean).
  rev=$(git -C "$top" stash create)
  rev=${rev:-HEAD}
fi
src=$out/src
rm -rf "$src"
mkdir -p "$src"
git -C "$top" archive "$rev" | tar -x -C "$src"

export CCACHE_DISABLE=1
report=$out/steps.txt
: >"$report"

# Each step builds what the matching make target builds. Trees from before the build-*
# targets existed build their own way (a separate fuzz tree).
step_commands() {
  if make -C "$src" -n build-asan >/dev/null 2>&1; then
    echo "make -C $src build-$1 JOBS=$jobs"
    return
  fi
  case $1 in
    fuzz)
      local names
      names=$(cd "$src/fuzz" && ls -- *_fuzz.cpp | sed 's/\.cpp$//' | tr '\n' ' ')
      echo "cmake --preset fuzz && cmake --build --preset fuzz -j $jobs --target $names" ;;
    *) echo "cmake --preset $1 && cmake --build --preset $1 -j $jobs" ;;
  esac
}

for step in "${steps[@]}"; do
  cmd=$(step_commands "$step")
  /usr/bin/time -f "$step user=%U sys=%S wall=%e" -a -o "$report" \
    bash -c "cd '$src' && $cmd" >"$out/$step.log" 2>&1 || echo "$step FAILED (see $out/$step.log)" >>"$report"
  tail -1 "$report"
done

# The dearest edges of each build folder (ninja's log: start and end in ms, then output).
for dir in "$src"/build/*/; do
  [ -f "$dir/.ninja_log" ] || continue
  awk 'NR > 1 { printf "%8.1f %s\n", ($2 - $1) / 1000, $4 }' "$dir/.ninja_log" |
    sort -rn | head -25 >"$out/$(basename "$dir").top"
done
awk '{ split($2, u, "="); split($3, s, "="); cpu = u[2] + s[2]; total += cpu;
       printf "%-8s %7.0f CPU-s  %s\n", $1, cpu, $4 }
     END { printf "%-8s %7.0f CPU-s\n", "all", total }' "$report"
