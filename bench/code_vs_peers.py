"""The measuring half of bench/code_vs_peers.sh; see there."""
import argparse
import collections
import contextlib
import hashlib
import json
import os
import random
import socket
import statistics
import subprocess
import time

from common import LOOPBACK, Service, envelope, status_kib

parser = argparse.ArgumentParser()
parser.add_argument("--runs", type=int, required=True)
for option in ("--binary", "--work", "--java", "--oracle"):
    parser.add_argument(option, required=True)
parser.add_argument("--baseline", help="another build of the service, timed in the same rounds")
args = parser.parse_args()
work = args.work
tree = os.path.join(work, "jdk")

paths = sorted(os.path.relpath(os.path.join(d, f), work)
               for d, _, fs in os.walk(tree) for f in fs if f.endswith(".java"))
subprocess.run(["cat"] + [os.path.join(work, p) for p in paths], stdout=subprocess.DEVNULL,
               check=True)  # a warm page cache
print(f"tree: {len(paths)} Java files, "
      f"{sum(os.path.getsize(os.path.join(work, p)) for p in paths) / 1e6:.1f} MB; "
      f"{os.cpu_count()} processors")


def ask(port, action, payload, keep=False):
    """Sends one request and reads its answer line as fast as the socket gives it: the answer
    (when kept) or its size, and the seconds from the send to the line feed."""
    buffer = bytearray(1 << 22)
    view = memoryview(buffer)
    kept = []
    size = 0
    with socket.create_connection((LOOPBACK, port)) as client:
        started = time.perf_counter()
        client.sendall(envelope(action, payload, "b"))
        while True:
            n = client.recv_into(view)
            if n == 0:
                break
            size += n
            if keep:
                kept.append(bytes(view[:n]))
            if buffer[n - 1] == 0x0A:
                break
        seconds = time.perf_counter() - started
    return (b"".join(kept) if keep else size), seconds


def timed(command):
    with open(os.path.join(work, "timed.out"), "w") as out:
        started = time.perf_counter()
        subprocess.run(command, stdout=out, stderr=subprocess.DEVNULL, check=False, cwd=work)
        return time.perf_counter() - started


WS = r"[\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}]"
CLASS = r"\b(class|interface|enum)" + WS + r"+([A-Za-z_][A-Za-z0-9_]*)"
METHOD = (r"^" + WS + r"*(public|protected|private)?" + WS + r"*(static" + WS + r"+)?"
          r"([A-Za-z0-9_<>\[\], ?]+)" + WS + r"+([A-Za-z_][A-Za-z0-9_]*)" + WS + r"*\(([^)]*)\)"
          + WS + r"*\{" + WS + r"*$")
NAME = "putVal"

print("load average at the start:", " ".join(open("/proc/loadavg").read().split()[:3]))


def answer_digest(port, action, payload):
    """The answer line's bytes but its duration, hashed: what two builds must agree on."""
    line, _ = ask(port, action, payload, keep=True)
    start = line.rfind(b',"cost":{"duration_ms":')
    return hashlib.sha256(line[:start]).hexdigest(), len(line)


