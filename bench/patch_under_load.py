#!/usr/bin/env python3
"""How long a small patch.apply waits while heavy requests keep every worker busy, on 127.0.0.1.

    bench/patch_under_load.py --binary build/release/vexa_adapter --root TREE
        [--heavy N] [--seconds 20] [--label TEXT]

Starts the binary, and runs --heavy clients (default: twice the processors) that each ask for
the map of --root again and again, reading every answer whole; meanwhile another client patches
a one-line file back and forth, one patch every 100 ms, and times each answer. Prints one line:
the patch latencies (median, 99th percentile, slowest), how many patches and maps were answered,
and the load average. Everything it starts it stops by pid.
"""
import argparse
import os
import socket
import sys
import tempfile
import threading
import time

from common import LOOPBACK, Service, envelope


def read_line(s, buffer):
    while b"\n" not in buffer:
        chunk = s.recv(1 << 20)
        if not chunk:
            raise OSError("closed")
        buffer += chunk
    line, _, rest = bytes(buffer).partition(b"\n")
    buffer[:] = rest
    return line


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--heavy", type=int, default=2 * os.cpu_count())
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--label", default="")
    args = parser.parse_args()

    try:
        service = Service(args.binary)
    except RuntimeError as failure:
        print(failure)
        return 1
    port = service.port
    scratch = tempfile.mkdtemp()
    target = os.path.join(scratch, "Small.java")
    with open(target, "w") as f:
        f.write("class Small { int x = 0; }\n")

    stop = threading.Event()
    maps = [0]

    def heavy():
        try:
            with socket.create_connection((LOOPBACK, port), timeout=300) as s:
                buffer = bytearray()
                while not stop.is_set():
                    s.sendall(envelope("repo.map", {"path": os.path.abspath(args.root)}, "m"))
                    read_line(s, buffer)
                    maps[0] += 1
        except OSError:
            pass

    threads = [threading.Thread(target=heavy, daemon=True) for _ in range(args.heavy)]
    for t in threads:
        t.start()
    time.sleep(1.0)  # every heavy client has its map running

    latencies = []
    with socket.create_connection((LOOPBACK, port), timeout=300) as s:
        buffer = bytearray()
        deadline = time.monotonic() + args.seconds
        flip = False
        while time.monotonic() < deadline:
            search, replace = ("x = 0", "x = 1") if not flip else ("x = 1", "x = 0")
            flip = not flip
            start = time.monotonic()
            s.sendall(envelope("patch.apply", {"target": target, "search_replace_blocks": [
                {"search": search, "replace": replace}]}, "p"))
            answer = read_line(s, buffer)
            latencies.append((time.monotonic() - start) * 1000)
            if b'"replacements":1' not in answer:
                print("patch failed:", answer[:200])
                break
            time.sleep(0.1)
    stop.set()
    service.stop()
    latencies.sort()

    def pct(p):
        return latencies[min(len(latencies) - 1, int(len(latencies) * p))] if latencies else 0

    load = open("/proc/loadavg").read().split()[:3]
    print(f"{args.label} heavy={args.heavy} patch_ms_p50={pct(0.5):.1f} "
          f"patch_ms_p99={pct(0.99):.1f} patch_ms_max={latencies[-1] if latencies else 0:.1f} "
          f"patches={len(latencies)} maps={maps[0]} load={' '.join(load)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
