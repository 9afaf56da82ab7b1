"""What every bench script in Python shares: free loopback ports, a service started on one and
stopped by its pid, its start line waited for, request envelopes, the memory of a process, and
contenders measured in alternation.

Imported by the scripts beside it (they run as `python3 bench/NAME.py`, so this directory is on
the path).
"""
import json
import os
import select
import socket
import subprocess
import tempfile
import time

LOOPBACK = "127.0.0.1"
START_LINE = b"vexa_adapter listening on "


def free_port():
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def envelope(action, payload, request_id, trace_id="bench"):
    """One request line, as bytes."""
    return (json.dumps({"version": "v0", "request_id": request_id, "trace_id": trace_id,
                        "source": "bench", "target": "repo", "action": action,
                        "payload": payload}, separators=(",", ":")) + "\n").encode()


def status_kib(pid, key):
    """A field of /proc/PID/status in KiB (VmRSS, VmHWM, ...); 0 once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def wait_for_start_line(path, pid, timeout=20):
    """Waits until the file `path` (a service's standard output) holds the start line; raises
    when the process `pid` ends first or the time is up."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(path, "rb") as out:
                if START_LINE in out.read():
                    return
        except OSError:
            pass
        try:
            os.kill(pid, 0)
        except OSError:
            raise RuntimeError(f"the service (pid {pid}) exited before its start line")
        if time.monotonic() > deadline:
            raise RuntimeError(f"no start line from the service (pid {pid}) in {timeout} s")
        time.sleep(0.05)


class Service:
    """A service binary on a free loopback port, with VEXA_ADAPTER_ADDR and `env` set, started
    and waited for until its start line (a port taken between the pick and the bind is picked
    again), and stopped by its pid. `prefix` goes before the binary (a prlimit that execs it, so
    the pid stays the service's). Standard error goes to a file, read by stderr_text()."""

    def __init__(self, binary, env=None, cwd=None, prefix=(), timeout=20):
        for _ in range(5):
            self.port = free_port()
            self.address = f"{LOOPBACK}:{self.port}"
            environment = dict(os.environ, VEXA_ADAPTER_ADDR=self.address)
            environment.update(env or {})
            self.err = tempfile.TemporaryFile()
            self.process = subprocess.Popen([*prefix, binary], cwd=cwd, env=environment,
                                            stdout=subprocess.PIPE, stderr=self.err)
            self.pid = self.process.pid
            if self._started(timeout):
                return
            self.stop()
            if b"Address already in use" not in self._stderr_bytes():
                break
        raise RuntimeError("the service did not start: " + self.stderr_text()[:2000])

    def _started(self, timeout):
        deadline = time.monotonic() + timeout
        line = b""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 4096)
                if not chunk:
                    return False
                line += chunk
                if START_LINE in line:
                    return True
            elif self.process.poll() is not None:
                return False
        return False

    def _stderr_bytes(self):
        self.err.seek(0)
        return self.err.read()

    def stderr_text(self):
        return self._stderr_bytes().decode(errors="replace")

    def alive(self):
        return self.process.poll() is None

    def rss_kib(self):
        return status_kib(self.pid, "VmRSS")

    def peak_kib(self):
        return status_kib(self.pid, "VmHWM")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.stop()


def alternate(rounds, contenders):
    """Measures each (label, measure) of `contenders` in turn, round after round, so that a slow
    moment of the machine falls on all of them alike; returns {label: [one sample per round]}."""
    samples = {label: [] for label, _ in contenders}
    for _ in range(rounds):
        for label, measure in contenders:
            samples[label].append(measure())
    return samples