with contextlib.ExitStack() as services:
    service = services.enter_context(Service(args.binary, cwd=work))
    baseline = (services.enter_context(Service(args.baseline, cwd=work)) if args.baseline
                else None)

    def peak_of(action, payload):
        """The service's peak resident memory while it made one answer, and the answer's size."""
        with open(f"/proc/{service.pid}/clear_refs", "w") as clear:
            clear.write("5")  # the peak starts again from what is resident now
        before = status_kib(service.pid, "VmRSS")
        size, _ = ask(service.port, action, payload)
        return before, status_kib(service.pid, "VmHWM"), size

    declarations_payload = {"path": "jdk"}
    references_payload = {"path": "jdk", "name": NAME}
    ask(service.port, "code.declarations", declarations_payload)  # the service's threads warm
    if baseline:
        ask(baseline.port, "code.declarations", declarations_payload)
        for action, payload in (("code.declarations", declarations_payload),
                                ("code.references", references_payload)):
            same = answer_digest(service.port, action, payload) == answer_digest(
                baseline.port, action, payload)
            print(f"{action}: the answers of both builds are "
                  f"{'byte-identical' if same else 'DIFFERENT'} (duration aside)")
    rounds = collections.defaultdict(list)
    sizes = {}
    for _ in range(args.runs):
        size, seconds = ask(service.port, "code.declarations", declarations_payload)
        rounds["code.declarations, every declaration"].append(seconds)
        sizes["code.declarations"] = size
        if baseline:
            rounds["the baseline's code.declarations"].append(
                ask(baseline.port, "code.declarations", declarations_payload)[1])
        rounds["rg -n both index expressions, all threads"].append(
            timed(["rg", "--no-config", "-n", "-t", "java", "-e", CLASS, "-e", METHOD, "jdk"]))
        size, seconds = ask(service.port, "code.references", references_payload)
        rounds[f"code.references of {NAME}"].append(seconds)
        sizes["code.references"] = size
        if baseline:
            rounds[f"the baseline's code.references of {NAME}"].append(
                ask(baseline.port, "code.references", references_payload)[1])
        rounds[f"rg -n '\\b{NAME}\\s*\\(', all threads"].append(
            timed(["rg", "--no-config", "-n", "-t", "java", r"\b" + NAME + r"\s*\(", "jdk"]))
    for _ in range(min(args.runs, 3)):
        rounds["ctags -R --languages=Java"].append(
            timed(["ctags", "-R", "--languages=Java", "-f", os.path.join(work, "tags"), "jdk"]))
    medians = {label: statistics.median(values) for label, values in rounds.items()}
    print(f"speed ({args.runs} alternated rounds, medians; each contender timed whole, the "
          f"service's answers read as fast as the socket gives them)")
    for label, seconds in medians.items():
        print(f"  {label:<48} {seconds * 1000:8.1f} ms")
    declarations = medians["code.declarations, every declaration"]
    print(f"  code.declarations / rg -n:   "
          f"{declarations / medians['rg -n both index expressions, all threads']:.2f}"
          f"   (goal <= 0.5); answer {sizes['code.declarations']} bytes")
    print(f"  ctags -R / code.declarations: "
          f"{medians['ctags -R --languages=Java'] / declarations:.1f}x   (goal >= 20x)")
    references = medians[f"code.references of {NAME}"]
    rg_name = medians[f"rg -n '\\b{NAME}\\s*\\(', all threads"]
    print(f"  code.references / rg:         {references / rg_name:.2f}   (goal <= 1.0); "
          f"answer {sizes['code.references']} bytes")
    if baseline:
        print(f"  the baseline / this build:    code.declarations "
              f"{medians['the baseline' + chr(39) + 's code.declarations'] / declarations:.2f}x, "
              f"code.references "
              f"{medians['the baseline' + chr(39) + 's code.references of ' + NAME] / references:.2f}x")
    print("load average after the rounds:", " ".join(open("/proc/loadavg").read().split()[:3]))

    print("peak resident memory while one answer is made (VmHWM, reset before each)")
    for action, payload in (("code.declarations", declarations_payload),
                            ("code.references", references_payload),
                            ("code.search", {"path": "jdk", "pattern": "synchronized",
                                             "in": "code"})):
        before, peak, size = peak_of(action, payload)
        print(f"  {action:<18} answer {size / 1e6:8.2f} MB; resident before {before / 1024:6.1f}"
              f" MiB, peak {peak / 1024:6.1f} MiB: {peak * 1024 / max(size, 1):.2f}x the answer,"
              f" {(peak - before) / 1024:5.1f} MiB above what was resident (goal <= 3x)")

    # Quality: the compiler's parser against the answers.
    listing = os.path.join(work, "files.txt")
    with open(listing, "w") as out:
        out.write("\n".join(paths) + "\n")
    with open(os.path.join(work, "oracle.tsv"), "w") as out:
        subprocess.run([args.java, "-Xmx4g",
                        "--add-exports", "jdk.compiler/com.sun.tools.javac.tree=ALL-UNNAMED",
                        "--add-exports", "jdk.compiler/com.sun.tools.javac.code=ALL-UNNAMED",
                        args.oracle, "@" + listing], stdout=out, check=True, cwd=work,
                       env=dict(os.environ, SYNTAX_ORACLE_SITE_NAMES="1"))
    expected_declarations = collections.Counter()
    expected_sites = collections.defaultdict(collections.Counter)
    with open(os.path.join(work, "oracle.tsv"), encoding="utf-8") as rows:
        for row in rows:
            fields = row.rstrip("\n").split("\t")
            if fields[2] in ("call", "new"):
                expected_sites[fields[3]][tuple(fields[:3])] += 1
            else:
                expected_declarations[tuple(fields)] += 1

    groups = {"class": "type", "interface": "type", "enum": "type", "record": "type",
              "annotation": "type", "method": "method", "constructor": "method",
              "field": "field", "enum_constant": "field"}
    line, _ = ask(service.port, "code.declarations", declarations_payload, keep=True)
    document = json.loads(line)["data"]
    found_declarations = collections.Counter()
    for file in document["files"]:
        for declaration in file["declarations"]:
            found_declarations[("jdk/" + file["path"], str(declaration["line"]),
                                groups[declaration["kind"]], declaration["name"])] += 1

    def score(found, expected):
        hits = sum((found & expected).values())
        return hits / max(1, sum(found.values())), hits / max(1, sum(expected.values()))

    print("quality against the compiler's parser, through the binary")
    print(f"  {'':34} {'precision':>10} {'recall':>10}   by group: precision / recall")
    precision, recall = score(found_declarations, expected_declarations)
    by_group = []
    for group in ("type", "method", "field"):
        p, r = score(collections.Counter({k: v for k, v in found_declarations.items()
                                          if k[2] == group}),
                     collections.Counter({k: v for k, v in expected_declarations.items()
                                          if k[2] == group}))
        by_group.append(f"{group} {p:.4f}/{r:.4f}")
    print(f"  {'code.declarations':34} {precision:10.4f} {recall:10.4f}   " + ", ".join(by_group)
          + f"   ({sum(expected_declarations.values())} declarations, "
          f"skipped {document['skipped_total']})")
    for row in list((expected_declarations - found_declarations).elements())[:5]:
        print("    missed:", "\t".join(row))
    for row in list((found_declarations - expected_declarations).elements())[:5]:
        print("    extra: ", "\t".join(row))

    # The same table for the v0 map, through the binary, and for ctags over the same files.
    line, _ = ask(service.port, "repo.map", {"path": "jdk"}, keep=True)
    mapped = collections.Counter()
    for file in json.loads(line)["data"]["files"]:
        for group, key in (("type", "classes"), ("method", "methods")):
            for entry in file[key]:
                mapped[("jdk/" + file["path"], str(entry["line"]), group, entry["name"])] += 1
    ctags_groups = {"c": "type", "i": "type", "g": "type", "a": "type", "m": "method",
                    "f": "field", "e": "field"}
    subprocess.run(["ctags", "-R", "--languages=Java", "--fields=+n", "-f",
                    os.path.join(work, "tags.scored"), "jdk"], check=True, cwd=work)
    tagged = collections.Counter()
    with open(os.path.join(work, "tags.scored"), encoding="utf-8", errors="replace") as tags:
        for row in tags:
            if row.startswith("!_TAG_"):
                continue
            fields = row.rstrip("\n").split("\t")
            kind = next((f for f in fields[3:] if len(f) == 1), "")
            number = next((f[5:] for f in fields[3:] if f.startswith("line:")), "")
            if kind in ctags_groups and number:
                tagged[(fields[1], number, ctags_groups[kind], fields[0])] += 1
    for label, found in (("repo.map", mapped), ("ctags -R (universal-ctags)", tagged)):
        precision, recall = score(found, expected_declarations)
        by_group = []
        for group in ("type", "method", "field"):
            p, r = score(collections.Counter({k: v for k, v in found.items() if k[2] == group}),
                         collections.Counter({k: v for k, v in expected_declarations.items()
                                              if k[2] == group}))
            by_group.append(f"{group} {p:.4f}/{r:.4f}")
        print(f"  {label:34} {precision:10.4f} {recall:10.4f}   " + ", ".join(by_group))

    # The sites of the names called most, and of as many others drawn at random: one request
    # each, as an agent asks.
    by_count = sorted(expected_sites, key=lambda n: -sum(expected_sites[n].values()))
    rest = by_count[150:]
    names = by_count[:150] + random.Random(17).sample(rest, min(150, len(rest)))
    found_sites = collections.Counter()
    wanted_sites = collections.Counter()
    for name in names:
        line, _ = ask(service.port, "code.references",
                      {"path": "jdk", "name": name, "kinds": ["call", "new"]}, keep=True)
        for reference in json.loads(line)["data"]["references"]:
            found_sites[(name, "jdk/" + reference["path"], str(reference["line"]),
                         reference["kind"])] += 1
        for site, count in expected_sites[name].items():
            wanted_sites[(name,) + site] += count
    precision, recall = score(found_sites, wanted_sites)
    all_sites = sum(sum(c.values()) for c in expected_sites.values())
    print(f"  {'code.references call and new sites':34} {precision:10.4f} {recall:10.4f}"
          f"   ({len(names)} names: the 150 called most and 150 at random; "
          f"{sum(wanted_sites.values())} of the oracle's {all_sites} sites)")
    for row in list((wanted_sites - found_sites).elements())[:5]:
        print("    missed:", "\t".join(row))
    for row in list((found_sites - wanted_sites).elements())[:5]:
        print("    extra: ", "\t".join(row))
    if not service.alive():
        raise SystemExit("the service ended: " + service.stderr_text()[:2000])
