"""What the table generators read from Debian's unicode-data files, and how they write a table:
shared by tools/gen_unicode_tables.py and tools/gen_java_identifier_tables.py."""
import os
import re


class UnicodeData:
    def __init__(self, data_dir):
        self.data_dir = data_dir

    def read_lines(self, name):
        with open(os.path.join(self.data_dir, name), encoding="utf-8") as f:
            return f.read().splitlines()

    def version(self, name="PropList.txt"):
        first = self.read_lines(name)[0]
        match = re.search(r"-(\d+\.\d+\.\d+)\.txt", first)
        return match.group(1) if match else "unknown"

    def property_points(self, name, wanted):
        points = set()
        for line in self.read_lines(name):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            cps, prop = (field.strip() for field in line.split(";")[:2])
            if prop != wanted:
                continue
            first, _, last = cps.partition("..")
            points.update(range(int(first, 16), int(last or first, 16) + 1))
        return points

    def category_points(self, accept):
        points = set()
        range_start = None
        for line in self.read_lines("UnicodeData.txt"):
            fields = line.split(";")
            cp, name, category = int(fields[0], 16), fields[1], fields[2]
            if name.endswith(", First>"):
                range_start = cp
                continue
            if name.endswith(", Last>"):
                if accept(category):
                    points.update(range(range_start, cp + 1))
                range_start = None
                continue
            if accept(category):
                points.add(cp)
        return points


def ranges(points):
    result = []
    for cp in sorted(points):
        if result and result[-1][1] + 1 == cp:
            result[-1][1] = cp
        else:
            result.append([cp, cp])
    return result


def table(name, points):
    body = "\n".join(f"    {{0x{a:04X}, 0x{b:04X}}}," for a, b in ranges(points))
    return f"constexpr CodePointRange k_{name}[] = {{\n{body}\n}};\n"
