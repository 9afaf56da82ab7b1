#!/usr/bin/env python3
"""Figures for hostile repositories and writers, against one service binary:

    bench/hostile_figures.py BINARY [--requests N]

Starts BINARY on a free loopback port for each case (confined to a scratch tree where a case
needs it), on scratch trees it removes again, and prints one line per case:

- race-{named,midwalk}-{action}: requests answered while allowed/d is swapped for a link to
  outside, and how many of them held anything from outside; whether anything outside changed;
- link-graph: seconds a warm-up of a chain of 22 directories, each holding two links to the
  next, takes to answer (or the timeout), and what it answered;
- registry: resident size after 100 and after 1000 warm-ups of one 500-file tree through 1000
  links, each a root key of its own (VEXA_ADAPTER_REGISTRY_BYTES=1 MiB where known);
- large-file: the map of a 1 GiB + 1 sparse file, and the resident size idle and after four maps
  of a 256 MiB one;
- appender: appends lost of those another process made (about one a millisecond) while 200
  patches ran, with how many patches answered ok, and how many answered ok but are not in the
  file;
- aliases: replacements lost of 200 made through a bind mount and its source at once (root only);
- xattrs: whether a user attribute (and an ACL, with setfacl) survive a patch, on the file and
  its backup.

Used for the closing figures of the hostile-repository work: run it on main's binary and on this
one, on the same machine, and note the load average.
"""
import argparse
import ctypes
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

from common import LOOPBACK, Service, envelope

libc = ctypes.CDLL(None, use_errno=True)
RENAME_EXCHANGE = 2
AT_FDCWD = -100


def serve_in(binary, cwd, env=None):
    return Service(binary, env=env, cwd=cwd)


class Client:
    def __init__(self, port, timeout=60):
        self.socket = socket.create_connection((LOOPBACK, port), timeout=timeout)
        self.pending = b''

    def ask(self, action, payload):
        self.socket.sendall(envelope(action, payload, 'h', 't'))
        while b'\n' not in self.pending:
            part = self.socket.recv(1 << 20)
            if not part:
                raise OSError('closed')
            self.pending += part
        answer, self.pending = self.pending.split(b'\n', 1)
        return answer


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w') as f:
        f.write(text)


def snapshot(directory):
    contents = {}
    for base, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(base, name)
            contents[os.path.relpath(path, directory)] = (
                open(path, 'rb').read() if os.path.isfile(path) else None)
    return contents


def race(binary, requests):
    for swapped in ('named', 'midwalk'):
        for action in ('patch.apply', 'repo.map', 'symbol.lookup.static', 'system.warmup'):
            work = tempfile.mkdtemp()
            try:
                allowed = os.path.join(work, 'allowed')
                outside = os.path.join(work, 'outside')
                write(os.path.join(allowed, 'd', 'Victim.java'), 'class Victim {\n}\n')
                write(os.path.join(allowed, 'd', 'sub', 'Deep.java'), 'class Victim {}\n')
                for i in range(8):
                    write(os.path.join(allowed, 'd', f'p{i}', 'q', f'F{i}.java'),
                          f'class F{i} {{}}\n')
                write(os.path.join(outside, 'LeakedName.java'),
                      'class LeakedClass {\n  void leakedMethod() {\n}\n')
                write(os.path.join(outside, 'Victim.java'), 'class Victim { Leaked }\n')
                write(os.path.join(outside, 'sub', 'Deep.java'), 'class Victim { Leaked }\n')
                link = outside if swapped == 'named' else os.path.relpath(outside, allowed)
                os.symlink(link, os.path.join(allowed, 'swap'))
                before = snapshot(outside)
                service = serve_in(binary, work, {'VEXA_ADAPTER_ROOTS': allowed})
                Client(service.port).ask('system.warmup', {'path': allowed})
                root = os.path.join(allowed, 'd') if swapped == 'named' else allowed
                if action == 'patch.apply':
                    target = 'Victim.java' if swapped == 'named' else 'sub/Deep.java'
                    payload = {'target': os.path.join(allowed, 'd', target),
                               'search_replace_blocks': [{'search': 'Victim',
                                                          'replace': 'Victim'}]}
                else:
                    payload = {'path': root, 'symbol': 'leakedMethod'}
                done = threading.Event()
                swaps = [0]

                def swapper():
                    a = os.path.join(allowed, 'd').encode()
                    b = os.path.join(allowed, 'swap').encode()
                    while not done.is_set():
                        if libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0:
                            swaps[0] += 1
                        time.sleep(0)
                    if os.path.islink(a):
                        libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE)

                thread = threading.Thread(target=swapper)
                thread.start()
                client = Client(service.port)
                leaked = 0
                for _ in range(requests):
                    answer = client.ask(action, payload)
                    leaked += b'Leaked' in answer or b'leakedMethod(' in answer
                done.set()
                thread.join()
                service.stop()
                changed = snapshot(outside) != before
                print(f'race-{swapped}-{action}: requests={requests} leaked={leaked} '
                      f'outside_changed={int(changed)} swaps={swaps[0]}', flush=True)
            finally:
                shutil.rmtree(work, ignore_errors=True)


