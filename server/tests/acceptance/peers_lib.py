"""Shared pieces of the many-peer scripts: raw HTTP/2 frames, a health prober that times
every answer, and a memory guard that watches the server's /proc status and stops an
attack once the server passes its ceiling (so a server that does not bound its memory
fails the check without taking the machine down with it).

Every peer talks to 127.0.0.1 only; every loop is bounded in count and in time."""
import http.client
import os
import re
import resource
import select
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hostile"))
from hostile_lib import SKIP, Check, Server, server_binary  # noqa: E402,F401

MIB = 1024 * 1024
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 7, 8, 9
END_STREAM, END_HEADERS = 0x1, 0x4
INITIAL_WINDOW_SIZE = 4
ENHANCE_YOUR_CALM = 11


def allow_files(n):
    """Lets this process hold n sockets; false when the hard limit is lower."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = n + 64
    if hard != resource.RLIM_INFINITY and hard < want:
        return False
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return True


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s for %d" % (field, pid))


# ---- HTTP/2 frames, written by hand so a peer can lie in any of them ----

def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def settings(**entries):
    ids = {"initial_window_size": INITIAL_WINDOW_SIZE}
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", ids[k], v) for k, v in entries.items()))


def hpack_int(value, prefix_bits, first=0):
    top = (1 << prefix_bits) - 1
    if value < top:
        return bytes([first | value])
    out, value = [first | top], value - top
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def literal(name, value, indexed=False):
    """A literal field, without indexing or (indexed=True) added to the peer's table."""
    head = b"\x40" if indexed else b"\x00"
    return head + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


def request_block(authority, method=b"GET", path=b"/", extra=b""):
    return (literal(b":method", method) + literal(b":path", path) + literal(b":scheme", b"http") +
            literal(b":authority", authority.encode()) + extra)


def headers_frames(stream, block, end_stream=True, max_frame=16384):
    """HEADERS and as many CONTINUATION frames as the block needs."""
    chunks = [block[i:i + max_frame] for i in range(0, len(block), max_frame)] or [b""]
    out = b""
    for i, c in enumerate(chunks):
        last = i == len(chunks) - 1
        if i == 0:
            out += frame(HEADERS, (END_STREAM if end_stream else 0) | (END_HEADERS if last else 0), stream, c)
        else:
            out += frame(CONTINUATION, END_HEADERS if last else 0, stream, c)
    return out


