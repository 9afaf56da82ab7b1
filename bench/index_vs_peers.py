"""The measuring half of bench/index_vs_peers.sh; see there."""
import argparse
import os
import re
import socket
import statistics
import subprocess
import sys
import time

from common import LOOPBACK, alternate, envelope, status_kib

parser = argparse.ArgumentParser()
for option in ("--port", "--pid", "--runs"):
    parser.add_argument(option, type=int, required=True)
for option in ("--tree", "--work", "--index-bench"):
    parser.add_argument(option, required=True)
args = parser.parse_args()
tree, runs = args.tree, args.runs
base = os.path.join(tree, "java.base")

# Both expressions in ripgrep's syntax: its \s, \b and classes are Unicode-aware already, but the
# white space is spelled out as the index uses it, so that both sides run the same expression.
WS = r"[\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}]"
CLASS = r"\b(class|interface|enum)" + WS + r"+([A-Za-z_][A-Za-z0-9_]*)"
METHOD = (r"^" + WS + r"*(public|protected|private)?" + WS + r"*(static" + WS + r"+)?"
          r"([A-Za-z0-9_<>\[\], ?]+)" + WS + r"+([A-Za-z_][A-Za-z0-9_]*)" + WS + r"*\(([^)]*)\)"
          + WS + r"*\{" + WS + r"*$")


def median_of(measure):
    return statistics.median(measure() for _ in range(runs))


def timed_command(command, **kwargs):
    # Output goes to a real file: ripgrep stops at the first match when it writes to /dev/null.
    def measure():
        with open(os.path.join(args.work, "peer.out"), "w") as out:
            started = time.perf_counter()
            subprocess.run(command, stdout=out, stderr=subprocess.DEVNULL, **kwargs)
            return time.perf_counter() - started
    return measure


def figure(name, ratio, goal, better):
    """A comparison bench/report.sh draws: `ratio` is the service's figure over the peer's, and
    `better` says which way is better ("lower" for times, "higher" for rates)."""
    print(f"figure: {name}\t{ratio:.4f}\t{goal}\t{better}")


# The service, started by bench/index_vs_peers.sh, which waited for its start line.
conn = socket.create_connection((LOOPBACK, args.port))
reader = conn.makefile("rb")
counter = [0]


def request(action, payload):
    counter[0] += 1
    line = envelope(action, payload, f"r-{counter[0]}")
    started = time.perf_counter()
    conn.sendall(line)
    answer = reader.readline()
    return time.perf_counter() - started, answer


def service_measure(action, payload):
    elapsed, answer = request(action, payload)
    status = re.search(rb'"code":"([A-Z_]+)"', answer)
    label = "ok, %d bytes" % len(answer) if b'"status":"ok"' in answer else (
        status.group(1).decode() if status else answer[:80].decode(errors="replace"))
    def measure():
        return request(action, payload)[0]
    return measure, label


def index_bench(*arguments):
    return subprocess.run([args.index_bench, *arguments], capture_output=True, text=True,
                          check=True).stdout


def index_bench_median(output, label):
    return float(re.search(label + r"\s+median\s+([\d.]+) ms", output).group(1)) / 1000


subprocess.run(["cat"] + [os.path.join(d, f) for d, _, fs in os.walk(tree) for f in fs
                          if f.endswith(".java")], stdout=subprocess.DEVNULL)
late_name = index_bench("late-name", tree).strip()
java_files = sum(1 for d, _, fs in os.walk(tree) for f in fs if f.endswith(".java"))
print(f"tree: {java_files} Java files; names: present {late_name!r}, absent 'NoSuchNameAnywhere', "
      f"empty ''; {runs} runs; medians in ms")

rows = []


def row(name, seconds, note=""):
    rows.append((name, seconds))
    print(f"  {name:<38} {seconds * 1000:9.1f}  {note}")


print("peers")
rg_both = ["rg", "--no-config", "-n", "-t", "java", "-e", CLASS, "-e", METHOD, tree]
rg_all = median_of(timed_command(rg_both))
row("rg -n both expressions, all threads", rg_all)
rg_one = median_of(timed_command(rg_both[:1] + ["-j1"] + rg_both[1:]))
row("rg -n both expressions, -j1", rg_one)
with open(os.path.join(args.work, "rg.out"), "w") as out:
    subprocess.run(rg_both, stdout=out)
