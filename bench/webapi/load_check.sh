#!/bin/sh
# Load check of the web API: a daemon-like host (webapi_host, the HTTP service with all routes)
# on loopback, driven by wrk from a second process with 64 concurrent connections for 10 s each
# on "/version" and on the authenticated "/api/health". Fails when any response is not 2xx or a
# socket error occurs. Prints requests per second and the host's peak resident memory (VmHWM).
#
#   bench/webapi/load_check.sh [BUILD_DIR] [DURATION] [CONNECTIONS]
# BUILD_DIR must hold the built target webapi_host (ninja -C BUILD_DIR webapi_host).
set -eu

build=${1:-build}
duration=${2:-10s}
connections=${3:-64}
host_bin="$build/tests/integration/webapi/webapi_host"
[ -x "$host_bin" ] || { echo "missing $host_bin (build the target webapi_host)" >&2; exit 2; }
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 2; }

dir=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$dir/config.yaml" <<CONF
dataDir: $dir/data
http:
  listenAddr: 127.0.0.1:$port
chirpstack:
  username: admin
  password: load-check
CONF
"$host_bin" --config "$dir/config.yaml" --root "$dir" > "$dir/host.log" 2>&1 &
pid=$!
i=0
until curl -s -o /dev/null "http://127.0.0.1:$port/version"; do
  i=$((i + 1)); [ $i -lt 100 ] || { cat "$dir/host.log"; exit 1; }; sleep 0.1
done
token=$(curl -s -X POST -d '{"user":"admin","password":"load-check"}' "http://127.0.0.1:$port/api/login" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')

status=0
run() {
  name=$1; shift
  out=$(wrk -t2 -c"$connections" -d"$duration" --latency "$@")
  rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
  total=$(echo "$out" | awk '/requests in/ {print $1}')
  non2xx=$(echo "$out" | awk '/Non-2xx or 3xx responses:/ {print $5}')
  sockerr=$(echo "$out" | awk '/Socket errors:/ {print}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  echo "$name: $total requests, $rps requests/s, p99 latency $p99, non-2xx ${non2xx:-0}${sockerr:+, $sockerr}"
  if [ -n "$non2xx" ] || [ -n "$sockerr" ]; then status=1; fi
}
run "GET /version" "http://127.0.0.1:$port/version"
run "GET /api/health (token)" -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/health"
echo "host peak resident memory: $(awk '/^VmHWM/ {print $2, $3}' /proc/$pid/status)"
exit $status
