#!/usr/bin/env python3
"""Two more hostile neighbours for bench/soak.sh, on 127.0.0.1 only, until a deadline.

    bench/soak_stalls.py --binary BINARY --port PORT --work DIR --seconds S

A service of its own (BINARY) whose standard error is a pipe of one page that nobody reads:
round after round, clients that each end with a connection-error line (a line that is not
UTF-8), then fresh clients that ask system.health with a 5 s deadline; none may go unanswered.
And against the soak's service (PORT), a chain of directories 1,000 deep with a Java file at
every hundredth level, warmed up and mapped again and again: each answer must list every one of
its files. It prints one line of counts at the end; everything it starts it stops by pid.
"""
import argparse
import fcntl
import json
import os
import socket
import subprocess
import sys
import threading
import time

from common import LOOPBACK, envelope, free_port, wait_for_start_line

F_SETPIPE_SZ = 1031
DEPTH = 1000


def fail_one(port):
    try:
        with socket.create_connection((LOOPBACK, port), timeout=5) as s:
            s.sendall(b"\xff\n")
            s.recv(16)
    except OSError:
        pass


def health_answered(port, request_id):
    try:
        with socket.create_connection((LOOPBACK, port), timeout=5) as s:
            s.settimeout(5)
            s.sendall(envelope("system.health", None, request_id))
            return b'"status":"ok"' in s.recv(65536)
    except OSError:
        return False


def ask(port, action, payload):
    with socket.create_connection((LOOPBACK, port), timeout=60) as s:
        s.settimeout(60)
        s.sendall(envelope(action, payload, "deep"))
        data = bytearray()
        while not data.endswith(b"\n"):
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
        return json.loads(data)


def build_chain(work):
    root = os.path.join(work, "deep")
    level = root
    files = []
    for depth in range(DEPTH):
        level = os.path.join(level, "d")
        os.makedirs(level, exist_ok=True)
        if depth % 100 == 99:
            path = os.path.join(level, f"Level{depth}.java")
            with open(path, "w") as out:
                out.write(f"class Level{depth} {{\n    void at{depth}() {{\n")
            files.append(path)
    return root, files


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--seconds", type=float, required=True)
    args = parser.parse_args()
    deadline = time.monotonic() + args.seconds
    counts = {"rounds": 0, "stalled_unanswered": 0, "deep_walks": 0, "deep_wrong": 0}
    root, files = build_chain(args.work)

    port = free_port()
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
    out_path = os.path.join(args.work, "stalled.out")
    with open(out_path, "wb") as out:
        stalled = subprocess.Popen([args.binary], stdout=out, stderr=write_end,
                                   env=dict(os.environ, VEXA_ADAPTER_ADDR=f"{LOOPBACK}:{port}"))
    os.close(write_end)
    try:
        wait_for_start_line(out_path, stalled.pid)
        while time.monotonic() < deadline:
            batch = [threading.Thread(target=fail_one, args=(port,)) for _ in range(20)]
            for thread in batch:
                thread.start()
            for thread in batch:
                thread.join()
            for i in range(3):
                if not health_answered(port, f"fresh-{counts['rounds']}-{i}"):
                    counts["stalled_unanswered"] += 1
            if counts["rounds"] % 10 == 0:
                counts["deep_walks"] += 1
                warmup = ask(args.port, "system.warmup", {"path": root})
                mapped = ask(args.port, "repo.map", {"path": root})
                listed = len(mapped.get("data", {}).get("files", [])) if mapped["data"] else -1
                if warmup["status"] != "ok" or listed != len(files):
                    counts["deep_wrong"] += 1
            counts["rounds"] += 1
            time.sleep(0.1)
    finally:
        stalled.kill()
        stalled.wait()
        os.close(read_end)
    print(" ".join(f"{k}={v}" for k, v in counts.items()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
