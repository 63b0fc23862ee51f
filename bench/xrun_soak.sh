#!/usr/bin/env bash
# xruns of a real-time server over a long run (default 600 s) with Ostinel playing 64 loops,
# quantized to the beat with the transport playing, while scenes and clips are triggered twice a
# second (each trigger is undone by the next one on the same row or clip, so the 64 keep looping).
# The copying client of bench/ counts the server's xruns over exactly the measured window.
#   bench/xrun_soak.sh [build dir] [seconds]
# Run it inside a private /dev/shm (for example /work/briefs/jackns on the project's machines)
# when other servers run on the machine.
set -euo pipefail
build=${1:-build-bench}
seconds=${2:-600}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "$build" && pwd)
export JACK_DEFAULT_SERVER=${OSTINEL_BENCH_SERVER:-ost-prf-soak} JACK_NO_START_SERVER=1
# shellcheck source=bench/jack_common.sh
source "$root/bench/jack_common.sh"
work=$(mktemp -d)
server_pid=$(start_realtime_server "$work/jackd.log")
cleanup() {
  quit_ostinel
  [ -n "${counter_pid:-}" ] && { kill -TERM "$counter_pid" 2>/dev/null; wait "$counter_pid" 2>/dev/null || true; }
  stop_server "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

"$bin/bench/copy_client" ost-prf-counter >"$work/counter.out" 2>&1 &
counter_pid=$!
start_ostinel "$bin/ostinel" "$work"
make_loops 64 "$work"
echo "quantize beat" >&3
echo "play" >&3
sleep 1

kill -USR1 "$counter_pid"
t0=$(date +%s)
end=$((t0 + seconds))
triggers=0
while [ "$(date +%s)" -lt "$end" ]; do
  for row in $(seq 0 7); do
    echo "trigger scene $row" >&3
    echo "trigger clip $((row * 8 + (triggers % 8)))" >&3
    sleep 0.25
    echo "trigger scene $row" >&3
    echo "trigger clip $((row * 8 + (triggers % 8)))" >&3
    sleep 0.25
    triggers=$((triggers + 4))
  done
done
kill -USR1 "$counter_pid"
t1=$(date +%s)
sleep 0.2
xruns=$(sed -n 's/^xruns: //p' "$work/counter.out" | sed -n '1p;2p' | awk 'NR==1 {a=$1} NR==2 {print $1 - a}')
scheduling=$(ps -L -o cls= -p "$server_pid" | sort -u | tr -d ' ' | tr '\n' ' ')
ostinel_scheduling=$(ps -L -o cls= -p "$ostinel_pid" | sort -u | tr -d ' ' | tr '\n' ' ')
echo "soak: $((t1 - t0)) s with 64 loops, $triggers triggers (quantized to the beat, transport playing)"
echo "scheduling classes: server $scheduling, Ostinel $ostinel_scheduling(FF: real-time FIFO, TS: normal)"
echo "xruns: $xruns over the $((t1 - t0)) s"
