"""Drives /api/ws/ai-chat of a running server with an independent WebSocket client.

usage: ws_ai_chat_client.py BASE_URL COOKIE_JAR PHASE [SCHEMA PROMPT SQL ERROR_TEXT]
PHASE "main" runs the chat and agent cases; "pending" leaves an UPDATE waiting for its
approval and closes the socket; "midstream" closes the socket while a chat answer streams; "guard" sends PROMPT, whose answer proposes SQL that reads
by its text but writes, and expects it to fail with ERROR_TEXT, then a plain read to work;
"session" (SCHEMA SQL DANGER approve|deny) has the model propose SQL, expects it to wait for
approval with DANGER among its dangers, answers, and expects the turn to go on.
Prints "ok DESCRIPTION" or "FAIL DESCRIPTION: detail".
"""
import asyncio
import json
import sys

import websockets

base, jar, phase = sys.argv[1], sys.argv[2], sys.argv[3]
guard_args = sys.argv[4:8]
failures = 0


def report(desc, ok, detail=""):
    global failures
    print(("ok " if ok else "FAIL ") + desc + ("" if ok else ": " + str(detail)[:600]), flush=True)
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


url = base.replace("http://", "ws://") + "/api/ws/ai-chat"


def connect():
    return websockets.connect(url, origin=base, extra_headers={"Cookie": cookie_header()},
                              max_size=None, compression=None, open_timeout=10)


async def recv(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), 30))


async def until(ws, pred):
    out = []
    while True:
        m = await recv(ws)
        out.append(m)
        if pred(m):
            return out


def is_ready(m):
    return m == {"type": "status", "state": "ready"}


def request(text, mode=None, **extra):
    body = {"messages": [{"role": "user", "content": text}], "schema": "public", "database": "ignored"}
    if mode:
        body["mode"] = mode
    body.update(extra)
    return json.dumps(body)


def kinds(msgs):
    out = []
    for m in msgs:
        k = m["type"] if m["type"] != "status" else "status:" + m["state"]
        if not out or out[-1] != k or k not in ("chunk", "status:loading_schema"):
            out.append(k)
    return out


def text_of(msgs):
    return "".join(m["content"] for m in msgs if m["type"] == "chunk")


