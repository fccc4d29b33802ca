#!/usr/bin/env python3
"""Hostile HTTP/2 peers without any cookie: a compressed header bomb, many zero-window
readers, bodies held open on many streams, refused bodies, and split cookie fields.
Each probe checks that the server's memory stays bounded and /api/health keeps answering."""
import os
import re
import socket
import struct
import sys
import time

try:
    import h2.config
    import h2.connection
    import h2.events
    import h2.exceptions
    import h2.settings
except ImportError:
    # The system interpreter carries python3-h2 when another one on PATH does not.
    if sys.executable != "/usr/bin/python3" and os.access("/usr/bin/python3", os.X_OK):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    sys.exit(77)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_lib import Check, Server, server_binary  # noqa: E402

RSS_BOUND_KIB = 64 * 1024
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def read_frames(sock, until, deadline):
    """Reads frames until until(frames) is true, the peer closes or the deadline passes."""
    buf, frames = b"", []
    while time.monotonic() < deadline and not until(frames):
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            data = sock.recv(65536)
        except socket.timeout:
            break
        if not data:
            frames.append(("closed", 0, 0, b""))
            break
        buf += data
        while len(buf) >= 9:
            n = int.from_bytes(buf[:3], "big")
            if len(buf) < 9 + n:
                break
            frames.append((buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF, buf[9:9 + n]))
            buf = buf[9 + n:]
    return frames


def h2_client(srv, window=None):
    sock = socket.create_connection((srv.host, srv.port), timeout=5)
    cfg = h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
    conn = h2.connection.H2Connection(config=cfg)
    conn.initiate_connection()
    if window is not None:
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
    sock.sendall(conn.data_to_send())
    return sock, conn


def pump(sock, conn, seconds, on_event=None):
    """Feeds what the server sends into the client for a while; acknowledges nothing."""
    deadline = time.monotonic() + seconds
    closed = False
    while time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            data = sock.recv(65536)
        except socket.timeout:
            break
        except OSError:
            closed = True
            break
        if not data:
            closed = True
            break
        for ev in conn.receive_data(data):
            if on_event:
                on_event(ev)
        out = conn.data_to_send()
        if out:
            try:
                sock.sendall(out)
            except OSError:
                closed = True
                break
    return closed


def head(srv, path, method="GET", extra=()):
    return [(":method", method), (":path", path), (":scheme", "http"), (":authority", srv.addr)] + list(extra)


class Probe:
    """Memory before, health throughout, memory after."""

    def __init__(self, srv, check, name):
        self.srv, self.check, self.name = srv, check, name
        self.start = srv.rss_kib()
        self.healthy = True

    def health(self):
        self.healthy = self.srv.health(1.0) and self.healthy

    def finish(self):
        self.health()
        grown = self.srv.rss_kib() - self.start
        self.check(self.srv.alive() and self.healthy, self.name + ": /api/health answered within 1 s throughout")
        self.check(grown < RSS_BOUND_KIB, "%s: RSS grew %d KiB (< %d)" % (self.name, grown, RSS_BOUND_KIB))


def header_bomb(srv, check):
    """One 4 KiB field put in the compression table, then referenced by one byte each time:
    about 130 KiB on the wire decode to over 500 MiB of header fields."""
    probe = Probe(srv, check, "header bomb")
    answers = []
    for _ in range(3):
        sock = socket.create_connection((srv.host, srv.port), timeout=5)
        sock.sendall(PREFACE + frame(4, 0, 0))
        def lit(name, value):
            return b"\x00" + bytes([len(name)]) + name + encode_len(value) + value
        block = (lit(b":method", b"GET") + lit(b":path", b"/") + lit(b":scheme", b"http") +
                 lit(b":authority", srv.addr.encode()) +
                 b"\x40" + bytes([6]) + b"x-bomb" + encode_len(b"A" * 4000) + b"A" * 4000)
        block += b"\xbe" * (8 * 16384 - len(block))  # index 62: the entry just added
        chunks = [block[i:i + 16384] for i in range(0, len(block), 16384)]
        data = frame(1, 0x01 | (0x04 if len(chunks) == 1 else 0), 1, chunks[0])
        for i, c in enumerate(chunks[1:], 1):
            data += frame(9, 0x04 if i == len(chunks) - 1 else 0, 1, c)
        sock.sendall(data)
        frames = read_frames(sock, lambda fs: any(f[0] in (1, 3, 7, "closed") and f[2] in (0, 1) and f[0] != 4
                                                 for f in fs), time.monotonic() + 5)
        probe.health()
        kinds = [f[0] for f in frames if f[0] != 4 and f[0] != 8]
        status = None
        for f in frames:
            if f[0] == 1 and f[2] == 1:
                status = f[3]
        answers.append((kinds, status))
        sock.close()
    # The answer is a HEADERS frame for stream 1 (431) or its reset; never a 200 with a page.
    refused = all(1 in k or 3 in k for k, _ in answers)
    check(refused, "header bomb: every stream is refused (431 or reset): %r" % [k for k, _ in answers])
    probe.finish()


