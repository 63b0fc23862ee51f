#!/usr/bin/env bash
# CPU per second of audio, side by side under one real-time JACK server (dummy backend, 48 kHz,
# 256 frames), each case alone on the server in turn:
#   floor       bench/copy_client: copies its 8 inputs to its 8 outputs, nothing else
#   idle        Ostinel with the line front end, every clip empty
#   idle, grid  the same with the grid front end (in a tmux session of its own), which redraws
#               itself while no key arrives
#   8 looping   Ostinel with clips 0-7 looping
#   64 looping  Ostinel with all 64 clips looping
# Each process's time is summed over all its threads (the scheduler's own account). Every case
# runs once per round, the rounds in alternating order; the script prints each round, the
# medians, each median as a multiple of the floor's, and Ostinel's split over its threads.
#   bench/jack_cpu.sh [build dir] [seconds per case] [rounds]
# OSTINEL_BENCH_LOOPING_OPTIONS adds options to Ostinel in the 64 looping case, for the work of
# other features that a live set-up has on (controller lights, meters, a session) once they exist.
# Run it inside a private /dev/shm (for example /work/briefs/jackns on the project's machines)
# when other servers run on the machine.
set -euo pipefail
build=${1:-build-bench}
seconds=${2:-15}
rounds=${3:-2}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "$build" && pwd)
export JACK_DEFAULT_SERVER=${OSTINEL_BENCH_SERVER:-ost-prf-cpu} JACK_NO_START_SERVER=1
# shellcheck source=bench/jack_common.sh
source "$root/bench/jack_common.sh"
tmux_socket=ost-prf-cpu-$$
read -r -a looping_options <<<"${OSTINEL_BENCH_LOOPING_OPTIONS:-}"
work=$(mktemp -d)
server_pid=$(start_realtime_server "$work/jackd.log")
cleanup() {
  quit_ostinel
  tmux -L "$tmux_socket" kill-server 2>/dev/null || true
  if [ -n "${floor_pid:-}" ]; then
    kill -TERM "$floor_pid" 2>/dev/null || true
    wait "$floor_pid" 2>/dev/null || true
  fi
  stop_server "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# Measures process $2 over the window; appends "round label tid name ms/s wakes/s preemptions/s"
# lines for its threads and for the server's (labelled jackd:<case>) to $work/samples.
measure() {
  local name=$1 pid=$2 round=$3 t0 t1
  sleep 2  # let the start-up work (port registration, the first periods) settle
  t0=$(date +%s.%N)
  { snapshot_threads "$name" "$pid"; snapshot_threads "jackd:$name" "$server_pid"; } >"$work/before"
  sleep "$seconds"
  t1=$(date +%s.%N)
  { snapshot_threads "$name" "$pid"; snapshot_threads "jackd:$name" "$server_pid"; } >"$work/after"
  /usr/bin/python3 - "$work/before" "$work/after" "$t0" "$t1" "$round" >>"$work/samples" <<'PY'
import sys
def read(path):
    return {(l.split()[0], l.split()[1]): l.split()[2:] for l in open(path)}
before, after = read(sys.argv[1]), read(sys.argv[2])
elapsed = float(sys.argv[4]) - float(sys.argv[3])
for key, (name, ns, vol, invol) in after.items():
    b = before.get(key, [name, 0, 0, 0])
    print(sys.argv[5], key[0], key[1], name, (int(ns) - int(b[1])) / 1e6 / elapsed,
          (int(vol) - int(b[2])) / elapsed, (int(invol) - int(b[3])) / elapsed)
PY
}

run_case() {
  local name=$1 round=$2
  case "$name" in
    floor)
      start_copy_client "$bin/bench/copy_client" ost-prf-floor "$work/floor.out"
      floor_pid=$client_pid
      measure floor "$floor_pid" "$round"
      kill -TERM "$floor_pid" 2>/dev/null || true
      wait "$floor_pid" || true
      floor_pid=""
      ;;
    idle-grid)
      local dir="$work/$name-$round" pid
      mkdir -p "$dir"
      tmux -L "$tmux_socket" new-session -d -s grid -x 120 -y 40 \
        "cd '$dir' && LANG=C.UTF-8 exec '$bin/ostinel' -t 2>'$dir/stderr'"
      pid=$(tmux -L "$tmux_socket" list-panes -t grid -F '#{pane_pid}')
      measure "$name" "$pid" "$round"
      kill -INT "$pid" 2>/dev/null || true
      for _ in $(seq 1 250); do kill -0 "$pid" 2>/dev/null || break; sleep 0.02; done
      tmux -L "$tmux_socket" kill-server 2>/dev/null || true
      ;;
    idle | looping8 | looping64)
      local dir="$work/$name-$round" options=()
      mkdir -p "$dir"
      [ "$name" = looping64 ] && options=("${looping_options[@]}")
      start_ostinel "$bin/ostinel" "$dir" "${options[@]}"
      case "$name" in looping8) make_loops 8 "$dir" ;; looping64) make_loops 64 "$dir" ;; esac
      measure "$name" "$ostinel_pid" "$round"
      quit_ostinel
      ;;
  esac
}

