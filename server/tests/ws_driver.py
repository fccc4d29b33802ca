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
The client sends no pings of its own, so only the server's keep-alive runs.
Exits 77 when the client library is missing.
"""
import asyncio
import sys

try:
    import websockets
except ImportError:
    sys.exit(77)

port, cookie = sys.argv[1], sys.argv[2]
base = "http://127.0.0.1:" + port


def closed_line(ws):
    return "closed %s %s" % (ws.close_code, ws.close_reason or "")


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
