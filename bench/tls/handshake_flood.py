#!/usr/bin/env python3
"""Handshake flood against a TLS echo server on 127.0.0.1, and what a new
client waits meanwhile.

  bench/tls/handshake_flood.py --port P [--flood 2000] [--sources 20]
        [--viewers 30] [--interval 0.2] [--duration 20]

The flood holds --flood connections from --sources loopback addresses
(127.0.1.1, 127.0.1.2, ...) that connect and never send a byte, and opens a
new one as soon as the server drops one. Once the flood is up, a viewer
from 127.0.2.1 connects every --interval seconds, runs a TLS handshake
(certificate not checked), sends 64 bytes and waits for the first byte of
the echo: the time from connect to that byte is its time to first byte.
Prints the median and the maximum over --viewers viewers. Stops by itself
after --duration seconds at most. Loopback only.
"""
import argparse
import selectors
import socket
import ssl
import statistics
import sys
import threading
import time


def flood(args, stop, held):
    sel = selectors.DefaultSelector()
    per_source = args.flood // args.sources

    def open_one(source):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.bind((source, 0))
            s.connect_ex(("127.0.0.1", args.port))
        except OSError:
            s.close()
            return False
        sel.register(s, selectors.EVENT_READ, source)
        return True

    sources = ["127.0.1.%d" % (i + 1) for i in range(args.sources)]
    for source in sources:
        for _ in range(per_source):
            open_one(source)
    held[0] = len(sel.get_map())
    while not stop.is_set():
        for key, _ in sel.select(timeout=0.1):
            try:
                data = key.fileobj.recv(4096)
            except OSError:
                data = b""
            if not data:  # dropped by the server: come back at once
                sel.unregister(key.fileobj)
                key.fileobj.close()
                open_one(key.data)
        held[0] = len(sel.get_map())
    for key in list(sel.get_map().values()):
        key.fileobj.close()


def viewer(port, timeout):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    start = time.monotonic()
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.bind(("127.0.2.1", 0))
        s.connect(("127.0.0.1", port))
        with ctx.wrap_socket(s) as t:
            t.sendall(b"x" * 64)
            if not t.recv(1):
                return None
        return time.monotonic() - start
    except OSError:
        return None
    finally:
        s.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--flood", type=int, default=2000)
    p.add_argument("--sources", type=int, default=20)
    p.add_argument("--viewers", type=int, default=30)
    p.add_argument("--interval", type=float, default=0.2)
    p.add_argument("--duration", type=float, default=20)
    args = p.parse_args()

    idle = [viewer(args.port, 10) for _ in range(3)]
    stop = threading.Event()
    held = [0]
    t = threading.Thread(target=flood, args=(args, stop, held), daemon=True)
    t.start()
    time.sleep(1.0)
    end = time.monotonic() + args.duration
    times, failed = [], 0
    while len(times) + failed < args.viewers and time.monotonic() < end:
        r = viewer(args.port, max(1.0, end - time.monotonic()))
        if r is None:
            failed += 1
        else:
            times.append(r)
        time.sleep(args.interval)
    stop.set()
    t.join(5)
    idle_ok = [x for x in idle if x is not None]
    print("idle ttfb median %.3f s; flood of %d connections from %d addresses (held %d): "
          "viewers %d, failed %d, ttfb median %s s, max %s s"
          % (statistics.median(idle_ok) if idle_ok else float("nan"), args.flood, args.sources, held[0],
             len(times), failed, "%.3f" % statistics.median(times) if times else "-",
             "%.3f" % max(times) if times else "-"))
    return 0 if times else 1


if __name__ == "__main__":
    sys.exit(main())
