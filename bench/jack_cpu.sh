#!/usr/bin/env bash
# CPU per second of audio under real-time JACK servers (jackd -R, dummy backend, 48 kHz, 256
# frames or OSTINEL_BENCH_FRAMES), side by side:
#   floor       bench/copy_client: copies its 8 inputs to its 8 outputs, nothing else
#   idle        Ostinel with the line front end, every clip empty
#   idle-grid   the same with the grid front end (in a tmux session of its own)
#   looping8    Ostinel with clips 0-7 looping
#   looping64   Ostinel with all 64 clips looping
#   looping64-grid   the same in the plain grid, the transport playing
#   looping64-stage  the same in the grid's stage view (meters, loop positions, bar and beat),
#               the transport playing
# and the cases of features, each run only when this build of Ostinel offers its option:
#   overdub64   64 clips overdubbing (--overdub-layers 64, the line command "overdub clip N")
#   mixer64     64 looping through the mixer (with the master outputs, --master, where the build
#               has them), every column's gain moved four times a second so that the ramps run
#   midimap64   64 looping with a MIDI map of 1000 bindings (--midi-map)
#   osc64       64 looping with an OSC server and one subscriber (--osc)
#   headless64  64 looping with no front end at all (--headless)
# JACK_CPU_CASES (names, blank-separated) runs only those of the cases (the floor always).
# bench/tone_client plays a plucked tone into every input of each case (the floor's too), so that
# the loops recorded from it sound and the stage view's meters and bars move as they do on stage;
# OSTINEL_BENCH_SOUND=0 leaves the inputs silent, as the runs before 2027-01-04 had them.
# Each process's time is summed over all its threads (the scheduler's own account). The script
# prints each round, the medians, each median as a multiple of the floor's, and the split over
# the threads.
#   bench/jack_cpu.sh [build dir] [seconds per case] [rounds]
# By default each case runs alone on one server, in turn, once per round, the rounds in
# alternating order. JACK_CPU_CONCURRENT=1 instead gives each case a server of its own and
# measures all of them in the same windows, one window per round: on a shared machine whose load
# changes from one minute to the next, that keeps the ratios to the floor far steadier.
# JACK_CPU_PAIRED=1 runs the floor on a server of its own for the whole run and each other case
# in turn on a second one, the floor measured in the same window as each case: on a quiet machine
# the ratios are then free both of the minute-to-minute drift of the one-server method and of the
# memory traffic that six servers at once put on each other. Each ratio is the median of the
# rounds' ratios, each case against the floor of its own window.
# OSTINEL_BENCH_LOOPING_OPTIONS (default "--session session --controller launchpad-rgb": a session
# directory in the case's working directory, a controller's lights) adds options to Ostinel in the
# 64 looping cases, for the work of the features a live set-up has on.
# Run it inside a private /dev/shm (tests/support/private-shm.sh gives one, as root)
# when other servers run on the machine.
set -euo pipefail
build=${1:-build-bench}
seconds=${2:-15}
rounds=${3:-2}
concurrent=${JACK_CPU_CONCURRENT:-0}
paired=${JACK_CPU_PAIRED:-0}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "$build" && pwd)
server_name=${OSTINEL_BENCH_SERVER:-ost-prf-cpu}
export JACK_NO_START_SERVER=1
# shellcheck source=bench/jack_common.sh
source "$root/bench/jack_common.sh"
tmux_socket=ost-prf-cpu-$$
# A live set-up keeps a session and lights a controller: the 64 looping cases run with both unless
# told otherwise (an empty OSTINEL_BENCH_LOOPING_OPTIONS runs them without).
looping_options_text=${OSTINEL_BENCH_LOOPING_OPTIONS---session session --controller launchpad-rgb}
read -r -a looping_options <<<"$looping_options_text"
sound=${OSTINEL_BENCH_SOUND:-1}
periods_per_second=$(/usr/bin/python3 -c "print(48000 / $bench_frames)")

# Whether this build of Ostinel has the feature of case $1: its long option in --help, or for the
# mixer (which has no option of its own) its command's answer in the program.
help_text=$("$bin/ostinel" --help 2>&1 || true)
offers_option() { grep -q -- "--$1\b" <<<"$help_text"; }
case_available() {
  case "$1" in
    overdub64) offers_option overdub-layers ;;
    mixer64) grep -aq "Master gain" "$bin/ostinel" ;;
    midimap64) offers_option midi-map ;;
    osc64) offers_option osc ;;
    headless64) offers_option headless ;;
    *) return 0 ;;
  esac
}
all_cases=(floor idle idle-grid looping8 looping64 looping64-grid looping64-stage overdub64 mixer64
  midimap64 osc64 headless64)
