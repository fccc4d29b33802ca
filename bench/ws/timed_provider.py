"""A stand-in OpenAI-style chat service for the socket benchmark, on loopback.

usage: timed_provider.py FRAGMENTS
Prints its port, then serves until killed. A streamed answer is FRAGMENTS server-sent
events, one flushed write each, 2 ms apart; each fragment's text is "<T>" with T the
monotonic clock (seconds) when it was written, so the client can tell how long it took to
reach it. A plain (unstreamed) request is answered with one short text.
"""
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

fragments = int(sys.argv[1])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        req = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
        if not req.get("stream"):
            body = json.dumps({"id": "b", "object": "chat.completion", "model": "fake",
                               "choices": [{"index": 0, "message": {"role": "assistant", "content": "ok"},
                                            "finish_reason": "stop"}]}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        for _ in range(fragments):
            event = {"choices": [{"index": 0, "delta": {"content": "<%.6f>" % time.monotonic()}}]}
            self.wfile.write(b"data: " + json.dumps(event).encode() + b"\n\n")
            self.wfile.flush()
            time.sleep(0.002)
        self.wfile.write(b"data: [DONE]\n\n")
        self.wfile.flush()
        self.close_connection = True


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
