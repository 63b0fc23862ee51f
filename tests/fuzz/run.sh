#!/usr/bin/env bash
# Builds every fuzz target with libFuzzer (clang, ASan+UBSan) and runs each for a given time
# (default 60 s) on a copy of its kept corpus. New crashes land in build-fuzz/crashes/<target>/.
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$root/build-fuzz
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I"$root/src" -I"$root/lib/microui"
       $(pkg-config --cflags jack ncursesw))
libs=($(pkg-config --libs jack ncursesw) -lpthread)
sources=$(ls "$root"/src/*.cpp | grep -v '/main.cpp$')
micro=$(ls "$root"/lib/microui/*.c* 2>/dev/null || true)
for target_src in "$root"/tests/fuzz/*_fuzz.cpp; do
  target=$(basename "$target_src" .cpp)
  corpus=${target%_fuzz}
  echo "== $target ($seconds s)"
  clang++ "${flags[@]}" "$target_src" $sources $micro "${libs[@]}" -o "$out/$target"
  work=$out/corpus/$corpus
  mkdir -p "$work" "$out/crashes/$target"
  cp -n "$root/tests/fuzz/corpus/$corpus/"* "$work/" 2>/dev/null || true
  (cd "$out" && "./$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$out/crashes/$target/" "$work" 2>&1 | tail -n 15)
done
