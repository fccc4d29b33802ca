"""The socket benchmarks' client (python3-websockets), against a running lumvexdb_server.

usage: ws_bench.py BASE_URL COOKIE_JAR MODE [ARGS]
  query SQL ROUNDS      /api/ws/query at batch 1000: prints the median seconds of a round
                        (open, statement, every batch, complete) and the row count
  fragments             one chat turn: prints p50, p99 and max of provider-to-client delay (ms)
  direct PORT           the same stream read straight from the stand-in provider, with no
                        server between: the harness's own floor
  idle N PID            N open chat sockets, each past its "ready": prints the server's
                        threads and resident KiB before and with them
"""
import asyncio
import json
import statistics
import sys
import time

import websockets

base, jar, mode = sys.argv[1], sys.argv[2], sys.argv[3]


def cookie_header():
    pairs = []
    for line in open(jar):
        if line.startswith("#HttpOnly_"):
            line = line[len("#HttpOnly_"):]
        elif line.startswith("#") or not line.strip():
            continue
        parts = line.rstrip("\n").split("\t")
        if len(parts) >= 7:
            pairs.append(parts[5] + "=" + parts[6])
    return "; ".join(pairs)


def connect(path):
    return websockets.connect(base.replace("http://", "ws://") + path, origin=base,
                              extra_headers={"Cookie": cookie_header()}, max_size=None, compression=None,
                              open_timeout=30, ping_interval=None)


async def query_round(sql):
    async with connect("/api/ws/query") as ws:
        await ws.send(json.dumps({"sql": sql, "batch_size": 1000}))
        rows = 0
        while True:
            m = json.loads(await ws.recv())
            if m["type"] == "batch":
                rows += len(m["rows"])
            elif m["type"] == "complete":
                return rows
            elif m["type"] == "error":
                raise RuntimeError(m["message"])


async def query(sql, rounds):
    times = []
    rows = 0
    for _ in range(rounds):
        t = time.monotonic()
        rows = await query_round(sql)
        times.append(time.monotonic() - t)
    print("%.4f %d" % (statistics.median(times), rows))


async def fragments():
    delays = []
    async with connect("/api/ws/ai-chat") as ws:
        await ws.recv()
        await ws.send(json.dumps({"messages": [{"role": "user", "content": "stream"}], "schema": "public"}))
        while True:
            m = json.loads(await ws.recv())
            now = time.monotonic()
            if m["type"] == "chunk":
                for part in m["content"].split("<")[1:]:
                    delays.append((now - float(part.split(">")[0])) * 1000)
            elif m["type"] in ("response_end", "error"):
                break
    report_delays(delays)


def report_delays(delays):
    delays.sort()
    pick = lambda p: delays[min(len(delays) - 1, int(p * len(delays)))]
    print("%d %.3f %.3f %.3f" % (len(delays), pick(0.5), pick(0.99), delays[-1]))


async def direct(port):
    reader, writer = await asyncio.open_connection("127.0.0.1", int(port))
    body = json.dumps({"stream": True, "messages": []}).encode()
    writer.write(b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                 b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    await writer.drain()
    delays = []
    while True:
        line = await reader.readline()
        if not line or line.startswith(b"data: [DONE]"):
            break
        now = time.monotonic()
        if line.startswith(b"data: "):
            content = json.loads(line[6:])["choices"][0]["delta"]["content"]
            delays.append((now - float(content[1:-1])) * 1000)
    writer.close()
    report_delays(delays)


def proc_status(pid):
    threads = rss = 0
    for line in open("/proc/%s/status" % pid):
        if line.startswith("Threads:"):
            threads = int(line.split()[1])
        elif line.startswith("VmRSS:"):
            rss = int(line.split()[1])
    return threads, rss


async def idle(n, pid):
    before = proc_status(pid)
    sockets = []
    for _ in range(n):
        ws = await connect("/api/ws/ai-chat")
        await ws.recv()
        sockets.append(ws)
    await asyncio.sleep(1)
    during = proc_status(pid)
    print("%d %d %d %d" % (before[0], before[1], during[0], during[1]))
    for ws in sockets:
        await ws.close()


if mode == "query":
    asyncio.run(query(sys.argv[4], int(sys.argv[5])))
elif mode == "fragments":
    asyncio.run(fragments())
elif mode == "direct":
    asyncio.run(direct(sys.argv[4]))
else:
    asyncio.run(idle(int(sys.argv[4]), sys.argv[5]))
