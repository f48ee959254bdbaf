"""Writes a ZIP archive with the given entry names, any names at all (the
program's own writer refuses unsafe ones), for the platform-tools install tests.

  tools_archive.py OUT NAME[=TEXT] ...   a NAME ending in "/" is a folder entry
"""
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for entry in sys.argv[2:]:
        name, _, text = entry.partition("=")
        z.writestr(zipfile.ZipInfo(name), text or ("#!/bin/sh\necho " + name + "\n"))
