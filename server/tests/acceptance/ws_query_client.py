"""Drives /api/ws/query of a running server with an independent WebSocket client.

usage: ws_query_client.py BASE_URL COOKIE_JAR TABLE
Prints one line per check: "ok DESCRIPTION" or "FAIL DESCRIPTION: detail"; exits 1 on a failure.
"""
import asyncio
import json
import struct
import sys

import websockets

base, jar, table = sys.argv[1], sys.argv[2], sys.argv[3]
failures = 0


def report(desc, ok, detail=""):
    global failures
    print(("ok " if ok else "FAIL ") + desc + ("" if ok else ": " + str(detail)), flush=True)
    if not ok:
        failures += 1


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


url = base.replace("http://", "ws://") + "/api/ws/query"


def connect(origin=None, **kw):
    return websockets.connect(url, origin=origin or base, extra_headers={"Cookie": cookie_header()},
                              max_size=None, compression=None, open_timeout=10, **kw)


async def messages_until_end(ws):
    out = []
    while True:
        m = json.loads(await asyncio.wait_for(ws.recv(), 30))
        out.append(m)
        if m["type"] in ("complete", "error", "affected"):
            return out


async def main():
    async with connect() as ws:
        await ws.send(json.dumps({"sql": "SELECT g AS n, 'r' || g AS label FROM generate_series(1, 250) g",
                                  "batch_size": 100}))
        got = await messages_until_end(ws)
        kinds = [m["type"] for m in got]
        batches = [(m["batch"], len(m["rows"])) for m in got if m["type"] == "batch"]
        report("250 rows at batch 100 come as batches 1-3",
               kinds == ["columns", "batch", "batch", "batch", "complete"] and batches == [(1, 100), (2, 100), (3, 50)]
               and got[1]["rows"][0] == [1, "r1"] and [c["name"] for c in got[0]["data"]] == ["n", "label"], got[:1])
        # A later batch_size is ignored; numbering restarts.
        await ws.send(json.dumps({"sql": "SELECT g FROM generate_series(1, 150) g", "batch_size": 1000}))
        got = await messages_until_end(ws)
        report("a second statement keeps the first batch size and numbers from 1",
               [(m["batch"], len(m["rows"])) for m in got if m["type"] == "batch"] == [(1, 100), (2, 50)])
        await ws.send("not json")
        await ws.send(json.dumps({"sql": ""}))
        await ws.send(json.dumps({"sql": f"DROP TABLE {table}"}))
        got = await messages_until_end(ws)
        report("a later bad message gets no answer; DROP TABLE needs confirmation",
               got == [{"type": "error", "message": "Confirmation required for dangerous operation"}], got)
        # Every write needs confirmation, which this socket cannot give.
        await ws.send(json.dumps({"sql": f"UPDATE {table} SET v = 99 WHERE id = 1"}))
        got = await messages_until_end(ws)
        report("an UPDATE is refused for confirmation",
               got == [{"type": "error", "message": "Confirmation required for dangerous operation"}], got)
        await ws.send(json.dumps({"sql": "SELECT pg_sleep(10)"}))
        got = await messages_until_end(ws)
        report("pg_sleep(10) times out at 5 s", got[-1]["type"] == "error" and "time" in got[-1]["message"].lower(), got)
        await ws.send(json.dumps({"sql": "SELECT count(*) AS c FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep(10)%' AND state = 'active'"}))
        got = await messages_until_end(ws)
        report("after the time-out the next statement works and the sleep was cancelled",
               [m["rows"] for m in got if m["type"] == "batch"] == [[[0]]], got)

    cases = [
        ({"sql": "SELECT g FROM generate_series(1, 250) g"}, [100, 100, 50]),
        ({"sql": "SELECT g FROM generate_series(1, 250) g", "batch_size": "50"}, [100, 100, 50]),
        ({"sql": "SELECT g FROM generate_series(1, 250) g", "batch_size": -5}, [100, 100, 50]),
        ({"sql": "SELECT g FROM generate_series(1, 250) g", "batch_size": 2.5}, [100, 100, 50]),
        ({"sql": "SELECT g FROM generate_series(1, 250) g", "batch_size": 0}, [100, 100, 50]),
        ({"sql": "SELECT g FROM generate_series(1, 250) g", "batch_size": 1000}, [250]),
        ({"sql": "SELECT 1 WHERE false"}, []),
    ]
    for body, want in cases:
        async with connect() as ws:
            await ws.send(json.dumps(body).replace("2.5", "2.5").replace('"batch_size": 1e2', '"batch_size": 1e2'))
            got = await messages_until_end(ws)
            sizes = [len(m["rows"]) for m in got if m["type"] == "batch"]
            report(f"batch_size form {body.get('batch_size', '<missing>')!r}", sizes == want and got[-1]["type"] == "complete",
                   sizes)

    first_errors = [
        ("not json", "Invalid JSON: "),
        (json.dumps([1]), "Missing sql field"),
        (json.dumps({"sql": ""}), "Missing sql field"),
        (b"\x00binary", "Expected JSON message"),
    ]
    for msg, want in first_errors:
        async with connect() as ws:
            await ws.send(msg)
            got = json.loads(await asyncio.wait_for(ws.recv(), 10))
            closed = False
            try:
                await asyncio.wait_for(ws.recv(), 10)
            except websockets.ConnectionClosed:
                closed = True
            report(f"first message {msg[:10]!r} gives one error and ends",
                   got["type"] == "error" and got["message"].startswith(want) and closed, got)

    # Frame and message limits, sent as raw frames so the client library adds no splitting.
    async with connect() as ws:
        try:
            await ws.send("x" * (1024 * 1024 + 1))
            await asyncio.wait_for(ws.recv(), 10)
            report("a single frame of 1 MiB + 1 closes 1009", False, "answered")
        except websockets.ConnectionClosed as e:
            report("a single frame of 1 MiB + 1 closes 1009", e.rcvd is not None and e.rcvd.code == 1009, e)
    async with connect() as ws:
        big = "x" * (2 * 1024 * 1024 + 1)
        try:
            # The server may close before the last frame is out.
            await ws.send([big[: 1024 * 1024], big[1024 * 1024 : 2 * 1024 * 1024], big[2 * 1024 * 1024 :]])
            await asyncio.wait_for(ws.recv(), 10)
            report("a message of 2 MiB + 1 in frames closes 1009", False, "answered")
        except websockets.ConnectionClosed as e:
            report("a message of 2 MiB + 1 in frames closes 1009", e.rcvd is not None and e.rcvd.code == 1009, e)
    async with connect() as ws:
        # Exactly 2 MiB in two 1 MiB frames is read: it parses as no JSON, so the answer is the error.
        half = "y" * (1024 * 1024)
        await ws.send([half, half])
        got = json.loads(await asyncio.wait_for(ws.recv(), 10))
        report("2 MiB in two frames is read", got["type"] == "error" and got["message"].startswith("Invalid JSON: "), got)

    try:
        async with connect(origin="http://evil.example"):
            report("a foreign Origin is refused", False, "accepted")
    except websockets.InvalidStatusCode as e:
        report("a foreign Origin is refused with 403", e.status_code == 403, e.status_code)

    # Liveness: the server answers a ping while idle.
    async with connect() as ws:
        pong = await ws.ping()
        await asyncio.wait_for(pong, 10)
        report("an idle socket answers a ping", True)


asyncio.run(main())
sys.exit(1 if failures else 0)
