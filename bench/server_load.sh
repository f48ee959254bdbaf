#!/usr/bin/env bash
# Load test of the web server with wrk: /healthz at 32 connections must give
# no socket errors and no non-2xx replies; at 200 connections (beyond the 65
# served at a time) the server must still answer afterwards. Prints requests
# per second and latency percentiles. Only 127.0.0.1 is ever contacted.
#
# Usage: bench/server_load.sh [path/to/quorvane] [seconds]
set -euo pipefail
program=${1:-build/quorvane}
seconds=${2:-5}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)." >&2; exit 2; }

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

HOME="$work" APPDATA="$work/appdata" "$program" --port 0 --no-browser >"$work/banner" 2>"$work/errors" &
server_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's|.*http://127\.0\.0\.1:\([0-9]*\) .*|\1|p' "$work/banner")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "The server did not start: $(cat "$work/errors")" >&2; exit 1; }
url="http://127.0.0.1:$port/healthz"

run_wrk() {  # connections -> wrk's report in $work/wrk-<connections>
  wrk -t4 -c"$1" -d"${seconds}s" --timeout 10s --latency "$url" >"$work/wrk-$1" 2>&1
}

report() {  # connections
  local file="$work/wrk-$1"
  local rps p50 p90 p99 errors non2xx
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$file")
  p50=$(awk '$1 == "50%" {print $2}' "$file")
  p90=$(awk '$1 == "90%" {print $2}' "$file")
  p99=$(awk '$1 == "99%" {print $2}' "$file")
  errors=$(sed -n 's/^ *Socket errors: //p' "$file")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$file")
  echo "healthz c=$1: ${rps:-?} requests/s, latency p50 ${p50:-?} p90 ${p90:-?} p99 ${p99:-?}," \
       "socket errors: ${errors:-none}, non-2xx: ${non2xx:-0}"
}

status=0
run_wrk 32
report 32
if grep -q 'Socket errors\|Non-2xx' "$work/wrk-32"; then
  echo "FAIL: errors or non-2xx replies at 32 connections" >&2
  cat "$work/wrk-32" >&2
  status=1
fi

run_wrk 200
report 200
answer=$(curl -s --max-time 10 "$url" || true)
if ! kill -0 "$server_pid" 2>/dev/null || [ "$answer" != '{"ok":true}' ]; then
  echo "FAIL: the server is not answering after 200 connections (got '$answer')" >&2
  status=1
else
  echo "server alive after 200 connections"
fi
exit $status
