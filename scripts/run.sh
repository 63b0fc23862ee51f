#!/usr/bin/env bash
# Runs Ostinel; when no JACK server answers, starts one on the dummy backend for the run.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$1; shift
server_pid=""
if ! JACK_NO_START_SERVER=1 jack_lsp >/dev/null 2>&1; then
  echo "No JACK server running; starting one on the dummy backend (48 kHz, 256 frames)."
  server_pid=$(bash "$here/jack-dummy.sh" start default 48000 256) || { echo "Could not start a JACK server" >&2; exit 1; }
fi
"$binary" "$@"
status=$?
[ -n "$server_pid" ] && bash "$here/jack-dummy.sh" stop "$server_pid"
exit $status
