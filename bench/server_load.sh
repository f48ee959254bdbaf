#!/usr/bin/env bash
# Load benchmark of the web server with wrk, side by side with Debian's nginx
# serving a small file with connection close on the same machine: /healthz
# and a small plan at 32 and 200 connections, requests per second, latency
# percentiles, errors and the ratio to nginx. Then /healthz and a small plan
# while 300 slow-head, 200 silent or 100 stalled-body clients reconnect as
# fast as they can. Then the server's peak memory while it refuses a 64 MiB
# settings body. Prints figures; judging them is for the reader. Only
# 127.0.0.1 is ever contacted.
#
# Usage: bench/server_load.sh [path/to/quorvane] [seconds]
set -euo pipefail
program=$(realpath "${1:-build/quorvane}")
seconds=${2:-5}
here=$(cd "$(dirname "$0")/.." && pwd)

# wrk and nginx come from Debian (wrk, nginx-light); this script installs
# nothing. Without wrk the rows it measures are reported missing and the rest runs.
have_wrk=yes
command -v wrk >/dev/null || have_wrk=
have_nginx=yes
[ -x /usr/sbin/nginx ] || have_nginx=
[ -n "$have_wrk" ] || echo "wrk is not installed (Debian package wrk): the rows at 32 and 200 connections come from bench/many_clients.py, a slower client."
[ -n "$have_nginx" ] || echo "nginx is not installed (Debian package nginx-light): no comparison with it."

work=$(mktemp -d)
server_pid=
nginx_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# --- the program, with the token from its link line
HOME="$work" APPDATA="$work/appdata" "$program" --port 0 --no-browser >"$work/banner" 2>"$work/errors" &
server_pid=$!
link=
for _ in $(seq 100); do
  link=$(grep -o 'http://q-[a-z0-9]\{26\}\.localhost:[0-9]*/#token=[0-9a-f]\{64\}' "$work/banner" || true)
  [ -n "$link" ] && break
  sleep 0.1
