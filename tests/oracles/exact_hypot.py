#!/usr/bin/env python3
"""Correctly rounded length of (dx, dy, dz).

stdin: one case a line, three numbers in float.hex() form; stdout: one line a
case, the length as float.hex(). Sums the squares exactly as fractions and takes
the root with 80 significant digits before the final rounding to a double.
"""
import decimal
import sys
from fractions import Fraction

decimal.getcontext().prec = 80

for line in sys.stdin:
    if not line.strip():
        continue
    parts = [float.fromhex(t) for t in line.split()]
    total = sum(Fraction(v) ** 2 for v in parts)
    root = (decimal.Decimal(total.numerator) / decimal.Decimal(total.denominator)).sqrt()
    print(float(root).hex())
