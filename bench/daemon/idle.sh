#!/usr/bin/env bash
# Start-up time to the first "Http Server running at " line and idle resident memory of the daemon
# with 100 mapped devices (6 registers each), against a real mosquitto and the ChirpStack simulator,
# all on loopback. Usage: bench/daemon/idle.sh [build-dir]
set -euo pipefail
build=${1:-build}
dir=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
http=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$dir/m.conf"
/usr/sbin/mosquitto -c "$dir/m.conf" >/dev/null 2>&1 & pids+=($!)
"$build/tools/chirpstack-sim/chirpstack-sim" --listen 127.0.0.99:8080 >"$dir/sim.log" 2>&1 & pids+=($!)
{
  printf 'dataDir: %s/data\nhttp: {listenAddr: "127.0.0.1:%s"}\nmodbus: {disabled: true}\n' "$dir" "$http"
  printf 'chirpstack: {server: "http://127.0.0.99:8080", broker: "tcp://127.0.0.1:%s", username: admin, password: admin}\n' "$port"
  printf 'mapping:\n'
  for i in $(seq 0 99); do
    printf '  - devEUI: "70b3d57ed%07x"\n    appKey: "000102030405060708090a0b0c0d0e0f"\n    devProfile: temp-sensor-otaa\n    register:\n' "$i"
    base=$((i * 10))
    printf '      - {addr: %d, type: int16, value: object.temperature, factor: 10}\n' "$base"
    printf '      - {addr: %d, type: uint16, value: object.humidity}\n' $((base + 1))
    printf '      - {addr: %d, type: float32, value: object.temperature}\n' $((base + 2))
    printf '      - {addr: %d, type: uint16, value: "@age"}\n' $((base + 4))
    printf '      - {addr: %d, type: uint32, value: "@now"}\n' $((base + 5))
    printf '      - {addr: %d, port: 9, type: downlink, value: "0x01"}\n' $((base + 7))
  done
} >"$dir/modbus-server.yaml"
sleep 0.5
start=$(date +%s%N)
"$build/kestor-modbus-server" --config "$dir/modbus-server.yaml" >"$dir/daemon.log" 2>&1 & daemon=$!; pids+=($daemon)
until grep -q "Http Server running at " "$dir/daemon.log"; do sleep 0.005; done
ready=$(date +%s%N)
sleep 20   # provisioning of the 100 devices, first activation sync, then idle
rss=$(awk '/VmRSS/ {print $2}' /proc/$daemon/status)
hwm=$(awk '/VmHWM/ {print $2}' /proc/$daemon/status)
echo "start-up to 'Http Server running at': $(( (ready - start) / 1000000 )) ms"
echo "idle resident memory (100 devices): $((rss / 1024)) MiB (${rss} kB), peak ${hwm} kB"
echo "devices in the simulator: $(curl -s http://127.0.0.99:8080/sim/devices | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')"