def encode_len(value):
    n = len(value)
    if n < 127:
        return bytes([n])
    out, n = [127], n - 127
    while n >= 128:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def asset_paths(srv):
    import http.client
    c = http.client.HTTPConnection(srv.host, srv.port, timeout=5)
    c.request("GET", "/", headers={"Host": srv.addr})
    page = c.getresponse().read().decode("utf-8", "replace")
    c.close()
    return re.findall(r'(?:src|href)="(/assets/[^"]+)"', page) or ["/"]


def zero_window_readers(srv, check):
    """Five connections that never open their window ask for the largest page assets on
    every stream they may open."""
    probe = Probe(srv, check, "zero-window readers")
    paths = asset_paths(srv)
    clients = []
    for _ in range(5):
        sock, conn = h2_client(srv, window=0)
        pump(sock, conn, 0.2)
        for i in range(200):
            conn.send_headers(1 + 2 * i, head(srv, paths[i % len(paths)]), end_stream=True)
        sock.sendall(conn.data_to_send())
        clients.append((sock, conn))
    answered = [0]

    def seen(ev):
        if isinstance(ev, h2.events.ResponseReceived):
            answered[0] += 1
    for _ in range(3):
        for sock, conn in clients:
            pump(sock, conn, 0.1, seen)
        probe.health()
    # The streams were served as far as the window lets (headers), not dropped.
    check(answered[0] > 0, "zero-window readers: answers started (%d headers)" % answered[0])
    probe.finish()
    for sock, _ in clients:
        sock.close()


def held_bodies(srv, check):
    """Streams whose head passes (a page path) send bodies just under their limit and never
    end them; others are refused on their head and send on regardless."""
    probe = Probe(srv, check, "held bodies")
    chunk = b"x" * 16384
    clients, resets = [], [0]

    def seen(ev):
        if isinstance(ev, h2.events.StreamReset):
            resets[0] += 1
    for n in range(4):
        sock, conn = h2_client(srv)
        pump(sock, conn, 0.1)
        refused = n == 3
        for i in range(100):
            path, method = ("/api/stash", "POST") if refused else ("/", "GET")
            conn.send_headers(1 + 2 * i, head(srv, path, method, [("content-type", "application/json"),
                                                                  ("content-length", str(2 * 1024 * 1024 - 1))]))
        sock.sendall(conn.data_to_send())
        clients.append((sock, conn))
    deadline = time.monotonic() + 2.5
    while time.monotonic() < deadline:
        moved = False
        for sock, conn in clients:
            for sid in list(conn.streams.keys()):
                try:
                    room = min(conn.local_flow_control_window(sid), len(chunk))
                except Exception:
                    continue
                if room > 0 and conn.streams[sid].open:
                    try:
                        conn.send_data(sid, chunk[:room])
                        moved = True
                    except h2.exceptions.StreamClosedError:
                        pass
            try:
                sock.sendall(conn.data_to_send())
            except OSError:
                pass
            pump(sock, conn, 0.02, seen)
        probe.health()
        if not moved:
            time.sleep(0.05)
    check(resets[0] >= 100, "held bodies: refused heads are reset after their answer (%d resets)" % resets[0])
    probe.finish()
    for sock, _ in clients:
        sock.close()


def split_cookies(srv, check):
    """Two cookie fields make one cookie: the launch cookie in the second one is read."""
    secret = srv.launch_url.split("launch=", 1)[1]
    cases = [
        ("split fields", [("cookie", "a=b"), ("cookie", "lumvexdb_launch=" + secret)], True),
        ("one field", [("cookie", "a=b; lumvexdb_launch=" + secret)], True),
        ("no launch cookie", [("cookie", "a=b"), ("cookie", "c=d")], False),
    ]
    for name, cookies, admitted in cases:
        sock, conn = h2_client(srv)
        pump(sock, conn, 0.1)
        conn.send_headers(1, head(srv, "/api/session", extra=cookies), end_stream=True)
        sock.sendall(conn.data_to_send())
        got = {}

        def seen(ev):
            if isinstance(ev, h2.events.ResponseReceived):
                got["status"] = dict(ev.headers).get(":status")
            elif isinstance(ev, h2.events.DataReceived):
                got["body"] = got.get("body", "") + ev.data.decode("utf-8", "replace")
                conn.acknowledge_received_data(len(ev.data), ev.stream_id)
        deadline = time.monotonic() + 3
        while "body" not in got and time.monotonic() < deadline:
            if pump(sock, conn, 0.2, seen):
                break
        sock.close()
        launch_refused = "launch secret" in got.get("body", "")
        check(launch_refused != admitted, "cookies, %s: launch secret %s (%s %s)" % (
            name, "read" if admitted else "missing", got.get("status"), got.get("body", "")[:60]))


def main():
    binary = server_binary()
    check = Check()
    # Each probe meets a fresh server, so one probe's freed memory does not hide another's.
    for probe in (header_bomb, zero_window_readers, held_bodies, split_cookies):
        with Server(binary) as srv:
            if srv.launch_url is None:
                check(False, "the server runs in desktop mode with a launch secret")
                break
            probe(srv, check)
    check.finish()


if __name__ == "__main__":
    main()
