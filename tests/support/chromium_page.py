#!/usr/bin/python3
"""Opens a page in headless Chromium and reads it through the DevTools
protocol (python3-websocket): evaluates JavaScript expressions at given
moments after the page loaded and takes a screenshot, printing one JSON
object with the results.

  chromium_page.py URL [--at SECONDS EXPR]... [--screenshot FILE]
                   [--timeout SECONDS]

Each --at evaluates EXPR (its value must be JSON-serialisable) SECONDS after
the load event; results come out as "at" (a list, in the order given). The
screenshot is taken after the last one; "screenshot" then tells how many
distinct colours it has and the spread of its brightness, which is what
"not blank" means. The browser runs with a fresh profile in a temporary
directory, never touches the network but for the page's own host, and is
killed at the end whatever happens.
"""
import argparse
import base64
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import websocket


def png_pixels(data):
    """Width, height and the RGB(A) rows of an 8-bit PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    at, idat, width, height, channels = 8, b"", 0, 0, 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            if depth != 8 or colour not in (2, 6):
                raise ValueError("PNG of depth %d colour type %d" % (depth, colour))
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = prev[x]
            c = prev[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return width, height, channels, rows


def picture_figures(data):
    width, height, channels, rows = png_pixels(data)
    colours, total, total2, n = set(), 0.0, 0.0, 0
    for line in rows[::2]:
        for x in range(0, width * channels, channels * 2):
            r, g, b = line[x], line[x + 1], line[x + 2]
            colours.add((r >> 3, g >> 3, b >> 3))
            v = 0.299 * r + 0.587 * g + 0.114 * b
            total += v
            total2 += v * v
            n += 1
    mean = total / n
    return {"width": width, "height": height, "colours": len(colours),
            "brightness_spread": (max(total2 / n - mean * mean, 0)) ** 0.5}


class Browser:
    def __init__(self, timeout):
        self.profile = tempfile.mkdtemp(prefix="chromium-profile-")
        self.timeout = timeout
        args = ["chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--autoplay-policy=no-user-gesture-required", "--window-size=800,600",
                "--user-data-dir=" + self.profile, "--remote-debugging-port=0", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        url, deadline, seen = None, time.monotonic() + timeout, []
        while url is None and time.monotonic() < deadline:
            line = self.proc.stderr.readline()
            if not line:
                break
            seen.append(line)
            m = re.search(r"DevTools listening on (ws://\S+)", line)
            if m:
                url = m.group(1)
        if url is None:
            raise RuntimeError("chromium did not start: " + "".join(seen[-5:]))
        self.ws = websocket.create_connection(url, timeout=timeout, suppress_origin=True)
        self.next_id = 0
        self.events = []

    def call(self, method, session=None, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        self.ws.send(json.dumps(message))
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            reply = json.loads(self.ws.recv())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})
            self.events.append(reply)
        raise RuntimeError(method + ": no answer")

    def wait_event(self, method, session):
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            for e in self.events:
                if e.get("method") == method and e.get("sessionId") == session:
                    self.events.remove(e)
                    return e
            self.events.append(json.loads(self.ws.recv()))
        raise RuntimeError("no " + method)

    def close(self):
        try:
            self.ws.close()
        except Exception:
            pass
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--at", nargs=2, action="append", default=[], metavar=("SECONDS", "EXPR"))
    parser.add_argument("--screenshot")
    parser.add_argument("--timeout", type=float, default=30)
    args = parser.parse_args()
    browser = Browser(args.timeout)
    out = {"at": []}
    try:
        target = browser.call("Target.createTarget", url="about:blank")["targetId"]
        session = browser.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        browser.call("Page.enable", session)
        browser.call("Page.navigate", session, url=args.url)
        browser.wait_event("Page.loadEventFired", session)
        loaded = time.monotonic()
        for seconds, expr in sorted(args.at, key=lambda a: float(a[0])):
            time.sleep(max(0.0, loaded + float(seconds) - time.monotonic()))
            r = browser.call("Runtime.evaluate", session, expression=expr, returnByValue=True)
            out["at"].append(r.get("result", {}).get("value"))
        if args.screenshot:
            shot = base64.b64decode(browser.call("Page.captureScreenshot", session, format="png")["data"])
            with open(args.screenshot, "wb") as f:
                f.write(shot)
            out["screenshot"] = picture_figures(shot)
    finally:
        browser.close()
    print(json.dumps(out))


if __name__ == "__main__":
    sys.exit(main())
