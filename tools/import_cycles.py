#!/usr/bin/env python3
"""Checks the imports between the page's modules under web/.

  import_cycles.py WEB_DIR     prints the features' import edges and the cycles
                               among them; exits 1 when a rule below is broken
  import_cycles.py --self-test

Rules:
  - every module is reached from main.js (a file nothing imports is not in the
    page, so it is an error rather than a silent omission);
  - the state modules (and the shared rules) import only each other, so no
    cycle runs through them;
  - a feature imports another feature only along an edge listed in ALLOWED:
    each one is a feature that really drives another. A new edge fails, and so
    does a listed edge that is gone, so the list stays the truth;
  - the features' imports form no cycle: a feature that must reach one built
    on top of it does so through a hook in state.js that main.js sets.
Every module belongs to one feature (FEATURE); main.js (the wiring) and
test_api.js (the test interface) may import anything.
"""
import collections
import pathlib
import re
import sys
import tempfile

from include_cycles import cycles

IMPORT = re.compile(r"""^\s*(?:import|export)\b[^'"]*?\bfrom\s*['"]\./([^'"]+)['"]""", re.M)

# State (the editor state with its hooks, the message log) and the plain rules
# every feature shares; they import nothing else.
STATE = {"state.js", "exposure.js", "messages.js", "kept.js", "kept_rules.js", "dialog.js"}
FREE = {"main.js", "test_api.js"}
FEATURE = {
    "state.js": "state", "exposure.js": "state", "messages.js": "state", "kept.js": "state",
    "dialog.js": "state", "kept_rules.js": "state",
    "aids.js": "panel", "help_texts.js": "panel", "panel.js": "panel", "panel_schema.js": "panel",
    "presets.js": "panel", "preset_library.js": "panel",
    "plan.js": "plan", "plan_fetch.js": "plan", "io.js": "plan",
    "map.js": "map", "view.js": "map", "draw.js": "map", "map_canvas.js": "map",
    "results.js": "results", "message_box.js": "messages",
    "history.js": "projects", "projects.js": "projects", "work.js": "projects",
    "video_model.js": "video", "video_editor.js": "video", "video_chart.js": "video", "video.js": "video",
    "shot_joins.js": "video",
    "timeline_model.js": "timeline", "timeline.js": "timeline",
    "view3d_scene.js": "view3d", "view3d.js": "view3d",
    "compact.js": "compact", "compact_tools.js": "compact", "float_layout.js": "compact",
    "settings.js": "settings", "settings_dialog.js": "settings",
    "rc_panel.js": "rc",
    "sun.js": "weather", "weather.js": "weather",
    "zones.js": "zones", "gaps.js": "zones",
    "boot.js": "boot",
}

# The features' imports: each one a feature that drives another, and no cycle
# among them. Take an edge out when a feature stops importing another; never
# add one silently.
ALLOWED = {
    ("boot", "compact"), ("boot", "map"), ("boot", "panel"), ("boot", "plan"),
    ("boot", "projects"),
    ("compact", "map"), ("compact", "panel"), ("compact", "projects"), ("compact", "view3d"),
    ("messages", "compact"), ("messages", "panel"), ("messages", "projects"),
    ("messages", "video"),
    ("panel", "map"),
    ("plan", "map"), ("plan", "panel"), ("plan", "projects"), ("plan", "results"),
    ("plan", "timeline"), ("plan", "video"), ("plan", "weather"), ("plan", "zones"),
    ("projects", "map"), ("projects", "panel"),
    ("rc", "panel"), ("rc", "plan"),
    ("results", "map"), ("results", "messages"), ("results", "panel"),
    ("results", "projects"), ("results", "video"),
    ("settings", "boot"), ("settings", "compact"), ("settings", "map"),
    ("settings", "panel"), ("settings", "projects"),
    ("timeline", "map"),
    ("video", "compact"), ("video", "map"), ("video", "panel"), ("video", "timeline"),
    ("video", "view3d"),
    ("view3d", "map"), ("view3d", "timeline"),
    ("weather", "map"), ("weather", "panel"), ("weather", "results"),
    ("zones", "compact"), ("zones", "map"), ("zones", "panel"),
}


