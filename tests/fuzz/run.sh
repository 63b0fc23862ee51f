#!/usr/bin/env bash
# Builds every fuzz target with libFuzzer (clang, ASan+UBSan) and runs them side by side for a
# given time each (default 60 s) on a copy of their kept corpora. A crash lands in
# build-fuzz/crashes/<target>/; add it to tests/fuzz/corpus/<name>/ once the bug is fixed.
#   tests/fuzz/run.sh [seconds] [target ...]
set -euo pipefail
seconds=${1:-60}
shift || true
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$root/build-fuzz
# The fuzz build is a CMake tree of its own: clang, libFuzzer, ASan+UBSan (see OSTINEL_FUZZ).
cmake -S "$root" -B "$out" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DOSTINEL_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
cmake --build "$out" -j8 --target "${targets[@]}"
pids=()
for target in "${targets[@]}"; do
  corpus=${target%_fuzz}
  work=$out/corpus/$corpus
  mkdir -p "$work" "$out/crashes/$target"
  cp -n "$root/tests/fuzz/corpus/$corpus/"* "$work/" 2>/dev/null || true
  (cd "$out" && "./tests/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 -malloc_limit_mb=256 \
      -artifact_prefix="$out/crashes/$target/" "$work" >"$out/$target.log" 2>&1) &
  pids+=($!)
  echo "== $target: running for $seconds s (log: build-fuzz/$target.log)"
done
status=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || status=1
  target=${targets[$i]}
  echo "== $target"
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb|Done [0-9]+ runs|ERROR|SUMMARY' "$out/$target.log" || true
  crashes=$(ls "$out/crashes/$target" | wc -l)
  echo "crash artifacts: $crashes"
done
exit $status
