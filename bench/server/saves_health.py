#!/usr/bin/env python3
"""Small saves on full documents beside /api/health, over loopback.

A workspace near its 10 MiB cap (scratchpads) and a profile of about 8 MiB (saved
connections with long names) are filled first; then 8 clients each make 15 tiny saves
(a settings change and a small scratchpad, in turn) while one client asks /api/health
every 20 ms. Prints the server's CPU seconds for the save phase and the health latencies.

Usage: bench/server/saves_health.py [path-to-lumvexdb_server]
"""
import http.client
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

server = sys.argv[1] if len(sys.argv) > 1 else "build/server/lumvexdb_server"
work = tempfile.mkdtemp(prefix="lumvex-saves-")
env = dict(os.environ, LUMVEXDB_STORAGE="memory", LUMVEXDB_DATA_DIR=os.path.join(work, "data"),
           LUMVEXDB_RATE_LIMIT_MAX="1000000000", AWS_EC2_METADATA_DISABLED="true")
proc = subprocess.Popen([server, "--standalone", "--host", "127.0.0.1", "--port", "0"], env=env,
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
line = proc.stdout.readline()
m = re.match(r"listening on 127\.0\.0\.1:(\d+) http://[^/]+/\?launch=(\S+)", line)
if not m:
    sys.exit("no listening line: " + line)
port, launch = int(m.group(1)), m.group(2)


def request(method, path, body=None, cookie=""):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    headers = {"Cookie": cookie}
    if body is not None:
        headers["Content-Type"] = "application/json"
    c.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data, r.getheader("Set-Cookie")


def cpu_seconds():
    fields = open(f"/proc/{proc.pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


try:
    cookie = "lumvexdb_launch=" + launch
    status, body, set_cookie = request("POST", "/api/demo/connect", {}, cookie)
    token = json.loads(body)["data"]["token"]
    cookie += "; lumvexdb_session=" + token
    for i in range(9):  # about 9 MiB of scratchpads
        pad = {"title": f"full {i}", "cells": [{"id": "c", "cell_type": "sql", "content": "x" * (1 << 20)}]}
        assert request("PUT", f"/api/scratchpads/full-{i}", pad, cookie)[0] == 200
    for i in range(8):  # about 8 MiB of saved connections
        conn = {"name": "n" * 1000000, "database_type": "sqlite", "host": f"{work}/db{i}.sqlite", "database": ""}
        assert request("POST", "/api/connections/saved", conn, cookie)[0] == 200

    latencies = []
    done = threading.Event()

    def health():
        while not done.is_set():
            t0 = time.perf_counter()
            request("GET", "/api/health")
            latencies.append(time.perf_counter() - t0)
            time.sleep(0.02)

    def client(n):
        for k in range(15):
            if k % 2 == 0:
                request("POST", "/api/settings", {"page_size": 10 + k}, cookie)
            else:
                request("PUT", f"/api/scratchpads/tiny-{n}", {"title": f"t{k}", "cells": []}, cookie)

    watcher = threading.Thread(target=health)
    watcher.start()
    cpu0, t0 = cpu_seconds(), time.perf_counter()
    clients = [threading.Thread(target=client, args=(n,)) for n in range(8)]
    for t in clients:
        t.start()
    for t in clients:
        t.join()
    wall, cpu = time.perf_counter() - t0, cpu_seconds() - cpu0
    done.set()
    watcher.join()
    lat = sorted(latencies)
    print(f"8 clients x 15 saves: {wall:.2f} s wall, {cpu:.2f} s server CPU")
    print(f"/api/health: {len(lat)} answers, median {statistics.median(lat) * 1000:.1f} ms, "
          f"p99 {lat[int(len(lat) * 0.99) - 1] * 1000:.1f} ms, max {lat[-1] * 1000:.1f} ms")
finally:
    proc.terminate()
    proc.wait()
    subprocess.run(["rm", "-rf", work])
