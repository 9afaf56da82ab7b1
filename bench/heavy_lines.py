#!/usr/bin/env python3
"""A light client beside clients that send very long lines, all on one event loop.

    bench/heavy_lines.py BINARY... [--heavy 7] [--megabytes 60 | --bytes N] [--seconds 20]
        [--rounds 1] [--env NAME=VALUE ...]

For each BINARY in turn (round after round, so that a slow moment of the machine falls on all
of them alike), starts it on a free loopback port with its default loop fill, then opens
--heavy connections and one light one first, so that they share the first loop. Each heavy
connection sends, one after the other, patch.apply lines of --megabytes MiB (or --bytes), of
some 36,000 blocks a MiB (whose searches miss), and reads each answer before it sends the next. The light connection asks system.health, one request at a time with 5 ms between, for
--seconds once the first heavy line is on its way, and times each answer. Prints one line per
binary and round: the light client's latencies (median, 99th percentile, slowest, in ms), its
answers, and the heavy lines answered. Everything it starts it stops by pid.
"""
import argparse
import multiprocessing
import os
import socket
import sys
import tempfile
import time

from common import LOOPBACK, Service, envelope


def heavy_line(target, size, request_id):
    """A patch.apply line of at most `size` bytes, line feed included, as many blocks as fit."""
    block = b'{"search":"q","replace":"x"},'
    head = (b'{"version":"v0","request_id":"' + request_id.encode() +
            b'","trace_id":"t","source":"bench","target":"repo","action":"patch.apply",'
            b'"payload":{"target":"' + target.encode() + b'","search_replace_blocks":[')
    count = max(1, (size - len(head) - 4 + 1) // len(block))
    return head + block * (count - 1) + block[:-1] + b']}}\n'


def send_heavy(port, line, stop, answered):
    """Sends `line` and reads its answer, over and over, until `stop` is set or the service
    goes."""
    try:
        with socket.create_connection((LOOPBACK, port), timeout=120) as s:
            pending = b""
            while not stop.is_set():
                s.sendall(line)
                while b"\n" not in pending:
                    chunk = s.recv(1 << 16)
                    if not chunk:
                        return
                    pending += chunk
                pending = pending.split(b"\n", 1)[1]
                with answered.get_lock():
                    answered.value += 1
    except OSError:
        pass


def measure(binary, args, env, target):
    with Service(binary, env=env) as service:
        port = service.port
        line = heavy_line(target, args.bytes or args.megabytes << 20, "heavy")
        light = socket.create_connection((LOOPBACK, port), timeout=30)
        light.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        stop = multiprocessing.Event()
        answered = multiprocessing.Value("l", 0)
        senders = [multiprocessing.Process(target=send_heavy, args=(port, line, stop, answered))
                   for _ in range(args.heavy)]
        for sender in senders:
            sender.start()
        latencies = []
        failures = 0
        pending = b""
        deadline = time.monotonic() + args.seconds
        request = envelope("system.health", None, "light")
        while time.monotonic() < deadline:
            start = time.monotonic()
            try:
                light.sendall(request)
                while b"\n" not in pending:
                    chunk = light.recv(1 << 16)
                    if not chunk:
                        raise OSError("closed")
                    pending += chunk
                answer, pending = pending.split(b"\n", 1)
                if b'"status":"ok"' not in answer:
                    failures += 1
                latencies.append((time.monotonic() - start) * 1000)
            except OSError:
                failures += 1
                break
            time.sleep(0.005)
        stop.set()
        light.close()
        service.stop()
        for sender in senders:
            sender.join(timeout=30)
            if sender.is_alive():
                sender.kill()
                sender.join()
    latencies.sort()

    def pct(p):
        return latencies[min(len(latencies) - 1, int(len(latencies) * p))] if latencies else 0

    label = os.path.basename(os.path.dirname(os.path.abspath(binary)))
    return (f"label={label} heavy={args.heavy} line_bytes={len(line)} "
            f"health_ms_p50={pct(0.5):.2f} health_ms_p99={pct(0.99):.2f} "
            f"health_ms_max={latencies[-1] if latencies else 0:.2f} answers={len(latencies)} "
            f"failures={failures} heavy_answered={answered.value}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--heavy", type=int, default=7)
    parser.add_argument("--megabytes", type=int, default=60)
    parser.add_argument("--bytes", type=int, default=0, help="line size in bytes, for lines "
                        "just under or over a bound; overrides --megabytes")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--env", action="append", default=[])
    args = parser.parse_args()
    env = dict(pair.partition("=")[::2] for pair in args.env)
    with tempfile.TemporaryDirectory() as work:
        target = os.path.join(work, "Main.java")
        with open(target, "w") as f:
            f.write("class Main {}\n")
        print(f"load average {' '.join(open('/proc/loadavg').read().split()[:3])}", flush=True)
        for _ in range(args.rounds):
            for binary in args.binaries:
                print(measure(binary, args, env, target), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
