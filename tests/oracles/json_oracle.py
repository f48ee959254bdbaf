"""Reference for the JSON reader and writers, built on Python's json module.

generate --seed S --count N : prints N random JSON documents, each framed as
                              "<byte length>\n<bytes>".
check                       : reads framed triples (document, our compact text,
                              our indented text) on stdin and compares both texts
                              with what Python's json makes of the document.
                              Prints "ok <n>" and exits 0, or lists the mismatches.
"""
import json
import json.encoder
import math
import random
import re
import struct
import sys
from decimal import Decimal, localcontext

# ---------------------------------------------------------------- generation

SPACES = ["", "", "", " ", "  ", "\n", "\t", "\r\n", " \n\t "]
KEYS = ["a", "b", "name", "lat", "lon", "alt", "x", "\u00e9t\u00e9", "k\"q", "\u6f22\u5b57", "", "sp ace"]


def ws(rng):
    return rng.choice(SPACES)


def random_double(rng):
    while True:
        bits = rng.getrandbits(64)
        x = struct.unpack("<d", struct.pack("<Q", bits))[0]
        if x == x and x not in (float("inf"), float("-inf")):
            return x


def number_text(rng):
    kind = rng.randrange(10)
    if kind == 0:
        return str(rng.randint(-(2 ** 53), 2 ** 53))
    if kind == 1:
        return str(rng.randint(-1000, 1000))
    if kind == 2:
        return repr(random_double(rng))  # any finite double, subnormals included
    if kind == 3:
        return repr(rng.uniform(-180.0, 180.0))
    if kind == 4:
        return repr(round(rng.uniform(-1000, 1000), rng.randrange(0, 8)))
    if kind == 5:
        # Exactly half-way between two neighbouring doubles: ties go to even.
        x = abs(random_double(rng))
        nxt = math.nextafter(x, float("inf"))
        if nxt == float("inf"):
            return repr(x)
        with localcontext() as ctx:
            ctx.prec = 2000  # exact: the midpoint has at most ~770 significant digits
            mid = (Decimal(x) + Decimal(nxt)) / 2
        text = format(mid, "f") if abs(mid.adjusted()) < 30 else str(mid)
        return ("-" if rng.random() < 0.5 else "") + text
    if kind == 6:
        # Long digit strings with a random point and exponent.
        digits = "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 40)))
        digits = digits.lstrip("0") or "0"
        text = digits
        if rng.random() < 0.6 and len(digits) > 1:
            cut = rng.randint(1, len(digits) - 1)
            text = digits[:cut] + "." + digits[cut:]
        if rng.random() < 0.7:
            text += rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randint(0, 340))
        if rng.random() < 0.3:
            text = "-" + text
        return text if math.isfinite(float(text)) else "1e308"
    if kind == 7:
        return rng.choice(["0", "-0", "0.0", "-0.0", "1E2", "1e+2", "1e-2", "0e0", "1.5E-7",
                           "1e15", "999999999999999", "1000000000000000", "1e21", "5e-324",
                           "1.7976931348623157e308", "2.2250738585072014e-308",
                           "1152921504606846976", "0.1", "0.30000000000000004"])
    if kind == 8:
        return repr(rng.uniform(-1, 1) * 10.0 ** rng.randint(-30, 30))
    return repr(float(rng.randint(-(2 ** 53), 2 ** 53)) * 2.0 ** rng.randint(0, 40))


def random_char(rng):
    kind = rng.randrange(12)
    if kind < 5:
        return chr(rng.randint(0x20, 0x7E))
    if kind == 5:
        return rng.choice('"\\/')
    if kind == 6:
        return chr(rng.randint(0, 0x1F))
    if kind == 7:
        return chr(0x7F)
    if kind in (8, 9):
        while True:
            c = rng.randint(0x80, 0xFFFF)
            if not 0xD800 <= c <= 0xDFFF:
                return chr(c)
    return chr(rng.randint(0x10000, 0x10FFFF))


def char_text(rng, c):
    """One character as it may appear inside a JSON string literal."""
    code = ord(c)
    short = {'"': '\\"', "\\": "\\\\", "/": "\\/", "\b": "\\b", "\f": "\\f",
             "\n": "\\n", "\r": "\\r", "\t": "\\t"}
    must_escape = c in '"\\' or code < 0x20
    choice = rng.random()
    if not must_escape and choice < 0.7:
        return c
    if c in short and choice < 0.85:
        return short[c]
    if code < 0x20 and c not in '"\\' and choice < 0.9:
        return c  # raw control character: read leniently
    hexcase = str.upper if rng.random() < 0.5 else str.lower
    if code >= 0x10000:
        v = code - 0x10000
        hi, lo = 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF)
        return "\\u" + hexcase("%04x" % hi) + "\\u" + hexcase("%04x" % lo)
    return "\\u" + hexcase("%04x" % code)


def string_text(rng, s=None):
    if s is None:
        s = "".join(random_char(rng) for _ in range(rng.choice([0, 1, 3, 8, 20, 60])))
    return '"' + "".join(char_text(rng, c) for c in s) + '"'


