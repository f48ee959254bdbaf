#!/usr/bin/python3
"""Writes src/unicode_tables.cpp: full case mappings, Cased / Case_Ignorable
(as the Final_Sigma rule of str.lower sees them), White_Space, and letters or
digits (Alphabetic, or a general category N*).

Case data comes from this Python's own str.lower/str.upper so the tables agree
with the interpreter the tests compare against; White_Space, Alphabetic and
the number categories come from Debian's unicode-data. The two may follow
different Unicode versions: the file's header names both.
Run: /usr/bin/python3 tools/gen_unicode_tables.py > src/unicode_tables.cpp
(make unicode installs unicode-data and does that).
     /usr/bin/python3 tools/gen_unicode_tables.py --check src/unicode_tables.cpp
compares the file with what the generator writes now: exit 0 when they agree,
1 when they differ, 77 (a skip) without unicode-data.
"""
import contextlib
import io
import os
import re
import sys
import unicodedata

PROPLIST = "/usr/share/unicode/PropList.txt"
DERIVED = "/usr/share/unicode/DerivedCoreProperties.txt"
UNICODEDATA = "/usr/share/unicode/UnicodeData.txt"


def file_version(path):
    """The Unicode version a data file names in its first line, "# PropList-15.0.0.txt"."""
    with open(path, encoding="utf-8") as f:
        first = f.readline()
    found = re.match(r"#\s*[A-Za-z]+-(\d+\.\d+\.\d+)\.txt\s*$", first)
    if not found:
        sys.exit(f"{path}: its first line names no Unicode version: {first.strip()!r}")
    return found.group(1)


def properties_version():
    """The one Unicode version of the property files the tables read."""
    versions = {path: file_version(path) for path in (PROPLIST, DERIVED)}
    if len(set(versions.values())) != 1:
        sys.exit("unicode-data files of different versions: " +
                 ", ".join(f"{path} {v}" for path, v in versions.items()))
    return versions[PROPLIST]


def code_points():
    for c in range(0x110000):
        if 0xD800 <= c <= 0xDFFF:
            continue
        yield c


def ranges(cps):
    out = []
    for c in sorted(cps):
        if out and out[-1][1] + 1 == c:
            out[-1][1] = c
        else:
            out.append([c, c])
    return out


def white_space():
    return property_set(PROPLIST, "White_Space")


def alphanumeric():
    cps = property_set(DERIVED, "Alphabetic")
    with open(UNICODEDATA, encoding="utf-8") as f:
        rows = [line.split(";") for line in f if line.strip()]
    for k, row in enumerate(rows):
        if not row[2].startswith("N"):
            continue
        c = int(row[0], 16)
        if row[1].endswith(", Last>"):
            cps.update(range(int(rows[k - 1][0], 16), c + 1))
        else:
            cps.add(c)
    return cps


def property_set(path, wanted):
    cps = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            span, prop = (x.strip() for x in line.split(";"))
            if prop != wanted:
                continue
            if ".." in span:
                lo, hi = (int(x, 16) for x in span.split(".."))
            else:
                lo = hi = int(span, 16)
            cps.update(range(lo, hi + 1))
    return cps


def sigma_properties():
    # Final_Sigma looks back past case-ignorable characters for a cased one
    # and ahead for none; probing str.lower around a capital sigma reads both
    # properties exactly as this interpreter applies them.
    ignorable, cased = set(), set()
    for c in code_points():
        ch = chr(c)
        after_cased = ("A" + ch + "\u03a3").lower()[-1] == "\u03c2"
        before_end = ("A\u03a3" + ch).lower()[1] == "\u03c2"
        alone = (ch + "\u03a3").lower()[-1] == "\u03c2"
        if after_cased and before_end:
            ignorable.add(c)
        elif alone:
            cased.add(c)
    return ignorable, cased


def mappings(fn):
    single, multi = [], []
    for c in code_points():
        m = fn(chr(c))
        if m == chr(c):
            continue
        if len(m) == 1:
            single.append((c, ord(m)))
        else:
            assert len(m) <= 3
            multi.append((c, [ord(x) for x in m]))
    return single, multi


def emit_ranges(name, rs):
    print(f"constexpr CodeRange {name}[] = {{")
    for lo, hi in rs:
        print(f"    {{0x{lo:X}, 0x{hi:X}}},")
    print("};")


def emit_single(name, pairs):
    print(f"constexpr SingleMap {name}[] = {{")
    for a, b in pairs:
        print(f"    {{0x{a:X}, 0x{b:X}}},")
    print("};")