cases=() skipped=()
for name in "${all_cases[@]}"; do
  if [ -n "${JACK_CPU_CASES:-}" ] && [ "$name" != floor ] && ! [[ " $JACK_CPU_CASES " == *" $name "* ]]; then
    continue
  fi
  if ! case_available "$name"; then
    skipped+=("$name")
    continue
  fi
  cases+=("$name")
done
work=$(mktemp -d)
declare -A server_of pid_of fd_of tone_of mover_of
cleanup() {
  local name
  for name in "${cases[@]}"; do stop_case "$name"; done
  tmux -L "$tmux_socket" kill-server 2>/dev/null || true
  for name in "${!tone_of[@]}"; do
    kill -TERM "${tone_of[$name]}" 2>/dev/null || true
    wait "${tone_of[$name]}" 2>/dev/null || true
  done
  for name in "${!server_of[@]}"; do stop_server "${server_of[$name]}"; done
  rm -rf "$work"
}
trap cleanup EXIT

# The server a case runs on: the one shared server, or in concurrent mode one of its own. Each
# server has a tone client of its own.
start_server_for() {
  local name=$1 key=shared
  [ "$concurrent" = 1 ] && key=$name
  [ "$paired" = 1 ] && [ "$name" = floor ] && key=floor
  if [ -z "${server_of[$key]:-}" ]; then
    local server=$server_name
    [ "$key" != shared ] && server=$server_name-$name
    server_of[$key]=$(JACK_DEFAULT_SERVER=$server start_realtime_server "$work/jackd-$key.log")
    echo "$server" >"$work/server-$key"
    if [ "$sound" = 1 ]; then
      JACK_DEFAULT_SERVER=$server start_tone_client "$bin/bench/tone_client" ost-prf-tone "$work/tone-$key.out"
      tone_of[$key]=$tone_pid
    fi
  fi
  server_pid_of_case=${server_of[$key]}
  export JACK_DEFAULT_SERVER
  JACK_DEFAULT_SERVER=$(cat "$work/server-$key")
}

# The tone into the inputs of JACK client $1, when the run sounds.
sound_into() { if [ "$sound" = 1 ]; then connect_tone ost-prf-tone "$1:audio_in_"; fi; }

# A map of 1000 bindings in file $1: notes on channels 1, 3, 5 and 7 that trigger clips, and
# controllers on channels 2, 4, 6 and 8 that move the columns' gains, 125 of each channel.
write_midi_map() {
  local file=$1 i channel number
  for i in $(seq 0 999); do
    channel=$((i / 125 + 1)) number=$((i % 125))
    if [ $((channel % 2)) = 1 ]; then
      echo "$channel note $number trigger clip $((number % 64))"
    else
      echo "$channel cc $number gain column $((number % 8))"
    fi
  done >"$file"
}

# A UDP port on loopback that nothing uses now.
free_udp_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The options of a case with 64 loops beyond the looping ones.
feature_options() {
  case "$1" in
    overdub64) echo "--overdub-layers 64" ;;
    mixer64) if offers_option master; then echo "--master"; fi ;;
    midimap64) echo "--midi-map $2/map.txt" ;;
    osc64) echo "--osc $(free_udp_port)" ;;
  esac
}

