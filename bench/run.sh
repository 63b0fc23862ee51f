#!/usr/bin/env bash
# Runs the period benchmarks and prints each case beside its baseline from the same run, the cost
# of one looping clip, then the worst-period run over ten minutes' worth of periods (at 256 frames,
# with and without the caches evicted, and at 64 frames).
#   bench/run.sh [build dir]
# PERIOD_BENCH_REPETITIONS (default 9) sets the repetitions of each case; they are interleaved
# at random, so that a slow spell of the machine spreads over all cases instead of one.
set -euo pipefail
build=${1:-build-bench}
repetitions=${PERIOD_BENCH_REPETITIONS:-9}
json=$(mktemp)
log=$(mktemp)
trap 'rm -f "$json" "$log"' EXIT
# Its console output (and Debian's note that the library itself was built for debugging: it
# concerns the library, not our code, which is built -O3 -DNDEBUG) shows only if it fails.
"$build/bench/period_bench" --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_out="$json" --benchmark_out_format=json >"$log" 2>&1 ||
  { cat "$log" >&2; exit 1; }
/usr/bin/python3 - "$json" "$repetitions" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
repetitions = sys.argv[2]
median = {}
for b in data["benchmarks"]:
    if b.get("aggregate_name") == "median":
        assert b["time_unit"] == "ns"
        median[b["run_name"]] = b["real_time"]
def args(name): return tuple(int(a) for a in name.split("/")[1:])
print(f"{repetitions} repetitions of each case, interleaved at random; medians")
print(f"{'case (frames, clips)':40} {'period (us)':>12} {'baseline (us)':>14} {'ratio':>7} {'budget':>9}")
for name in sorted((n for n in median if not n.startswith("BM_Baseline")), key=lambda n: (n.split("/")[0], args(n))):
    ns = median[name]
    frames, clips = args(name)
    base = median.get(f"BM_Baseline_PlainSum/{frames}/{clips}")
    budget_ns = frames / 48000 * 1e9
    ratio = f"{ns / base:7.2f}" if base else "      -"
    print(f"{name:40} {ns/1000:12.3f} {base/1000 if base else float('nan'):14.3f} {ratio} {100*ns/budget_ns:8.3f}%")
# What one more looping clip costs at 256 frames, between the measured counts.
print("one more looping clip at 256 frames, ns per period (period / plain sum):", end="")
counts = [0, 8, 16, 32, 64]
for a, b in zip(counts, counts[1:]):
    p = (median[f"BM_Period_Looping/256/{b}"] - median[f"BM_Period_Looping/256/{a}"]) / (b - a)
    q = (median[f"BM_Baseline_PlainSum/256/{b}"] - median[f"BM_Baseline_PlainSum/256/{a}"]) / (b - a)
    print(f"  {a}-{b}: {p:.0f} / {q:.0f}", end="")
p64 = (median["BM_Period_Looping/256/64"] - median["BM_Period_Looping/256/0"]) / 64
print(f"\non average over 0-64: {p64:.0f} ns per clip and period, {p64 * 187.5 / 1e3:.1f} us per second of audio;"
      f" with no clip looping the period costs {median['BM_Period_Looping/256/0']:.0f} ns")
ratio = median["BM_Period_Looping/256/64"] / median["BM_Baseline_PlainSum/256/64"]
print(f"goal: 64 looping at 256 frames at most 1.0 x the plain sum: {ratio:.2f} x")
PY
echo
"$build/bench/worst_period"
echo
"$build/bench/worst_period" --evict
echo
# The same ten minutes at 64 frames (1.33 ms): 450000 periods.
"$build/bench/worst_period" --frames 64
