#!/usr/bin/env python3
"""More peers than the connection cap, each doing as little as it can: bare HTTP/2 prefaces,
and HTTP/1.1 bodies trickled a byte at a time. At the cap the server closes the connection
that has done the least, so a new client (here /api/health) is still served, while the
window's own connection, busy with a request, is left alone.

Run as: python3 peers_connection_cap.py PATH/TO/lumvexdb_server"""
import socket
import time

from peers_lib import (HEADERS, FrameReader, attack, close_all, frame, h1_head, h2_open, headers_frames, literal,
                       request_block, run_probes)

PEERS = 560  # past the default cap of 512
CEILING_MIB = 64


def window_connection(srv):
    """The window's own HTTP/2 connection, opened first and so the oldest: a request with
    the launch cookie whose body is still on its way."""
    secret = srv.launch_url.split("launch=", 1)[1]
    s = h2_open(srv)
    block = request_block(srv.addr, b"POST", b"/api/connect",
                          literal(b"content-type", b"application/json") + literal(b"content-length", b"2") +
                          literal(b"cookie", ("lumvexdb_launch=" + secret).encode()))
    s.sendall(headers_frames(1, block, end_stream=False))
    return s


def finish_window_request(srv, check, s, name):
    s.sendall(frame(0, 0x1, 1, b"{}"))
    r = FrameReader(s).pump(3.0)
    answered = any(kind == HEADERS and stream == 1 for kind, _, stream, _ in r.frames)
    check(answered and not r.closed, "%s: the window's connection was kept and its request answered" % name)


def bare_prefaces(srv, check):
    name = "bare HTTP/2 prefaces (%d)" % PEERS
    mine = window_connection(srv)
    time.sleep(0.2)
    socks = []

    def body(guard):
        for _ in range(PEERS):
            socks.append(h2_open(srv))
        time.sleep(3)
    try:
        attack(srv, check, name, CEILING_MIB, body)
        closed = sum(1 for s in socks if FrameReader(s).pump(0.002).closed)
        check(closed > 0, "%s: %d of them were closed to make room" % (name, closed))
        finish_window_request(srv, check, mine, name)
    finally:
        close_all(socks + [mine])


def trickled_bodies(srv, check):
    name = "trickled HTTP/1.1 bodies (%d)" % PEERS
    mine = window_connection(srv)
    time.sleep(0.2)
    head = h1_head(srv, "POST", "/api/connect", "Content-Type: application/json\r\nContent-Length: 100000\r\n")
    socks = []

    def body(guard):
        for _ in range(PEERS):
            try:
                s = socket.create_connection((srv.host, srv.port), timeout=0.5)
                s.setblocking(False)
                s.send(head)
                socks.append(s)
            except OSError:
                pass
        # One byte from each every 0.3 s: never silent long enough for the body time limit.
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            for s in socks:
                try:
                    s.send(b" ")
                except OSError:
                    pass
            time.sleep(0.3)
    try:
        attack(srv, check, name, CEILING_MIB, body)
        finish_window_request(srv, check, mine, name)
    finally:
        close_all(socks + [mine])


if __name__ == "__main__":
    run_probes((bare_prefaces, trickled_bodies), files=PEERS + 100)
