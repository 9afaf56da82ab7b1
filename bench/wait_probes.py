#!/usr/bin/env python3
"""Probes of the service's waits, against one or more release binaries in turn, on 127.0.0.1:

    python3 bench/wait_probes.py BINARY [BINARY...] [--cases a,b]

- halfclose-eof: 25 clients each connect, and once the service waits for their first line, send
  a request and the end of their sending in one go; counts
  the answers, and the connections the service closed within 2 s of its answer;
- urgent-byte: 40 clients each send a line, one urgent (MSG_OOB) byte and a second line; counts
  the second lines answered within 2 s;
- halfclose-leak: under an open-files limit of 256, 300 clients send a request, half-close and
  leave once answered; counts the service's sockets in CLOSE-WAIT 2 s after the last has gone,
  and the system.health requests of 10 new clients answered within 2 s;
- patch-lock-pool: processors + 2 patches of one 400 MB file at once, then 1 s later a patch of
  another small file and a map of a 20-file tree: how long each of those two takes.

Prints one line per case and binary. Every service it starts is stopped by its pid.
"""
import argparse
import os
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import LOOPBACK, Service, envelope  # noqa: E402


def health_line(request_id):
    return envelope("system.health", None, request_id)


def connect(port, timeout=5):
    s = socket.create_connection((LOOPBACK, port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_lines(s, count, deadline):
    """Reads until `count` line feeds or the deadline; returns (lines, closed_by_peer)."""
    data = b""
    while data.count(b"\n") < count:
        left = deadline - time.monotonic()
        if left <= 0:
            return data.count(b"\n"), False
        s.settimeout(left)
        try:
            part = s.recv(1 << 16)
        except (socket.timeout, ConnectionResetError):
            return data.count(b"\n"), False
        if not part:
            return data.count(b"\n"), True
        data += part
    return count, False


def closed_within(s, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        s.settimeout(max(deadline - time.monotonic(), 0.01))
        try:
            if not s.recv(1 << 16):
                return True
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
    return False


def halfclose_eof(binary):
    with Service(binary) as service:
        answered = closed = 0
        for i in range(25):
            s = connect(service.port)
            time.sleep(0.05)  # the service waits for its first line by now
            s.sendall(health_line(f"h-{i}"))
            s.shutdown(socket.SHUT_WR)
            lines, was_closed = read_lines(s, 1, time.monotonic() + 2)
            answered += lines
            closed += 1 if was_closed or closed_within(s, 2) else 0
            s.close()
        return f"answered {answered} of 25, closed by the service {closed} of 25"


def urgent_byte(binary):
    with Service(binary) as service:
        second = 0
        for i in range(40):
            s = connect(service.port)
            time.sleep(0.05)
            s.sendall(health_line(f"u-{i}-1"))
            s.send(b"!", socket.MSG_OOB)
            s.sendall(health_line(f"u-{i}-2"))
            lines, _ = read_lines(s, 2, time.monotonic() + 2)
            second += 1 if lines >= 2 else 0
            s.close()
        return f"second line answered {second} of 40"


def close_wait_sockets(pid, port):
    """Sockets of the service's port in CLOSE-WAIT (state 08 in /proc/net/tcp)."""
    count = 0
    with open(f"/proc/{pid}/net/tcp") as table:
        for row in table.readlines()[1:]:
            fields = row.split()
            local_port = int(fields[1].split(":")[1], 16)
            if local_port == port and fields[3] == "08":
                count += 1
    return count


def halfclose_leak(binary):
    prefix = ("prlimit", "--nofile=256:256", "--")
    with Service(binary, prefix=prefix) as service:
        clients = []
        for i in range(300):
            try:
                clients.append(connect(service.port, timeout=2))
            except OSError:
                pass
        time.sleep(0.2)  # every connection waits for its first line by now
        for i, s in enumerate(clients):
            try:
                s.sendall(health_line(f"l-{i}"))
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass  # closed past the descriptor cap
        for s in clients:
            read_lines(s, 1, time.monotonic() + 2)
            s.close()
        time.sleep(2)
        left = close_wait_sockets(service.pid, service.port)
        served = 0
        for i in range(10):
            try:
                s = connect(service.port, timeout=2)
                s.sendall(health_line(f"n-{i}"))
                lines, _ = read_lines(s, 1, time.monotonic() + 2)
                served += lines
                s.close()
            except OSError:
                pass
        return (f"{len(clients)} clients; CLOSE-WAIT 2 s after they left: {left}; "
                f"new clients served {served} of 10")


def ask_timed(port, action, payload, results, key):
    start = time.monotonic()
    s = connect(port, timeout=120)
    s.sendall(envelope(action, payload, key))
    lines, _ = read_lines(s, 1, start + 120)
    results[key] = (time.monotonic() - start, lines == 1)
    s.close()


def patch_lock_pool(binary):
    with tempfile.TemporaryDirectory(dir="/dev/shm") as work:
        big = os.path.join(work, "Big.java")
        line = b"    int value = 1; // " + b"x" * 77 + b"\n"
        with open(big, "wb") as out:
            out.write(b"class Big {\n")
            block = line * 10000
            for _ in range(400 * 1000 * 1000 // len(block)):
                out.write(block)
            out.write(b"}\n")
        small = os.path.join(work, "Small.java")
        with open(small, "w") as out:
            out.write("class Small {\n    int a = 1;\n}\n")
        tree = os.path.join(work, "tree")
        os.mkdir(tree)
        for i in range(20):
            with open(os.path.join(tree, f"T{i}.java"), "w") as out:
                out.write(f"class T{i} {{\n    void m() {{\n    }}\n}}\n")
        with Service(binary) as service:
            results = {}
            heavy = []
            for i in range(os.cpu_count() + 2):
                forward = i % 2 == 0
                search, replace = ("class Big {", "class Big  {") if forward else \
                    ("class Big  {", "class Big {")
                payload = {"target": big,
                           "search_replace_blocks": [{"search": search, "replace": replace}]}
                t = threading.Thread(target=ask_timed,
                                     args=(service.port, "patch.apply", payload, results, f"b{i}"))
                t.start()
                heavy.append(t)
            time.sleep(1)
            light = [
                threading.Thread(target=ask_timed, args=(
                    service.port, "patch.apply",
                    {"target": small,
                     "search_replace_blocks": [{"search": "int a = 1;", "replace": "int a = 2;"}]},
                    results, "small-patch")),
                threading.Thread(target=ask_timed, args=(
                    service.port, "repo.map", {"path": tree}, results, "map")),
            ]
            for t in light:
                t.start()
            for t in light + heavy:
                t.join()
            return (f"small patch {results['small-patch'][0]:.2f} s, "
                    f"map of 20 files {results['map'][0]:.2f} s "
                    f"(beside {len(heavy)} patches of a 400 MB file)")


CASES = {
    "halfclose-eof": halfclose_eof,
    "urgent-byte": urgent_byte,
    "halfclose-leak": halfclose_leak,
    "patch-lock-pool": patch_lock_pool,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--cases", default=",".join(CASES))
    args = parser.parse_args()
    for name in args.cases.split(","):
        for binary in args.binaries:
            label = os.path.basename(os.path.dirname(os.path.dirname(os.path.dirname(
                os.path.abspath(binary)))))
            print(f"{name} [{label}]: {CASES[name](binary)}", flush=True)


if __name__ == "__main__":
    main()