cases=(floor idle idle-grid looping8 looping64)
for round in $(seq 1 "$rounds"); do
  order=("${cases[@]}")
  if [ $((round % 2)) = 0 ]; then order=(looping64 looping8 idle-grid idle floor); fi
  for name in "${order[@]}"; do run_case "$name" "$round"; done
done
scheduling=$(ps -L -o cls= -p "$server_pid" | sort -u | tr -d ' ' | tr '\n' ' ')

/usr/bin/python3 - "$work/samples" "$seconds" "$rounds" "$scheduling" "${OSTINEL_BENCH_LOOPING_OPTIONS:-}" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
cases = ["floor", "idle", "idle-grid", "looping8", "looping64"]
titles = {"floor": "floor (copy client)", "idle": "Ostinel idle", "idle-grid": "Ostinel idle, grid front end",
          "looping8": "Ostinel, 8 looping",
          "looping64": "Ostinel, 64 looping"}
if sys.argv[5]: titles["looping64"] += " (" + sys.argv[5] + ")"
rounds = int(sys.argv[3])
# Per round, the process's total over its threads.
def totals(label):
    return [sum(float(x[4]) for x in rows if x[0] == str(r) and x[1] == label) for r in range(1, rounds + 1)]
print(f"{sys.argv[2]} s per case, {rounds} rounds, one real-time server (threads: {sys.argv[4].strip()};"
      " FF: real-time FIFO), dummy backend, 48 kHz, 256 frames")
print(f"{'ms of CPU per s of audio':34} " + " ".join(f"{'round ' + str(r):>8}" for r in range(1, rounds + 1)) +
      f" {'median':>8} {'x floor':>8} {'jackd':>7}")
floor = statistics.median(totals("floor"))
for case in cases:
    t = totals(case)
    m = statistics.median(t)
    server = statistics.median(totals("jackd:" + case))
    print(f"{titles[case]:34} " + " ".join(f"{v:8.2f}" for v in t) + f" {m:8.2f} {m / floor:8.2f} {server:7.2f}")
# The threads by role: the main thread's id is the process id (the lowest), the process thread
# wakes once a period (187.5 times a second); the rest are Ostinel's worker (at most ten wakes a
# second when idle) and JACK's helper threads. Summed per round, then the median of the rounds.
print(f"\nthreads (medians of the rounds)     {'ms/s':>8} {'wakes/s':>8} {'preempt/s':>9}")
for case in cases:
    per = {}
    for r in range(1, rounds + 1):
        mine = [x for x in rows if x[0] == str(r) and x[1] == case]
        if not mine: continue
        main_tid = min(int(x[2]) for x in mine)
        for x in mine:
            wakes = float(x[5])
            if int(x[2]) == main_tid: role = "main"
            elif abs(wakes - 187.5) < 20: role = "process (period)"
            else: role = "worker and JACK's other threads"
            sums = per.setdefault(role, {}).setdefault(r, [0.0, 0.0, 0.0])
            for i in range(3): sums[i] += float(x[4 + i])
    print(titles[case])
    for role, by_round in sorted(per.items(), key=lambda kv: -statistics.median(v[0] for v in kv[1].values())):
        med = [statistics.median(v[i] for v in by_round.values()) for i in range(3)]
        print(f"  {role:33} {med[0]:8.2f} {med[1]:8.1f} {med[2]:9.1f}")
PY
