"""The measuring half of bench/syntax_vs_compiler.sh; see there."""
import argparse
import collections
import os
import re
import statistics
import subprocess
import time

parser = argparse.ArgumentParser()
parser.add_argument("--runs", type=int, required=True)
for option in ("--tree", "--work", "--java", "--oracle", "--dump", "--bench"):
    parser.add_argument(option, required=True)
args = parser.parse_args()
tree, work = args.tree, args.work

paths = sorted(os.path.join(d, f) for d, _, fs in os.walk(tree) for f in fs if f.endswith(".java"))
listing = os.path.join(work, "files.txt")
with open(listing, "w") as out:
    out.write("\n".join(paths) + "\n")
subprocess.run(["cat"] + paths, stdout=subprocess.DEVNULL, check=True)  # a warm page cache
print(f"tree: {len(paths)} Java files, {sum(os.path.getsize(p) for p in paths) / 1e6:.1f} MB")


def tsv(command, name):
    target = os.path.join(work, name)
    with open(target, "w") as out:
        subprocess.run(command, stdout=out, check=True)
    with open(target, encoding="utf-8", errors="replace") as lines:
        return [line.rstrip("\n").split("\t") for line in lines if line.strip()]


oracle = tsv([args.java, "-Xmx4g",
              "--add-exports", "jdk.compiler/com.sun.tools.javac.tree=ALL-UNNAMED",
              "--add-exports", "jdk.compiler/com.sun.tools.javac.code=ALL-UNNAMED",
              args.oracle, "@" + listing], "oracle.tsv")
engine = tsv([args.dump, "@" + listing], "engine.tsv")
index = tsv([args.dump, "--index", "@" + listing], "index.tsv")

# ctags: one tag a line, "NAME<TAB>PATH<TAB>PATTERN;"<TAB>KIND<TAB>line:N".
ctags_groups = {"c": "type", "i": "type", "g": "type", "a": "type", "m": "method",
                "f": "field", "e": "field"}
subprocess.run(["ctags", "-R", "--languages=Java", "--fields=+n", "-f",
                os.path.join(work, "tags"), tree], check=True)
ctags = []
with open(os.path.join(work, "tags"), encoding="utf-8", errors="replace") as tags:
    for line in tags:
        if line.startswith("!_TAG_"):
            continue
        fields = line.rstrip("\n").split("\t")
        kind = next((f for f in fields[3:] if len(f) == 1), "")
        number = next((f[5:] for f in fields[3:] if f.startswith("line:")), "")
        if kind in ctags_groups and number:
            ctags.append([fields[1], number, ctags_groups[kind], fields[0]])


def split(rows):
    declarations = collections.Counter(tuple(r) for r in rows if len(r) == 4)
    sites = collections.Counter(tuple(r) for r in rows if len(r) == 3)
    return declarations, sites


def score(found, expected):
    hits = sum((found & expected).values())
    precision = hits / max(1, sum(found.values()))
    recall = hits / max(1, sum(expected.values()))
    return precision, recall


expected_declarations, expected_sites = split(oracle)
print(f"oracle: {sum(expected_declarations.values())} declarations, "
      f"{sum(expected_sites.values())} call and new sites")
print(f"{'':24} {'precision':>10} {'recall':>10}   by group: precision / recall")
for label, rows in (("engine", engine), ("repo.map line patterns", index), ("ctags -R", ctags)):
    declarations, sites = split(rows)
    precision, recall = score(declarations, expected_declarations)
    groups = []
    for group in ("type", "method", "field"):
        p, r = score(collections.Counter({k: v for k, v in declarations.items() if k[2] == group}),
                     collections.Counter({k: v for k, v in expected_declarations.items()
                                          if k[2] == group}))
        groups.append(f"{group} {p:.4f}/{r:.4f}")
    print(f"{label:24} {precision:10.4f} {recall:10.4f}   " + ", ".join(groups))
    if label == "engine":
        precision, recall = score(sites, expected_sites)
        print(f"{'  call and new sites':24} {precision:10.4f} {recall:10.4f}")
        missed = list((expected_declarations - declarations).elements())[:5]
        extra = list((declarations - expected_declarations).elements())[:5]
        for row in missed:
            print("    missed:", "\t".join(row))
        for row in extra:
            print("    extra: ", "\t".join(row))

