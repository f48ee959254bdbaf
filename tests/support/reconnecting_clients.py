#!/usr/bin/env python3
"""Clients that misbehave and reconnect as fast as they can, for load tests
and the load benchmark.

Usage: reconnecting_clients.py PORT KIND COUNT

KIND is one of:
  slow-head     sends one byte of a head that never ends every half second
  silent        connects and sends nothing
  stalled-body  sends a whole head and 10 bytes of a 60,000-byte body, then nothing

Every connection the server closes is opened again at once. Prints "ready"
once the clients have been at it for a while (the server has closed COUNT
of them, or four seconds have passed), then "closed N" every second with the
number of connections the server has closed so far. Stops when its standard
input closes. Only 127.0.0.1 is contacted.
"""
import os
import selectors
import socket
import sys
import time

READY_AFTER_S = 4.0
SLOW_BYTE_EVERY_S = 0.5


def main():
    port, kind, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    if kind not in ("slow-head", "silent", "stalled-body"):
        sys.exit(f"unknown kind {kind}")
    host = f"Host: 127.0.0.1:{port}\r\n"
    first_bytes = {
        "slow-head": b"G",
        "silent": b"",
        "stalled-body": (f"POST /healthz HTTP/1.1\r\n{host}Content-Length: 60000\r\n\r\n").encode() + b"x" * 10,
    }[kind]

    selector = selectors.DefaultSelector()
    selector.register(sys.stdin.fileno(), selectors.EVENT_READ, None)
    clients = {}  # socket -> time of its next slow byte, or None
    closed = 0

    def open_client():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        err = s.connect_ex(("127.0.0.1", port))
        if err not in (0, 115):  # 115: EINPROGRESS
            s.close()
            return
        clients[s] = None
        selector.register(s, selectors.EVENT_WRITE, "connecting")

    def drop(s):
        nonlocal closed
        closed += 1
        selector.unregister(s)
        del clients[s]
        s.close()
        open_client()

    for _ in range(count):
        open_client()

    started = time.monotonic()
    ready = False
    last_report = started
    while True:
        now = time.monotonic()
        for key, events in selector.select(timeout=0.05):
            if key.fileobj == sys.stdin.fileno():
                if not os.read(sys.stdin.fileno(), 4096):
                    return
                continue
            s = key.fileobj
            if s not in clients:
                continue
            if key.data == "connecting":
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    drop(s)
                    continue
                try:
                    s.send(first_bytes)
                except OSError:
                    drop(s)
                    continue
                clients[s] = now + SLOW_BYTE_EVERY_S if kind == "slow-head" else None
                selector.modify(s, selectors.EVENT_READ, "open")
                continue
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                drop(s)
        for s, due in list(clients.items()):
            if due is not None and due <= now:
                try:
                    s.send(b"a")
                    clients[s] = now + SLOW_BYTE_EVERY_S
                except OSError:
                    drop(s)
        if not ready and (closed >= count or now - started >= READY_AFTER_S):
            ready = True
            print("ready", flush=True)
        if ready and now - last_report >= 1.0:
            last_report = now
            print(f"closed {closed}", flush=True)


if __name__ == "__main__":
    main()
