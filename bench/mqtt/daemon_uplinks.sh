#!/usr/bin/env bash
# Sustained uplinks through a real mosquitto broker into the daemon's registers.
#
#   bench/mqtt/daemon_uplinks.sh [BUILD_DIR] [UPLINKS]      (defaults: build 50000)
#
# Starts mosquitto and the daemon (Modbus off, ChirpStack REST unreachable, one mapped device) on
# loopback ports, publishes UPLINKS ChirpStack v3 uplink events (QoS 0, ~600 bytes) with
# mosquitto_pub as fast as it can, and waits until the daemon's mqtt_received metric has counted
# them all. Reports uplinks per second, the daemon's CPU time and peak resident memory, messages the
# broker did not deliver, and messages delivered but not taken by the store ("Saving json data" log
# lines against mqtt_received). The daemon's log goes to a file, as on the box.
set -euo pipefail

BUILD=${1:-build}
N=${2:-50000}
DAEMON=$BUILD/kestor-modbus-server
[ -x "$DAEMON" ] || { echo "no daemon at $DAEMON" >&2; exit 2; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
MQTT_PORT=$(free_port)
HTTP_PORT=$(free_port)

cat > "$tmp/mosquitto.conf" <<CONF
listener $MQTT_PORT 127.0.0.1
allow_anonymous true
persistence false
max_queued_messages 0
CONF
/usr/sbin/mosquitto -c "$tmp/mosquitto.conf" > "$tmp/mosquitto.log" 2>&1 &
pids+=($!)

mkdir -p "$tmp/data"
cat > "$tmp/modbus-server.yml" <<CONF
dataDir: $tmp/data
http:
  listenAddr: 127.0.0.1:$HTTP_PORT
modbus:
  disabled: true
chirpstack:
  broker: tcp://127.0.0.1:$MQTT_PORT
  server: http://127.0.0.1:9
mapping:
  - devEUI: "0102030405060708"
    register:
      - {addr: 10, type: float32, value: objectJSON.temperature}
      - {addr: 12, type: uint16, value: objectJSON.humidity}
      - {addr: 13, type: uint16, value: fCnt}
CONF
"$DAEMON" --config "$tmp/modbus-server.yml" > "$tmp/daemon.log" 2>&1 &
DPID=$!
pids+=($DPID)

wait_for() {  # wait_for SECONDS COMMAND...
  local until=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $until ] || return 1
    sleep 0.05
  done
}
wait_for 20 grep -q "Subscribed to topic: 'application/+/device/+/event/up'" "$tmp/daemon.log" ||
  { echo "daemon did not subscribe; log:" >&2; tail -20 "$tmp/daemon.log" >&2; exit 1; }

received() { curl -s "http://127.0.0.1:$HTTP_PORT/metrics" | awk '$1 == "mqtt_received" { printf "%d", $2 }'; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$DPID/stat"; }

python3 - "$N" > "$tmp/uplinks.txt" <<'PY'
import json, sys
n = int(sys.argv[1])
for i in range(n):
    print(json.dumps({
        "applicationID": "1", "applicationName": "building", "deviceName": "room-%d" % (i % 100),
        "devEUI": "0102030405060708",
        "rxInfo": [{"gatewayID": "b827ebfffe8b2c3d", "uplinkID": "6e3d5b6a-0000-4000-8000-000000000000",
                    "name": "gw", "rssi": -57, "loRaSNR": 9.5,
                    "location": {"latitude": 52.1, "longitude": 5.1, "altitude": 0}}],
        "txInfo": {"frequency": 868100000, "dr": 5}, "adr": True, "fCnt": i % 65536, "fPort": 2,
        "data": "AQIDBA==", "objectJSON": json.dumps({"temperature": 21.5, "humidity": i % 100})},
        separators=(",", ":")))
PY

base=$(received)
ticks0=$(cpu_ticks)
t0=$(date +%s.%N)
mosquitto_pub -h 127.0.0.1 -p "$MQTT_PORT" -t application/1/device/0102030405060708/event/up -l < "$tmp/uplinks.txt"
tp=$(date +%s.%N)
wait_for 120 bash -c "[ \"\$(curl -s http://127.0.0.1:$HTTP_PORT/metrics | awk '\$1 == \"mqtt_received\" { printf \"%d\", \$2 }')\" -ge $((base + N)) ]" || true
t1=$(date +%s.%N)
sleep 0.5  # anything still arriving is counted, not lost
got=$(( $(received) - base ))
ticks1=$(cpu_ticks)
hz=$(getconf CLK_TCK)
saved=$(grep -c "Saving json data" "$tmp/daemon.log" || true)
refused=$(grep -c "Failed to save uplink data" "$tmp/daemon.log" || true)
peak_kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$DPID/status")

python3 - "$N" "$got" "$saved" "$refused" "$t0" "$t1" "$ticks0" "$ticks1" "$hz" "$peak_kib" "$tp" <<'PY'
import sys
tp = float(sys.argv[11])
n, got, saved, refused = map(int, sys.argv[1:5])
t0, t1 = float(sys.argv[5]), float(sys.argv[6])
ticks = int(sys.argv[8]) - int(sys.argv[7]); hz = int(sys.argv[9]); peak = int(sys.argv[10])
secs = t1 - t0
cpu = ticks / hz
print(f"uplinks published      {n}")
print(f"received by daemon     {got}  (not delivered by the broker: {n - got})")
print(f"taken by the store     {saved}  (delivered but not taken: {got - saved}; refused: {refused})")
print(f"elapsed                {secs:.2f} s  (of which the publisher alone took {tp - t0:.2f} s)")
print(f"uplinks per second     {got / secs:.0f}")
print(f"daemon CPU             {cpu:.2f} s  ({cpu / secs * 100:.0f}% of one core, {cpu * 1e6 / max(got, 1):.0f} us per uplink)")
print(f"daemon peak RSS        {peak / 1024:.1f} MiB")
PY
