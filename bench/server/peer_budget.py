#!/usr/bin/env python3
"""The server's memory and /api/health latency under many hostile peers, over loopback.

1. 512 unauthenticated HTTP/2 connections, each asking for the largest page asset on 200
   streams and never opening its window (driven by nghttp2's own h2load, -w 0 -W 0).
2. 16 connections sending compressed header bombs (one 4,000-byte table entry referenced
   by one-byte fields, 128 KiB blocks), reconnecting as they are closed.

For each: the server's resident memory before and at its peak (VmHWM), and the latencies of
/api/health asked on a new connection every 20 ms (10 ms in the second) during the attack.
A run whose server passes base + 1 GiB is stopped there and reported as such.

Usage: bench/server/peer_budget.py [path-to-lumvexdb_server]
"""
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "server", "tests", "acceptance"))
from peers_lib import HeaderFlood, HealthProbe, MemoryGuard, Server, allow_files, largest_asset  # noqa: E402

STOP_MIB = 1024


def report(name, guard, health, extra=""):
    lat = sorted(health.latencies)

    def pct(q):
        return 1000 * lat[min(len(lat) - 1, int(len(lat) * q))] if lat else float("inf")
    stopped = " (stopped at the 1 GiB guard)" if guard.over.is_set() else ""
    print("%s%s" % (name, extra))
    print("  RSS: base %d MiB, peak %d MiB (+%d MiB)%s" % (
        guard.base // 1024, guard.peak // 1024, guard.grown_kib() // 1024, stopped))
    print("  /api/health: %d answers, %d misses (> 1 s), p50 %.1f ms, p99 %.1f ms, max %.1f ms" % (
        len(lat), health.misses, pct(0.5), pct(0.99), 1000 * lat[-1] if lat else float("inf")))
    sys.stdout.flush()


def zero_window_h2load(srv, seconds=10):
    size, path = largest_asset(srv)
    guard = MemoryGuard(srv, STOP_MIB * 1024)
    guard.start()
    health = HealthProbe(srv, interval=0.02)
    health.start()
    h2load = subprocess.Popen(["h2load", "-c", "512", "-m", "200", "-n", str(512 * 200), "-w", "0", "-W", "0",
                               "-T", str(seconds), "-N", str(seconds), "http://%s%s" % (srv.addr, path)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    deadline = time.monotonic() + seconds + 5
    while h2load.poll() is None and time.monotonic() < deadline and not guard.over.is_set():
        time.sleep(0.05)
    if h2load.poll() is None:
        h2load.kill()
    out = h2load.communicate()[0]
    health.finish()
    guard.finish()
    done = re.search(r"requests: .*", out)
    report("512 zero-window HTTP/2 connections x 200 streams of %d KiB (h2load)" % (size // 1024), guard, health,
           "\n  h2load: " + (done.group(0) if done else out.strip().splitlines()[-1] if out.strip() else "?"))


def hpack_flood(srv, seconds=8, flooders=16):
    guard = MemoryGuard(srv, STOP_MIB * 1024)
    guard.start()
    health = HealthProbe(srv, interval=0.01)
    health.start()
    flood = HeaderFlood(srv, flooders)
    time.sleep(seconds)
    sent = flood.stop()
    health.finish()
    guard.finish()
    report("%d header-bomb connections for %d s" % (flooders, seconds), guard, health,
           "\n  bombs sent: %d" % sent)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/server/lumvexdb_server"
    if shutil.which("h2load") is None:
        sys.exit("h2load (Debian nghttp2-client) is needed")
    if not allow_files(2000):
        sys.exit("this process may not open 2000 files")
    print("server: %s, %d cores" % (binary, os.cpu_count()))
    for scenario in (zero_window_h2load, hpack_flood):
        with Server(binary, standalone=False) as srv:
            scenario(srv)


if __name__ == "__main__":
    main()