def emit_multi(name, entries):
    print(f"constexpr MultiMap {name}[] = {{")
    for a, ms in entries:
        ms = ms + [0] * (3 - len(ms))
        body = ", ".join(f"0x{x:X}" for x in ms)
        print(f"    {{0x{a:X}, {{{body}}}, {len([x for x in ms if x])}}},")
    print("};")


def main():
    lower_single, lower_multi = mappings(str.lower)
    upper_single, upper_multi = mappings(str.upper)
    ignorable, cased = sigma_properties()
    print("// Generated by tools/gen_unicode_tables.py; do not edit.")
    print(f"// Case mappings, Cased and Case_Ignorable: Unicode {unicodedata.unidata_version}, "
          "this Python's str.lower and str.upper.")
    print(f"// White_Space, Alphabetic and the number categories: Unicode {properties_version()}, "
          "Debian's unicode-data.")
    print('#include "unicode_tables.h"')
    print()
    print("#include <algorithm>")
    print("#include <cstdint>")
    print("#include <iterator>")
    print()
    print("namespace {")
    print()
    print("struct CodeRange { char32_t lo, hi; };")
    print("struct SingleMap { char32_t from, to; };")
    print("struct MultiMap { char32_t from; char32_t to[3]; int count; };")
    print()
    emit_ranges("kWhiteSpace", ranges(white_space()))
    emit_ranges("kCaseIgnorable", ranges(ignorable))
    emit_ranges("kCased", ranges(cased))
    emit_ranges("kAlphanumeric", ranges(alphanumeric()))
    emit_single("kLowerSingle", lower_single)
    emit_multi("kLowerMulti", lower_multi)
    emit_single("kUpperSingle", upper_single)
    emit_multi("kUpperMulti", upper_multi)
    print(LOOKUPS)


LOOKUPS = r"""
template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t c) {
  const auto* it = std::upper_bound(std::begin(table), std::end(table), c,
                                    [](char32_t v, const CodeRange& r) { return v < r.lo; });
  return it != std::begin(table) && c <= std::prev(it)->hi;
}

template <std::size_t S, std::size_t M>
UnicodeCaseMapping map_with(const SingleMap (&single)[S], const MultiMap (&multi)[M], char32_t c) {
  const auto* s = std::lower_bound(std::begin(single), std::end(single), c,
                                   [](const SingleMap& e, char32_t v) { return e.from < v; });
  if (s != std::end(single) && s->from == c) return {{s->to, 0, 0}, 1};
  const auto* m = std::lower_bound(std::begin(multi), std::end(multi), c,
                                   [](const MultiMap& e, char32_t v) { return e.from < v; });
  if (m != std::end(multi) && m->from == c) return {{m->to[0], m->to[1], m->to[2]}, m->count};
  return {{c, 0, 0}, 1};
}

}  // namespace

UnicodeCaseMapping unicode_lower(char32_t c) { return map_with(kLowerSingle, kLowerMulti, c); }
UnicodeCaseMapping unicode_upper(char32_t c) { return map_with(kUpperSingle, kUpperMulti, c); }
bool unicode_is_white_space(char32_t c) { return in_ranges(kWhiteSpace, c); }
bool unicode_is_cased(char32_t c) { return in_ranges(kCased, c); }
bool unicode_is_case_ignorable(char32_t c) { return in_ranges(kCaseIgnorable, c); }
bool unicode_is_alphanumeric(char32_t c) { return in_ranges(kAlphanumeric, c); }"""

def check(path):
    missing = [f for f in (PROPLIST, DERIVED, UNICODEDATA) if not os.path.exists(f)]
    if missing:
        print(f"skipped: {missing[0]} is missing; make unicode installs Debian's unicode-data")
        return SKIPPED
    generated = io.StringIO()
    with contextlib.redirect_stdout(generated):
        main()
    with open(path, encoding="utf-8") as f:
        committed = f.read()
    if committed == generated.getvalue():
        return 0
    ours, theirs = committed.splitlines(), generated.getvalue().splitlines()
    for line, (a, b) in enumerate(zip(ours, theirs), 1):
        if a != b:
            print(f"{path}:{line}: {a!r}, the generator writes {b!r}")
            break
    else:
        print(f"{path}: {len(ours)} lines, the generator writes {len(theirs)}")
    print("make unicode writes the file again")
    return 1


SKIPPED = 77  # what CTest is told to count as a skip

if __name__ == "__main__":
    if sys.argv[1:2] == ["--check"] and len(sys.argv) == 3:
        sys.exit(check(sys.argv[2]))
    sys.exit(main())
