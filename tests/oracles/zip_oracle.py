#!/usr/bin/env python3
"""Independent ZIP/DEFLATE checks with Python's zipfile and zlib.

Binary data travels as base64, one item per line, fields split by tabs.
  check-zip        stdin: archive bytes; prints the testzip() result ("None" when
                   every CRC matches), then one line per entry: name, data
  crc32            stdin: inputs; prints the CRC-32 of each as 8 hex digits
  raw-inflate      stdin: raw DEFLATE streams; prints the inflated bytes of each
  raw-verdicts     stdin: raw DEFLATE streams, possibly damaged; prints "ok<TAB>bytes"
                   when zlib reads a complete stream, else "bad"
  raw-streams      stdin: inputs; prints, for each input, every raw stream of levels
                   0-9 x strategies x window sizes as: input index, label, stream
  write-zip MODE   stdin: name, data, "stored"|"deflated"; prints the archive. MODE
                   "stream" writes to a non-seekable file, so entries carry data
                   descriptors; "seek" writes normally
"""
import base64
import io
import sys
import zipfile
import zlib


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text):
    return base64.b64decode(text)


def lines():
    items = sys.stdin.read().split("\n")
    if items and items[-1] == "":
        items.pop()
    return items


def check_zip():
    data = sys.stdin.buffer.read()
    with zipfile.ZipFile(io.BytesIO(data)) as zf:
        print(zf.testzip())
        for info in zf.infolist():
            print(b64(info.filename.encode("utf-8")) + "\t" + b64(zf.read(info)))


def crc32():
    for item in lines():
        print("%08x" % zlib.crc32(unb64(item)))


def raw_inflate():
    for item in lines():
        d = zlib.decompressobj(-15)
        print(b64(d.decompress(unb64(item)) + d.flush()))


def raw_verdicts():
    for item in lines():
        d = zlib.decompressobj(-15)
        try:
            out = d.decompress(unb64(item)) + d.flush()
        except zlib.error:
            print("bad")
            continue
        print("ok\t" + b64(out) if d.eof else "bad")


STRATEGIES = {
    "default": zlib.Z_DEFAULT_STRATEGY,
    "filtered": zlib.Z_FILTERED,
    "huffman": zlib.Z_HUFFMAN_ONLY,
    "rle": zlib.Z_RLE,
    "fixed": zlib.Z_FIXED,
}


def raw_streams():
    for index, item in enumerate(lines()):
        data = unb64(item)
        for level in range(10):
            for name, strategy in STRATEGIES.items():
                for wbits in (-15, -9):
                    c = zlib.compressobj(level, zlib.DEFLATED, wbits, 8, strategy)
                    # A mid-stream flush adds an empty stored block and a block boundary.
                    half = len(data) // 2
                    stream = (c.compress(data[:half]) + c.flush(zlib.Z_SYNC_FLUSH) +
                              c.compress(data[half:]) + c.flush())
                    print("%d\tlevel %d %s wbits %d\t%s" % (index, level, name, wbits, b64(stream)))


class NoSeek(io.RawIOBase):
    def __init__(self):
        self.buf = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.buf += b
        return len(b)


def write_zip():
    streaming = sys.argv[2] == "stream"
    target = NoSeek() if streaming else io.BytesIO()
    with zipfile.ZipFile(target, "w") as zf:
        for line in lines():
            name, data, method = line.split("\t")
            name = unb64(name).decode("utf-8")
            kind = zipfile.ZIP_STORED if method == "stored" else zipfile.ZIP_DEFLATED
            if name.endswith("/"):
                zf.writestr(zipfile.ZipInfo(name), b"")
            else:
                zf.writestr(name, unb64(data), compress_type=kind)
    raw = bytes(target.buf) if streaming else target.getvalue()
    sys.stdout.write(b64(raw))


if __name__ == "__main__":
    {"check-zip": check_zip, "crc32": crc32, "raw-inflate": raw_inflate, "raw-verdicts": raw_verdicts, "raw-streams": raw_streams,
     "write-zip": write_zip}[sys.argv[1]]()
