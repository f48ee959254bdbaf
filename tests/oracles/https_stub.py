"""HTTPS server on a free loopback port for the platform-tools install tests.

  https_stub.py CERT KEY ARCHIVE

Serves ARCHIVE at /platform-tools.zip, redirects /moved there, answers 404
elsewhere. Prints its port first and stops when its standard input ends.
"""
import ssl
import sys

from stub_server import QuietHandler, serve_until_input_ends

CERT, KEY, ARCHIVE = sys.argv[1:4]


class Handler(QuietHandler):
    def do_GET(self):
        if self.path == "/platform-tools.zip":
            with open(ARCHIVE, "rb") as f:
                self.answer(200, f.read(), "application/zip")
        elif self.path == "/moved":
            self.send_response(302)
            self.send_header("Location", "/platform-tools.zip")
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.answer(404, b"not here\n", "text/plain")


def wrap(server):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server.socket = context.wrap_socket(server.socket, server_side=True)


serve_until_input_ends(Handler, wrap)
