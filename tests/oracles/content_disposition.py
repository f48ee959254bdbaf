"""Reads Content-Disposition values the way Python's email package does.

stdin: JSON list of header values.
stdout: JSON list of {"type", "filename", "filename_ext"} per value:
the disposition type, the plain filename parameter, and the filename*
parameter decoded by RFC 2231 / 5987 rules (null when absent).
"""
import json
import sys
from email.message import Message
from email.utils import collapse_rfc2231_value


def read(value):
    message = Message()
    message["Content-Disposition"] = value
    params = message.get_params(header="content-disposition")
    result = {"type": params[0][0], "filename": None, "filename_ext": None}
    for name, param in params[1:]:
        if name != "filename":
            continue
        if isinstance(param, tuple):
            result["filename_ext"] = collapse_rfc2231_value(param)
        else:
            result["filename"] = param
    return result


print(json.dumps([read(value) for value in json.load(sys.stdin)]))