def module_graph(web):
    files = sorted(p.name for p in pathlib.Path(web).iterdir() if p.suffix == ".js")
    graph = {}
    for name in files:
        text = (pathlib.Path(web) / name).read_text(encoding="utf-8")
        graph[name] = sorted(set(IMPORT.findall(text)))
    return graph


def reached(graph, start):
    seen, todo = set(), [start]
    while todo:
        name = todo.pop()
        if name in seen or name not in graph:
            continue
        seen.add(name)
        todo.extend(graph[name])
    return seen


def check(web, feature=None, allowed=None, state=None):
    feature = FEATURE if feature is None else feature
    allowed = ALLOWED if allowed is None else allowed
    state = STATE if state is None else state
    graph = module_graph(web)
    errors = []
    for name, targets in graph.items():
        for target in targets:
            # A data file (JSON) imports nothing: it only has to be there.
            data = target.endswith(".json") and (pathlib.Path(web) / target).is_file()
            if target not in graph and not data:
                errors.append(f"{name} imports {target}, which is not in {web}")
    for name in sorted(set(graph) - reached(graph, "main.js")):
        errors.append(f"{name} is imported by nothing reached from main.js")
    edges = collections.defaultdict(set)
    for name, targets in graph.items():
        if name in FREE:
            continue
        if name not in feature:
            errors.append(f"{name} belongs to no feature: add it to FEATURE")
            continue
        for target in targets:
            if target in FREE or target not in feature:
                continue
            if name in state and target not in state:
                errors.append(f"{name} is state and imports {target}")
            a, b = feature[name], feature[target]
            if a != b and target not in state:
                edges[a].add(b)
    found = {(a, b) for a, targets in edges.items() for b in targets}
    for a, b in sorted(found - allowed):
        errors.append(f"new import edge {a} -> {b}: a feature imports another only where it drives it")
    for a, b in sorted(allowed - found):
        errors.append(f"listed edge {a} -> {b} is gone: take it out of ALLOWED")
    loops = cycles(edges)
    for group in loops:
        errors.append("cycle among features " + ", ".join(group) + ": call back through a hook in state.js")
    return found, loops, errors


def main(web):
    found, _, errors = check(web)
    for a, b in sorted(found):
        print(f"{a} -> {b}")
    for error in errors:
        print("error: " + error)
    return 1 if errors else 0


def self_test():
    cases = [
        # (files, allowed, expected error fragments)
        ({"main.js": "import { a } from './a.js';", "a.js": "import { s } from './s.js';", "s.js": ""},
         {("fa", "state")} - {("fa", "state")}, []),
        ({"main.js": "import { a } from './a.js';", "a.js": "", "s.js": "import { a } from './a.js';"},
         set(), ["s.js is state and imports a.js", "s.js is imported by nothing"]),
        ({"main.js": "import { a } from './a.js';\nimport { b } from './b.js';",
          "a.js": "import { b } from './b.js';", "b.js": "", "s.js": ""},
         set(), ["new import edge fa -> fb", "s.js is imported by nothing"]),
        ({"main.js": "import { a } from './a.js';", "a.js": "export { x } from './gone.js';", "b.js": "", "s.js": ""},
         {("fa", "fb")}, ["a.js imports gone.js", "listed edge fa -> fb is gone"]),
        # Listed edges that close a loop still fail.
        ({"main.js": "import { a } from './a.js';", "a.js": "import { b } from './b.js';",
          "b.js": "import { a } from './a.js';", "s.js": ""},
         {("fa", "fb"), ("fb", "fa")}, ["cycle among features fa, fb", "s.js is imported by nothing"]),
    ]
    feature = {"a.js": "fa", "b.js": "fb", "s.js": "state"}
    failed = 0
    for files, allowed, expected in cases:
        with tempfile.TemporaryDirectory() as web:
            for name, text in files.items():
                pathlib.Path(web, name).write_text(text)
            _, _, errors = check(web, feature, allowed, {"s.js"})
            joined = "\n".join(errors)
            missing = [e for e in expected if e not in joined]
            if missing or (not expected and errors):
                failed += 1
                print(f"self-test: expected {expected}, got {errors}")
    return 1 if failed else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
