#!/usr/bin/env python3
"""Many unauthenticated peers holding memory in the server at once: HTTP/2 readers that
never open their window, HTTP/2 streams whose header lists wait for a body that never comes,
and HTTP/1.1 bodies sent but for their last byte. Together they could ask for gigabytes;
the server keeps one budget for all connections, so its memory stays within a ceiling and
/api/health keeps answering.

Run as: python3 peers_memory_budget.py PATH/TO/lumvexdb_server"""
import select
import socket
import time

from peers_lib import (MIB, attack, close_all, h1_head, headers_frames, hold_connections, largest_asset, literal,
                       request_block, run_probes)

CONNECTIONS = 512
STREAMS = 200
# The unauthenticated share of the budget plus what the streams' own records and the
# allocator take; without the budget each probe passes it by gigabytes.
CEILING_MIB = 160


def zero_window_readers(srv, check):
    """Every stream asks for the largest page asset; no window is ever opened for the answers."""
    size, path = largest_asset(srv)
    block = request_block(srv.addr, path=path.encode())
    streams = b"".join(headers_frames(1 + 2 * i, block) for i in range(STREAMS))

    def body(guard):
        hold_connections(srv, guard, CONNECTIONS, streams, window=0)
    attack(srv, check, "zero-window readers (%d x %d streams of %d KiB)" % (CONNECTIONS, STREAMS, size // 1024),
           CEILING_MIB, body)


def waiting_header_lists(srv, check):
    """Heads of 12 KiB each, three references to one table entry, on streams that promise a
    body and never send it: a few bytes on the wire keep kilobytes in the server."""
    pad = b"p" * 4000
    first = request_block(srv.addr, b"POST", b"/api/connect",
                          literal(b"content-type", b"application/json") + literal(b"x-pad", pad, indexed=True))
    # Index 62 is the entry just added; every later stream refers to it three times.
    ref = bytes([0x80 | 62])
    later = request_block(srv.addr, b"POST", b"/api/connect", literal(b"content-type", b"application/json") + ref * 3)
    streams = headers_frames(1, first, end_stream=False) + b"".join(
        headers_frames(3 + 2 * i, later, end_stream=False) for i in range(STREAMS - 1))

    def body(guard):
        hold_connections(srv, guard, CONNECTIONS, streams)
    attack(srv, check, "waiting header lists (%d x %d streams)" % (CONNECTIONS, STREAMS), CEILING_MIB, body)


def holds(sock):
    """Still open with nothing answered: the server keeps its body."""
    sock.setblocking(False)
    try:
        sock.recv(1)  # an answer or the close
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False


def held_http1_bodies(srv, check):
    """Bodies just under the standard limit to a route that answers anybody, all sent but the
    last byte. Past the budget the oldest holders are closed (or a newcomer refused with 503)."""
    conns = 300
    length = 2 * MIB - 1
    head = h1_head(srv, "POST", "/api/connect", "Content-Type: application/json\r\nContent-Length: %d\r\n" % length)
    chunk = b" " * (256 * 1024)
    still_held = [0]

    def body(guard):
        socks = []
        try:
            for _ in range(conns):
                s = socket.create_connection((srv.host, srv.port), timeout=2)
                s.sendall(head)
                s.setblocking(False)
                socks.append(s)
            left = {s: length - 1 for s in socks}
            deadline = time.monotonic() + 6
            while left and time.monotonic() < deadline and not guard.over.is_set():
                _, writable, _ = select.select([], list(left), [], 0.2)
                for s in writable:
                    try:
                        n = s.send(chunk[:min(len(chunk), left[s])])
                    except OSError:
                        n = left[s]
                    left[s] -= n
                    if left[s] <= 0:
                        del left[s]
            time.sleep(0.5)
            still_held[0] = sum(1 for sock in socks if holds(sock))
        finally:
            close_all(socks)
    attack(srv, check, "held HTTP/1.1 bodies (%d x 2 MiB)" % conns, CEILING_MIB, body)
    # 64 MiB for unauthenticated peers holds 32 such bodies; the others were closed or refused.
    check(still_held[0] <= 34, "held HTTP/1.1 bodies: %d of %d connections still hold theirs" % (
        still_held[0], conns))


if __name__ == "__main__":
    # In server mode, where the login route takes a body from anybody.
    run_probes((zero_window_readers, waiting_header_lists, held_http1_bodies), files=CONNECTIONS + 200,
               standalone=False)