matched = sum(1 for _ in open(os.path.join(args.work, "rg.out"), "rb"))
print(f"  (rg -n matched {matched} lines)")
rg_words = {}
for name in (late_name, "NoSuchNameAnywhere", ""):
    rg_words[name] = median_of(timed_command(["rg", "--no-config", "-l", "-w", "-t", "java", "-e",
                                              name, tree]))
    row(f"rg -l -w {name!r}", rg_words[name])
ctags = median_of(timed_command(["ctags", "-R", "--languages=Java", "-f", "/dev/null", tree]))
row("ctags -R --languages=Java", ctags)
row("read every Java file once (find | xargs cat)", median_of(timed_command(
    f"find '{tree}' -name '*.java' -print0 | xargs -0 cat > /dev/null", shell=True)))

print("engines, called directly (index_bench)")
direct = {}
for label, root in (("java.base", base), ("whole tree", tree)):
    # The map answer as the service makes it, every window, and the build alone beside it.
    output = index_bench("map", root, str(runs))
    direct[label] = index_bench_median(output, "answer")
    row(f"build + write map, {label}", direct[label],
        "build alone %.1f ms; the document again via JsonValue %.1f ms; %s" % (
            index_bench_median(index_bench("build", root, str(runs)), "build") * 1000,
            index_bench_median(output, "JsonValue") * 1000,
            re.search(r"answer (\d+) bytes", output).group(0)))
memory = index_bench("map", tree, "0").strip()
print(f"  whole-tree build alone, peak memory: {memory}")
direct_symbol = {}
for name in (late_name, "NoSuchNameAnywhere", ""):
    output = index_bench("symbol", tree, name, str(runs))
    direct_symbol[name] = index_bench_median(output, "find_symbol")
    row(f"find_symbol {name!r}", direct_symbol[name],
        re.search(r"answer (.*)", output).group(1))

print("through the service over loopback")
warm_seconds, _ = request("system.warmup", {"project_root": tree})
for label, root in (("java.base", base), ("whole tree", tree)):
    measure, status = service_measure("repo.map", {"path": root})
    row(f"repo.map {label}", median_of(measure), status)
for name in (late_name, "NoSuchNameAnywhere", ""):
    measure, status = service_measure("symbol.lookup.static", {"path": tree, "symbol": name})
    row(f"symbol.lookup.static {name!r}", median_of(measure), status)
print(f"  service peak memory (VmHWM): {status_kib(args.pid, 'VmHWM')} kB")

print("ratios (engine, called directly, over peer)")
whole = direct["whole tree"]
print(f"  map whole tree / rg -n all threads: {whole / rg_all:.2f}   (target <= 0.5, must <= 1.0)")
print(f"  map whole tree / rg -n -j1:         {whole / rg_one:.2f}   (target <= 0.25)")
for name in (late_name, "NoSuchNameAnywhere", ""):
    print(f"  find_symbol {name!r} / rg -l -w: {direct_symbol[name] / rg_words[name]:.2f}"
          "   (target <= 1.2)")
print(f"  map whole tree / ctags -R:          {whole / ctags:.2f}   (target <= 1.0)")
figure("map of the JDK, engine / ctags -R", whole / ctags, 1.0, "lower")
figure(f"find_symbol {late_name} / rg -l -w", direct_symbol[late_name] / rg_words[late_name],
       1.2, "lower")

# The goals of the map, each figure beside its peer in the same round, rounds alternated: the
# service (its client reading as fast as it can) against rg -n on the tree and on a tree four
# times as large (hard-linked copies), and the engine alone against a read of every listed file
# on the same pool. The service's peak resident memory is taken per map: its high-water mark is
# reset before each request.
print("alternated rounds: service against rg -n, engine against the read floor")
large = os.path.join(args.work, "jdk4")
os.makedirs(large, exist_ok=True)
for copy in "abcd":
    if not os.path.exists(os.path.join(large, copy)):
        subprocess.run(["cp", "-al", tree, os.path.join(large, copy)], check=True)
# Hard links: the copies share the tree's files, and so its warm page cache.


def reset_peak():
    with open(f"/proc/{args.pid}/clear_refs", "w") as refs:
        refs.write("5")


def peak_bytes():
    return status_kib(args.pid, "VmHWM") * 1024


def map_bytes_and_time(root):
    counter[0] += 1
    line = envelope("repo.map", {"path": root}, f"r-{counter[0]}")
    chunk = bytearray(1 << 20)
    view = memoryview(chunk)
    started = time.perf_counter()
    conn.sendall(line)
    total = 0
    while True:
        got = conn.recv_into(view)
        total += got
        if got == 0 or chunk[got - 1] == 10:
            break
    return time.perf_counter() - started, total


