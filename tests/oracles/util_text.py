#!/usr/bin/python3
"""Text oracles. Mode 'utf8': stdin lines of hex bytes, stdout the hex of
bytes.decode('utf-8', 'replace') encoded back as UTF-8. Mode 'case': stdin
lines of hex UTF-8, stdout "lower upper capitalised" in hex, where the
capitalised text is s[0].upper() + s[1:].lower()."""
import sys

mode = sys.argv[1]
out = []
for line in sys.stdin:
    raw = bytes.fromhex(line.strip())
    if mode == "utf8":
        out.append(raw.decode("utf-8", "replace").encode("utf-8").hex())
    else:
        s = raw.decode("utf-8")
        cap = s[:1].upper() + s[1:].lower()
        out.append(" ".join(t.encode("utf-8").hex() for t in (s.lower(), s.upper(), cap)))
sys.stdout.write("\n".join(out) + "\n")
