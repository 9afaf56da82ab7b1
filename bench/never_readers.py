#!/usr/bin/env python3
"""Clients that ask for a large map and never read it, against one service, on 127.0.0.1.

    bench/never_readers.py --binary build/release/vexa_adapter --root TREE
        [--clients 100] [--seconds 30] [--address-space 3G] [--env NAME=VALUE ...]

Starts the binary (under `prlimit --as=...` when --address-space is given), opens --clients
connections that each send one repo.map of --root and then read nothing, and for --seconds
samples the service's RSS every 100 ms and times a GET /health on a fresh connection every
50 ms. Then it closes the clients, maps the root once more and reads the answer whole. Prints
one line of figures: peak RSS (VmHWM) and RSS at the end of the hold, /health latencies
(median, 99th percentile, slowest, failures), whether the service lived through it, and the
length of the last map. Exit status 1 when the service died or the last map was not answered.
Everything it starts it stops by pid.
"""
import argparse
import os
import signal
import socket
import subprocess
import sys
import time

from common import LOOPBACK, Service, envelope, status_kib


def map_line(root, request_id):
    return envelope("repo.map", {"path": root}, request_id)


def health_once(port):
    start = time.monotonic()
    with socket.create_connection((LOOPBACK, port), timeout=5) as s:
        s.sendall(b"GET /health HTTP/1.1\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    if not data.startswith(b"HTTP/1.1 200 OK"):
        raise OSError("no health answer")
    return (time.monotonic() - start) * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--clients", type=int, default=100)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--address-space", default="")
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("--label", default="")
    args = parser.parse_args()

    env = {}
    for pair in args.env:
        name, _, value = pair.partition("=")
        env[name] = value
    prefix = ()
    if args.address_space:
        # In bytes: this prlimit (util-linux 2.38) crashes on a suffix such as "3G".
        units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
        text = args.address_space.upper()
        limit = int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text)
        prefix = ("prlimit", f"--as={limit}", "--")
    try:
        # prlimit execs the binary, so the pid is the service's own.
        runner = Service(args.binary, env=env, prefix=prefix)
    except RuntimeError as failure:
        print(failure)
        return 1
    service, port = runner.process, runner.port

    root = os.path.abspath(args.root)
    clients = []
    for c in range(args.clients):
        s = socket.create_connection((LOOPBACK, port), timeout=10)
        s.sendall(map_line(root, f"n{c}"))
        clients.append(s)

    latencies = []
    failures = 0
    peak_rss = 0
    deadline = time.monotonic() + args.seconds
    next_sample = 0.0
    while time.monotonic() < deadline and service.poll() is None:
        now = time.monotonic()
        if now >= next_sample:
            peak_rss = max(peak_rss, status_kib(service.pid, "VmRSS"))
            next_sample = now + 0.1
        try:
            latencies.append(health_once(port))
        except OSError:
            failures += 1
        time.sleep(0.05)
    alive = service.poll() is None
    hold_rss = status_kib(service.pid, "VmRSS") if alive else 0
    hwm = status_kib(service.pid, "VmHWM") if alive else 0

    for s in clients:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()
    last_map = 0
    if alive:
        try:
            with socket.create_connection((LOOPBACK, port), timeout=120) as s:
                s.sendall(map_line(root, "last"))
                data = bytearray()
                while not data.endswith(b"\n"):
                    chunk = s.recv(1 << 20)
                    if not chunk:
                        break
                    data += chunk
                last_map = len(data) if data.endswith(b"\n") and b'"status":"ok"' in data[:200] else 0
        except OSError:
            last_map = 0
    alive = service.poll() is None
    if alive:
        service.send_signal(signal.SIGTERM)
    try:
        status = service.wait(timeout=15)
    except subprocess.TimeoutExpired:
        service.kill()
        status = service.wait()

    latencies.sort()
    def pct(p):
        return latencies[min(len(latencies) - 1, int(len(latencies) * p))] if latencies else 0
    print(f"{args.label} clients={args.clients} hwm_kib={hwm} peak_rss_kib={peak_rss} "
          f"hold_rss_kib={hold_rss} health_ms_p50={pct(0.5):.1f} health_ms_p99={pct(0.99):.1f} "
          f"health_ms_max={latencies[-1] if latencies else 0:.1f} health_probes={len(latencies)} "
          f"health_failures={failures} alive={int(alive)} exit={status} last_map_bytes={last_map}")
    tail = runner.stderr_text().strip().splitlines()
    if tail:
        print("  stderr:", " | ".join(tail[-3:]))
    return 0 if alive and last_map > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
