#!/usr/bin/env python3
"""Figures for walks of deep and of many-file trees, against one service binary:

    bench/walk_figures.py BINARY [--cases deep-walk,listing-memory] [--seconds S]

Starts BINARY on a free loopback port for each case, on scratch trees it removes again, and
prints one line per case:

- deep-walk: with an open-files limit of 1024, 14 clients warm up (and 2 map) a chain of 1,000
  directories over and over, while new clients ask `system.health` and patch a file, each on a
  connection of its own: how many of those were refused or failed, and how many warm-ups and
  maps answered anything but what a shallow tree of the same files answers; the descriptors
  the service had open at most;
- listing-memory: with a budget of 64 MiB, 16 clients map a tree of 50,000 files and then read
  their answers slowly (16 KiB every 50 ms): the resident size idle, at its highest while they
  read, and that peak less the budget, per map.

Used for the closing figures of the walk work: run it on main's binary and on this one, on the
same machine, and note the load average.
"""
import argparse
import json
import os
import subprocess
import socket
import tempfile
import threading
import time

from common import LOOPBACK, Service, envelope

OPEN_FILES = 1024


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w') as f:
        f.write(text)


def ask(port, action, payload, timeout=60):
    """One request on a connection of its own: the answer line, or None when the connection
    ends without one (refused, or closed)."""
    try:
        with socket.create_connection((LOOPBACK, port), timeout=timeout) as s:
            s.sendall(envelope(action, payload, 'w'))
            answer = b''
            while b'\n' not in answer:
                part = s.recv(1 << 20)
                if not part:
                    return None
                answer += part
            return answer.split(b'\n', 1)[0]
    except OSError:
        return None


def remove_tree(path):
    """Removes a tree of any depth (shutil.rmtree recurses as deep as the tree)."""
    subprocess.run(['rm', '-rf', '--', path], check=False)


def open_descriptors(pid):
    try:
        return len(os.listdir(f'/proc/{pid}/fd'))
    except OSError:
        return 0


def data_of(answer):
    if answer is None:
        return None
    document = json.loads(answer)
    return document['data'] if document['status'] == 'ok' else document['error']['message']


