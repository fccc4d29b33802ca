#!/usr/bin/env python3
"""Bodies sent where no route takes one: a path with no route (POST /x) and a route that
does not take the method (POST /api/health). Neither needs a session, so anybody can send
them. The server answers 405 from the head alone and reads nothing, over HTTP/1.1 and
HTTP/2, so many such peers hold no memory.

Run as: python3 peers_bodies_without_route.py PATH/TO/lumvexdb_server"""
import socket

from peers_lib import (HEADERS, MIB, FrameReader, attack, close_all, h1_head, h2_open, headers_frames, literal,
                       request_block, run_probes, status_lines)

CEILING_MIB = 48
PATHS = ["/x", "/api/health"]


def http1(srv, check):
    conns = 300
    answers = {}

    def body(guard):
        socks = []
        try:
            for i in range(conns):
                s = socket.create_connection((srv.host, srv.port), timeout=2)
                s.sendall(h1_head(srv, "POST", PATHS[i % 2],
                                  "Content-Type: application/json\r\nContent-Length: %d\r\n" % (2 * MIB)))
                socks.append(s)
            # The answer comes before any of the body is sent.
            lines = status_lines(socks, 2.0)
            for i, line in enumerate(lines):
                answers[(PATHS[i % 2], line)] = answers.get((PATHS[i % 2], line), 0) + 1
            # Whatever the peers send now is not kept.
            chunk = b" " * (256 * 1024)
            for _ in range(8):
                if guard.over.is_set():
                    break
                for s in socks:
                    try:
                        s.settimeout(0.01)
                        s.send(chunk)
                    except OSError:
                        pass
        finally:
            close_all(socks)
    attack(srv, check, "HTTP/1.1 bodies without a route (%d)" % conns, CEILING_MIB, body)
    want = {(p, b"HTTP/1.1 405 Method Not Allowed"): conns // 2 for p in PATHS}
    check(answers == want, "HTTP/1.1 bodies without a route: 405 from the head alone %r" % answers)


def http2(srv, check):
    # As many streams as a connection without a session may have open: past that they are refused.
    conns, streams = 160, 32
    blocks = {p: request_block(srv.addr, b"POST", p.encode(),
                               literal(b"content-type", b"application/json") +
                               literal(b"content-length", str(2 * MIB).encode())) for p in PATHS}
    readers = []

    def body(guard):
        socks = []
        try:
            for c in range(conns):
                s = h2_open(srv)
                s.sendall(b"".join(headers_frames(1 + 2 * i, blocks[PATHS[(c + i) % 2]], end_stream=False)
                                   for i in range(streams)))
                socks.append(s)
            for s in socks:
                readers.append(FrameReader(s).pump(0.3))
        finally:
            close_all(socks)
    attack(srv, check, "HTTP/2 bodies without a route (%d x %d)" % (conns, streams), CEILING_MIB, body)
    answered = sum(1 for r in readers for kind, _, _, _ in r.frames if kind == HEADERS)
    reset = sum(1 for r in readers for code in r.resets().values() if code == 0)
    check(answered == conns * streams and reset == conns * streams,
          "HTTP/2 bodies without a route: %d of %d streams answered from the head and %d reset without error" % (
              answered, conns * streams, reset))


if __name__ == "__main__":
    run_probes((http1, http2), files=400)
