#!/usr/bin/python3
"""float() of texts: stdin has one JSON string per line; stdout one line each:
"ok <64-bit pattern in hex>" or "err <message>"."""
import json
import struct
import sys

out = []
for line in sys.stdin:
    s = json.loads(line)
    try:
        x = float(s)
        out.append("ok %016x" % struct.unpack("<Q", struct.pack("<d", x))[0])
    except ValueError as e:
        out.append("err " + str(e))
sys.stdout.write("\n".join(out) + "\n")
