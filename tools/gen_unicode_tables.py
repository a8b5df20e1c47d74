#!/usr/bin/python3
"""Generates src/support/unicode_tables.inc, the Unicode tables of src/support/unicode.cpp.

Input: the Unicode Character Database of Debian's unicode-data package (/usr/share/unicode):
UnicodeData.txt, SpecialCasing.txt, DerivedCoreProperties.txt and PropList.txt.

Regenerate (from the repository root) after the unicode-data package changes, and commit the result:

    /usr/bin/python3 tools/gen_unicode_tables.py [UCD_DIR] [OUTPUT]

UCD_DIR defaults to /usr/share/unicode, OUTPUT to src/support/unicode_tables.inc. The output depends on
the input files only, so running it twice gives the same bytes.

Tables (all sorted by code point, searched by binary search):
  kLowerRuns     simple and single-code-point lower-case mappings as runs {first, last, delta, stride}:
                 every code point first, first + stride, ... up to last maps to itself plus delta
  kLowerSpecial  unconditional full lower-case mappings to more than one code point (SpecialCasing)
  kWhiteSpace, kCased, kCaseIgnorable
                 the properties White_Space, Cased and Case_Ignorable as inclusive ranges
  kDebugEscape   the code points shown escaped in debug text: general categories Cc, Cf, Cs, Co, Cn
                 (unassigned), Zl, Zp and Zs except U+0020, plus Grapheme_Extend
"""

import os
import re
import sys

MAX_CP = 0x10FFFF


def data_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def file_version(path):
    with open(path, encoding="utf-8") as f:
        first = f.readline()
    m = re.search(r"-(\d+\.\d+\.\d+)\.txt", first)
    return m.group(1) if m else "unknown"


def parse_range(text):
    if ".." in text:
        a, b = text.split("..")
        return int(a, 16), int(b, 16)
    cp = int(text, 16)
    return cp, cp


def read_unicode_data(path):
    """Returns ({cp: general category}, {cp: simple lower-case mapping})."""
    category = {}
    lower = {}
    range_start = None
    for fields in data_lines(path):
        cp = int(fields[0], 16)
        name, gc = fields[1], fields[2]
        if name.endswith(", First>"):
            range_start = cp
            continue
        if name.endswith(", Last>"):
            for c in range(range_start, cp + 1):
                category[c] = gc
            range_start = None
            continue
        category[cp] = gc
        if fields[13]:
            lower[cp] = int(fields[13], 16)
    return category, lower


def read_special_lower(path):
    """Unconditional full lower-case mappings: {cp: [code points]}."""
    special = {}
    for fields in data_lines(path):
        # code; lower; title; upper; [condition list;] — a condition makes the mapping conditional.
        if len(fields) > 4 and fields[4]:
            continue
        cp = int(fields[0], 16)
        special[cp] = [int(x, 16) for x in fields[1].split()]
    return special


def read_property(path, name):
    cps = set()
    for fields in data_lines(path):
        if fields[1] == name:
            a, b = parse_range(fields[0])
            cps.update(range(a, b + 1))
    return cps


def to_ranges(cps):
    ranges = []
    for cp in sorted(cps):
        if ranges and ranges[-1][1] + 1 == cp:
            ranges[-1][1] = cp
        else:
            ranges.append([cp, cp])
    return ranges


def lower_runs(mapping):
    """Greedy runs of equal delta with stride 1 or 2 over {cp: lower} (cp != lower)."""
    runs = []  # [first, last, delta, stride]
    for cp in sorted(mapping):
        delta = mapping[cp] - cp
        if runs:
            run = runs[-1]
            if run[2] == delta:
                if run[0] == run[1] and cp - run[1] in (1, 2):
                    run[1], run[3] = cp, cp - run[1]
                    continue
                if cp - run[1] == run[3]:
                    run[1] = cp
                    continue
        runs.append([cp, cp, delta, 1])
    return runs


def hexcp(cp):
    return "0x%04X" % cp


def emit_ranges(out, name, ranges):
    out.append("constexpr CodeRange %s[] = {" % name)
    line = "   "
    for a, b in ranges:
        item = " {%s, %s}," % (hexcp(a), hexcp(b))
        if len(line) + len(item) > 100:
            out.append(line)
            line = "   "
        line += item
    if line.strip():
        out.append(line)
    out.append("};")
    out.append("")


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ucd = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
    output = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "src", "support", "unicode_tables.inc")

    category, simple_lower = read_unicode_data(os.path.join(ucd, "UnicodeData.txt"))
    special = read_special_lower(os.path.join(ucd, "SpecialCasing.txt"))
    derived = os.path.join(ucd, "DerivedCoreProperties.txt")
    cased = read_property(derived, "Cased")
    case_ignorable = read_property(derived, "Case_Ignorable")
    grapheme_extend = read_property(derived, "Grapheme_Extend")
    white_space = read_property(os.path.join(ucd, "PropList.txt"), "White_Space")

    single = {cp: lo for cp, lo in simple_lower.items() if lo != cp}
    multi = {}
    for cp, seq in special.items():
        if len(seq) == 1:
            if seq[0] != cp:
                single[cp] = seq[0]
            else:
                single.pop(cp, None)
        else:
            single.pop(cp, None)
            multi[cp] = seq
    if any(len(seq) > 3 for seq in multi.values()):
        raise SystemExit("a full lower-case mapping longer than three code points")

    escaped = set(grapheme_extend)
    for cp in range(MAX_CP + 1):
        gc = category.get(cp, "Cn")
        if gc in ("Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp") or (gc == "Zs" and cp != 0x20):
            escaped.add(cp)

    version = file_version(derived)
    out = [
        "// Generated by tools/gen_unicode_tables.py from the Unicode Character Database %s." % version,
        "// Do not edit; regenerate with: /usr/bin/python3 tools/gen_unicode_tables.py",
        "",
        "constexpr LowerRun kLowerRuns[] = {",
    ]
    for first, last, delta, stride in lower_runs(single):
        out.append("    {%s, %s, %d, %d}," % (hexcp(first), hexcp(last), delta, stride))
    out.append("};")
    out.append("")
    out.append("constexpr LowerSpecial kLowerSpecial[] = {")
    for cp in sorted(multi):
        seq = multi[cp] + [0] * (3 - len(multi[cp]))
        out.append("    {%s, {%s}}," % (hexcp(cp), ", ".join(hexcp(c) for c in seq)))
    out.append("};")
    out.append("")
    emit_ranges(out, "kWhiteSpace", to_ranges(white_space))
    emit_ranges(out, "kCased", to_ranges(cased))
    emit_ranges(out, "kCaseIgnorable", to_ranges(case_ignorable))
    emit_ranges(out, "kDebugEscape", to_ranges(escaped))

    with open(output, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(out).rstrip("\n") + "\n")


if __name__ == "__main__":
    main()
