#!/usr/bin/env bash
# Starts or stops a JACK server on the dummy backend.
#   jack-dummy.sh start [name] [rate] [period]   prints the server's process id once it answers
#   jack-dummy.sh stop <pid>                     SIGTERM, then wait for it to exit
set -euo pipefail
cmd=${1:-}
case "$cmd" in
  start)
    name=${2:-default}; rate=${3:-48000}; period=${4:-256}
    log=$(mktemp /tmp/ostinel-jackd.XXXXXX.log)
    jackd --no-realtime -n "$name" -d dummy -r "$rate" -p "$period" >"$log" 2>&1 &
    pid=$!
    # The server answers 150-250 ms after start; jack_lsp without autostart fails at once until then.
    for _ in $(seq 1 200); do
      if JACK_NO_START_SERVER=1 JACK_DEFAULT_SERVER="$name" jack_lsp >/dev/null 2>&1; then
        echo "$pid"; exit 0
      fi
      kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
      sleep 0.02
    done
    kill -TERM "$pid" 2>/dev/null || true
    cat "$log" >&2
    exit 1
    ;;
  stop)
    pid=${2:?process id}
    kill -TERM "$pid" 2>/dev/null || exit 0
    for _ in $(seq 1 250); do kill -0 "$pid" 2>/dev/null || exit 0; sleep 0.02; done
    kill -KILL "$pid" 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 start [name] [rate] [period] | stop <pid>" >&2; exit 2 ;;
esac