done
[ -n "$link" ] || { echo "The server did not start: $(cat "$work/errors")" >&2; exit 1; }
# The link opens the page; scripts reach the API at the loopback address.
port=${link%%/#token=*}
port=${port##*:}
base=http://127.0.0.1:$port
token=${link##*token=}

# --- nginx: a small file, no keep-alive, as many workers as processors
nginx_port=
if [ -n "$have_nginx" ] && [ -n "$have_wrk" ]; then
  nginx_port=$(free_port)
  mkdir -p "$work/nginx/www" "$work/nginx/tmp"
  printf '{"ok":true}' >"$work/nginx/www/healthz"
  # nginx's workers run as another user when started by root: they must read the file.
  chmod 755 "$work" "$work/nginx" "$work/nginx/www"
  chmod 644 "$work/nginx/www/healthz"
  cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/www;
    default_type application/json;
  }
}
EOF
  /usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  nginx_pid=$!
  for _ in $(seq 50); do
    curl -s --max-time 1 "http://127.0.0.1:$nginx_port/healthz" >/dev/null && break
    sleep 0.1
  done
fi

# --- a small plan: the panorama fixture, posted by a wrk script
cat >"$work/plan.lua" <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
local f = io.open("$here/tests/data/requests/pano.json", "rb")
wrk.body = f:read("*a")
f:close()
EOF

run_wrk() {  # name connections url [extra wrk arguments] -> report in $work/wrk-<name>-<connections>
  local name=$1 connections=$2 url=$3
  shift 3
  wrk -t4 -c"$connections" -d"${seconds}s" --timeout 10s --latency "$@" "$url" >"$work/wrk-$name-$connections" 2>&1
}

rps_of() { awk '/^Requests\/sec:/ {print $2}' "$work/wrk-$1-$2"; }

report() {  # name connections
  local file="$work/wrk-$1-$2"
  local rps p50 p99 errors non2xx
  rps=$(rps_of "$1" "$2")
  p50=$(awk '$1 == "50%" {print $2}' "$file")
  p99=$(awk '$1 == "99%" {print $2}' "$file")
  errors=$(sed -n 's/^ *Socket errors: //p' "$file")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$file")
  printf '%-8s c=%-3s %10s requests/s  p50 %-8s p99 %-8s socket errors: %s, non-2xx: %s\n' \
    "$1" "$2" "${rps:-?}" "${p50:-?}" "${p99:-?}" "${errors:-none}" "${non2xx:-0}"
}

# Every request of wrk is whole at once: at 200 connections, more than the
# server's places, the rest wait in the listen queue and non-2xx stays 0.
for c in 32 200; do
  if [ -z "$have_wrk" ]; then
    printf '%-8s c=%-3s %s\n' healthz "$c" "$(python3 "$here/bench/many_clients.py" "$base/healthz" "$c" "$seconds")"
    printf '%-8s c=%-3s %s\n' plan "$c" "$(python3 "$here/bench/many_clients.py" "$base/api/plan" "$c" "$seconds" \
      "$here/tests/data/requests/pano.json" "$token")"
    continue
  fi
  [ -n "$nginx_port" ] && run_wrk nginx "$c" "http://127.0.0.1:$nginx_port/healthz"
  run_wrk healthz "$c" "$base/healthz"
  run_wrk plan "$c" "$base/api/plan" -s "$work/plan.lua"
  [ -n "$nginx_port" ] && report nginx "$c"
  report healthz "$c"
  report plan "$c"
  [ -n "$nginx_port" ] && awk -v h="$(rps_of healthz "$c")" -v p="$(rps_of plan "$c")" -v n="$(rps_of nginx "$c")" -v c="$c" \
    'BEGIN { if (n > 0) printf "c=%s: healthz %.2fx nginx, small plan %.2fx nginx\n", c, h / n, p / n }'
done

answer=$(curl -s --max-time 10 "$base/healthz" || true)
if kill -0 "$server_pid" 2>/dev/null && [ "$answer" = '{"ok":true}' ]; then
  echo "server alive after the load"
else
  echo "the server is not answering after the load (got '$answer')"
fi

# --- reconnecting clients: each kind keeps the places busy while the page's
# requests are timed (seconds, from connecting to the end of the reply)
port=${base##*:}
times_of() {  # label url [curl arguments] -> "median max" of five requests
  local label=$1 url=$2
  shift 2
  for _ in 1 2 3 4 5; do
    curl -s -o /dev/null --max-time 60 -w '%{time_total}\n' "$@" "$url" || echo 60
  done | sort -n | awk -v l="$label" '{ t[NR] = $1 } END { printf "%s median %.3f s max %.3f s", l, t[3], t[NR] }'
}
for abuse in slow-head:300 silent:200 stalled-body:100; do
  kind=${abuse%%:*}
  count=${abuse##*:}
  coproc clients { python3 "$here/tests/support/reconnecting_clients.py" "$port" "$kind" "$count"; }
  clients_pid=$clients_PID
  read -r _ <&"${clients[0]}"  # "ready"
  health=$(times_of healthz "$base/healthz")
  plan=$(times_of plan "$base/api/plan" -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data-binary "@$here/tests/data/requests/pano.json")
  closed=
  while read -r -t 0.2 _ n <&"${clients[0]}"; do closed=$n; done
  exec {clients[1]}>&-
  wait "$clients_pid" 2>/dev/null || true
  printf '%-13s x%-3s %s, %s (closed by the server so far: %s)\n' "$kind" "$count" "$health" "$plan" "${closed:-?}"
done

# --- peak memory while a 64 MiB settings body is refused
python3 - "$base" "$token" <<'EOF'
import socket, sys, urllib.parse
base, token = sys.argv[1], sys.argv[2]
host, port = urllib.parse.urlsplit(base).hostname, urllib.parse.urlsplit(base).port
size = 64 * 1024 * 1024
body = b'{"cfg":"' + b'x' * (size - 10) + b'"}'
head = (f"POST /api/settings HTTP/1.1\r\nHost: {host}:{port}\r\nAuthorization: Bearer {token}\r\n"
        f"Content-Length: {len(body)}\r\n\r\n").encode()
with socket.create_connection((host, port), timeout=60) as s:
    s.sendall(head + body)
    reply = b""
    while chunk := s.recv(65536):
        reply += chunk
print("64 MiB settings body answered:", reply.split(b"\r\n\r\n", 1)[-1].decode())
EOF
peak=$(awk '/^VmHWM:/ {print $2, $3}' "/proc/$server_pid/status")
echo "server peak memory (VmHWM) after the whole run: $peak"
