#!/usr/bin/env python3
"""Before/after check for changes that must not change any output.

  capture PROGRAM DIR   runs `PROGRAM plan` and `PROGRAM export` over every
                        request fixture under tests/data/ and stores the
                        answers and the export ZIPs' entries in DIR (KMZ
                        entries unpacked, their create and update times masked)
  compare DIR_A DIR_B   prints every file that differs or is missing on one
                        side; exits 1 when anything differs

Typical use: capture the old build into /tmp/before, the new one into
/tmp/after, then compare the two folders.
"""
import io
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
TIMES = re.compile(rb"<wpml:(createTime|updateTime)>[0-9]+</wpml:\1>")


def fixtures():
    """Every JSON file under tests/data/ that reads as a plan request."""
    for path in sorted((ROOT / "tests" / "data").rglob("*.json")):
        try:
            data = json.loads(path.read_text())
        except (ValueError, UnicodeDecodeError):
            continue
        if isinstance(data, dict) and "params" in data:
            yield path


def store_zip(blob, into):
    into.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(io.BytesIO(blob)) as archive:
        names = [info.filename for info in archive.infolist()]
        (into / "_entries.txt").write_text("\n".join(names) + "\n")
        for k, name in enumerate(names):
            data = archive.read(name)
            target = into / ("%03d_%s" % (k, name.replace("/", "__")))
            if name.lower().endswith(".kmz"):
                store_zip(data, target)
            else:
                target.write_bytes(TIMES.sub(rb"<wpml:\1>masked</wpml:\1>", data))


def capture(program, out_dir):
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    for path in fixtures():
        name = str(path.relative_to(ROOT / "tests" / "data")).replace("/", "__")
        plan = subprocess.run([program, "plan", str(path)], capture_output=True, timeout=300)
        (out / (name + ".plan.out")).write_bytes(plan.stdout)
        (out / (name + ".plan.err")).write_bytes(plan.stderr + b"\nexit %d\n" % plan.returncode)
        with tempfile.TemporaryDirectory() as tmp:
            target = os.path.join(tmp, "out.zip")
            export = subprocess.run([program, "export", str(path), target], capture_output=True,
                                    timeout=300)
            (out / (name + ".export.err")).write_bytes(
                export.stdout + export.stderr + b"\nexit %d\n" % export.returncode)
            if os.path.exists(target):
                store_zip(pathlib.Path(target).read_bytes(), out / (name + ".export"))
        print("captured", name)


def listing(base):
    base = pathlib.Path(base)
    return {str(p.relative_to(base)): p for p in base.rglob("*") if p.is_file()}


def compare(a, b):
    left, right = listing(a), listing(b)
    differ = 0
    for key in sorted(set(left) | set(right)):
        if key not in left or key not in right:
            print("only in %s: %s" % (b if key not in left else a, key))
            differ += 1
        elif left[key].read_bytes() != right[key].read_bytes():
            print("differs: " + key)
            differ += 1
    print("%d files compared, %d differ" % (len(set(left) | set(right)), differ))
    return 1 if differ or not left else 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "capture":
        capture(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "compare":
        sys.exit(compare(sys.argv[2], sys.argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
