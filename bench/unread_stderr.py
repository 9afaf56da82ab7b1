#!/usr/bin/env python3
"""A service whose standard error nobody reads, against one or more service binaries.

    bench/unread_stderr.py BINARY... [--failing 2000] [--fresh 10]

For each BINARY, starts it on a free loopback port with standard error a pipe of one page that
this script does not read, then lets --failing clients each send a line that is not UTF-8 (each
ends with a "connection error" line), a few at a time, and then opens --fresh new connections,
each asking system.health with a 5 s deadline. Then it reads standard error, and prints one line
per binary: the failing clients the service closed, the fresh ones answered, the connection
error lines that came out and the count of those not reported. Everything it starts it stops by
pid.
"""
import argparse
import fcntl
import os
import socket
import subprocess
import sys
import threading
import time

from common import LOOPBACK, envelope, free_port, wait_for_start_line

F_SETPIPE_SZ = 1031


def fail_one(port, closed):
    try:
        with socket.create_connection((LOOPBACK, port), timeout=5) as s:
            s.sendall(b"\xff\n")
            if s.recv(16) == b"":
                closed.append(1)
    except OSError:
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--failing", type=int, default=2000)
    parser.add_argument("--fresh", type=int, default=10)
    args = parser.parse_args()
    for binary in args.binaries:
        port = free_port()
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
        out_path = f"/tmp/unread-stderr-{os.getpid()}-{port}.out"
        with open(out_path, "wb") as out:
            service = subprocess.Popen([binary], stdout=out, stderr=write_end,
                                       env=dict(os.environ, VEXA_ADAPTER_ADDR=f"{LOOPBACK}:{port}"))
        os.close(write_end)
        try:
            wait_for_start_line(out_path, service.pid)
            closed = []
            for start in range(0, args.failing, 50):
                batch = [threading.Thread(target=fail_one, args=(port, closed))
                         for _ in range(min(50, args.failing - start))]
                for thread in batch:
                    thread.start()
                for thread in batch:
                    thread.join()
            answered = 0
            for i in range(args.fresh):
                try:
                    with socket.create_connection((LOOPBACK, port), timeout=5) as s:
                        s.sendall(envelope("system.health", None, f"fresh-{i}"))
                        if b'"status":"ok"' in s.recv(65536):
                            answered += 1
                except OSError:
                    pass
            os.set_blocking(read_end, False)
            text = b""
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and b"not reported" not in text:
                try:
                    chunk = os.read(read_end, 65536)
                    if not chunk:
                        break
                    text += chunk
                except BlockingIOError:
                    time.sleep(0.05)
            lines = text.decode(errors="replace").splitlines()
            errors = sum(1 for line in lines if line.startswith("connection error from "))
            counts = [line for line in lines if line.endswith("not reported")]
            label = os.path.basename(os.path.dirname(os.path.abspath(binary)))
            print(f"label={label} failing={args.failing} closed={len(closed)} "
                  f"fresh_answered={answered}/{args.fresh} error_lines={errors} "
                  f"count_lines={'|'.join(counts) or 'none'}", flush=True)
        finally:
            service.kill()
            service.wait()
            os.close(read_end)
            os.unlink(out_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
