#!/usr/bin/env python3
"""HLS viewers for the tests: N of them follow one live playlist for S
seconds, as players do (the playlist about once a second, each new segment
once, each viewer on its own kept connection), and check what they got.

  hls_viewers.py URL [--viewers N] [--seconds S]

URL is the playlist (http://host:port/NAME/index.m3u8). Prints one JSON
object: per viewer the media sequence numbers it fetched; "complete" is
true when every viewer got every segment from the first it saw to the last,
each whole (its Content-Length) and starting with a TS sync byte; "errors"
lists what went wrong.
"""
import argparse
import asyncio
import json
import re
import sys
import time
from urllib.parse import urljoin, urlsplit


class Connection:
    def __init__(self, host, port):
        self.host, self.port = host, port
        self.reader = self.writer = None

    async def get(self, path):
        for attempt in (1, 2):  # once more on a connection the server closed
            if self.writer is None:
                self.reader, self.writer = await asyncio.open_connection(self.host, self.port)
            self.writer.write(("GET %s HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (path, self.host, self.port)).encode())
            try:
                head = await self.reader.readuntil(b"\r\n\r\n")
            except (asyncio.IncompleteReadError, ConnectionError):
                self.writer = None
                if attempt == 2:
                    raise
                continue
            lines = head.decode("latin-1").split("\r\n")
            status = int(lines[0].split()[1])
            headers = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
            length = int(headers.get("content-length", "0"))
            body = await self.reader.readexactly(length)
            if headers.get("connection", "").lower() == "close":
                self.writer.close()
                self.writer = None
            return status, headers, body
        raise ConnectionError("no answer")


async def viewer(number, url, seconds, out, errors):
    parts = urlsplit(url)
    conn = Connection(parts.hostname, parts.port or 80)
    got = {}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            status, _, body = await conn.get(parts.path + ("?" + parts.query if parts.query else ""))
        except Exception as e:  # noqa: BLE001 - every failure is reported
            errors.append("viewer %d: playlist: %r" % (number, e))
            conn.writer = None
            await asyncio.sleep(1)
            continue
        if status != 200:
            errors.append("viewer %d: playlist %d" % (number, status))
            await asyncio.sleep(1)
            continue
        text = body.decode()
        sequence = int(re.search(r"#EXT-X-MEDIA-SEQUENCE:(\d+)", text).group(1))
        uris = [l for l in text.split("\n") if l and not l.startswith("#")]
        # A player starts three segments from the end, then takes every new one.
        first = sequence + max(0, len(uris) - 3) if not got else max(got) + 1
        for i, uri in enumerate(uris):
            n = sequence + i
            if n < first or n in got:
                continue
            path = urlsplit(urljoin(url, uri))
            status, headers, data = await conn.get(path.path + ("?" + path.query if path.query else ""))
            if status != 200 or not data or data[0] != 0x47 or len(data) % 188:
                errors.append("viewer %d: segment %d: %d, %d bytes" % (number, n, status, len(data)))
                continue
            got[n] = len(data)
        await asyncio.sleep(1)
    out[number] = sorted(got)
    if conn.writer:
        conn.writer.close()


async def run(args):
    out, errors = {}, []
    await asyncio.gather(*(viewer(i, args.url, args.seconds, out, errors) for i in range(args.viewers)))
    complete = not errors and all(s and s == list(range(s[0], s[-1] + 1)) for s in out.values())
    return {"viewers": len(out), "complete": complete, "errors": errors[:20],
            "segments": sorted({n for s in out.values() for n in s}),
            "fewest": min((len(s) for s in out.values()), default=0)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--viewers", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=30)
    args = parser.parse_args()
    result = asyncio.run(run(args))
    print(json.dumps(result))
    return 0 if result["complete"] else 1


if __name__ == "__main__":
    sys.exit(main())
