#!/usr/bin/env python3
"""code.edit and code.undo for the soak, on 127.0.0.1, against files of a scratch directory:

    bench/soak_edits.py --port PORT --seconds S --work DIR

One client flips a value in two files with one transaction at a time, answered dry runs first
now and then, and undoes every fifth transaction; after each answer both files must hold what it
says (the new value, or the old after an undo). A second client edits a third file that an
editor keeps saving by renaming a new file over it every few milliseconds; each save must stay
until the next one (or an edit of it). Prints one line: edits, dry_runs, undos, refused (edits
that lost a race to the saver), saves, lost_saves and wrong (any other answer, or a file that
does not hold what an answer said).
"""
import argparse
import json
import os
import socket
import threading
import time


def envelope(action, payload, n):
    return json.dumps({'version': 'v0', 'request_id': f'e-{n}', 'trace_id': 't-soak',
                       'source': 'soak', 'target': 'repo', 'action': action,
                       'payload': payload}) + '\n'


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(('127.0.0.1', port), timeout=60)
        self.reader = self.sock.makefile('rb')
        self.n = 0

    def ask(self, action, payload):
        self.n += 1
        self.sock.sendall(envelope(action, payload, self.n).encode())
        return json.loads(self.reader.readline())


def read(path):
    with open(path, encoding='utf-8') as f:
        return f.read()


def write(path, text):
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


def body(value):
    return ''.join(f'    int field{i} = {i};\n' for i in range(40)) + f'    int flip = {value};\n'


def transactions(port, work, deadline, counts, lock):
    files = [os.path.join(work, f'T{i}.java') for i in range(2)]
    for path in files:
        write(path, 'class T {\n' + body(0) + '}\n')
    client = Client(port)
    value = 0
    made = 0
    history = []  # (transaction, value before)
    while time.monotonic() < deadline:
        made += 1
        edits = [{'file': path, 'search': f'int flip = {value};',
                  'replace': f'int flip = {value + 1};'} for path in files]
        if made % 7 == 3:
            answer = client.ask('code.edit', {'edits': edits, 'dry_run': True})
            ok = answer['status'] == 'ok' and all(f'int flip = {value};' in read(p) for p in files)
            with lock:
                counts['dry_runs' if ok else 'wrong'] += 1
        answer = client.ask('code.edit', {'edits': edits})
        if answer['status'] != 'ok' or not all(f'int flip = {value + 1};' in read(p) for p in files):
            with lock:
                counts['wrong'] += 1
            break
        history.append((answer['data']['transaction'], value))
        value += 1
        with lock:
            counts['edits'] += 1
        if made % 5 == 0:
            transaction, before = history.pop()
            answer = client.ask('code.undo', {'transaction': transaction})
            if answer['status'] != 'ok' or not all(f'int flip = {before};' in read(p) for p in files):
                with lock:
                    counts['wrong'] += 1
                break
            value = before
            with lock:
                counts['undos'] += 1


def saved_file(port, work, deadline, counts, lock):
    path = os.path.join(work, 'Saved.java')
    scratch = path + '.saving'
    write(path, 'save 0\nmark\n' + body(0))
    racing = threading.Event()
    racing.set()

    def saver():
        n = 0
        while racing.is_set():
            n += 1
            write(scratch, f'save {n}\nmark\n' + body(n))
            os.rename(scratch, path)
            mine = f'save {n}\n'
            until = time.monotonic() + 0.5
            while not read(path).startswith(mine):
                if time.monotonic() > until:
                    with lock:
                        counts['lost_saves'] += 1
                    break
                time.sleep(0.0002)
            with lock:
                counts['saves'] += 1
            time.sleep(0.003)

    thread = threading.Thread(target=saver)
    thread.start()
    client = Client(port)
    while time.monotonic() < deadline:
        answer = client.ask('code.edit', {'edits': [{'file': path, 'search': 'mark',
                                                     'replace': 'mark+'}]})
        with lock:
            if answer['status'] == 'ok':
                counts['edits'] += 1
            elif answer['error']['message'] == 'edit failed: file changed while the edit was made':
                counts['refused'] += 1
            else:
                counts['wrong'] += 1
    racing.clear()
    thread.join()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--port', type=int, required=True)
    parser.add_argument('--seconds', type=float, required=True)
    parser.add_argument('--work', required=True)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    deadline = time.monotonic() + args.seconds
    counts = {key: 0 for key in ('edits', 'dry_runs', 'undos', 'refused', 'saves',
                                 'lost_saves', 'wrong')}
    lock = threading.Lock()
    threads = [threading.Thread(target=transactions,
                                args=(args.port, args.work, deadline, counts, lock)),
               threading.Thread(target=saved_file,
                                args=(args.port, args.work, deadline, counts, lock))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(' '.join(f'{k}={v}' for k, v in counts.items()))


if __name__ == '__main__':
    main()
