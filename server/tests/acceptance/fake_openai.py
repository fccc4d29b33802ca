"""A stand-in for an OpenAI-style chat completions service on loopback.

usage: fake_openai.py RECORD_DIR
Prints its port, then serves until killed. Each request body is written to
RECORD_DIR/request-N.json. SQL generation (the SQL system prompt) is answered with a
fixed statement; any other chat with a Python block, which the server must refuse.
"""
import json
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

record_dir = sys.argv[1]
count = 0
SQL_SYSTEM = "You are a SQL expert. Output only valid SQL, no explanation."


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        global count
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        count += 1
        with open(os.path.join(record_dir, f"request-{count}.json"), "wb") as f:
            f.write(body)
        req = json.loads(body)
        texts = [m.get("content") for m in req.get("messages", [])]
        content = "SELECT count(*) FROM kept" if SQL_SYSTEM in texts else "Sure:\n```python\nprint('hi')\n```"
        answer = json.dumps({
            "id": "c1", "object": "chat.completion", "model": req.get("model", "fake"),
            "choices": [{"index": 0, "message": {"role": "assistant", "content": content}, "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 11, "completion_tokens": 5, "total_tokens": 16},
        }).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