# Starts a case's process on its server and brings it to the measured state.
start_case() {
  local name=$1
  local dir="$work/$name-$2"
  mkdir -p "$dir"
  start_server_for "$name"
  echo "$server_pid_of_case" >"$work/server-pid-$name"
  case "$name" in
    floor)
      start_copy_client "$bin/bench/copy_client" ost-prf-floor "$dir/floor.out"
      pid_of[$name]=$client_pid
      sound_into ost-prf-floor
      ;;
    idle-grid | looping64-grid | looping64-stage)
      local options=(-t)
      [ "$name" = looping64-grid ] && options=(-t "${looping_options[@]}")
      [ "$name" = looping64-stage ] && options=(-t --stage "${looping_options[@]}")
      tmux -L "$tmux_socket" new-session -d -s "$name" -x 120 -y 40 \
        "cd '$dir' && JACK_DEFAULT_SERVER='$JACK_DEFAULT_SERVER' LANG=C.UTF-8 TERM=xterm-256color exec '$bin/ostinel' ${options[*]} 2>'$dir/stderr'"
      pid_of[$name]=$(tmux -L "$tmux_socket" list-panes -t "$name" -F '#{pane_pid}')
      sound_into ostinel
      if [ "$name" != idle-grid ]; then make_grid_loops "$name"; fi
      ;;
    headless64)
      start_headless "$name" "$dir"
      ;;
    *)
      local options=()
      case "$name" in
        idle | looping8) ;;
        looping64) options=("${looping_options[@]}") ;;
        *)
          [ "$name" = midimap64 ] && write_midi_map "$dir/map.txt"
          feature_options "$name" "$dir" >"$dir/options"
          read -r -a options <"$dir/options"
          options=("${looping_options[@]}" "${options[@]}")
          ;;
      esac
      start_ostinel "$bin/ostinel" "$dir" "${options[@]}"
      pid_of[$name]=$ostinel_pid
      fd_of[$name]=$ostinel_fd
      ostinel_pid="" ostinel_fd=""
      sound_into ostinel
      case "$name" in
        idle) ;;
        looping8) make_loops 8 "$dir" "${fd_of[$name]}" ;;
        *) make_loops 64 "$dir" "${fd_of[$name]}" ;;
      esac
      start_feature_work "$name" "$dir"
      ;;
  esac
}

# What a feature's case keeps doing while it is measured.
start_feature_work() {
  local name=$1 dir=$2 fd=${fd_of[$1]:-} i
  case "$name" in
    overdub64)
      for i in $(seq 0 63); do echo "overdub clip $i" >&"$fd"; done
      for _ in $(seq 1 250); do
        [ "$(grep -c '^Overdubbing clip' "$dir/ostinel.out")" -ge 64 ] && break
        sleep 0.02
      done
      echo "overdub64: $(grep -c '^Overdubbing clip' "$dir/ostinel.out") of 64 clips overdubbing" >&2
      ;;
    mixer64)
      # Every column's gain moved four times a second between -6 and -3 dB, so that its ramps run.
      (
        level=-6
        while :; do
          for i in $(seq 0 7); do echo "gain $i $level" >&"$fd"; done
          if [ "$level" = -6 ]; then level=-3; else level=-6; fi
          sleep 0.25
        done
      ) &
      mover_of[$name]=$!
      ;;
    osc64) start_osc_subscriber "$dir" ;;
  esac
}

# In the grid of tmux session $1: records every clip for 1.5 s (t on each cell, row by row; the
# cursor moves wrap around), turns them into loops the same way, starts the transport, and gives
# the 64 saves time.
make_grid_loops() {
  local session=$1 pass row col
  sleep 1
  for pass in 1 2; do
    for row in $(seq 0 7); do
      for col in $(seq 0 7); do tmux -L "$tmux_socket" send-keys -t "$session" t l; done
      tmux -L "$tmux_socket" send-keys -t "$session" j  # the moves wrap: back at column 0
    done
    [ "$pass" = 1 ] && sleep 1.5
  done
  tmux -L "$tmux_socket" send-keys -t "$session" Space
  sleep 3
}

stop_case() {
  local name=$1 pid=${pid_of[$1]:-}
  [ -n "$pid" ] || return 0
  if [ -n "${mover_of[$name]:-}" ]; then
    kill "${mover_of[$name]}" 2>/dev/null || true
    wait "${mover_of[$name]}" 2>/dev/null || true
    mover_of[$name]=""
  fi
  stop_feature_work "$name"
  case "$name" in
    floor | idle-grid | looping64-grid | looping64-stage | headless64)
      # The copying client ends at SIGTERM; the grid and headless Ostinel at SIGINT, as at Ctrl+C.
      local signal=TERM
      [ "$name" = floor ] || signal=INT
      kill -"$signal" "$pid" 2>/dev/null || true
      for _ in $(seq 1 250); do kill -0 "$pid" 2>/dev/null || break; sleep 0.02; done
      wait "$pid" 2>/dev/null || true
      ;;
    *) quit_ostinel "$pid" "${fd_of[$name]}" ;;
  esac
  pid_of[$name]=""
}

