#!/usr/bin/env bash
# Prints what failed in `make test`, so that a failed run can be read from its last lines: for each
# tree named (normal, asan, tsan) the output of every test that failed in its last ctest run, taken
# from ctest's own log, then the list of failures of all trees.
# Usage: test-summary.sh STAMP TREE...   (STAMP: a file made before the trees ran)
set -uo pipefail
cd "$(dirname "$0")/.."
stamp=$1
shift
declare -A dirs=([normal]=build [asan]=build-asan [tsan]=build-tsan)
list=()
for tree in "$@"; do
  dir=${dirs[$tree]}
  failed=$dir/Testing/Temporary/LastTestsFailed.log
  if [ ! -f "$failed" ] || [ ! "$failed" -nt "$stamp" ]; then
    list+=("$tree: no test failed; the build or ctest itself failed (see its output above)")
    continue
  fi
  # Lines "<number>:<name>".
  while IFS=: read -r _ name; do
    [ -n "$name" ] || continue
    echo
    echo "======== $tree: $name failed; its output ($dir/Testing/Temporary/LastTest.log):"
    awk -v name="$name" '
      $0 ~ ("^[0-9]+/[0-9]+ Testing: " name "$") { on = 1 }
      on { print }
      on && index($0, "\"" name "\" time elapsed:") == 1 { on = 0 }
    ' "$dir/Testing/Temporary/LastTest.log"
    list+=("$tree: $name")
  done < "$failed"
done
echo
echo "======== make test failed:"
printf '  %s\n' "${list[@]}"
