"""HTTP/1.1 peers without a cookie: held bodies, held sockets and ambiguous framing.

Run as: python3 test_h1_peers.py PATH/TO/lumvexdb_server"""
import resource
import socket
import time

from hostile_lib import Check, Server, server_binary

RSS_BOUND_KIB = 64 * 1024


def connect(srv, timeout=2.0):
    s = socket.create_connection((srv.host, srv.port), timeout=timeout)
    return s


def read_until_closed(s, budget):
    """What arrives before the peer closes, and whether it closed within the budget."""
    out = b""
    deadline = time.monotonic() + budget
    while time.monotonic() < deadline:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        except OSError:
            return out, True
        if not chunk:
            return out, True
        out += chunk
    return out, False


def read_head(s, budget):
    out = b""
    deadline = time.monotonic() + budget
    while b"\r\n\r\n" not in out and time.monotonic() < deadline:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = s.recv(4096)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    return out.split(b"\r\n", 1)[0]


# A route that checks the session first, and one that answers anybody (its body would fit
# the standard limit): neither keeps the body. Sizes in KiB.
HELD_BODY_CASES = [
    ("POST", "/api/download", 20, 31 * 1024, b"HTTP/1.1 401 Unauthorized"),
    ("GET", "/api/health", 64, 2047, b"HTTP/1.1 413 Payload Too Large"),
]


def held_bodies(check, binary, method, path, conns, size_kib, refusal):
    """Connections each declaring a large body and sending all of it but one byte."""
    what = "held bodies on %s %s" % (method, path)
    with Server(binary) as srv:
        base = srv.rss_kib()
        head = ("%s %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                "Content-Length: %d\r\n\r\n" % (method, path, srv.addr, size_kib * 1024)).encode()
        socks = [connect(srv) for _ in range(conns)]
        for s in socks:
            s.sendall(head)
        answers = set(read_head(s, 2.0) for s in socks)
        # Push body as long as the server takes it; a refused head leaves nowhere to push.
        chunk = b"x" * (256 * 1024)
        peak = base
        healthy = True
        deadline = time.monotonic() + 6
        for round_ in range(size_kib // 256):
            if time.monotonic() > deadline:
                break
            for s in socks:
                try:
                    s.settimeout(0.02)
                    s.send(chunk)
                except OSError:
                    pass
            if round_ % 16 == 0:
                healthy = healthy and srv.health(1.0)
                peak = max(peak, srv.rss_kib())
        closed = 0
        for s in socks:
            out, gone = read_until_closed(s, 3.0)
            closed += gone
            s.close()
        peak = max(peak, srv.rss_kib())
        check(answers == {refusal}, "%s: every head is refused (%r)" % (what, answers))
        check(closed == conns, "%s: all %d connections closed (%d)" % (what, conns, closed))
        check(peak - base < RSS_BOUND_KIB, "%s: RSS growth %d KiB" % (what, peak - base))
        check(healthy and srv.health(1.0), "%s: /api/health answers throughout" % what)
        check(srv.alive(), "%s: the server is still running" % what)


def held_sockets(check, binary):
    """More idle sockets than the server may open files (nofile 1024)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 1100
    if hard != resource.RLIM_INFINITY and hard < want + 64:
        print("skip held sockets: this process may open only %d files" % hard)
        return
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want + 64), hard))
    with Server(binary, prlimit_nofile=1024) as srv:
        base = srv.rss_kib()
        socks = []
        worst = 0.0
        failures = 0
        deadline = time.monotonic() + 15
        for i in range(want):
            if time.monotonic() > deadline:
                break
            try:
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex((srv.host, srv.port))
                socks.append(s)
            except OSError:
                break
            if i % 100 == 99:
                t = time.monotonic()
                if not srv.health(1.0):
                    failures += 1
                worst = max(worst, time.monotonic() - t)
        t = time.monotonic()
        ok_end = srv.health(1.0)
        worst = max(worst, time.monotonic() - t)
        rss = srv.rss_kib() - base
        for s in socks:
            s.close()
        check(len(socks) >= 1050, "held sockets: %d sockets opened" % len(socks))
        check(failures == 0 and ok_end, "held sockets: /api/health answers throughout (%d misses)" % failures)
        check(worst < 1.0, "held sockets: slowest health answer %.2f s" % worst)
        check(rss < RSS_BOUND_KIB, "held sockets: RSS growth %d KiB" % rss)
        check(srv.alive() and srv.health(1.0), "held sockets: the server still serves afterwards")


def descriptors_run_out(check, binary):
    """Silent connections queued past what the server may open (nofile 64), then all gone: the
    server serves again within about its one pause after running out, not one per batch."""
    with Server(binary, standalone=False, prlimit_nofile=64) as srv:
        socks = []
        for _ in range(300):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex((srv.host, srv.port))
            socks.append(s)
        time.sleep(2)
        for s in socks:
            s.close()
        t = time.monotonic()
        while not srv.health(1.0) and time.monotonic() - t < 30:
            pass
        took = time.monotonic() - t
        check(took < 2.5, "descriptors run out: /api/health answers again after %.2f s" % took)
        check(srv.alive(), "descriptors run out: the server is still running")


SMUGGLING = [
    ("coding list", "Transfer-Encoding: gzip, chunked\r\n", True),
    ("identity", "Transfer-Encoding: identity\r\n", True),
    ("unknown coding", "Transfer-Encoding: xchunked\r\n", True),
    ("chunked twice in one field", "Transfer-Encoding: chunked, chunked\r\n", True),
    ("two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", True),
    ("chunked then length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", True),
    ("length then chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", True),
    ("two lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", True),
    ("lone chunked", "Transfer-Encoding: chunked\r\n", False),
    ("lone chunked, other case", "Transfer-Encoding:  Chunked \r\n", False),
]


def smuggling(check, binary):
    with Server(binary, standalone=False) as srv:
        for name, fields, refused in SMUGGLING:
            s = connect(srv)
            # A second request rides behind the body, as a smuggler would send it.
            s.sendall(("GET /api/health HTTP/1.1\r\nHost: %s\r\n%s\r\n0\r\n\r\n"
                       "GET /api/health HTTP/1.1\r\nHost: %s\r\n\r\n" % (srv.addr, fields, srv.addr)).encode())
            out, gone = read_until_closed(s, 3.0 if refused else 0.5)
            s.close()
            status = out.split(b"\r\n", 1)[0]
            if refused:
                check(status.startswith(b"HTTP/1.1 400 ") and gone and out.count(b"HTTP/1.1 ") == 1,
                      "smuggling: %s answers 400 once and closes (%r)" % (name, status))
            else:
                check(status == b"HTTP/1.1 200 OK" and out.count(b"HTTP/1.1 200 OK") == 2,
                      "smuggling: %s is served with the next request (%r)" % (name, status))
        check(srv.health(1.0), "smuggling: the server still serves")


def main():
    binary = server_binary()
    check = Check()
    smuggling(check, binary)
    for method, path, conns, size_kib, refusal in HELD_BODY_CASES:
        held_bodies(check, binary, method, path, conns, size_kib, refusal)
    held_sockets(check, binary)
    descriptors_run_out(check, binary)
    check.finish()


if __name__ == "__main__":
    main()
