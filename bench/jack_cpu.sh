#!/usr/bin/env bash
# Ostinel's CPU time per second of audio under a real JACK server (dummy backend, 48 kHz,
# 256 frames) with 64 clips looping, beside an idle JACK client of ours measured the same way
# in the same run, the split over the threads of each process (and of the server), and the
# server's xrun count over the measurement.
#   bench/jack_cpu.sh [build dir] [seconds]
# JACK_CPU_REALTIME=1 runs the server (and so the clients' process threads) with real-time
# scheduling, as a live set-up would; by default it runs without, like the tests' servers.
set -euo pipefail
build=${1:-build-bench}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
ostinel=$(cd "$build" && pwd)/ostinel
idle=$(cd "$build" && pwd)/bench/idle_client
server=${OSTINEL_TEST_SERVER_PREFIX:-ostinel-}bench
work=$(mktemp -d)
export JACK_DEFAULT_SERVER=$server JACK_NO_START_SERVER=1

# Started as scripts/jack-dummy.sh does, with real-time scheduling when asked for.
start_realtime_server() {
  jackd -R -P 70 -n "$server" -d dummy -r 48000 -p 256 >"$work/jackd.log" 2>&1 &
  local pid=$!
  for _ in $(seq 1 200); do
    if jack_lsp >/dev/null 2>&1; then echo "$pid"; return 0; fi
    kill -0 "$pid" 2>/dev/null || { cat "$work/jackd.log" >&2; return 1; }
    sleep 0.02
  done
  kill -TERM "$pid"; cat "$work/jackd.log" >&2; return 1
}
if [ "${JACK_CPU_REALTIME:-0}" = 1 ]; then
  server_pid=$(start_realtime_server)
else
  server_pid=$(bash "$root/scripts/jack-dummy.sh" start "$server" 48000 256)
fi
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "${idle_pid:-}" ] && kill -TERM "$idle_pid" 2>/dev/null || true
  [ -n "${ostinel_pid:-}" ] && kill -TERM "$ostinel_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  bash "$root/scripts/jack-dummy.sh" stop "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# One line per thread: process label, thread id, name, time on a CPU in ns (the scheduler's own
# account, exact, unlike the tick-sampled times of /proc/<pid>/stat), voluntary and involuntary
# context switches.
snapshot() {
  local label=$1 pid=$2 task
  for task in /proc/"$pid"/task/*; do
    local name ns switches
    name=$(tr ' ' '_' <"$task/comm" 2>/dev/null) || continue
    ns=$(awk '{print $1}' "$task/schedstat" 2>/dev/null) || continue
    switches=$(awk '/^voluntary_ctxt_switches/ {v=$2} /^nonvoluntary_ctxt_switches/ {n=$2} END {print v, n}' "$task/status")
    echo "$label ${task##*/} $name $ns $switches"
  done
}
snapshot_all() {
  snapshot ostinel "$ostinel_pid"; snapshot idle "$idle_pid"; snapshot jackd "$server_pid"
}

"$idle" ostinel-idle >"$work/idle.out" 2>&1 &
idle_pid=$!
mkfifo "$work/in"
(cd "$work" && exec "$ostinel" -i <"$work/in" >"$work/ostinel.out" 2>&1) &
ostinel_pid=$!
exec 3>"$work/in"
sleep 1
# Record every clip for a second, then turn all 64 into loops.
for i in $(seq 0 63); do echo "trigger clip $i" >&3; done
sleep 1.5
for i in $(seq 0 63); do echo "trigger clip $i" >&3; done
sleep 3

# The idle client prints its xrun count at SIGUSR1: once at each end of the window.
kill -USR1 "$idle_pid"
scheduling=$(ps -L -o cls= -p "$server_pid" | awk '{print $1}' | sort -u | tr '\n' ' ')
t0=$(date +%s.%N); snapshot_all >"$work/before"
sleep "$seconds"
t1=$(date +%s.%N); snapshot_all >"$work/after"
kill -USR1 "$idle_pid"
sleep 0.1

echo quit >&3
exec 3>&-
wait "$ostinel_pid" || true
ostinel_pid=""
kill -TERM "$idle_pid"; wait "$idle_pid" || true; idle_pid=""
xruns=$(sed -n 's/^xruns: //p' "$work/idle.out" | sed -n '1p;2p' | awk 'NR==1 {a=$1} NR==2 {print $1 - a}')
xruns_total=$(sed -n 's/^xruns: //p' "$work/idle.out" | tail -1)
# The line front end's prompts share a line with the first message, so count the messages.
loops=$(grep -o 'Saved clip [0-9]*' "$work/ostinel.out" | wc -l)

/usr/bin/python3 - "$work/before" "$work/after" "$t0" "$t1" "$xruns" "$loops" "$xruns_total" "$scheduling" <<'PY'
import sys
def read(path):
    rows = {}
    for line in open(path):
        label, tid, name, ns, vol, invol = line.split()
        rows[(label, int(tid))] = (name, int(ns), int(vol), int(invol))
    return rows
before, after = read(sys.argv[1]), read(sys.argv[2])
elapsed = float(sys.argv[4]) - float(sys.argv[3])
threads = {}
for key, (name, ns, vol, invol) in after.items():
    _, n0, v0, i0 = before.get(key, (name, 0, 0, 0))
    threads[key] = (name, (ns - n0) / 1e6 / elapsed, (vol - v0) / elapsed, (invol - i0) / elapsed)
def total(label): return sum(t[1] for k, t in threads.items() if k[0] == label)
print(f"measured over {elapsed:.1f} s of audio, {sys.argv[6]} clips saved as loops")
print("server threads' scheduling classes: " + sys.argv[8].strip() + " (FF: real-time FIFO, TS: normal)")
print(f"ostinel (64 clips looping): {total('ostinel'):.2f} ms CPU per second of audio")
print(f"idle JACK client:           {total('idle'):.2f} ms CPU per second of audio")
print(f"jackd (dummy backend):      {total('jackd'):.2f} ms CPU per second of audio")
print(f"xruns: {sys.argv[5]} over the measurement ({sys.argv[7]} since the idle client started)")
# A thread's role shows in how often it wakes: the period's thread once per period (187.5/s at
# 48 kHz and 256 frames), Ostinel's worker about once per millisecond (its 1 ms sleep plus the
# timer's slack), the rest hardly ever. The main thread's id is the process id (the lowest).
def role(key, wakes):
    label, tid = key
    if tid == min(t for l, t in threads if l == label): return "main"
    if abs(wakes - 187.5) < 20: return "server cycle" if label == "jackd" else "process (period)"
    if label == "ostinel" and 700 < wakes < 1100: return "save/load worker"
    return "other JACK thread"
print(f"\n{'process':8} {'thread':>8} {'name':12} {'role':18} {'ms/s':>7} {'wakes/s':>8} {'preempt/s':>9}")
for key in sorted(threads, key=lambda k: (k[0] != 'ostinel', k[0] != 'idle', k[0], -threads[k][1], k[1])):
    name, ms, vol, invol = threads[key]
    print(f"{key[0]:8} {key[1]:8} {name:12} {role(key, vol):18} {ms:7.2f} {vol:8.1f} {invol:9.1f}")
PY
