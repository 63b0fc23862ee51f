#!/usr/bin/env bash
# Runs the period benchmarks and prints each case beside its baseline from the same run, the cost
# of one looping clip, then the worst-period run over ten minutes' worth of periods.
#   bench/run.sh [build dir]
# PERIOD_BENCH_REPETITIONS (default 9) sets the repetitions of each case; they are interleaved
# at random, so that a slow spell of the machine spreads over all cases instead of one.
set -euo pipefail
build=${1:-build-bench}
repetitions=${PERIOD_BENCH_REPETITIONS:-9}
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$build/bench/period_bench" --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_out="$json" --benchmark_out_format=json >/dev/null
/usr/bin/python3 - "$json" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
median = {}
for b in data["benchmarks"]:
    if b.get("aggregate_name") == "median":
        assert b["time_unit"] == "ns"
        median[b["run_name"]] = b["real_time"]
def args(name): return tuple(int(a) for a in name.split("/")[1:])
print(f"{'case (frames, clips)':40} {'period (us)':>12} {'baseline (us)':>14} {'ratio':>7} {'budget':>9}")
for name, ns in median.items():
    if name.startswith("BM_Baseline"): continue
    frames, clips = args(name)
    base = median.get(f"BM_Baseline_PlainSum/{frames}/{clips}")
    budget_ns = frames / 48000 * 1e9
    ratio = f"{ns / base:7.2f}" if base else "      -"
    print(f"{name:40} {ns/1000:12.3f} {base/1000 if base else float('nan'):14.3f} {ratio} {100*ns/budget_ns:8.3f}%")
# The cost of a looping clip: the least-squares slope over 0, 8, 16, 32 and 64 clips at 256 frames.
def slope(prefix):
    pts = [(c, median[f"{prefix}/256/{c}"]) for c in (0, 8, 16, 32, 64) if f"{prefix}/256/{c}" in median]
    n = len(pts); mx = sum(p[0] for p in pts) / n; my = sum(p[1] for p in pts) / n
    return sum((x - mx) * (y - my) for x, y in pts) / sum((x - mx) ** 2 for x, _ in pts)
per_clip, base_per_clip = slope("BM_Period_Looping"), slope("BM_Baseline_PlainSum")
print(f"one looping clip at 256 frames: {per_clip:.1f} ns per period (plain sum {base_per_clip:.1f} ns), "
      f"{per_clip * 187.5 / 1e3:.2f} us per second of audio; with no clip looping the period costs "
      f"{median['BM_Period_Looping/256/0']:.0f} ns")
PY
echo
"$build/bench/worst_period"
