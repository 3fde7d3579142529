#!/usr/bin/env python3
"""Load check of the daemon's web server under slow and idle clients.

Starts the real daemon on loopback, opens IDLE connections that send nothing and SLOW connections
that dribble header bytes (one byte per client every 100 ms, reconnecting when the server ends
them; the slow ones from 127.0.0.1, the idle ones from 127.0.0.10-13), and meanwhile a normal
client on 127.0.0.2 requests /version and logs in, one after the other, for DURATION seconds. Prints p50/p99/max latency of both and the daemon's resident memory before and
after. Exits 1 when a request fails or a p99 is above 100 ms.

    bench/webapi/slow_clients.py [BUILD_DIR] [DURATION] [SLOW] [IDLE]
"""
import asyncio
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
duration = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
slow_count = int(sys.argv[3]) if len(sys.argv) > 3 else 64
idle_count = int(sys.argv[4]) if len(sys.argv) > 4 else 1000

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def memory(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                key, value = line.split(":")
                out[key] = int(value.split()[0])
    return out


async def request(port, method, path, body=b""):
    # From another address than the crowd's: one address holds only its share of the connections.
    reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=("127.0.0.2", 0))
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
    if body:
        head += f"Content-Length: {len(body)}\r\nContent-Type: application/json\r\n"
    writer.write(head.encode() + b"\r\n" + body)
    await writer.drain()
    data = await asyncio.wait_for(reader.read(), 10)
    writer.close()
    return int(data[9:12]) if data.startswith(b"HTTP/1.1 ") else 0


async def idle_client(port, stop, source):
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
            await reader.read()  # until the server ends it
            writer.close()
        except OSError:
            await asyncio.sleep(0.1)


async def slow_client(port, stop):
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(b"GET /version HTTP/1.1\r\nX-Slow: ")
            while not stop.is_set() and not reader.at_eof():
                writer.write(b"a")
                await writer.drain()
                await asyncio.sleep(0.1)
            writer.close()
        except OSError:
            await asyncio.sleep(0.1)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


async def main(port, pid):
    before = memory(pid)
    stop = asyncio.Event()
    # Four addresses share the idle connections, so that each holds fewer than its share.
    tasks = [asyncio.create_task(idle_client(port, stop, f"127.0.0.{10 + i % 4}")) for i in range(idle_count)]
    tasks += [asyncio.create_task(slow_client(port, stop)) for _ in range(slow_count)]
    await asyncio.sleep(1.0)  # let the crowd connect
    latencies = {"version": [], "login": []}
    failures = 0
    login = json.dumps({"user": "admin", "password": "bench-pw"}).encode()
    end = time.monotonic() + duration
    while time.monotonic() < end:
        for name, method, path, body in (("version", "GET", "/version", b""), ("login", "POST", "/api/login", login)):
            t0 = time.monotonic()
            try:
                status = await request(port, method, path, body)
            except (OSError, asyncio.TimeoutError):
                status = 0
            latencies[name].append((time.monotonic() - t0) * 1000)
            failures += status != 200
    after = memory(pid)
    stop.set()
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    print(f"slow clients {slow_count}, idle connections {idle_count}, {duration:.0f} s")
    ok = failures == 0
    for name, values in latencies.items():
        p99 = percentile(values, 99)
        ok = ok and p99 <= 100
        print(f"{name:8s} n={len(values):5d} p50={percentile(values, 50):6.2f} ms p99={p99:6.2f} ms max={max(values):7.2f} ms")
    print(f"failed requests {failures}")
    print(f"daemon VmRSS {before['VmRSS']} -> {after['VmRSS']} KiB (growth {after['VmRSS'] - before['VmRSS']} KiB), "
          f"VmHWM {after['VmHWM']} KiB")
    return ok


def run():
    binary = os.path.join(build, "kestor-modbus-server")
    if not os.access(binary, os.X_OK):
        print(f"missing {binary}", file=sys.stderr)
        return 2
    work = tempfile.mkdtemp()
    port = free_port()
    with open(os.path.join(work, "modbus-server.yml"), "w") as f:
        f.write(f"dataDir: data\nhttp:\n  listenAddr: 127.0.0.1:{port}\nmodbus:\n  disabled: true\n"
                f"chirpstack:\n  username: admin\n  password: bench-pw\n  broker: tcp://127.0.0.1:{free_port()}\n")
    log = open(os.path.join(work, "daemon.log"), "w")
    daemon = subprocess.Popen([os.path.abspath(binary)], cwd=work, stdout=log, stderr=subprocess.STDOUT,
                              env=dict(os.environ, HOME=work))
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or daemon.poll() is not None:
                    print("daemon did not start", file=sys.stderr)
                    return 2
                time.sleep(0.05)
        return 0 if asyncio.run(main(port, daemon.pid)) else 1
    finally:
        daemon.terminate()
        try:
            daemon.wait(15)
        except subprocess.TimeoutExpired:
            daemon.kill()
        shutil.rmtree(work, ignore_errors=True)


sys.exit(run())