def make_chain(top, depth):
    """A chain of `depth` directories named d, each holding L.java, made relative to the level
    above so that no path is ever longer than a name."""
    os.makedirs(top)
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            os.mkdir('d', dir_fd=fd)
            child = os.open('d', os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = child
            file = os.open('L.java', os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
            os.write(file, b'class L {\n    void m() {\n')
            os.close(file)
    finally:
        os.close(fd)


def deep_walk(binary, seconds):
    work = tempfile.mkdtemp()
    try:
        depth = 1000
        chain = os.path.join(work, 'chain')
        make_chain(chain, depth)
        shallow = os.path.join(work, 'shallow')
        make_chain(shallow, 3)
        target = os.path.join(work, 'P.java')
        write(target, 'class A {}\n')
        service = Service(binary, cwd=work,
                          prefix=('prlimit', f'--nofile={OPEN_FILES}:{OPEN_FILES}', '--'))
        # What the walks must answer: the warm-up lists every level's file, the map maps each.
        expected_warm = sorted(chain + '/d' * (level + 1) + '/L.java' for level in range(depth))
        stop = threading.Event()
        counts = {'warmups': 0, 'warmups_wrong': 0, 'maps': 0, 'maps_wrong': 0,
                  'health': 0, 'health_refused': 0, 'patches': 0, 'patches_failed': 0}
        lock = threading.Lock()

        def count(key, wrong_key, wrong):
            with lock:
                counts[key] += 1
                if wrong:
                    counts[wrong_key] += 1

        def warmer():
            while not stop.is_set():
                # Warm-ups of one root report changes since the last: each client a root of its
                # own spelling, and the whole list asked for by a first warm-up of a new one.
                spelling = chain + '/' * (1 + threading.get_ident() % 7)
                data = data_of(ask(service.port, 'system.warmup', {'path': spelling}))
                ok = isinstance(data, dict) and data['reindexed_files'] in (0, depth)
                count('warmups', 'warmups_wrong', not ok)

        def mapper():
            while not stop.is_set():
                data = data_of(ask(service.port, 'repo.map', {'path': chain}))
                ok = isinstance(data, dict) and len(data['files']) == depth
                count('maps', 'maps_wrong', not ok)

        def prober():
            while not stop.is_set():
                answer = ask(service.port, 'system.health', None, timeout=10)
                count('health', 'health_refused', answer is None or b'"status":"ok"' not in answer)
                time.sleep(0.01)

        def patcher():
            forward = True
            while not stop.is_set():
                search, replace = ('class A', 'class B') if forward else ('class B', 'class A')
                answer = ask(service.port, 'patch.apply',
                             {'target': target,
                              'search_replace_blocks': [{'search': search, 'replace': replace}]},
                             timeout=10)
                failed = answer is None or b'"status":"ok"' not in answer
                if not failed:
                    forward = not forward
                count('patches', 'patches_failed', failed)
                time.sleep(0.02)

        # The answers of a shallow tree, against which the deep ones are checked.
        warm = data_of(ask(service.port, 'system.warmup', {'path': shallow}))
        assert warm['reindexed_files'] == 3, warm
        threads = ([threading.Thread(target=warmer) for _ in range(14)] +
                   [threading.Thread(target=mapper) for _ in range(2)] +
                   [threading.Thread(target=prober), threading.Thread(target=patcher)])
        for thread in threads:
            thread.start()
        most_open = 0
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            most_open = max(most_open, open_descriptors(service.pid))
            time.sleep(0.02)
        stop.set()
        for thread in threads:
            thread.join()
        first = data_of(ask(service.port, 'system.warmup', {'path': chain + '//////////'}))
        listed_right = isinstance(first, dict) and sorted(
            p.replace('//////////', '/') for p in first['changed_files']) == expected_warm
        service.stop()
        print(f'deep-walk: depth={depth} open_files={OPEN_FILES} seconds={seconds} '
              + ' '.join(f'{k}={v}' for k, v in counts.items())
              + f' warmup_list_right={listed_right} most_open_descriptors={most_open}',
              flush=True)
    finally:
        remove_tree(work)


def listing_memory(binary, seconds, files=50000, budget_mib=64, readers=16):
    work = tempfile.mkdtemp()
    try:
        tree = os.path.join(work, 'tree')
        for i in range(files):
            write(os.path.join(tree, f'p{i % 500}', f'Source{i}.java'),
                  f'class Source{i} {{\n    void m{i}() {{\n')
        budget = budget_mib << 20
        service = Service(binary, cwd=work, env={'VEXA_ADAPTER_MEMORY_BUDGET': str(budget)})
        idle = service.rss_kib()
        stop = threading.Event()
        finished = []

        def slow_reader():
            with socket.create_connection((LOOPBACK, service.port), timeout=120) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
                s.sendall(envelope('repo.map', {'path': tree}, 'm'))
                got = 0
                while not stop.is_set():
                    part = s.recv(16384)
                    if not part:
                        break
                    got += len(part)
                    if part.endswith(b'\n'):
                        break
                    time.sleep(0.05)
                finished.append(got)

        clients = [threading.Thread(target=slow_reader) for _ in range(readers)]
        for reader in clients:
            reader.start()
        peak = idle
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            peak = max(peak, service.rss_kib())
            time.sleep(0.05)
        stop.set()
        for reader in clients:
            reader.join()
        service.stop()
        beyond = max(0, peak - budget // 1024)
        print(f'listing-memory: files={files} budget_kib={budget // 1024} readers={readers} '
              f'rss_kib idle={idle} peak={peak} beyond_budget_per_map_kib={beyond // readers}',
              flush=True)
    finally:
        remove_tree(work)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('binary')
    parser.add_argument('--seconds', type=float, default=20)
    parser.add_argument('--cases', help='a comma-separated subset of the cases, by name')
    parser.add_argument('--files', type=int, default=50000, help='listing-memory: files in the tree')
    parser.add_argument('--budget-mib', type=int, default=64, help='listing-memory: the budget')
    parser.add_argument('--readers', type=int, default=16, help='listing-memory: slow readers')
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    print(f'binary: {binary}; load average: {os.getloadavg()[0]:.2f}', flush=True)
    chosen = args.cases.split(',') if args.cases else None
    for name, case in (('deep-walk', lambda: deep_walk(binary, args.seconds)),
                       ('listing-memory', lambda: listing_memory(binary, args.seconds, args.files,
                                                                 args.budget_mib, args.readers))):
        if chosen is None or name in chosen:
            case()


if __name__ == '__main__':
    main()
