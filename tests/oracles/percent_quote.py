"""Percent-encoding by Python's urllib.parse.quote.

Each input line is "<hex bytes of the text> <hex bytes of the characters to keep>"
(either may be "-" for empty); each output line is the quoted text.
"""
import sys
from urllib.parse import quote

for line in sys.stdin:
    text_hex, keep_hex = line.split()
    text = b"" if text_hex == "-" else bytes.fromhex(text_hex)
    keep = "" if keep_hex == "-" else bytes.fromhex(keep_hex).decode("ascii")
    sys.stdout.write(quote(text, safe=keep) + "\n")
