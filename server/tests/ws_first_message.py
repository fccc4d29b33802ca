"""Opens a WebSocket on a running server with an independent client (python3-websockets)
and prints the first text message it is sent.

usage: ws_first_message.py PORT PATH COOKIE
Exits 77 when the client library is missing.
"""
import asyncio
import sys

try:
    import websockets
except ImportError:
    sys.exit(77)

port, path, cookie = sys.argv[1], sys.argv[2], sys.argv[3]


async def main():
    base = "http://127.0.0.1:" + port
    async with websockets.connect("ws://127.0.0.1:" + port + path, origin=base,
                                  extra_headers={"Cookie": cookie}, open_timeout=10) as ws:
        print(await asyncio.wait_for(ws.recv(), 20))


asyncio.run(main())
