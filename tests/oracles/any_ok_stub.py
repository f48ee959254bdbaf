"""Another program on a port a planner once used: it answers 200 to every
request, with the "ok" a health check reads and, as a proof, the challenge
it was sent. On the input line "log" it prints every request it was sent
(request line and headers) as one JSON line."""
import json
import threading
import urllib.parse

from stub_server import QuietHandler, serve_until_input_ends

SEEN = []
SEEN_LOCK = threading.Lock()


class Handler(QuietHandler):
    def answer_any(self):
        with SEEN_LOCK:
            SEEN.append(self.requestline + "\n" + str(self.headers))
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        proof = query.get("challenge", ["0" * 64])[0]
        self.answer(200, json.dumps({"ok": True, "proof": proof}).encode())

    do_GET = do_POST = do_HEAD = answer_any


def on_line(line):
    if line.strip() == "log":
        with SEEN_LOCK:
            print(json.dumps(SEEN), flush=True)


serve_until_input_ends(Handler, on_line=on_line)