samples = {}
answer_bytes = {}
for _ in range(runs):
    for label, root in (("JDK", tree), ("4x JDK", large)):
        samples.setdefault(("rg", label), []).append(timed_command(rg_both[:-1] + [root])())
        reset_peak()
        seconds, answer_bytes[label] = map_bytes_and_time(root)
        samples.setdefault(("service", label), []).append(seconds)
        samples.setdefault(("peak", label), []).append(peak_bytes())
    samples.setdefault("build", []).append(
        index_bench_median(index_bench("build", tree, "3"), "build"))
    samples.setdefault("read", []).append(
        index_bench_median(index_bench("read", tree, "3"), "read"))
load = open("/proc/loadavg").read().split()[:3]
print(f"  load average at the end: {' '.join(load)}")
for label in ("JDK", "4x JDK"):
    rg_median = statistics.median(samples[("rg", label)])
    service_median = statistics.median(samples[("service", label)])
    peak = max(samples[("peak", label)])
    print(f"  {label}: repo.map {service_median * 1000:.1f} ms, rg -n {rg_median * 1000:.1f} ms: "
          f"{service_median / rg_median:.2f}x (target <= 0.5); answer {answer_bytes[label]} bytes, "
          f"service peak {peak / 1e6:.1f} MB = {peak / answer_bytes[label]:.2f}x the answer")
build_median = statistics.median(samples["build"])
read_median = statistics.median(samples["read"])
print(f"  engine alone (build, whole tree) {build_median * 1000:.1f} ms, read floor "
      f"{read_median * 1000:.1f} ms: {build_median / read_median:.2f}x (target <= 2)")
figure("repo.map of the JDK, service / rg -n", statistics.median(samples[("service", "JDK")])
       / statistics.median(samples[("rg", "JDK")]), 0.5, "lower")

# patch.apply against GNU patch: one block in a large file of the tree, each with a backup of
# the file (the service's TARGET.tessmend.bak, patch -b's TARGET.orig), forth and back, the two
# taking turns. The service answers over loopback; patch is a process of its own, started anew.
print("patch.apply against GNU patch -b, the same change forth and back, alternated")
patch_dir = os.path.join(args.work, "patch")
os.makedirs(patch_dir, exist_ok=True)
source = os.path.join(tree, "java.base", "java", "lang", "Character.java")
with open(source, "rb") as f:
    content = f.read()
lines = content.split(b"\n")
# A line in the second half that the file holds once, so that both tools change the same place.
search = next(line for line in lines[len(lines) // 2:]
              if len(line.strip()) > 30 and content.count(line) == 1)
replace = search + b" // patched"
service_target = os.path.join(patch_dir, "Service.java")
peer_target = os.path.join(patch_dir, "Peer.java")
for target in (service_target, peer_target):
    with open(target, "wb") as f:
        f.write(content)
changed = os.path.join(patch_dir, "changed.java")
with open(changed, "wb") as f:
    f.write(content.replace(search, replace))
diff_path = os.path.join(patch_dir, "change.diff")
with open(diff_path, "wb") as out:
    subprocess.run(["diff", "-u", peer_target, changed], stdout=out)
direction = {"service": 0, "peer": 0}


def service_patch():
    forth = direction["service"] % 2 == 0
    direction["service"] += 1
    block = {"search": (search if forth else replace).decode(),
             "replace": (replace if forth else search).decode()}
    seconds, answer = request("patch.apply",
                              {"target": service_target, "search_replace_blocks": [block]})
    if b'"replacements":1' not in answer:
        sys.exit("patch.apply failed: " + answer[:300].decode(errors="replace"))
    return seconds


def peer_patch():
    forth = direction["peer"] % 2 == 0
    direction["peer"] += 1
    command = ["patch", "-s", "-b", "-f"] + ([] if forth else ["-R"]) + [peer_target, diff_path]
    started = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - started


patch_samples = alternate(max(runs, 5) * 4, [("service", service_patch), ("peer", peer_patch)])
service_patch_median = statistics.median(patch_samples["service"])
peer_patch_median = statistics.median(patch_samples["peer"])
print(f"  {os.path.relpath(source, tree)} ({len(content)} bytes): patch.apply "
      f"{service_patch_median * 1000:.2f} ms, patch -b {peer_patch_median * 1000:.2f} ms: "
      f"{service_patch_median / peer_patch_median:.2f}x (target <= 1.0)")
figure("patch.apply / GNU patch -b", service_patch_median / peer_patch_median, 1.0, "lower")
