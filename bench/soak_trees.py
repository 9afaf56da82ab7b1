#!/usr/bin/env python3
"""Hostile repositories for bench/soak.sh, on 127.0.0.1 only, until a deadline.

Builds, under --work, an allowed root and a directory outside it, then runs against a service
confined to the allowed root (VEXA_ADAPTER_ROOTS=<work>/allowed):

- swapping links: a thread exchanges allowed/d with a link to outside (renameat2 with
  RENAME_EXCHANGE) over and over, while clients patch a file below d and map, look up and warm
  up both d and the whole root; no answer may hold anything from outside, and nothing outside
  may change;
- link graphs: warm-ups of a chain of directories each holding two links to the next, which
  must end with the walk's bound;
- registry spellings: warm-ups of one tree through a thousand links, each a root of its own,
  which the registry's bound keeps in memory.

Prints one line of counts at the end; `leaks`, `wrong` and `outside_changed` must be 0.
"""
import argparse
import ctypes
import os
import socket
import threading
import time

from common import LOOPBACK, envelope

MARKER = b'Leaked'
OUTSIDE_METHOD = b'leakedMethod('
RENAME_EXCHANGE = 2
AT_FDCWD = -100
GRAPH_DEPTH = 22
SPELLINGS = 1000

libc = ctypes.CDLL(None, use_errno=True)


def exchange(a, b):
    return libc.renameat2(AT_FDCWD, a.encode(), AT_FDCWD, b.encode(), RENAME_EXCHANGE) == 0


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w') as f:
        f.write(text)


def build(work):
    allowed = os.path.join(work, 'allowed')
    outside = os.path.join(work, 'outside')
    write(os.path.join(allowed, 'd', 'Victim.java'), 'class Victim {\n  void inside() {\n}\n')
    write(os.path.join(allowed, 'd', 'sub', 'Deep.java'), 'class Victim {}\n')
    for i in range(8):
        write(os.path.join(allowed, 'd', f'p{i}', 'q', f'F{i}.java'), f'class F{i} {{}}\n')
    write(os.path.join(outside, 'LeakedName.java'),
          'class LeakedClass {\n  void leakedMethod() {\n}\n')
    write(os.path.join(outside, 'Victim.java'), 'class Victim { Leaked }\n')
    write(os.path.join(outside, 'sub', 'Deep.java'), 'class Victim { Leaked }\n')
    os.symlink(outside, os.path.join(allowed, 'swap'))
    graph = os.path.join(allowed, 'graph')
    for level in range(GRAPH_DEPTH + 1):
        os.makedirs(os.path.join(graph, f'd{level}'))
    for level in range(GRAPH_DEPTH):
        for name in ('a', 'b'):
            os.symlink(f'../d{level + 1}', os.path.join(graph, f'd{level}', name))
    write(os.path.join(graph, f'd{GRAPH_DEPTH}', 'End.java'), 'class End {}\n')
    for i in range(400):
        write(os.path.join(allowed, 'repo', f'pkg{i % 20}', 'N' * 60 + f'{i}.java'), '')
    for i in range(SPELLINGS):
        os.symlink('repo', os.path.join(allowed, f'spelling{i}'))
    return allowed, outside


def snapshot(directory):
    contents = {}
    for base, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(base, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, 'rb') as f:
                    contents[os.path.relpath(path, directory)] = f.read()
            else:
                contents[os.path.relpath(path, directory)] = None
    return contents


def request(action, payload):
    return envelope(action, payload, 's', 't')


class Client:
    def __init__(self, port):
        self.socket = socket.create_connection((LOOPBACK, port), timeout=120)
        self.pending = b''

    def ask(self, line):
        self.socket.sendall(line)
        while b'\n' not in self.pending:
            part = self.socket.recv(1 << 20)
            if not part:
                raise OSError('connection closed')
            self.pending += part
        answer, self.pending = self.pending.split(b'\n', 1)
        return answer


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.values = {'answers': 0, 'leaks': 0, 'wrong': 0, 'errors': 0, 'swaps': 0}

    def add(self, key, n=1):
        with self.lock:
            self.values[key] += n


def race_client(port, line, deadline, counts):
    client = Client(port)
    while time.monotonic() < deadline:
        try:
            answer = client.ask(line)
        except OSError:
            counts.add('errors')
            client = Client(port)
            continue
        counts.add('answers')
        if MARKER in answer or OUTSIDE_METHOD in answer:
            counts.add('leaks')
        elif not answer.startswith(b'{"version":"v0"'):
            counts.add('wrong')


def graph_client(port, root, deadline, counts):
    client = Client(port)
    line = request('system.warmup', {'path': os.path.join(root, 'graph', 'd0')})
    while time.monotonic() < deadline:
        answer = client.ask(line)
        counts.add('answers')
        if b'walk stopped: directories reached again through links passed' not in answer:
            counts.add('wrong')


def spelling_client(port, root, deadline, counts):
    client = Client(port)
    i = 0
    while time.monotonic() < deadline:
        answer = client.ask(request('system.warmup',
                                    {'path': os.path.join(root, f'spelling{i % SPELLINGS}')}))
        counts.add('answers')
        if b'"status":"ok"' not in answer:
            counts.add('wrong')
        i += 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--port', type=int, default=0)
    parser.add_argument('--seconds', type=float, default=0)
    parser.add_argument('--work', required=True)
    parser.add_argument('--build-only', action='store_true')
    args = parser.parse_args()
    allowed = os.path.join(args.work, 'allowed')
    outside = os.path.join(args.work, 'outside')
    if args.build_only:
        build(args.work)
        return
    before = snapshot(outside)
    deadline = time.monotonic() + args.seconds
    counts = Counts()
    done = threading.Event()

    def swapper():
        d = os.path.join(allowed, 'd')
        swap = os.path.join(allowed, 'swap')
        while not done.is_set():
            if exchange(d, swap):
                counts.add('swaps')
            time.sleep(0)
        if os.path.islink(d):
            exchange(d, swap)

    lines = [request('patch.apply', {'target': os.path.join(allowed, 'd', target),
                                     'search_replace_blocks': [{'search': 'Victim',
                                                                'replace': 'Victim'}]})
             for target in ('Victim.java', 'sub/Deep.java')]
    lines += [request('code.edit', {'edits': [{'file': os.path.join(allowed, 'd', target),
                                               'search': 'Victim', 'replace': 'Victim'}]})
              for target in ('Victim.java', 'sub/Deep.java')]
    for root in (os.path.join(allowed, 'd'), allowed):
        for action in ('repo.map', 'symbol.lookup.static', 'system.warmup'):
            lines.append(request(action, {'path': root, 'symbol': 'leakedMethod'}))
    threads = [threading.Thread(target=swapper)]
    threads += [threading.Thread(target=race_client, args=(args.port, line, deadline, counts))
                for line in lines]
    threads.append(threading.Thread(target=graph_client,
                                    args=(args.port, allowed, deadline, counts)))
    threads.append(threading.Thread(target=spelling_client,
                                    args=(args.port, allowed, deadline, counts)))
    for thread in threads[1:]:
        thread.start()
    threads[0].start()
    for thread in threads[1:]:
        thread.join()
    done.set()
    threads[0].join()
    values = dict(counts.values)
    values['outside_changed'] = int(snapshot(outside) != before)
    print(' '.join(f'{k}={v}' for k, v in values.items()))


if __name__ == '__main__':
    main()