def link_graph(binary):
    work = tempfile.mkdtemp()
    try:
        depth = 22
        for level in range(depth + 1):
            os.makedirs(os.path.join(work, 'g', f'd{level}'))
        for level in range(depth):
            for name in ('a', 'b'):
                os.symlink(f'../d{level + 1}', os.path.join(work, 'g', f'd{level}', name))
        write(os.path.join(work, 'g', f'd{depth}', 'End.java'), 'class End {}\n')
        service = serve_in(binary, work)
        started = time.monotonic()
        try:
            answer = Client(service.port, timeout=60).ask('system.warmup',
                                                          {'path': os.path.join(work, 'g', 'd0')})
            what = answer[:160].decode(errors='replace') if b'"status":"error"' in answer else (
                f'ok, {len(answer)} bytes')
        except OSError:
            what = 'no answer within 60 s'
        seconds = time.monotonic() - started
        peak = service.rss_kib()
        service.stop()
        print(f'link-graph: depth={depth} seconds={seconds:.2f} rss_kib={peak} answer={what}',
              flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def registry(binary):
    work = tempfile.mkdtemp()
    try:
        for i in range(500):
            write(os.path.join(work, 'repo', f'pkg{i % 20}', 'N' * 60 + f'{i}.java'), '')
        for i in range(1000):
            os.symlink('repo', os.path.join(work, f's{i}'))
        service = serve_in(binary, work, {'VEXA_ADAPTER_REGISTRY_BYTES': str(1 << 20)})
        client = Client(service.port)
        start = service.rss_kib()
        after_100 = 0
        for i in range(1000):
            client.ask('system.warmup', {'path': os.path.join(work, f's{i}')})
            if i == 99:
                after_100 = service.rss_kib()
        end = service.rss_kib()
        service.stop()
        print(f'registry: spellings=1000 files=500 rss_kib start={start} after_100={after_100} '
              f'after_1000={end}', flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def large_file(binary):
    work = tempfile.mkdtemp()
    try:
        write(os.path.join(work, 'huge', 'Huge.java'), 'class Huge {}\n')
        os.truncate(os.path.join(work, 'huge', 'Huge.java'), (1 << 30) + 1)
        write(os.path.join(work, 'repo', 'Large.java'), 'class Large {}\n')
        os.truncate(os.path.join(work, 'repo', 'Large.java'), 256 << 20)
        service = serve_in(binary, work)
        client = Client(service.port)
        idle = service.rss_kib()
        answer = client.ask('repo.map', {'path': os.path.join(work, 'huge')})
        huge = 'refused' if b'File too large' in answer else 'read'
        after_huge = service.rss_kib()
        for _ in range(4):
            client.ask('repo.map', {'path': os.path.join(work, 'repo')})
        after_large = service.rss_kib()
        service.stop()
        print(f'large-file: huge_map={huge} rss_kib idle={idle} after_huge={after_huge} '
              f'after_four_256MiB_maps={after_large}', flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def appender(binary):
    work = tempfile.mkdtemp()
    try:
        tokens = [f't{i}' for i in range(200)]
        path = os.path.join(work, 'Shared.java')
        write(path, ''.join(f'<{t}>\n' for t in tokens))
        service = serve_in(binary, work)
        done = threading.Event()
        appended = [0]

        def writer():
            while not done.is_set():
                fd = os.open(path, os.O_WRONLY | os.O_APPEND)
                os.write(fd, f'appended {appended[0]}\n'.encode())
                os.close(fd)
                appended[0] += 1
                time.sleep(0.001)  # a steady writer, as a log or another tool would be

        thread = threading.Thread(target=writer)
        thread.start()
        answers = []

        def patcher(part):
            client = Client(service.port)
            for t in part:
                answers.append((t, client.ask('patch.apply', {
                    'target': 'Shared.java',
                    'search_replace_blocks': [{'search': f'<{t}>', 'replace': f'[{t}]'}]})))

        patchers = [threading.Thread(target=patcher, args=(tokens[i::4],)) for i in range(4)]
        for p in patchers:
            p.start()
        for p in patchers:
            p.join()
        done.set()
        thread.join()
        service.stop()
        content = open(path).read()
        lines = set(content.split('\n'))
        lost = sum(f'appended {n}' not in lines for n in range(appended[0]))
        ok = sum(b'"status":"ok"' in a for _, a in answers)
        silent = sum(b'"status":"ok"' in a and f'[{t}]' not in content for t, a in answers)
        print(f'appender: appends={appended[0]} lost={lost} patches=200 ok={ok} '
              f'ok_but_not_applied={silent}', flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def aliases(binary):
    work = tempfile.mkdtemp()
    mounted = False
    try:
        tokens = [f't{i}' for i in range(200)]
        write(os.path.join(work, 'src', 'Main.java'), ''.join(f'<{t}>\n' for t in tokens))
        os.makedirs(os.path.join(work, 'alias'))
        if subprocess.run(['mount', '--bind', os.path.join(work, 'src'),
                           os.path.join(work, 'alias')], capture_output=True).returncode != 0:
            print('aliases: skipped (cannot bind-mount here)', flush=True)
            return
        mounted = True
        service = serve_in(binary, work)

        def patcher(side, part):
            client = Client(service.port)
            for t in part:
                client.ask('patch.apply', {
                    'target': f'{side}/Main.java',
                    'search_replace_blocks': [{'search': f'<{t}>', 'replace': f'[{t}]'}]})

        patchers = [threading.Thread(target=patcher, args=(('src', 'alias')[i % 2], tokens[i::8]))
                    for i in range(8)]
        for p in patchers:
            p.start()
        for p in patchers:
            p.join()
        service.stop()
        content = open(os.path.join(work, 'src', 'Main.java')).read()
        lost = sum(f'[{t}]' not in content for t in tokens)
        print(f'aliases: replacements=200 lost={lost}', flush=True)
    finally:
        if mounted:
            subprocess.run(['umount', '-l', os.path.join(work, 'alias')])
        shutil.rmtree(work, ignore_errors=True)


def xattrs(binary):
    work = tempfile.mkdtemp()
    try:
        path = os.path.join(work, 'Main.java')
        write(path, 'old\n')
        os.setxattr(path, 'user.origin', b'review')
        acl = subprocess.run(['setfacl', '-m', 'u:nobody:rw', path],
                             capture_output=True).returncode == 0 if shutil.which('setfacl') else False
        service = serve_in(binary, work)
        Client(service.port).ask('patch.apply', {
            'target': 'Main.java', 'search_replace_blocks': [{'search': 'old', 'replace': 'new'}]})
        service.stop()
        kept = []
        for file in (path, path + '.tessmend.bak'):
            names = os.listxattr(file)
            kept.append(f'{os.path.basename(file)}: user={"user.origin" in names} '
                        f'acl={"system.posix_acl_access" in names if acl else "untried"}')
        print('xattrs: ' + '; '.join(kept), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('binary')
    parser.add_argument('--requests', type=int, default=2000)
    parser.add_argument('--cases', help='a comma-separated subset of the cases, by name')
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    print(f'binary: {binary}; load average: {os.getloadavg()[0]:.2f}', flush=True)
    parser_cases = args.cases.split(',') if args.cases else None
    for name, case in (('race', lambda: race(binary, args.requests)),
                       ('link-graph', lambda: link_graph(binary)),
                       ('registry', lambda: registry(binary)),
                       ('large-file', lambda: large_file(binary)),
                       ('appender', lambda: appender(binary)),
                       ('aliases', lambda: aliases(binary)),
                       ('xattrs', lambda: xattrs(binary))):
        if parser_cases is None or name in parser_cases:
            case()


if __name__ == '__main__':
    main()
