#!/usr/bin/env python3
"""Element tree of XML documents as libxml2 (through lxml) reads them.

stdin: one base64 document per line. stdout: per document, one line per element in
document order, "local name<TAB>base64 of the text before its first child element"
(comments and processing instructions skipped, their tails kept), then a line "=".
"""
import base64
import sys

from lxml import etree


def text_before_first_child(el):
    text = el.text or ""
    for child in el:
        if isinstance(child.tag, str):
            break
        text += child.tail or ""
    return text


for line in sys.stdin.read().split("\n"):
    if not line:
        continue
    root = etree.fromstring(base64.b64decode(line), etree.XMLParser(resolve_entities=False))
    for el in root.iter():
        if not isinstance(el.tag, str):
            continue
        name = etree.QName(el).localname
        print(name + "\t" + base64.b64encode(text_before_first_child(el).encode("utf-8")).decode("ascii"))
    print("=")
