#!/usr/bin/env python3
"""Many well-formed clients at once, for the load benchmark where wrk is not
installed: each of CONNECTIONS clients opens a connection, sends its whole
request at once, reads the reply to its end and starts again, for SECONDS.

Usage: many_clients.py URL CONNECTIONS SECONDS [BODY_FILE [TOKEN]]

GET without BODY_FILE, else POST of the file as JSON with the bearer TOKEN.
Prints one line: requests/s, latency p50 and p99, socket errors and the
number of replies whose status is not 2xx. Only 127.0.0.1 is contacted.
"""
import asyncio
import sys
import time
import urllib.parse


async def client(host, port, request, until, latencies, counts):
    while time.monotonic() < until:
        started = time.monotonic()
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), 10)
            writer.write(request)
            await writer.drain()
            reply = await asyncio.wait_for(reader.read(), 10)
            writer.close()
        except (OSError, asyncio.TimeoutError):
            counts["errors"] += 1
            continue
        latencies.append(time.monotonic() - started)
        status = reply.split(b" ", 2)[1] if reply.startswith(b"HTTP/") else b""
        counts["ok" if status.startswith(b"2") else "non2xx"] += 1


async def main():
    url, connections, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    parts = urllib.parse.urlsplit(url)
    if parts.hostname != "127.0.0.1":
        sys.exit("only 127.0.0.1")
    head = f"Host: 127.0.0.1:{parts.port}\r\n"
    if len(sys.argv) > 4:
        body = open(sys.argv[4], "rb").read()
        token = sys.argv[5] if len(sys.argv) > 5 else ""
        request = (f"POST {parts.path} HTTP/1.1\r\n{head}Content-Type: application/json\r\n"
                   f"Authorization: Bearer {token}\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
    else:
        request = f"GET {parts.path} HTTP/1.1\r\n{head}\r\n".encode()
    latencies, counts = [], {"ok": 0, "non2xx": 0, "errors": 0}
    started = time.monotonic()
    until = started + seconds
    await asyncio.gather(*(client(parts.hostname, parts.port, request, until, latencies, counts)
                           for _ in range(connections)))
    elapsed = time.monotonic() - started
    latencies.sort()

    def percentile(p):
        return f"{latencies[min(len(latencies) - 1, int(p * len(latencies)))] * 1000:.1f}ms" if latencies else "?"

    done = counts["ok"] + counts["non2xx"]
    print(f"{done / elapsed:.0f} requests/s  p50 {percentile(0.5)}  p99 {percentile(0.99)}  "
          f"socket errors: {counts['errors']}, non-2xx: {counts['non2xx']} of {done}")


if __name__ == "__main__":
    asyncio.run(main())
