#!/usr/bin/env python3
"""The rename-save probe: an editor saves a file the way editors do (a new file renamed over it)
every few milliseconds while one connection edits the same file in a loop, on 127.0.0.1.

    bench/rename_save.py --port PORT --work DIR [--seconds 10] [--saver-ms 3]
                         [--action patch.apply|code.edit] [--appender]

A save is lost when the file never shows it before the next save (an edit that read the save
before it put its result in place of this one). Prints one line: saves, lost_saves, edits that
answered ok, refused (another writer kept changing the file), other answers. With --appender
the other writer appends a line (open, write, close) every --append-us microseconds instead, and lost_lines counts
the lines missing at the end.
"""
import argparse
import json
import os
import socket
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--port', type=int, required=True)
    parser.add_argument('--work', required=True)
    parser.add_argument('--seconds', type=float, default=10)
    parser.add_argument('--saver-ms', type=float, default=3)
    parser.add_argument('--action', default='patch.apply')
    parser.add_argument('--appender', action='store_true')
    parser.add_argument('--append-us', type=float, default=500)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    path = os.path.join(args.work, 'Saved.java')
    scratch = path + '.saving'
    filler = ''.join(f'  int field{i};\n' for i in range(200))

    def write(target, text):
        with open(target, 'w') as f:
            f.write(text)

    def read():
        with open(path) as f:
            return f.read()

    write(path, 'save 0\nmark\n' + filler)
    counts = {'saves': 0, 'lost_saves': 0, 'edits': 0, 'refused': 0, 'other': 0}
    racing = threading.Event()
    racing.set()

    def saver():
        n = 0
        while racing.is_set():
            n += 1
            write(scratch, f'save {n}\nmark\n' + filler)
            os.rename(scratch, path)
            counts['saves'] += 1
            time.sleep(args.saver_ms / 1000)
            # By the next save this one must show, or be on its way back.
            until = time.monotonic() + 0.5
            while not read().startswith(f'save {n}\n'):
                if time.monotonic() > until:
                    counts['lost_saves'] += 1
                    break
                time.sleep(0.0002)

    appended = [0]

    def appender():
        while racing.is_set():
            with open(path, 'a') as f:
                f.write(f'appended {appended[0]}\n')
            appended[0] += 1
            time.sleep(args.append_us / 1e6)

    thread = threading.Thread(target=appender if args.appender else saver)
    thread.start()
    sock = socket.create_connection(('127.0.0.1', args.port))
    reader = sock.makefile('rb')
    if args.action == 'patch.apply':
        payload = {'target': path, 'search_replace_blocks': [{'search': 'mark', 'replace': 'mark+'}]}
    else:
        payload = {'edits': [{'file': path, 'search': 'mark', 'replace': 'mark+'}]}
    line = (json.dumps({'version': 'v0', 'request_id': 'r', 'trace_id': 't', 'source': 'probe',
                        'target': 'repo', 'action': args.action, 'payload': payload}) + '\n').encode()
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline:
        sock.sendall(line)
        answer = json.loads(reader.readline())
        if answer['status'] == 'ok':
            counts['edits'] += 1
        elif 'file changed' in answer['error']['message']:
            counts['refused'] += 1
        else:
            counts['other'] += 1
    racing.clear()
    thread.join()
    if args.appender:
        found = set(int(line.split()[1]) for line in read().splitlines()
                    if line.startswith('appended '))
        counts = {'appends': appended[0], 'lost_lines': appended[0] - len(found), **counts}
        del counts['saves'], counts['lost_saves']
    print(' '.join(f'{k}={v}' for k, v in counts.items()))


if __name__ == '__main__':
    main()
