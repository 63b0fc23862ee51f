#!/usr/bin/env bash
# xruns of real-time servers over a long run (default 600 s). Two servers run side by side, each
# on the dummy backend at 48 kHz and 256 frames (OSTINEL_BENCH_FRAMES=64 for 1.33 ms periods),
# each with the copying client of bench/ counting its xruns over exactly the measured window and
# bench/tone_client sounding into the inputs (Ostinel's loops are recorded from it):
#   ostinel   Ostinel plays 64 loops, quantized to the beat with the transport playing, while
#             scenes and clips are triggered four times a second (each trigger is undone by the
#             next one on the same row or clip, so the 64 keep looping); where the build has them,
#             a column's gain moves with each step and a clip overdubs for half a second at a time
#             (--overdub-layers 8)
#   baseline  nothing else: the xruns the machine itself causes in the same minutes
#   bench/xrun_soak.sh [build dir] [seconds]
# OSTINEL_SOAK_OPTIONS adds options to Ostinel's (split at blanks), to soak it with the features on:
#   OSTINEL_SOAK_OPTIONS="--master --controller apcmini --faders --quantize-all" bench/xrun_soak.sh
# Run it inside a private /dev/shm (tests/support/private-shm.sh gives one, as root)
# when other servers run on the machine.
set -euo pipefail
build=${1:-build-bench}
seconds=${2:-600}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "$build" && pwd)
prefix=${OSTINEL_BENCH_SERVER:-ost-prf-soak}
export JACK_NO_START_SERVER=1
# shellcheck source=bench/jack_common.sh
source "$root/bench/jack_common.sh"
work=$(mktemp -d)
server_base=$(JACK_DEFAULT_SERVER=$prefix-base start_realtime_server "$work/jackd-base.log")
export JACK_DEFAULT_SERVER=$prefix
server_pid=$(start_realtime_server "$work/jackd.log")
cleanup() {
  quit_ostinel
  local pid
  for pid in ${counter_pid:-} ${counter_base:-} ${tone_pid:-} ${tone_base:-}; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  stop_server "$server_pid"
  stop_server "$server_base"
  rm -rf "$work"
}
trap cleanup EXIT

JACK_DEFAULT_SERVER=$prefix-base start_copy_client "$bin/bench/copy_client" ost-prf-counter "$work/counter-base.out"
counter_base=$client_pid
start_copy_client "$bin/bench/copy_client" ost-prf-counter "$work/counter.out"
counter_pid=$client_pid
JACK_DEFAULT_SERVER=$prefix-base start_tone_client "$bin/bench/tone_client" ost-prf-tone "$work/tone-base.out"
tone_base=$tone_pid
JACK_DEFAULT_SERVER=$prefix-base connect_tone ost-prf-tone ost-prf-counter:audio_in_
start_tone_client "$bin/bench/tone_client" ost-prf-tone "$work/tone.out"
help_text=$("$bin/ostinel" --help 2>&1 || true)
mixer=0 overdub=0 options=()
if grep -aq "Master gain" "$bin/ostinel"; then mixer=1; fi
if grep -q -- "--overdub-layers" <<<"$help_text"; then overdub=1 options+=(--overdub-layers 8); fi
read -r -a extra <<<"${OSTINEL_SOAK_OPTIONS:-}"
options+=("${extra[@]}")
start_ostinel "$bin/ostinel" "$work" "${options[@]}"
connect_tone ost-prf-tone ostinel:audio_in_
make_loops 64 "$work"
echo "quantize beat" >&"$ostinel_fd"
echo "play" >&"$ostinel_fd"
sleep 1

kill -USR1 "$counter_pid" "$counter_base"
t0=$(date +%s)
end=$((t0 + seconds))
triggers=0
moves=0 overdubs=0
while [ "$(date +%s)" -lt "$end" ]; do
  for row in $(seq 0 7); do
    echo "trigger scene $row" >&"$ostinel_fd"
    echo "trigger clip $((row * 8 + (triggers % 8)))" >&"$ostinel_fd"
    if [ "$mixer" = 1 ]; then echo "gain $row -6" >&"$ostinel_fd"; moves=$((moves + 1)); fi
    # A clip of the next row that the triggers leave looping: its overdub starts, and ends with
    # the next step.
    if [ "$overdub" = 1 ]; then echo "overdub clip $(( (row + 1) % 8 * 8 + 7))" >&"$ostinel_fd"; fi
    sleep 0.25
    echo "trigger scene $row" >&"$ostinel_fd"
    echo "trigger clip $((row * 8 + (triggers % 8)))" >&"$ostinel_fd"
    if [ "$mixer" = 1 ]; then echo "gain $row 0" >&"$ostinel_fd"; moves=$((moves + 1)); fi
    if [ "$overdub" = 1 ]; then echo "overdub clip $(( (row + 1) % 8 * 8 + 7))" >&"$ostinel_fd"; overdubs=$((overdubs + 1)); fi
    sleep 0.25
    triggers=$((triggers + 4))
  done
done
kill -USR1 "$counter_pid" "$counter_base"
t1=$(date +%s)
sleep 0.2
window() { sed -n 's/^xruns: //p' "$1" | sed -n '1p;2p' | awk 'NR==1 {a=$1} NR==2 {print $1 - a}'; }
classes() { ps -L -o cls= -p "$1" | sort -u | tr -d ' ' | tr '\n' ' '; }
[ ${#options[@]} -eq 0 ] || echo "options: ${options[*]}"
echo "soak: $((t1 - t0)) s at $bench_frames frames with 64 loops, $triggers triggers (quantized to the beat, transport playing)," \
  "$moves gain moves, $overdubs overdub passes"
echo "scheduling classes: server $(classes "$server_pid"), Ostinel $(classes "$ostinel_pid")(FF: real-time FIFO, TS: normal)"
echo "xruns: $(window "$work/counter.out") over the $((t1 - t0)) s with Ostinel;" \
  "$(window "$work/counter-base.out") on the baseline server beside it"
# What the servers logged past their banner, most frequent lines first (a late client is named
# there).
for log in jackd jackd-base; do
  echo "$log.log past the banner:"
  grep -v -e '^jackdmp' -e Copyright -e 'free software' -e 'certain conditions' -e 'NO WARRANTY' \
    -e self-connect-mode -e 'server starting' "$work/$log.log" | sort | uniq -c | sort -rn | head -8 || true
done
