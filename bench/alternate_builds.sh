#!/usr/bin/env bash
# One bench program of two build trees (an older tree and the current one, say) run in
# alternation, so that both see the same load: ROUNDS rounds, the order flipped each round,
# each run pinned to CPUS. Prints every run's counters, then the median and range of each
# counter per tree. Usage:
#   bench/alternate_builds.sh OLD_BUILD NEW_BUILD PROGRAM FILTER [ROUNDS [CPUS]]
#     OLD_BUILD, NEW_BUILD  build folders (e.g. ../old/build/default build/default)
#     PROGRAM               the bench program's name (e.g. agent_datapath_bench)
#     FILTER                --benchmark_filter's pattern (e.g. BM_RoundTrip)
#     ROUNDS                default 5;  CPUS  taskset's list, default 6,7
# Needs python3 for the summary; the bench programs need root (the agent's namespace).
set -euo pipefail
old=$1 new=$2 program=$3 filter=$4 rounds=${5:-5} cpus=${6:-6,7}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

run() {  # tree-name build-folder round
  local file=$out/$1.$3.json
  echo "# round $3: $1 (load $(cut -d' ' -f1 /proc/loadavg))" >&2
  taskset -c "$cpus" "$2/bench/$program" --benchmark_filter="$filter" \
    --benchmark_format=json --benchmark_out="$file" --benchmark_out_format=json >/dev/null
}

for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then run old "$old" $r; run new "$new" $r; else run new "$new" $r; run old "$old" $r; fi
done

python3 - "$out" <<'EOF'
import json, pathlib, statistics, sys
runs = {}
for f in sorted(pathlib.Path(sys.argv[1]).glob("*.json")):
    tree = f.name.split(".")[0]
    for b in json.loads(f.read_text())["benchmarks"]:
        if b.get("error_occurred"):
            print(f"{tree} {b['name']}: {b.get('error_message')}")
            continue
        for key, value in b.items():
            if isinstance(value, (int, float)) and key not in ("iterations", "repetitions",
                    "repetition_index", "threads", "family_index", "per_family_instance_index"):
                runs.setdefault((b["name"], key, tree), []).append(value)
for (name, key, tree), values in sorted(runs.items()):
    print(f"{name:40} {key:22} {tree}: median {statistics.median(values):.4g} "
          f"({min(values):.4g}-{max(values):.4g}) of {len(values)}")
EOF