# Headless Ostinel takes no commands: its 64 loops come from a session that the line front end
# made and saved at its quit, which it restores as loops.
start_headless() {
  local name=$1 dir=$2 options=("${looping_options[@]}")
  [[ " ${looping_options[*]} " == *" --session "* ]] || options+=(--session session)
  start_ostinel "$bin/ostinel" "$dir" "${options[@]}"
  local fd=$ostinel_fd
  sound_into ostinel
  make_loops 64 "$dir" "$fd"
  quit_ostinel
  (cd "$dir" && exec "$bin/ostinel" --headless "${options[@]}" >"$dir/headless.out" 2>&1) &
  pid_of[$name]=$!
  for _ in $(seq 1 500); do
    grep -q 'Restored session from .* (64 clips)' "$dir/headless.out" 2>/dev/null && break
    sleep 0.02
  done
  grep -q 'Restored session from .* (64 clips)' "$dir/headless.out" ||
    { echo "headless: the session's 64 loops were not restored: $(tail -2 "$dir/headless.out")" >&2; return 1; }
  sound_into ostinel
}
# The OSC case: the transport plays (so that every beat is pushed too) and one subscriber on
# loopback takes what Ostinel pushes.
start_osc_subscriber() {
  local dir=$1 port
  port=$(grep -o -- '--osc [0-9]*' "$dir/options" | awk '{print $2}')
  echo play >&"${fd_of[osc64]}"
  /usr/bin/python3 "$root/bench/osc_subscriber.py" "$port" >"$dir/subscriber.out" 2>&1 &
  subscriber_pid=$!
  for _ in $(seq 1 250); do grep -q '^ready' "$dir/subscriber.out" 2>/dev/null && break; sleep 0.02; done
  sleep 1  # the first pushes of every clip's state
}
stop_feature_work() {
  if [ "$1" = osc64 ] && [ -n "${subscriber_pid:-}" ]; then
    kill -TERM "$subscriber_pid" 2>/dev/null || true
    wait "$subscriber_pid" 2>/dev/null || true
    subscriber_pid=""
  fi
}

