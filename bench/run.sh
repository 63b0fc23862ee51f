#!/usr/bin/env bash
# Runs the period benchmarks and prints each case beside its baseline from the same run.
set -euo pipefail
build=${1:-build-bench}
json=$(mktemp)
"$build/bench/period_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$json" --benchmark_out_format=json >/dev/null
/usr/bin/python3 - "$json" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
median = {}
for b in data["benchmarks"]:
    if b.get("aggregate_name") == "median":
        median[b["run_name"]] = b["real_time"] if b["time_unit"] == "ns" else None
def frames(name): return int(name.split("/")[1])
print(f"{'case':45} {'period (us)':>12} {'baseline (us)':>14} {'ratio':>7} {'RT budget':>10}")
for name, ns in median.items():
    if name.startswith("BM_Baseline"): continue
    n = frames(name)
    base = median.get(f"BM_Baseline_PlainSum/{n}")
    budget_ns = n / 48000 * 1e9
    ratio = f"{ns / base:7.2f}" if base else "      -"
    print(f"{name:45} {ns/1000:12.2f} {base/1000 if base else float('nan'):14.2f} {ratio} {100*ns/budget_ns:9.3f}%")
idle = median.get("BM_Period_64Empty/256"); loop = median.get("BM_Period_64Looping/256")
if idle and loop:
    print(f"idle / 64 looping at 256 frames: {100*idle/loop:.1f}%")
PY
rm -f "$json"
