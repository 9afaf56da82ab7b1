#!/usr/bin/env python3
"""Faulty clients for bench/soak.sh, on 127.0.0.1 only, until a deadline.

Each round opens a few connections that misbehave in the ways a hostile or broken client
does: invalid UTF-8, a line over the 64 MiB bound, an HTTP request that is refused, half a
line left hanging and then a reset, a pipeline that is never read, a good request cut by
a reset, a request sent with the end of sending (it must be answered and the connection
closed), and an urgent byte between two lines (both must be answered). With --map-root, clients
also ask for the map of that (large) tree and never read it, or read it 16 KiB a round, a few at
a time, each held for a while and then reset, and one reader in every few rounds takes the whole
map and checks it is the same as the first. It prints one line of counts at the end.
Every loop is bounded by --seconds.
"""
import argparse
import socket
import time

from common import LOOPBACK, envelope

HEALTH = (b'{"version":"v0","request_id":"f","trace_id":"t","source":"soak","target":"repo",'
          b'"action":"system.health","payload":null}\n')


def connect(port):
    s = socket.create_connection((LOOPBACK, port), timeout=10)
    s.settimeout(10)
    return s


def read_to_end(s):
    try:
        while s.recv(65536):
            pass
    except OSError:
        pass


def invalid_utf8(port):
    with connect(port) as s:
        s.sendall(b'\xff\xfe not text\n')
        read_to_end(s)


def over_long_line(port):
    with connect(port) as s:
        block = b'[' + b'0,' * (1 << 19)
        sent = 0
        try:
            while sent <= (64 << 20) + len(block):
                s.sendall(block)
                sent += len(block)
        except OSError:
            pass
        read_to_end(s)


def refused_http(port):
    with connect(port) as s:
        s.sendall(b'POST / HTTP/1.1\r\nHost: x\r\n\r\n')
        read_to_end(s)


def half_line_then_reset(port):
    s = connect(port)
    s.sendall(HEALTH[:40])
    time.sleep(0.05)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b'\x01\x00\x00\x00\x00\x00\x00\x00')
    s.close()


def pipeline_never_read(port):
    s = connect(port)
    s.setblocking(False)
    try:
        for _ in range(2000):
            s.send(HEALTH)
    except OSError:
        pass
    time.sleep(0.05)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b'\x01\x00\x00\x00\x00\x00\x00\x00')
    s.close()


def half_closer(port):
    """A request and the end of sending together: answered, then the connection closes."""
    with connect(port) as s:
        s.sendall(HEALTH)
        s.recv(65536, socket.MSG_PEEK)
        s.sendall(HEALTH)
        s.shutdown(socket.SHUT_WR)
        s.settimeout(5)
        answers = b''
        try:
            while True:
                part = s.recv(65536)
                if not part:
                    return answers.count(b'\n') == 2
                answers += part
        except socket.timeout:
            return False


def urgent_byte(port):
    """A line, one urgent byte and a second line: both lines are answered."""
    with connect(port) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(HEALTH)
        s.send(b'!', socket.MSG_OOB)
        s.sendall(HEALTH)
        s.settimeout(5)
        answers = b''
        try:
            while answers.count(b'\n') < 2:
                part = s.recv(65536)
                if not part:
                    break
                answers += part
        except socket.timeout:
            pass
        return answers.count(b'\n') == 2


def map_line(root, request_id):
    return envelope("repo.map", {"path": root}, request_id, "t")


def never_read_map(port, root):
    """A client that asks for the map and reads nothing; the caller resets it later."""
    s = socket.create_connection((LOOPBACK, port), timeout=10)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(map_line(root, "never"))
    return s


def trickle_reader(port, root):
    """A client that takes its map 16 KiB at a time; the caller reads on with trickle()."""
    s = socket.create_connection((LOOPBACK, port), timeout=10)
    s.sendall(map_line(root, "trickle"))
    s.setblocking(False)
    return s


def trickle(s):
    try:
        s.recv(16 << 10)
    except BlockingIOError:
        pass


def reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b'\x01\x00\x00\x00\x00\x00\x00\x00')
    s.close()


def read_map(port, root):
    with socket.create_connection((LOOPBACK, port), timeout=120) as s:
        s.settimeout(120)
        s.sendall(map_line(root, "whole"))
        data = bytearray()
        while not data.endswith(b"\n"):
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
        return bytes(data)


def discovery(port):
    with connect(port) as s:
        s.sendall(b'GET /health HTTP/1.1\r\n\r\n')
        answer = b''
        while True:
            part = s.recv(65536)
            if not part:
                break
            answer += part
        return answer.startswith(b'HTTP/1.1 200 OK')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--port', type=int, required=True)
    parser.add_argument('--seconds', type=float, required=True)
    parser.add_argument('--long-line-every', type=int, default=20)
    parser.add_argument('--map-root', default='')
    parser.add_argument('--never-readers', type=int, default=20)
    parser.add_argument('--hold-rounds', type=int, default=25)
    args = parser.parse_args()
    deadline = time.monotonic() + args.seconds
    counts = {'rounds': 0, 'discovery_failed': 0, 'errors': 0, 'half_closers_left_open': 0,
              'urgent_lines_lost': 0}
    held = []  # (round opened, socket) of never-reading map clients
    trickling = []  # (round opened, socket) of clients that read their maps slowly
    first_map = None
    if args.map_root:
        counts.update({'never_readers': 0, 'maps_read': 0, 'maps_wrong': 0})
        first_map = read_map(args.port, args.map_root)
        if not first_map.endswith(b"\n") or b'"status":"ok"' not in first_map[:300]:
            counts['maps_wrong'] += 1
    while time.monotonic() < deadline:
        try:
            invalid_utf8(args.port)
            refused_http(args.port)
            half_line_then_reset(args.port)
            pipeline_never_read(args.port)
            if counts['rounds'] % args.long_line_every == 0:
                over_long_line(args.port)
            if not discovery(args.port):
                counts['discovery_failed'] += 1
            if not half_closer(args.port):
                counts['half_closers_left_open'] += 1
            if not urgent_byte(args.port):
                counts['urgent_lines_lost'] += 1
            if args.map_root:
                while held and held[0][0] + args.hold_rounds <= counts['rounds']:
                    reset(held.pop(0)[1])
                if len(held) < args.never_readers:
                    held.append((counts['rounds'], never_read_map(args.port, args.map_root)))
                    counts['never_readers'] += 1
                while trickling and trickling[0][0] + args.hold_rounds <= counts['rounds']:
                    reset(trickling.pop(0)[1])
                if len(trickling) < 4:
                    trickling.append((counts['rounds'], trickle_reader(args.port, args.map_root)))
                for _, slow in trickling:
                    trickle(slow)
                if counts['rounds'] % 10 == 5:
                    counts['maps_read'] += 1
                    if read_map(args.port, args.map_root) != first_map:
                        counts['maps_wrong'] += 1
        except OSError:
            counts['errors'] += 1
        counts['rounds'] += 1
        time.sleep(0.2)
    for _, s in held + trickling:
        reset(s)
    print(' '.join(f'{k}={v}' for k, v in counts.items()))


if __name__ == '__main__':
    main()