def value_text(rng, depth):
    kind = rng.randrange(10)
    if depth > 6:
        kind = rng.randrange(6)
    if kind < 3:
        return number_text(rng)
    if kind < 5:
        return string_text(rng)
    if kind == 5:
        return rng.choice(["null", "true", "false"])
    if kind < 8:
        items = [value_text(rng, depth + 1) for _ in range(rng.randint(0, 8))]
        if not items:
            return "[" + ws(rng) + "]"
        return "[" + ",".join(ws(rng) + it + ws(rng) for it in items) + "]"
    entries = []
    for _ in range(rng.randint(0, 8)):
        key = string_text(rng, rng.choice(KEYS)) if rng.random() < 0.7 else string_text(rng)
        entries.append(ws(rng) + key + ws(rng) + ":" + ws(rng) + value_text(rng, depth + 1) + ws(rng))
    if not entries:
        return "{" + ws(rng) + "}"
    return "{" + ",".join(entries) + "}"


def document(rng, index):
    if index % 50 == 7:
        # Deep nesting up to the reader's limit of 128 levels.
        depth = rng.randint(100, 128)
        opens = "".join(rng.choice(['[', '{"k":']) for _ in range(depth))
        closes = "".join("]" if o == "[" else "}" for o in reversed(re.findall(r'\[|\{"k":', opens)))
        return opens + value_text(rng, 7) + closes
    if index % 10 == 3:
        return ws(rng) + value_text(rng, 7) + ws(rng)  # a scalar document
    return ws(rng) + value_text(rng, 0) + ws(rng)


def generate(seed, count):
    rng = random.Random(seed)
    out = sys.stdout.buffer
    for i in range(count):
        doc = document(rng, i).encode("utf-8")
        out.write(b"%d\n" % len(doc))
        out.write(doc)


# ---------------------------------------------------------------- expected texts

ESCAPES = dict(json.encoder.ESCAPE_DCT)
ESCAPES["\b"] = "\\u0008"  # we write \u escapes for every control but \n \r \t
ESCAPES["\f"] = "\\u000c"
ESCAPE_RE = re.compile(r'[\x00-\x1f\\"]')


def string_token(s):
    return '"' + ESCAPE_RE.sub(lambda m: ESCAPES[m.group(0)], s) + '"'


def number_token(x):
    x = float(x)
    if x == 0:
        return "0"
    if x.is_integer() and abs(x) < 1e15:
        return str(int(x))
    # repr gives the shortest round-trip digits; Decimal lays them out without exponent.
    return format(Decimal(repr(x)).normalize(), "f")


def tokenize(value, tokens):
    """Replaces every string and number by a placeholder whose text is known."""
    def mark(text):
        tokens.append(text)
        return "@@%d@@" % (len(tokens) - 1)

    if isinstance(value, bool) or value is None:
        return value
    if isinstance(value, (int, float)):
        return mark(number_token(value))
    if isinstance(value, str):
        return mark(string_token(value))
    if isinstance(value, list):
        return [tokenize(v, tokens) for v in value]
    return {mark(string_token(k)): tokenize(v, tokens) for k, v in value.items()}


def expected_texts(doc):
    value = json.loads(doc, strict=False)
    tokens = []
    marked = tokenize(value, tokens)
    fill = lambda text: re.sub(r'"@@(\d+)@@"', lambda m: tokens[int(m.group(1))], text)
    compact = fill(json.dumps(marked, separators=(",", ":"), ensure_ascii=False))
    pretty = fill(json.dumps(marked, indent=1, ensure_ascii=False))
    return compact, pretty


def read_frames(data):
    frames, pos = [], 0
    while pos < len(data):
        nl = data.index(b"\n", pos)
        n = int(data[pos:nl])
        frames.append(data[nl + 1:nl + 1 + n])
        pos = nl + 1 + n
    return frames


def check():
    sys.setrecursionlimit(10000)
    frames = read_frames(sys.stdin.buffer.read())
    failures = 0
    for i in range(0, len(frames), 3):
        doc, ours_compact, ours_pretty = (f.decode("utf-8") for f in frames[i:i + 3])
        compact, pretty = expected_texts(doc)
        for what, ours, want in (("compact", ours_compact, compact), ("pretty", ours_pretty, pretty)):
            if ours != want:
                failures += 1
                at = next((k for k in range(min(len(ours), len(want))) if ours[k] != want[k]),
                          min(len(ours), len(want)))
                print("document %d, %s text differs at char %d:\n  ours: %r\n  want: %r"
                      % (i // 3, what, at, ours[max(0, at - 40):at + 40], want[max(0, at - 40):at + 40]))
                if failures > 20:
                    sys.exit(1)
    if failures:
        sys.exit(1)
    print("ok %d" % (len(frames) // 3))


if __name__ == "__main__":
    if sys.argv[1] == "generate":
        generate(int(sys.argv[3]), int(sys.argv[5]))
    elif sys.argv[1] == "check":
        check()
    else:
        sys.exit("usage: json_oracle.py generate --seed S --count N | check")
