# Shared by the JACK scripts of bench/: a real-time server on the dummy backend, Ostinel driven
# through its line front end, and the scheduler's account of a process's threads. Sourced.

# Frames per period of the servers (OSTINEL_BENCH_FRAMES, default 256: 5.33 ms at 48 kHz; 64
# frames are 1.33 ms).
bench_frames=${OSTINEL_BENCH_FRAMES:-256}

# Starts `jackd -R` (real-time FIFO scheduling, as a live set-up runs it; the clients' process
# threads get it too) under JACK_DEFAULT_SERVER on the dummy backend, 48 kHz, $bench_frames
# frames; prints its process id once a client can connect. The log goes to $1.
start_realtime_server() {
  local log=$1 pid
  jackd -R -P 70 -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p "$bench_frames" >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 1 250); do
    if jack_lsp >/dev/null 2>&1; then echo "$pid"; return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      cat "$log" >&2
      echo "jackd -R did not start: real-time scheduling needs root or an rtprio limit for the user" >&2
      return 1
    fi
    sleep 0.02
  done
  kill -TERM "$pid"; cat "$log" >&2; return 1
}

# SIGTERM, then wait (at most 5 s) for the server to exit, so that it frees its slot.
stop_server() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 250); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.02; done
  kill -KILL "$pid" 2>/dev/null || true
}

# Starts Ostinel with the line front end in directory $2, its input the fifo $2/in, its output in
# $2/ostinel.out. Extra options follow. Sets ostinel_pid, and ostinel_fd: the descriptor, kept
# open, on which it reads its commands.
start_ostinel() {
  local ostinel=$1 dir=$2
  shift 2
  rm -f "$dir/in"
  mkfifo "$dir/in"
  (cd "$dir" && exec "$ostinel" "$@" -i <"$dir/in" >"$dir/ostinel.out" 2>&1) &
  ostinel_pid=$!
  exec {ostinel_fd}>"$dir/in"
  for _ in $(seq 1 250); do
    grep -q 'Ostinel started' "$dir/ostinel.out" 2>/dev/null && return 0
    kill -0 "$ostinel_pid" 2>/dev/null || { cat "$dir/ostinel.out" >&2; return 1; }
    sleep 0.02
  done
  return 1
}

# Records clips 0..$1-1 of the Ostinel in directory $2 (commands on descriptor $3, by default
# ostinel_fd) for 1.5 s and turns them into loops, then waits until their automatic saves are
# written, so that the worker is idle again when a measurement starts.
make_loops() {
  local count=$1 dir=$2 fd=${3:-$ostinel_fd} i
  [ "$count" -gt 0 ] || return 0
  for i in $(seq 0 $((count - 1))); do echo "trigger clip $i" >&"$fd"; done
  sleep 1.5
  for i in $(seq 0 $((count - 1))); do echo "trigger clip $i" >&"$fd"; done
  for _ in $(seq 1 500); do
    [ "$(grep -o 'Saved clip [0-9]*' "$dir/ostinel.out" | wc -l)" -ge "$count" ] && return 0
    sleep 0.02
  done
  echo "only $(grep -o 'Saved clip [0-9]*' "$dir/ostinel.out" | wc -l) of $count loops saved" >&2
  return 1
}

# Ends Ostinel $1 (default ostinel_pid) through its own "quit" on descriptor $2 (default
# ostinel_fd) and waits for it.
quit_ostinel() {
  local pid=${1:-${ostinel_pid:-}} fd=${2:-${ostinel_fd:-}}
  [ -n "$pid" ] || return 0
  if [ -n "$fd" ]; then
    echo quit >&"$fd" 2>/dev/null || true
    exec {fd}>&- 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  [ "$pid" = "${ostinel_pid:-}" ] && ostinel_pid="" && ostinel_fd=""
  return 0
}

# One line per thread of process $2, labelled $1: thread id, name, time on a CPU in ns (the
# scheduler's own account, exact, unlike the tick-sampled times of /proc/<pid>/stat), voluntary
# and involuntary context switches.
snapshot_threads() {
  local label=$1 pid=$2 task name ns switches
  for task in /proc/"$pid"/task/*; do
    name=$(tr ' ' '_' <"$task/comm" 2>/dev/null) || continue
    ns=$(awk '{print $1}' "$task/schedstat" 2>/dev/null) || continue
    switches=$(awk '/^voluntary_ctxt_switches/ {v=$2} /^nonvoluntary_ctxt_switches/ {n=$2} END {print v, n}' \
      "$task/status" 2>/dev/null) || continue
    echo "$label ${task##*/} $name $ns $switches"
  done
}

# Starts the tone client $1 (bench/tone_client: a plucked tone on each of out_0 to out_7) as JACK
# client $2 on the server of JACK_DEFAULT_SERVER, its output in $3. Sets tone_pid.
start_tone_client() {
  local client=$1 name=$2 out=$3
  "$client" "$name" >"$out" 2>&1 &
  tone_pid=$!
  for _ in $(seq 1 250); do
    grep -q '^ready' "$out" 2>/dev/null && return 0
    kill -0 "$tone_pid" 2>/dev/null || break
    sleep 0.02
  done
  echo "tone client $name did not start: $(tail -1 "$out")" >&2
  return 1
}

# Connects the tone client $1's eight outputs to the ports $2<column>, waiting (at most 5 s) for
# the first of them to appear.
connect_tone() {
  local tone=$1 prefix=$2 c
  for _ in $(seq 1 250); do
    jack_lsp 2>/dev/null | grep -qx "${prefix}0" && break
    sleep 0.02
  done
  for c in $(seq 0 7); do jack_connect "$tone:out_$c" "$prefix$c" >/dev/null; done
}

# Starts the copying client $1 as JACK client $2 with its output in $3, and waits until it is
# active; a client that could not connect (a server busy starting another one, rarely) is
# started again, at most five times. Sets client_pid.
start_copy_client() {
  local client=$1 name=$2 out=$3 attempt
  for attempt in 1 2 3 4 5; do
    "$client" "$name" >"$out" 2>&1 &
    client_pid=$!
    for _ in $(seq 1 250); do
      grep -q '^ready' "$out" 2>/dev/null && return 0
      kill -0 "$client_pid" 2>/dev/null || break
      sleep 0.02
    done
    kill -TERM "$client_pid" 2>/dev/null || true
    wait "$client_pid" 2>/dev/null || true
    echo "copy client $name did not start (attempt $attempt): $(tail -1 "$out")" >&2
    sleep 0.2
  done
  return 1
}
