"""A WebSocket client driven line by line, for the socket tests (python3-websockets, an
independent implementation of the protocol).

usage: ws_driver.py PORT COOKIE
Reads one command per line on stdin and answers each with one line on stdout:
  open PATH          "open", or "refused STATUS" when the upgrade is answered otherwise
  send TEXT          "sent" (TEXT is the rest of the line, sent as one text message)
  repeat N TEXT      N copies of TEXT in one burst; "sent"
  flood N SIZE       N text messages of SIZE bytes each; "sent", or "closed ..." if cut short
  recv SECS          the next message, "closed CODE REASON", or "timeout"
  ping SECS          "pong" when the server answers a ping within SECS, else "no-pong"
  closed SECS        "closed CODE REASON" once the server has closed, or "open" after SECS
  mute PATH SECS TEXT  over a bare socket of its own that answers no ping: opens PATH, sends
                     TEXT, reads nothing for SECS, then "got TYPE,TYPE,..." for the messages
                     up to "complete" or "error" ("closed CODE" or "ended" where the server
                     ended the socket first)
The client sends no pings of its own, so only the server's keep-alive runs.
Exits 77 when the client library is missing.
"""
import asyncio
import base64
import json
import os
import socket
import struct
import sys
import time

try:
    import websockets
except ImportError:
    sys.exit(77)

port, cookie = sys.argv[1], sys.argv[2]
base = "http://127.0.0.1:" + port


def closed_line(ws):
    return "closed %s %s" % (ws.close_code, ws.close_reason or "")


def mute_exchange(path, secs, text):
    """A client that sends one message and then does not read: the server's pings wait in
    the socket unanswered, as from a peer that has stopped listening."""
    sock = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nOrigin: %s\r\nCookie: %s\r\n\r\n"
                  % (path, port, key, base, cookie)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        got = sock.recv(1)
        if not got:
            return "refused"
        head += got
    if not head.startswith(b"HTTP/1.1 101"):
        return "refused " + head.split(b" ")[1].decode()
    payload = text.encode()
    mask = os.urandom(4)
    length = struct.pack("!B", 0x80 | len(payload)) if len(payload) < 126 else struct.pack("!BH", 0x80 | 126, len(payload))
    sock.sendall(b"\x81" + length + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
    time.sleep(secs)
    # Then what waits for it, up to the statement's end or the connection's.
    sock.settimeout(1)
    data, seen, deadline = b"", [], time.monotonic() + 15
    while time.monotonic() < deadline:
        frame = next_frame(data)
        if frame is None:
            try:
                got = sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                got = b""
            if not got:
                seen.append("ended")
                break
            data += got
            continue
        op, body, data = frame
        if op == 8:
            seen.append("closed %d" % struct.unpack("!H", body[:2])[0] if len(body) >= 2 else "closed")
            break
        if op == 1:
            kind = json.loads(body).get("type", "?")
            seen.append(kind)
            if kind in ("complete", "error"):
                break
    sock.close()
    return "got " + ",".join(seen)


def next_frame(data):
    """(opcode, payload, rest) of the first whole server frame in data, or None."""
    if len(data) < 2:
        return None
    op, n, j = data[0] & 0x0F, data[1] & 0x7F, 2
    if n == 126:
        if len(data) < 4:
            return None
        n, j = struct.unpack("!H", data[2:4])[0], 4
    elif n == 127:
        if len(data) < 10:
            return None
        n, j = struct.unpack("!Q", data[2:10])[0], 10
    if len(data) < j + n:
        return None
    return op, data[j:j + n], data[j + n:]


async def main():
    loop = asyncio.get_running_loop()
    ws = None
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        cmd, _, rest = line.rstrip("\n").partition(" ")
        out = "?"
        try:
            if cmd == "open":
                try:
                    ws = await websockets.connect("ws://127.0.0.1:" + port + rest, origin=base,
                                                  extra_headers={"Cookie": cookie}, open_timeout=10,
                                                  ping_interval=None, max_size=None, compression=None)
                    out = "open"
                except websockets.InvalidStatusCode as e:
                    out = "refused %d" % e.status_code
            elif cmd == "send":
                await ws.send(rest)
                out = "sent"
            elif cmd == "repeat":
                n, _, text = rest.partition(" ")
                for _ in range(int(n)):
                    await ws.send(text)
                out = "sent"
            elif cmd == "flood":
                n, size = (int(x) for x in rest.split())
                out = "sent"
                for _ in range(n):
                    try:
                        await asyncio.wait_for(ws.send("x" * size), 10)
                    except websockets.ConnectionClosed:
                        out = closed_line(ws)
                        break
            elif cmd == "recv":
                try:
                    out = await asyncio.wait_for(ws.recv(), float(rest))
                except asyncio.TimeoutError:
                    out = "timeout"
                except websockets.ConnectionClosed:
                    out = closed_line(ws)
            elif cmd == "ping":
                try:
                    pong = await ws.ping()
                    await asyncio.wait_for(pong, float(rest))
                    out = "pong"
                except asyncio.TimeoutError:
                    out = "no-pong"
                except websockets.ConnectionClosed:
                    out = closed_line(ws)
            elif cmd == "mute":
                path, secs, text = rest.split(" ", 2)
                out = await loop.run_in_executor(None, mute_exchange, path, float(secs), text)
            elif cmd == "closed":
                try:
                    await asyncio.wait_for(ws.wait_closed(), float(rest))
                    out = closed_line(ws)
                except asyncio.TimeoutError:
                    out = "open"
        except Exception as e:  # report, keep serving the test
            out = "error %s: %s" % (type(e).__name__, e)
        print(out.replace("\n", " "), flush=True)


asyncio.run(main())
