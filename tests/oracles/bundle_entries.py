"""Reads an export ZIP with Python's zipfile.

argv[1]: the archive, argv[2]: a folder. Prints the testzip() result, then one
line per entry in archive order: its name and, for a ".kmz" entry, the names
of the entries inside it (testzip-checked too), tab-separated. Writes the data
of entry i to <folder>/<i>.
"""
import io
import os
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as zf:
    print(zf.testzip())
    for i, info in enumerate(zf.infolist()):
        data = zf.read(info)
        with open(os.path.join(sys.argv[2], str(i)), "wb") as f:
            f.write(data)
        fields = [info.filename]
        if info.filename.endswith(".kmz"):
            with zipfile.ZipFile(io.BytesIO(data)) as inner:
                fields.append(str(inner.testzip()))
                fields.extend(n.filename for n in inner.infolist())
        print("\t".join(fields))