# Measures the running cases over one window; appends "round label tid name ms/s wakes/s
# preemptions/s" lines for their threads and their servers' (labelled jackd:<case>) to
# $work/samples.
measure() {
  local round=$1 name t0 t1
  shift
  snapshot_cases() {
    for name in "$@"; do
      snapshot_threads "$name" "${pid_of[$name]}"
      snapshot_threads "jackd:$name" "$(cat "$work/server-pid-$name")"
    done
  }
  t0=$(date +%s.%N)
  snapshot_cases "$@" >"$work/before"
  sleep "$seconds"
  t1=$(date +%s.%N)
  snapshot_cases "$@" >"$work/after"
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

if [ "$concurrent" = 1 ]; then
  for name in "${cases[@]}"; do start_case "$name" 1; done
  sleep 2  # let the start-up work (port registration, the first periods) settle
  for round in $(seq 1 "$rounds"); do measure "$round" "${cases[@]}"; done
  mode="each case on a real-time server of its own, all measured in the same windows"
elif [ "$paired" = 1 ]; then
  start_case floor 1
  for round in $(seq 1 "$rounds"); do
    order=("${cases[@]:1}")
    if [ $((round % 2)) = 0 ]; then order=($(printf '%s\n' "${order[@]}" | tac)); fi
    for name in "${order[@]}"; do
      start_case "$name" "$round"
      sleep 2
      # The floor's threads once more, under the name of the window's case.
      pid_of[floor-for-$name]=${pid_of[floor]}
      cp "$work/server-pid-floor" "$work/server-pid-floor-for-$name"
      measure "$round" "floor-for-$name" "$name"
      pid_of[floor-for-$name]=""
      stop_case "$name"
    done
  done
  mode="the floor on a server of its own throughout, each other case in turn on a second, measured in the floor's windows"
else
  for round in $(seq 1 "$rounds"); do
    order=("${cases[@]}")
    if [ $((round % 2)) = 0 ]; then order=($(printf '%s\n' "${order[@]}" | tac)); fi
    for name in "${order[@]}"; do
      start_case "$name" "$round"
      sleep 2
      measure "$round" "$name"
      stop_case "$name"
    done
  done
  mode="each case alone on one real-time server, in turn"
fi
scheduling=$(ps -L -o cls= -p "$(cat "$work/server-pid-floor")" | sort -u | tr -d ' ' | tr '\n' ' ')

sound_text="silent inputs"
[ "$sound" = 1 ] && sound_text="a plucked tone into every input"
/usr/bin/python3 - "$work/samples" "$seconds" "$rounds" "$scheduling" "$looping_options_text" "$mode" "$paired" \
  "$bench_frames" "$periods_per_second" "$sound_text" "${cases[*]}" "${skipped[*]}" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
frames, periods, sound = sys.argv[8], float(sys.argv[9]), sys.argv[10]
cases, skipped = sys.argv[11].split(), sys.argv[12].split()
titles = {"floor": "floor (copy client)", "idle": "Ostinel idle", "idle-grid": "Ostinel idle, grid front end",
          "looping8": "Ostinel, 8 looping",
          "looping64": "Ostinel, 64 looping", "looping64-grid": "Ostinel, 64 looping, grid",
          "looping64-stage": "Ostinel, 64 looping, stage view",
          "overdub64": "Ostinel, 64 overdubbing", "mixer64": "Ostinel, 64 looping, mixer gains moving",
          "midimap64": "Ostinel, 64 looping, MIDI map of 1000", "osc64": "Ostinel, 64 looping, OSC subscriber",
          "headless64": "Ostinel, 64 looping, headless"}
if sys.argv[5]:
    for case in titles:
        if "64" in case: titles[case] += " (+ options)"
rounds = int(sys.argv[3])
# Per round, the process's total over its threads.
def totals(label):
    return [sum(float(x[4]) for x in rows if x[0] == str(r) and x[1] == label) for r in range(1, rounds + 1)]
print(f"{sys.argv[2]} s per case, {rounds} rounds, {sys.argv[6]} (server threads: {sys.argv[4].strip()};"
      f" FF: real-time FIFO), dummy backend, 48 kHz, {frames} frames, {sound}")
if skipped: print("not in this build: " + ", ".join(skipped))
if sys.argv[5]: print(f"options of the 64 looping cases: {sys.argv[5]}")
print(f"{'ms of CPU per s of audio':52} " + " ".join(f"{'round ' + str(r):>8}" for r in range(1, rounds + 1)) +
      f" {'median':>8} {'x floor':>8} {'jackd':>7}")
paired = sys.argv[7] == "1"
if paired:
    # Each case against the floor of its own windows; the floor's row: all its windows.
    floor_windows = [v for case in cases[1:] for v in totals("floor-for-" + case)]
    floor = statistics.median(floor_windows)
    print(f"{titles['floor']:52} " + " ".join(f"{'':>8}" for _ in range(rounds)) +
          f" {floor:8.2f} {1.0:8.2f} {statistics.median(totals('jackd:floor-for-' + cases[1])):7.2f}")
    for case in cases[1:]:
        t = totals(case)
        own_floor = totals("floor-for-" + case)
        ratio = statistics.median(v / f for v, f in zip(t, own_floor))
        server = statistics.median(totals("jackd:" + case))
        print(f"{titles[case]:52} " + " ".join(f"{v:8.2f}" for v in t) +
              f" {statistics.median(t):8.2f} {ratio:8.2f} {server:7.2f}")
    print("(the floor in the windows of each case: " +
          ", ".join(f"{case} {statistics.median(totals('floor-for-' + case)):.2f}" for case in cases[1:]) + ")")
else:
    floor = statistics.median(totals("floor"))
    for case in cases:
        t = totals(case)
        m = statistics.median(t)
        server = statistics.median(totals("jackd:" + case))
        print(f"{titles[case]:52} " + " ".join(f"{v:8.2f}" for v in t) + f" {m:8.2f} {m / floor:8.2f} {server:7.2f}")
# The threads by role: the main thread's id is the process id (the lowest), the process thread
# wakes once a period (187.5 times a second at 256 frames); the rest are Ostinel's worker (at most ten wakes a
# second when idle) and JACK's helper threads. Summed per round, then the median of the rounds.
print(f"\nthreads (medians of the rounds)     {'ms/s':>8} {'wakes/s':>8} {'preempt/s':>9}")
for case in cases:
    per = {}
    for r in range(1, rounds + 1):
        label = "floor-for-" + cases[1] if paired and case == "floor" else case
        mine = [x for x in rows if x[0] == str(r) and x[1] == label]
        if not mine: continue
        main_tid = min(int(x[2]) for x in mine)
        for x in mine:
            wakes = float(x[5])
            if int(x[2]) == main_tid: role = "main"
            elif abs(wakes - periods) < periods / 10: role = "process (period)"
            else: role = "worker and JACK's other threads"
            sums = per.setdefault(role, {}).setdefault(r, [0.0, 0.0, 0.0])
            for i in range(3): sums[i] += float(x[4 + i])
    print(titles[case])
    for role, by_round in sorted(per.items(), key=lambda kv: -statistics.median(v[0] for v in kv[1].values())):
        med = [statistics.median(v[i] for v in by_round.values()) for i in range(3)]
        print(f"  {role:33} {med[0]:8.2f} {med[1]:8.1f} {med[2]:9.1f}")
PY
