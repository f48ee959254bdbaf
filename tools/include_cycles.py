#!/usr/bin/env python3
"""Fails when the modules of src/ include each other in a cycle.

  include_cycles.py SRC_DIR [--allow A,B ...]
                               prints every cycle with the files that make each
                               step of it; exits 1 when there is one other than
                               the allowed ones (each the exact set of modules)
  include_cycles.py --self-test

A module is a header and the sources that implement it:
  - X.h and X.cpp are module X;
  - a header whose comments name the source of another module is an internal
    header of that module ("Internal to plan_assembly.cpp"); a header without
    a source of its own, named after another one plus "_", joins it
    (video_common.h is video);
  - a source without a header of its own belongs to the module of the header
    whose comments name it (export.h says "coverage.cpp"), else to the longest
    header name it starts with followed by "_" (grid_lines.cpp is grid), else
    it is a module of its own (main.cpp).
Only `#include "..."` lines of headers found in SRC_DIR count.
"""
import collections
import pathlib
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
NAMED_SOURCE = re.compile(r"\b([A-Za-z0-9_]+\.cpp)\b")


def by_prefix(stem, headers):
    """The longest other header name that `stem` starts with followed by "_"."""
    prefixes = [h for h in headers if h != stem and stem.startswith(h + "_")]
    return max(prefixes, key=len) if prefixes else None


def modules_of(files):
    """Maps each file name to its module."""
    headers = {p.stem: p for p in files if p.suffix == ".h"}
    names = {stem: NAMED_SOURCE.findall(path.read_text(errors="replace"))
             for stem, path in sorted(headers.items())}
    header_module = {}
    for stem in sorted(headers):
        # A header that names the source of another module is that module's
        # internal header; else a split header joins by prefix (video_common.h).
        owners = [pathlib.Path(s).stem for s in names[stem]
                  if pathlib.Path(s).stem in headers and pathlib.Path(s).stem != stem]
        has_source = any(p.stem == stem and p.suffix == ".cpp" for p in files)
        joined = None if has_source else by_prefix(stem, headers)
        header_module[stem] = owners[0] if owners else (joined or stem)
    named = {}
    for stem in sorted(headers):
        for source in names[stem]:
            named.setdefault(source, header_module[stem])
    module = {}
    for p in files:
        if p.suffix == ".h":
            module[p.name] = header_module[p.stem]
        elif p.stem in headers:
            module[p.name] = header_module[p.stem]
        elif p.name in named:
            module[p.name] = named[p.name]
        else:
            module[p.name] = by_prefix(p.stem, headers) or p.stem
    return module


def include_graph(src):
    """module -> included module -> the files whose lines make that edge."""
    files = sorted(p for p in pathlib.Path(src).iterdir() if p.suffix in (".h", ".cpp"))
    module = modules_of(files)
    headers = {p.name for p in files if p.suffix == ".h"}
    graph = collections.defaultdict(lambda: collections.defaultdict(list))
    for p in files:
        for name in INCLUDE.findall(p.read_text(errors="replace")):
            if name not in headers:
                continue
            target = module[name]
            if target != module[p.name]:
                graph[module[p.name]][target].append(p.name)
    return graph


def cycles(graph):
    """The strongly connected parts with more than one module (Tarjan), sorted."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, {})):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1:
                found.append(sorted(part))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return sorted(found)


def report(src, allowed=()):
    """Lines about every cycle that is not allowed, and the allowed ones as notes."""
    graph = include_graph(src)
    lines, notes = [], []
    found = cycles(graph)
    for part in allowed:
        notes.append(("allowed include cycle: " if part in found else "allowed cycle no longer found: ")
                     + ", ".join(part))
    for part in found:
        if part in allowed:
            continue
        lines.append("include cycle between modules: " + ", ".join(part))
        for a in part:
            for b in part:
                if b in graph[a]:
                    lines.append("  %s -> %s through %s" % (a, b, ", ".join(sorted(set(graph[a][b])))))
    return lines, notes


# Small layouts with the cycles they hold, each checked by --self-test.
SELF_TEST = [
    ("no cycle: a split source joins its header by name prefix",
     {"a.h": "", "a.cpp": '#include "a.h"\n#include "b.h"\n', "b.h": "",
      "a_more.cpp": '#include "a.h"\n'},
     []),
    ("two headers that include each other",
     {"a.h": '#include "b.h"\n', "b.h": '#include "a.h"\n'},
     [["a", "b"]]),
    ("a cycle through sources only",
     {"a.h": "", "a.cpp": '#include "b.h"\n', "b.h": "", "b.cpp": '#include "a.h"\n'},
     [["a", "b"]]),
    ("a source named in another header's comment belongs to that module",
     {"a.h": "// The report (report.cpp).\n", "b.h": "", "b.cpp": '#include "a.h"\n',
      "report.cpp": '#include "a.h"\n#include "b.h"\n'},
     [["a", "b"]]),
    ("a split source by prefix closes a cycle of three",
     {"a.h": "", "b.h": '#include "c.h"\n', "c.h": "", "c.cpp": '#include "a.h"\n',
      "a_more.cpp": '#include "b.h"\n'},
     [["a", "b", "c"]]),
    ("an internal header that names its module's source joins that module",
     {"a.h": "", "a.cpp": '#include "a.h"\n#include "legs.h"\n',
      "legs.h": '// Internal to a.cpp and split.cpp.\n#include "a.h"\n',
      "split.cpp": '#include "legs.h"\n#include "b.h"\n', "b.h": ""},
     []),
    ("a header with a source of its own stays a module despite its prefix",
     {"a.h": "", "a_b.h": '#include "a.h"\n', "a_b.cpp": '#include "a_b.h"\n', "a.cpp": '#include "a_b.h"\n'},
     [["a", "a_b"]]),
    ("a split header by prefix joins its module",
     {"a.h": "", "a_common.h": '#include "b.h"\n', "b.h": "", "b.cpp": '#include "a.h"\n'},
     [["a", "b"]]),
    ("a source of its own is never part of a cycle; outside headers are ignored",
     {"a.h": '#include "web_files.h"\n', "main.cpp": '#include "a.h"\n', "a.cpp": '#include "a.h"\n'},
     []),
]


def self_test():
    failures = 0
    for title, layout, expected in SELF_TEST:
        with tempfile.TemporaryDirectory() as folder:
            for name, text in layout.items():
                (pathlib.Path(folder) / name).write_text(text)
            got = cycles(include_graph(folder))
        if got != expected:
            failures += 1
            print("FAIL %s: expected %s, got %s" % (title, expected, got))
    print("%d of %d layouts as expected" % (len(SELF_TEST) - failures, len(SELF_TEST)))
    return 1 if failures else 0


def main(argv):
    if argv == ["--self-test"]:
        return self_test()
    if len(argv) < 1 or len(argv) % 2 != 1 or any(a != "--allow" for a in argv[1::2]):
        print(__doc__, file=sys.stderr)
        return 2
    allowed = [sorted(part.split(",")) for part in argv[2::2]]
    lines, notes = report(argv[0], allowed)
    for note in notes:
        print(note)
    print("\n".join(lines) if lines else "no other include cycle between modules")
    return 1 if lines else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