async def main_phase():
    async with connect() as ws:
        report("the socket opens with ready", is_ready(await recv(ws)))

        refusals = [("a word that is not JSON", "hello", "Invalid JSON message"),
                    ("an array", "[1]", "Missing 'messages' array"),
                    ("an empty object", "{}", "Missing 'messages' array")]
        for desc, text, reason in refusals:
            await ws.send(text)
            m = await recv(ws)
            report("refused: " + desc, m["type"] == "error" and m["reason"] == reason, m)
        # An approval between turns answers no question: the page is told it has expired.
        await ws.send(json.dumps({"type": "confirm_response", "approved": True, "request_id": "x"}))
        m = await recv(ws)
        report("an approval between turns is answered as expired",
               m.get("type") == "error" and m.get("request_id") == "x" and "expired" in m.get("reason", ""), m)

        await ws.send(request("write python"))
        got = await until(ws, is_ready)
        k = kinds(got)
        report("a chat turn: thinking, schema progress, chunks, context, response_end, ready",
               k == ["status:thinking", "status:loading_schema", "chunk", "context", "response_end", "status:ready"], k)
        percents = [m["percent"] for m in got if m.get("state") == "loading_schema"]
        report("schema progress 10, 40, 90", percents == [10, 40, 90], percents)
        streamed = text_of(got)
        report("the python block never reached the client", "print" not in streamed and "python" not in streamed,
               streamed)
        report("the blocked notice follows what was streamed",
               streamed.startswith("Sure:\n") and "**Response blocked.** I'm a database assistant focused on **PostgreSQL**" in streamed,
               streamed)
        end = next(m for m in got if m["type"] == "response_end")
        report("response_end carries the refusal and no SQL",
               end["content"].startswith("I'm a database assistant") and end["sql"] is None
               and end["tokens_used"] == {"prompt_tokens": 11, "completion_tokens": 5, "total_tokens": 16}, end)

        await ws.send(request("plain sql"))
        got = await until(ws, is_ready)
        end = next((m for m in got if m["type"] == "response_end"), {})
        report("a chat answer with a sql block: streamed whole, sql extracted",
               text_of(got) == "Try this:\n```sql\nSELECT 1\n```\nIt returns one." and end.get("sql") == "SELECT 1", got)
        ctx = next((m for m in got if m["type"] == "context"), {})
        report("the context summary", ctx.get("summary", "").startswith("Loaded 2 tables"), ctx)

        await ws.send(request("hi", provider="nope"))
        got = await until(ws, is_ready)
        report("an unknown provider: thinking, error naming it, ready",
               kinds(got) == ["status:thinking", "error", "status:ready"]
               and got[1]["reason"] == "AI provider 'nope' not found", got)

        await ws.send(request("hi", mode="autonomous", provider="nope"))
        got = await until(ws, is_ready)
        report("an agent turn failing at once: one error, no context, then ready",
               kinds(got) == ["status:thinking", "error", "status:ready"]
               and got[1]["reason"] == "AI provider 'nope' not found", got)

        # Agent: a read runs at once.
        await ws.send(request("read kept", mode="autonomous"))
        got = await until(ws, is_ready)
        k = kinds(got)
        # The schema context of the chat turns is reused: no progress this time.
        report("an agent read: query_execute then query_result, then the answer",
               k == ["status:thinking", "chunk", "query_execute", "query_result", "chunk", "response_end", "context",
                     "status:ready"], k)
        res = next((m for m in got if m["type"] == "query_result"), {})
        report("the read's rows", res.get("rows") == [[1, 1], [2, 2], [3, 3]] and [c["name"] for c in res.get("columns", [])] == ["id", "v"], res)
        report("agent response_end has no sql member", "sql" not in next(m for m in got if m["type"] == "response_end"))

        # Agent: review_all makes the read wait.
        await ws.send(request("read kept", mode="autonomous", review_all=True))
        ask = (await until(ws, lambda m: m["type"] == "confirm_request"))[-1]
        report("under review a read asks first", ask["dangers"] == ["REVIEW_REQUESTED"] and len(ask["request_id"]) == 32, ask)
        await ws.send(json.dumps({"type": "confirm_response", "approved": True, "request_id": ask["request_id"]}))
        got = await until(ws, is_ready)
        report("and runs once approved", [m["type"] for m in got][:2] == ["query_execute", "query_result"], got)

        # Agent: a write waits for its own request id.
        await ws.send(request("update kept", mode="autonomous"))
        ask = (await until(ws, lambda m: m["type"] == "confirm_request"))[-1]
        report("an UPDATE asks for approval", ask["sql"] == "UPDATE kept SET v = 100 WHERE id = 1"
               and ask["dangers"] == ["NON_READ_ONLY"], ask)
        wrongs = [({"approved": True, "request_id": "0" * 32}, "expired"), ({"approved": True}, "request_id"),
                  ({"approved": "yes", "request_id": ask["request_id"]}, "true or false")]
        for wrong, _ in wrongs:
            await ws.send(json.dumps(dict(type="confirm_response", **wrong)))
        answers = [await recv(ws) for _ in wrongs]
        report("each unmatched answer gets an error back, and the question stays open",
               all(m.get("type") == "error" and why in m.get("reason", "") for m, (_, why) in zip(answers, wrongs))
               and answers[0].get("request_id") == "0" * 32 and "request_id" not in answers[1], answers)
        await ws.send(json.dumps({"type": "confirm_response", "approved": False, "request_id": ask["request_id"]}))
        got = await until(ws, is_ready)
        report("the denial is taken",
               "query_execute" not in [m["type"] for m in got]
               and next(m for m in got if m["type"] == "response_end")["content"] == "Understood, nothing changed.", got)
        await ws.send(json.dumps({"type": "confirm_response", "approved": True, "request_id": ask["request_id"]}))
        m = await recv(ws)
        report("a second answer to the same question is answered as expired",
               m.get("type") == "error" and m.get("request_id") == ask["request_id"], m)

        await ws.send(request("update kept", mode="autonomous"))
        ask = (await until(ws, lambda m: m["type"] == "confirm_request"))[-1]
        await ws.send(json.dumps({"type": "confirm_response", "approved": True, "request_id": ask["request_id"]}))
        got = await until(ws, is_ready)
        aff = next((m for m in got if m["type"] == "query_affected"), {})
        report("the approved UPDATE runs", aff.get("affected_rows") == 1 and
               [m["type"] for m in got][:2] == ["query_execute", "query_affected"], got)

        # Agent: a SELECT calling a function not known to only read (it writes) asks first.
        await ws.send(request("sneaky write", mode="autonomous"))
        ask = (await until(ws, lambda m: m["type"] == "confirm_request" or is_ready(m)))[-1]
        report("a SELECT calling a user's function waits for approval",
               ask.get("type") == "confirm_request" and ask.get("sql") == "SELECT bump()"
               and ask.get("dangers") == ["REVIEW_REQUESTED"], ask)
        if ask.get("type") == "confirm_request":
            await ws.send(json.dumps({"type": "confirm_response", "approved": False, "request_id": ask["request_id"]}))
            got = await until(ws, is_ready)
            report("denied, it never runs", "query_execute" not in [m["type"] for m in got], got)

        await ws.send(request("split literal", mode="autonomous"))
        got = await until(ws, is_ready)
        res = next((m for m in got if m["type"] == "query_result"), {})
        report("'a;b' stays one statement", res.get("rows") == [["a;b"]], got)