class FrameReader:
    """Resumes a partial frame on the next read; keeps the frames' type, flags, stream and
    the first bytes of each payload (enough for codes and statuses)."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.frames = []
        self.closed = False

    def pump(self, budget):
        deadline = time.monotonic() + budget
        while not self.closed:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                break
            except OSError:
                self.closed = True
                break
            if not data:
                self.closed = True
                break
            self.buf += data
            while len(self.buf) >= 9:
                n = int.from_bytes(self.buf[:3], "big")
                if len(self.buf) < 9 + n:
                    break
                stream = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
                self.frames.append((self.buf[3], self.buf[4], stream, self.buf[9:9 + min(n, 64)]))
                self.buf = self.buf[9 + n:]
        return self

    def goaway_code(self):
        for kind, _, _, payload in self.frames:
            if kind == GOAWAY and len(payload) >= 8:
                return int.from_bytes(payload[4:8], "big")
        return None

    def resets(self):
        return {stream: int.from_bytes(p[:4], "big") for kind, _, stream, p in self.frames if kind == RST_STREAM}


def h2_open(srv, window=None, timeout=5.0):
    s = socket.create_connection((srv.host, srv.port), timeout=timeout)
    s.sendall(PREFACE + (settings(initial_window_size=window) if window is not None else settings()) +
              frame(SETTINGS, 1, 0))
    return s


def header_bomb(srv, stream, first, size=8 * 16384):
    """A header block of one-byte references to a 4,000-byte field in the compression table,
    each worth 4 KiB once decoded; the first block of a connection adds the field. 8 frames
    of 16 KiB by default: within the CONTINUATION frames nghttp2 takes for one block."""
    block = request_block(srv.addr)
    if first:
        block += literal(b"x-bomb", b"A" * 4000, indexed=True)
    return headers_frames(stream, block + b"\xbe" * (size - len(block)))  # index 62: that field


class HeaderFlood:
    """Peers that each send two header bombs on a new connection, read what comes back until
    the server closes it (or a second passes), and start again, until stopped."""

    def __init__(self, srv, peers):
        self.srv, self.sent = srv, 0
        self.stop_flag = threading.Event()
        self.payload = header_bomb(srv, 1, True) + header_bomb(srv, 3, False)
        self.threads = [threading.Thread(target=self.peer, daemon=True) for _ in range(peers)]
        for t in self.threads:
            t.start()

    def peer(self):
        while not self.stop_flag.is_set():
            try:
                s = h2_open(self.srv, timeout=2)
                s.sendall(self.payload)
                self.sent += 2
                FrameReader(s).pump(1.0)
                s.close()
            except OSError:
                time.sleep(0.01)

    def stop(self):
        self.stop_flag.set()
        for t in self.threads:
            t.join(5)
        return self.sent


def largest_asset(srv):
    """(size, path) of the largest file the page refers to."""
    c = http.client.HTTPConnection(srv.host, srv.port, timeout=5)
    c.request("GET", "/", headers={"Host": srv.addr})
    page = c.getresponse().read().decode("utf-8", "replace")
    c.close()
    best = (0, "/")
    for p in set(re.findall(r'(?:src|href)="(/assets/[^"]+)"', page)):
        c = http.client.HTTPConnection(srv.host, srv.port, timeout=5)
        c.request("GET", p, headers={"Host": srv.addr})
        best = max(best, (len(c.getresponse().read()), p))
        c.close()
    return best


def h1_head(srv, method, path, extra=""):
    return ("%s %s HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (method, path, srv.addr, extra)).encode()


def status_lines(socks, budget):
    """The first line each socket answered within the budget, read from all at once."""
    got = {s: b"" for s in socks}
    deadline = time.monotonic() + budget
    while time.monotonic() < deadline:
        waiting = [s for s in socks if b"\r\n" not in got[s] and s.fileno() >= 0]
        if not waiting:
            break
        readable, _, _ = select.select(waiting, [], [], max(0.0, deadline - time.monotonic()))
        for s in readable:
            try:
                chunk = s.recv(4096)
            except OSError:
                chunk = b""
            if not chunk:
                got[s] += b"\r\n"  # closed: whatever came is all there is
            got[s] += chunk
    return [got[s].split(b"\r\n", 1)[0] for s in socks]


def close_all(socks):
    for s in socks:
        try:
            s.close()
        except OSError:
            pass


# ---- the server while it is attacked ----

class HealthProbe(threading.Thread):
    """GET /api/health every interval, as the window asks it: on one kept-alive connection
    that carries the launch cookie (a new one only after a failure). Keeps every latency, and
    counts a probe that got no 200 within the timeout as a miss."""

    def __init__(self, srv, interval=0.05, timeout=1.0):
        super().__init__(daemon=True)
        self.srv, self.interval, self.timeout = srv, interval, timeout
        self.latencies, self.misses = [], 0
        self.stop_flag = threading.Event()
        self.headers = {"Host": srv.addr}
        secret = re.search(r"launch=([^&#]+)", srv.launch_url or "")
        if secret:
            self.headers["Cookie"] = "lumvexdb_launch=" + secret.group(1)
        self.conn = None

    def ask(self):
        if self.conn is None:
            self.conn = http.client.HTTPConnection(self.srv.host, self.srv.port, timeout=self.timeout)
        self.conn.request("GET", "/api/health", headers=self.headers)
        r = self.conn.getresponse()
        r.read()
        return r.status == 200

    def probe(self):
        t = time.monotonic()
        # A kept-alive connection the server closed while it was idle is asked again on a new
        # one, as a browser does.
        reused = self.conn is not None
        try:
            ok = self.ask()
        except (OSError, http.client.HTTPException):
            ok = False
            self.conn.close()
            self.conn = None
            if reused:
                try:
                    ok = self.ask()
                except (OSError, http.client.HTTPException):
                    ok = False
        if not ok and self.conn is not None:
            self.conn.close()
            self.conn = None
        took = time.monotonic() - t
        if ok:
            self.latencies.append(took)
        else:
            self.misses += 1

    def run(self):
        while not self.stop_flag.is_set():
            self.probe()
            self.stop_flag.wait(self.interval)

    def finish(self):
        self.stop_flag.set()
        self.join(10)
        if self.conn is not None:
            self.conn.close()
        return self

    def worst(self):
        return max(self.latencies) if self.latencies else float("inf")

    def p99(self):
        if not self.latencies:
            return float("inf")
        ordered = sorted(self.latencies)
        return ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


class MemoryGuard(threading.Thread):
    """Samples the server's VmRSS; past the ceiling it raises `over`, which the attack loops
    read to stop at once."""

    def __init__(self, srv, ceiling_kib, interval=0.02):
        super().__init__(daemon=True)
        self.pid = srv.proc.pid
        self.base = status_kib(self.pid, "VmRSS")
        self.ceiling = ceiling_kib
        self.interval = interval
        self.over = threading.Event()
        self.stop_flag = threading.Event()
        self.peak = self.base

    def run(self):
        while not self.stop_flag.is_set():
            try:
                rss = status_kib(self.pid, "VmRSS")
            except (OSError, RuntimeError):
                break
            self.peak = max(self.peak, rss)
            if rss - self.base > self.ceiling:
                self.over.set()
            self.stop_flag.wait(self.interval)

    def finish(self):
        self.stop_flag.set()
        self.join(5)
        try:
            # The kernel's own peak catches what sampling missed.
            self.peak = max(self.peak, status_kib(self.pid, "VmHWM"))
        except (OSError, RuntimeError):
            pass
        return self

    def grown_kib(self):
        return self.peak - self.base


def hold_connections(srv, guard, count, payload, seconds=3, window=None):
    """Opens `count` HTTP/2 connections, each sending the payload after its preface, and
    keeps them open for a while, unread; stops early once the server passes the ceiling."""
    socks = []
    try:
        for _ in range(count):
            if guard.over.is_set():
                break
            s = h2_open(srv, window=window)
            s.sendall(payload)
            socks.append(s)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not guard.over.is_set():
            time.sleep(0.05)
    finally:
        close_all(socks)


def run_probes(probes, files=0, standalone=True):
    """Each probe on a fresh server (so one probe's peak does not hide the next one's);
    exits with the checks' status, or 77 when this process may not open `files` sockets."""
    binary = server_binary()
    check = Check()
    if files and not allow_files(files):
        print("skip: this process may not open %d sockets" % files)
        raise SystemExit(SKIP)
    for probe in probes:
        with Server(binary, standalone=standalone) as srv:
            probe(srv, check)
    check.finish()


def attack(srv, check, name, ceiling_mib, body, health_bound=1.0):
    """Runs body(guard) with a health prober and a memory guard around it, then checks that
    the server stayed within the ceiling and answered health within the bound throughout."""
    guard = MemoryGuard(srv, ceiling_mib * 1024)
    guard.start()
    health = HealthProbe(srv)
    health.start()
    try:
        body(guard)
    finally:
        health.finish()
        guard.finish()
    check(not guard.over.is_set() and guard.grown_kib() < ceiling_mib * 1024,
          "%s: peak RSS grew %d MiB (ceiling %d MiB)" % (name, guard.grown_kib() // 1024, ceiling_mib))
    check(health.misses == 0 and health.worst() < health_bound,
          "%s: /api/health answered %d times, slowest %.3f s, %d misses (bound %.1f s)" % (
              name, len(health.latencies), health.worst(), health.misses, health_bound))
    check(srv.alive() and srv.health(2.0), "%s: the server still serves afterwards" % name)
    return guard, health