# Speed, rounds alternated.
WS = r"[\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}]"
CLASS = r"\b(class|interface|enum)" + WS + r"+([A-Za-z_][A-Za-z0-9_]*)"
METHOD = (r"^" + WS + r"*(public|protected|private)?" + WS + r"*(static" + WS + r"+)?"
          r"([A-Za-z0-9_<>\[\], ?]+)" + WS + r"+([A-Za-z_][A-Za-z0-9_]*)" + WS + r"*\(([^)]*)\)"
          + WS + r"*\{" + WS + r"*$")
name = "putVal"


def timed(command):
    with open(os.path.join(work, "timed.out"), "w") as out:
        started = time.perf_counter()
        subprocess.run(command, stdout=out, stderr=subprocess.DEVNULL, check=False)
        return time.perf_counter() - started


def dump_ms(command):
    output = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    return float(re.search(r": ([\d.]+) ms on", output).group(1)) / 1000


rounds = collections.defaultdict(list)
for _ in range(args.runs):
    rounds["engine: every declaration, all threads"].append(
        timed([args.dump, "--time", "--declarations", tree]))
    rounds["rg -n both index expressions, all threads"].append(
        timed(["rg", "--no-config", "-n", "-t", "java", "-e", CLASS, "-e", METHOD, tree]))
    rounds[f"engine: references of {name}, all threads"].append(
        timed([args.dump, "--time", "--references", name, tree]))
    rounds[f"rg -n '\\b{name}\\s*\\(', all threads"].append(
        timed(["rg", "--no-config", "-n", "-t", "java", r"\b" + name + r"\s*\(", tree]))
    rounds["engine: declarations and call sites, all threads"].append(
        timed([args.dump, "--time", tree]))
for _ in range(min(args.runs, 3)):
    rounds["ctags -R --languages=Java"].append(
        timed(["ctags", "-R", "--languages=Java", "-f", os.path.join(work, "tags.timed"), tree]))
print(f"speed ({args.runs} alternated rounds, medians; processes timed whole, walk and reads "
      f"included; {os.cpu_count()} processors)")
medians = {label: statistics.median(values) for label, values in rounds.items()}
for label, seconds in medians.items():
    print(f"  {label:<52} {seconds * 1000:8.1f} ms")
declarations = medians["engine: every declaration, all threads"]
print(f"  declarations / rg -n:  {declarations / medians['rg -n both index expressions, all threads']:.2f}"
      "   (goal <= 0.5)")
print(f"  ctags / declarations:  {medians['ctags -R --languages=Java'] / declarations:.1f}x"
      "   (goal >= 20x)")
references = medians[f"engine: references of {name}, all threads"]
print(f"  references / rg:       {references / medians[f'rg -n ' + chr(39) + chr(92) + 'b' + name + chr(92) + 's*' + chr(92) + '(' + chr(39) + ', all threads']:.2f}"
      "   (goal <= 1.0)")

env = dict(os.environ, VEXA_BENCH_JAVA_TREE=tree)
output = subprocess.run([args.bench, "--benchmark_filter=Lex/real_time/threads:1$|Declarations/real_time/threads:1$",
                         "--benchmark_repetitions=3", "--benchmark_min_time=1"],
                        capture_output=True, text=True, env=env, check=True).stdout
for line in output.splitlines():
    match = re.match(r"(\S+)_median .*bytes_per_second=([\d.]+)([kMG])/s", line)
    if match:
        scale = {"k": 2**10, "M": 2**20, "G": 2**30}[match.group(3)]
        print(f"  {match.group(1):<52} {float(match.group(2)) * scale / 1e9:8.3f} GB/s per thread")
