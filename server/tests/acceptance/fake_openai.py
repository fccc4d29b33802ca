"""A stand-in for an OpenAI-style chat completions service on loopback.

usage: fake_openai.py RECORD_DIR
Prints its port, then serves until killed. Each request body is written to
RECORD_DIR/request-N.json. SQL generation (the SQL system prompt) is answered with a
fixed statement. Other chats are scripted by the last user message (see SCRIPT; "run
exactly: SQL" proposes SQL in a sql block, "answer plainly: SQL" answers SQL with no block);
anything else gets a Python block, which the server must refuse. A streamed request ("stream":
true) is answered as server-sent events in pieces of a few characters, so fences and tag
lines arrive split. A streamed "slow stream" is answered one piece every 50 ms for 20
seconds; when its connection goes away first, RECORD_DIR/slow-ended is written.
"""
import json
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

record_dir = sys.argv[1]
count = 0
SQL_SYSTEM = "You are a SQL expert. Output only valid SQL, no explanation."
PYTHON = "Sure:\n```python\nprint('hi')\n```"

# (prefix of the last user message, answer)
SCRIPT = [
    ("read kept", "Looking:\n```sql\nSELECT id, v FROM kept ORDER BY id\n```"),
    ("update kept 2", "Changing:\n```sql\nUPDATE kept SET v = 200 WHERE id = 2\n```"),
    ("update kept", "Changing:\n```sql\nUPDATE kept SET v = 100 WHERE id = 1\n```"),
    ("sneaky write", "Checking:\n```sql\nSELECT bump()\n```"),
    ("sneaky vacuum", "Tidying:\n```sql\nPRAGMA incremental_vacuum\n```"),
    ("split literal", "```sql\nSELECT 'a;b' AS x\n```"),
    ("plain sql", "Try this:\n```sql\nSELECT 1\n```\nIt returns one."),
    ("[Query result: ", "Here is what I found."),
    ("[Query executed successfully", "The row is updated."),
    ("[Statement executed successfully", "Done."),
    ("[The user DENIED", "Understood, nothing changed."),
    ("[Query error: ", "That statement failed."),
]


def scripted(messages):
    users = [m.get("content", "") for m in messages if m.get("role") == "user"]
    last = users[-1] if users else ""
    if last.startswith("run exactly: "):
        return "Running it:\n```sql\n" + last[len("run exactly: "):] + "\n```"
    if last.startswith("answer plainly: "):
        return last[len("answer plainly: "):]
    for prefix, answer in SCRIPT:
        if last.startswith(prefix):
            return answer
    return PYTHON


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
        content = "SELECT count(*) FROM kept" if SQL_SYSTEM in texts else scripted(req.get("messages", []))
        users = [m.get("content", "") for m in req.get("messages", []) if m.get("role") == "user"]
        if req.get("stream") and users and users[-1].startswith("slow stream"):
            self.slow_stream()
            return
        if req.get("stream"):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.end_headers()
            for i in range(0, len(content), 4):
                event = {"choices": [{"index": 0, "delta": {"content": content[i:i + 4]}}]}
                self.wfile.write(b"data: " + json.dumps(event).encode() + b"\n\n")
            usage = {"choices": [], "usage": {"prompt_tokens": 11, "completion_tokens": 5, "total_tokens": 16}}
            self.wfile.write(b"data: " + json.dumps(usage).encode() + b"\n\ndata: [DONE]\n\n")
            self.wfile.flush()
            self.close_connection = True
            return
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

    def slow_stream(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.end_headers()
        self.close_connection = True
        started = time.monotonic()
        try:
            for _ in range(400):
                event = {"choices": [{"index": 0, "delta": {"content": "word "}}]}
                self.wfile.write(b"data: " + json.dumps(event).encode() + b"\n\n")
                self.wfile.flush()
                time.sleep(0.05)
        except (BrokenPipeError, ConnectionResetError):
            with open(os.path.join(record_dir, "slow-ended"), "w") as f:
                f.write("%.2f" % (time.monotonic() - started))


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
