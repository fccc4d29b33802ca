#!/usr/bin/env python3
"""Compressed header bombs: one 4,000-byte field put in the compression table, then a header
block of one-byte references to it, each worth 4 KiB once decoded. The server stops
decoding a list well past its limit and closes a connection that sends a second one, so
the bombs cost it little CPU and /api/health stays quick while many peers send them.

Run as: python3 peers_header_lists.py PATH/TO/lumvexdb_server"""
import os
import time

from peers_lib import ENHANCE_YOUR_CALM, FrameReader, HeaderFlood, HealthProbe, h2_open, header_bomb, run_probes

CONNECTIONS = 256
FLOODERS = 16


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def second_list_closes(srv, check):
    """Each connection sends two bombs; the second one ends it with ENHANCE_YOUR_CALM."""
    codes, still_open, answered_200 = {}, 0, 0
    deadline = time.monotonic() + 10
    done = 0
    before = cpu_seconds(srv.proc.pid)
    for _ in range(CONNECTIONS):
        if time.monotonic() > deadline:
            break
        s = h2_open(srv)
        s.sendall(header_bomb(srv, 1, True) + header_bomb(srv, 3, False))
        r = FrameReader(s).pump(2.0)
        code = r.goaway_code()
        codes[code] = codes.get(code, 0) + 1
        still_open += not r.closed
        answered_200 += any(k == 1 and p.startswith(b"\x88") for k, _, _, p in r.frames)  # :status 200
        s.close()
        done += 1
    # Each connection's two bombs were read before it closed (or its time ran out).
    per_bomb_ms = 1000 * (cpu_seconds(srv.proc.pid) - before) / max(1, 2 * done)
    check(done == CONNECTIONS, "header bombs: %d of %d connections tried within the time bound" % (
        done, CONNECTIONS))
    check(codes == {ENHANCE_YOUR_CALM: done}, "header bombs: every connection got GOAWAY ENHANCE_YOUR_CALM %r" % codes)
    check(still_open == 0, "header bombs: every connection was closed (%d left open)" % still_open)
    check(answered_200 == 0, "header bombs: no bomb was served")
    check(per_bomb_ms < 20, "header bombs: each cost the server %.2f ms CPU (< 20)" % per_bomb_ms)


def flooding(srv, check):
    """Flooders reconnect and bomb for a few seconds while health is timed."""
    health = HealthProbe(srv, interval=0.02)
    health.start()
    flood = HeaderFlood(srv, FLOODERS)
    time.sleep(4)
    sent = flood.stop()
    health.finish()
    check(sent > 0, "header flood: %d bombs sent by %d peers" % (sent, FLOODERS))
    check(health.misses == 0 and health.worst() < 1.0,
          "header flood: /api/health answered %d times, p99 %.3f s, slowest %.3f s, %d misses" % (
              len(health.latencies), health.p99(), health.worst(), health.misses))
    check(srv.alive() and srv.health(2.0), "header flood: the server still serves afterwards")


if __name__ == "__main__":
    run_probes((second_list_closes, flooding), files=FLOODERS * 4 + 100)
