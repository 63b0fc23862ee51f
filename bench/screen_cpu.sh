#!/usr/bin/env bash
# The front ends' CPU time beside each other: the line front end, the grid and the grid's stage
# view, each run in a tmux pane of 100 x 45 against a JACK server on the dummy backend (48 kHz,
# 256 frames) with eight clips looping and the transport playing, so that the stage view's meters,
# loop bars and beat move all the time. Reports each run's CPU time per second (all threads, the
# scheduler's own account) and the main thread's share.
#   bench/screen_cpu.sh [build dir] [seconds]
set -euo pipefail
build=${1:-build-bench}
seconds=${2:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
ostinel=$(cd "$build" && pwd)/ostinel
server=${OSTINEL_TEST_SERVER_PREFIX:-ostinel-}screen-cpu
work=$(mktemp -d)
socket="ostinel-screen-cpu-$$"
export JACK_DEFAULT_SERVER=$server JACK_NO_START_SERVER=1
server_pid=$(bash "$root/scripts/jack-dummy.sh" start "$server" 48000 256)
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  bash "$root/scripts/jack-dummy.sh" stop "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# CPU time of all the process's threads and of its main thread, in ns.
cpu_ns() {
  local pid=$1 total=0 ns
  for task in /proc/"$pid"/task/*; do
    ns=$(awk '{print $1}' "$task/schedstat" 2>/dev/null) || continue
    total=$((total + ns))
  done
  echo "$total $(awk '{print $1}' /proc/"$pid"/task/"$pid"/schedstat)"
}

keys() { for key in "$@"; do tmux -L "$socket" send-keys "$key"; done; }

# Records the eight clips of the first row for a second each and turns them into loops.
set_up_line() {
  for i in $(seq 0 7); do tmux -L "$socket" send-keys -l "trigger clip $i"; keys Enter; done
  sleep 1
  for i in $(seq 0 7); do tmux -L "$socket" send-keys -l "trigger clip $i"; keys Enter; done
  tmux -L "$socket" send-keys -l "play"; keys Enter
}
set_up_grid() {
  for _ in $(seq 0 7); do keys t l; done
  sleep 1
  for _ in $(seq 0 7); do keys t l; done
  keys Space
}

measure() {
  local label=$1 options=$2 setup=$3
  tmux -L "$socket" new-session -d -x 100 -y 45 \
    "cd '$work' && env LANG=C.UTF-8 TERM=xterm-256color '$ostinel' $options; sleep 600"
  local pid=""
  for _ in $(seq 1 100); do
    pid=$(pgrep -P "$(tmux -L "$socket" display-message -p '#{pane_pid}')" -x ostinel || true)
    [ -n "$pid" ] && break
    sleep 0.05
  done
  sleep 1
  "$setup"
  sleep 2
  read -r before_all before_main < <(cpu_ns "$pid")
  local t0 t1
  t0=$(date +%s.%N)
  sleep "$seconds"
  t1=$(date +%s.%N)
  read -r after_all after_main < <(cpu_ns "$pid")
  kill -TERM "$pid"
  sleep 0.5
  tmux -L "$socket" kill-server 2>/dev/null || true
  /usr/bin/python3 -c "
import sys
elapsed = $t1 - $t0
print(f'{\"$label\":28} {($after_all - $before_all) / 1e6 / elapsed:8.2f} {($after_main - $before_main) / 1e6 / elapsed:8.2f}')"
}

echo "ms of CPU per second, over ${seconds} s each"
printf '%-28s %8s %8s\n' "front end" "process" "main"
measure "line (-i)" "-i" set_up_line
measure "grid" "" set_up_grid
measure "grid, stage view (--stage)" "--stage" set_up_grid
