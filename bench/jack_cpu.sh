#!/usr/bin/env bash
# Ostinel's CPU time per second of audio under a real JACK server (dummy backend, 48 kHz,
# 256 frames) with 64 clips looping, beside an idle JACK client of ours measured the same way
# in the same run, and the server's xrun count over the measurement.
#   bench/jack_cpu.sh [build dir] [seconds]
set -euo pipefail
build=${1:-build-bench}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
ostinel=$(cd "$build" && pwd)/ostinel
idle=$(cd "$build" && pwd)/bench/idle_client
server=ostinel-bench
work=$(mktemp -d)
export JACK_DEFAULT_SERVER=$server JACK_NO_START_SERVER=1

server_pid=$(bash "$root/scripts/jack-dummy.sh" start "$server" 48000 256)
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "${idle_pid:-}" ] && kill -TERM "$idle_pid" 2>/dev/null || true
  [ -n "${ostinel_pid:-}" ] && kill -TERM "$ostinel_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  bash "$root/scripts/jack-dummy.sh" stop "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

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

hz=$(getconf CLK_TCK)
o0=$(cpu_ticks "$ostinel_pid"); i0=$(cpu_ticks "$idle_pid"); t0=$(date +%s.%N)
sleep "$seconds"
o1=$(cpu_ticks "$ostinel_pid"); i1=$(cpu_ticks "$idle_pid"); t1=$(date +%s.%N)

echo quit >&3
exec 3>&-
wait "$ostinel_pid" || true
ostinel_pid=""
kill -TERM "$idle_pid"; wait "$idle_pid" || true; idle_pid=""
xruns=$(sed -n 's/^xruns: //p' "$work/idle.out")
loops=$(grep -c '^Saved clip' "$work/ostinel.out" || true)

/usr/bin/python3 - "$o0" "$o1" "$i0" "$i1" "$t0" "$t1" "$hz" "$xruns" "$loops" <<'PY'
import sys
o0, o1, i0, i1 = map(int, sys.argv[1:5]); t0, t1 = map(float, sys.argv[5:7]); hz = int(sys.argv[7])
elapsed = t1 - t0
ost = (o1 - o0) / hz / elapsed; idle = (i1 - i0) / hz / elapsed
print(f"measured over {elapsed:.1f} s of audio, {sys.argv[9]} clips saved as loops")
print(f"ostinel (64 clips looping): {1000*ost:.2f} ms CPU per second of audio")
print(f"idle JACK client:           {1000*idle:.2f} ms CPU per second of audio")
print(f"xruns: {sys.argv[8]}")
PY