async def pending_phase():
    async with connect() as ws:
        await recv(ws)
        await ws.send(request("update kept 2", mode="autonomous"))
        ask = (await until(ws, lambda m: m["type"] == "confirm_request"))[-1]
        report("a second UPDATE waits for approval", ask["sql"] == "UPDATE kept SET v = 200 WHERE id = 2", ask)
    # Closed without answering.


async def midstream_phase():
    async with connect() as ws:
        await recv(ws)
        await ws.send(request("slow stream"))
        got = await until(ws, lambda m: m["type"] in ("chunk", "error"))
        report("the slow answer began to stream", got[-1]["type"] == "chunk", got)
    # Closed while the provider still streams.


async def guard_phase(schema, prompt, sql, needle):
    async with connect() as ws:
        await recv(ws)
        await ws.send(request(prompt, mode="autonomous", schema=schema))
        got = await until(ws, is_ready)
        err = next((m for m in got if m["type"] == "query_error"), {})
        report("an unapproved " + sql + " fails on the server",
               err.get("sql") == sql and needle.lower() in err.get("error", "").lower(), got)
        report("and nothing ran as a result", not any(m["type"] in ("query_result", "query_affected") for m in got), got)
        await ws.send(request("read kept", mode="autonomous", schema=schema))
        got = await until(ws, is_ready)
        res = next((m for m in got if m["type"] == "query_result"), {})
        report("a plain read still runs unapproved", res.get("rows") == [[1, 1], [2, 2], [3, 3]], got)


async def session_phase(schema, sql, danger, choice):
    async with connect() as ws:
        await recv(ws)
        await ws.send(request("run exactly: " + sql, mode="autonomous", schema=schema))
        got = await until(ws, lambda m: m["type"] == "confirm_request" or is_ready(m))
        ask = got[-1]
        report("the model's " + sql + " waits for approval",
               ask["type"] == "confirm_request" and ask["sql"] == sql and danger in ask["dangers"]
               and "query_execute" not in [m["type"] for m in got], got)
        if ask["type"] != "confirm_request":
            return
        await ws.send(json.dumps({"type": "confirm_response", "approved": choice == "approve",
                                  "request_id": ask["request_id"]}))
        got = await until(ws, is_ready)
        ran = [m["type"] for m in got if m["type"] in ("query_execute", "query_affected", "query_result")]
        end = next((m for m in got if m["type"] == "response_end"), {})
        if choice == "approve":
            report("approved, it runs and the assistant goes on",
                   ran[:1] == ["query_execute"] and len(ran) == 2 and end.get("content") == "Done.", got)
        else:
            report("denied, nothing runs and the assistant goes on",
                   ran == [] and end.get("content") == "Understood, nothing changed.", got)


try:
    if phase == "main":
        asyncio.run(main_phase())
    elif phase == "guard":
        asyncio.run(guard_phase(*guard_args))
    elif phase == "session":
        asyncio.run(session_phase(*sys.argv[4:8]))
    elif phase == "midstream":
        asyncio.run(midstream_phase())
    else:
        asyncio.run(pending_phase())
except Exception as e:  # noqa: BLE001
    report("the client ran to the end", False, repr(e))
sys.exit(1 if failures else 0)
