#!/usr/bin/env python3
"""Fetches every web file from a running server and checks it.

Usage: web_files_check.py BASE_URL CHECKOUT NODE_MODULES APP_JS
Prints one line per problem; prints nothing when all is well.
Checks: status 200 and the content type of each row; MANIFEST.sha256 has one
line per other vendor file in byte order, CR LF, lower-case SHA-256; each
served vendor file matches its line and the file of the pinned npm package,
whose installed version equals the pin in package.json. The page's own files
are served as they are in the checkout's static/ folder, and app.js as the
build joined it.
"""
import hashlib
import json
import os
import sys
import urllib.request

JS = "application/javascript; charset=utf-8"
CSS = "text/css; charset=utf-8"
PNG = "image/png"
WOFF2 = "font/woff2"

# Served path -> (content type, package, file inside the package).
VENDOR = {
    "OrbitControls.js": (JS, "three", "examples/js/controls/OrbitControls.js"),
    "fonts/inter-400.woff2": (WOFF2, "@fontsource/inter", "files/inter-latin-400-normal.woff2"),
    "fonts/inter-500.woff2": (WOFF2, "@fontsource/inter", "files/inter-latin-500-normal.woff2"),
    "fonts/inter-600.woff2": (WOFF2, "@fontsource/inter", "files/inter-latin-600-normal.woff2"),
    "fonts/inter-700.woff2": (WOFF2, "@fontsource/inter", "files/inter-latin-700-normal.woff2"),
    "fonts/jbmono-500.woff2": (WOFF2, "@fontsource/jetbrains-mono", "files/jetbrains-mono-latin-500-normal.woff2"),
    "images/layers-2x.png": (PNG, "leaflet", "dist/images/layers-2x.png"),
    "images/layers.png": (PNG, "leaflet", "dist/images/layers.png"),
    "images/marker-icon-2x.png": (PNG, "leaflet", "dist/images/marker-icon-2x.png"),
    "images/marker-icon.png": (PNG, "leaflet", "dist/images/marker-icon.png"),
    "images/marker-shadow.png": (PNG, "leaflet", "dist/images/marker-shadow.png"),
    "images/spritesheet-2x.png": (PNG, "leaflet-draw", "dist/images/spritesheet-2x.png"),
    "images/spritesheet.png": (PNG, "leaflet-draw", "dist/images/spritesheet.png"),
    "images/spritesheet.svg": ("image/svg+xml", "leaflet-draw", "dist/images/spritesheet.svg"),
    "leaflet.css": (CSS, "leaflet", "dist/leaflet.css"),
    "leaflet.draw.css": (CSS, "leaflet-draw", "dist/leaflet.draw.css"),
    "leaflet.draw.js": (JS, "leaflet-draw", "dist/leaflet.draw.js"),
    "leaflet.js": (JS, "leaflet", "dist/leaflet.js"),
    "three.min.js": (JS, "three", "build/three.min.js"),
}

# The page's own files: served path -> (content type, file under static/).
OWN = {
    "/": ("text/html; charset=utf-8", "index.html"),
    "/index.html": ("text/html; charset=utf-8", "index.html"),
    "/static/app.css": (CSS, "app.css"),
    "/static/app.js": (JS, "app.js"),
    "/static/favicon.svg": ("image/svg+xml", "favicon.svg"),
    "/static/fonts.css": (CSS, "fonts.css"),
    "/static/icon-192.png": (PNG, "icon-192.png"),
    "/static/icon-512.png": (PNG, "icon-512.png"),
    "/static/local_prelude.js": (JS, "local_prelude.js"),
}

PINS = {"leaflet": "1.9.4", "leaflet-draw": "1.0.4", "three": "0.128.0"}


def fetch(url):
    with urllib.request.urlopen(url, timeout=20) as reply:
        return reply.status, reply.headers.get("Content-Type"), reply.read()


def main():
    base, checkout, node_modules, app_js = sys.argv[1:5]
    problems = []
    pinned = json.load(open(os.path.join(checkout, "package.json")))["dependencies"]
    for name, version in PINS.items():
        if pinned.get(name) != version:
            problems.append(f"package.json pins {name} at {pinned.get(name)}, not {version}")
    for name, version in pinned.items():
        installed = json.load(open(os.path.join(node_modules, name, "package.json")))
        if installed["version"] != version:
            problems.append(f"installed {name} is {installed['version']}, pinned {version}")

    status, ctype, manifest = fetch(base + "/static/vendor/MANIFEST.sha256")
    if status != 200 or ctype != "application/octet-stream":
        problems.append(f"MANIFEST.sha256: {status} {ctype}")
    text = manifest.decode("ascii")
    if not text.endswith("\r\n"):
        problems.append("MANIFEST.sha256 does not end in CR LF")
    lines = text[:-2].split("\r\n") if text.endswith("\r\n") else text.split("\r\n")
    listed = []
    digests = {}
    for line in lines:
        digest, sep, path = line.partition("  ")
        if not sep or len(digest) != 64 or digest != digest.lower() or "\n" in line:
            problems.append(f"bad manifest line {line!r}")
            continue
        listed.append(path)
        digests[path] = digest
    if listed != sorted(VENDOR, key=lambda p: p.encode()):
        problems.append(f"manifest lists {listed}")

    for path, (want_type, package, inner) in VENDOR.items():
        status, ctype, body = fetch(base + "/static/vendor/" + path)
        if status != 200 or ctype != want_type:
            problems.append(f"{path}: {status} {ctype}")
        if hashlib.sha256(body).hexdigest() != digests.get(path):
            problems.append(f"{path}: digest differs from the manifest")
        with open(os.path.join(node_modules, package, inner), "rb") as f:
            if f.read() != body:
                problems.append(f"{path}: differs from {package}/{inner}")

    static = os.path.join(checkout, "static")
    for path, (want_type, source) in OWN.items():
        status, ctype, body = fetch(base + path)
        if status != 200 or ctype != want_type:
            problems.append(f"{path}: {status} {ctype}")
        with open(app_js if source == "app.js" else os.path.join(static, source), "rb") as f:
            if f.read() != body:
                problems.append(f"{path}: differs from {source}")
    for line in problems:
        print(line)


if __name__ == "__main__":
    main()
