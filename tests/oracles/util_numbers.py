#!/usr/bin/python3
"""Number texts by Python's own formatting.

stdin: one line per double: its 64-bit pattern in hex, a decimal count n and
a significant-digit count p. stdout, tab-separated per line: '%.*f' with n,
float() of that text as a bit pattern, '%.*g' with p, '%.3g', '%.6g', repr,
the positional shortest text, and the thousands-grouped whole number.
"""
import decimal
import struct
import sys


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def plain(x):
    if x != x:
        return "NaN"
    if x in (float("inf"), float("-inf")):
        return "inf" if x > 0 else "-inf"
    return format(decimal.Decimal(repr(x)).normalize(), "f")


def thousands(x):
    if x != x:
        return "NaN"
    t = format(abs(x), ",.0f")
    return "-" + t if x < 0 and t != "0" else t


out = []
for line in sys.stdin:
    h, n, p = line.split()
    x = struct.unpack("<d", struct.pack("<Q", int(h, 16)))[0]
    n, p = int(n), int(p)
    fixed = "%.*f" % (n, x)
    back = "%016x" % bits(float(fixed))
    out.append("\t".join([fixed, back, "%.*g" % (p, x), "%.3g" % x, "%.6g" % x,
                          repr(x), plain(x), thousands(x)]))
sys.stdout.write("\n".join(out) + "\n")
