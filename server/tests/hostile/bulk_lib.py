"""Large imports and exports through the real lumvexdb_server: a session over HTTP, the
test PostgreSQL server through psql (scripts/services), the server's peak memory.

Shared by test_bulk_import_export.py and bench/server/bulk_import_export.py."""
import collections
import http.client
import json
import os
import socket
import subprocess
import time


def pg_env():
    """The test PostgreSQL server's settings, or None when scripts/services did not start it."""
    keys = ("HOST", "PORT", "USER", "PASSWORD", "DATABASE")
    values = {k.lower(): os.environ.get("LUMVEX_TEST_PG_" + k) for k in keys}
    return values if all(values.values()) else None


def psql(pg, sql, *extra):
    """Runs SQL through psql on the test server; its output (unaligned, tuples only)."""
    env = dict(os.environ, PGPASSWORD=pg["password"])
    args = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-At", "-h", pg["host"], "-p", pg["port"], "-U", pg["user"],
            "-d", pg["database"], "-c", sql] + list(extra)
    return subprocess.run(args, env=env, check=True, capture_output=True, text=True).stdout.strip()


# An export as its reader saw it: the status, the parsed JSON (an error) or None, the body,
# the headers (lower-case names), seconds, the server's KiB resident before and its peak KiB
# while it ran, whether the body came whole (a chunked body with its last chunk), its size.
Export = collections.namedtuple("Export", "status json raw headers secs base peak whole size")


class Session:
    """A launch cookie and, once connected, a session cookie for one server."""

    def __init__(self, srv):
        self.srv = srv
        self.cookie = ""
        if srv.launch_url:
            self.cookie = "lumvexdb_launch=" + srv.launch_url.split("launch=", 1)[1]

    def request(self, method, path, body=None, timeout=300):
        """(status, parsed JSON or None, raw body bytes, headers as a dict of lower-case names)."""
        c = http.client.HTTPConnection(self.srv.host, self.srv.port, timeout=timeout)
        headers = {"Host": self.srv.addr, "Cookie": self.cookie}
        data = None
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        c.request(method, path, body=data, headers=headers)
        r = c.getresponse()
        raw = r.read()
        head = {k.lower(): v for k, v in r.getheaders()}
        c.close()
        parsed = None
        if head.get("content-type", "").startswith("application/json"):
            try:
                parsed = json.loads(raw)
            except ValueError:
                parsed = None
        return r.status, parsed, raw, head

    def connect(self, body):
        status, d, raw, _ = self.request("POST", "/api/connect", body)
        if status != 200:
            raise RuntimeError("connect failed: %d %r" % (status, raw[:300]))
        self.cookie += "; lumvexdb_session=" + d["data"]["token"]

    def connect_pg(self, pg):
        self.connect({"type": "postgres", "host": pg["host"], "port": int(pg["port"]), "username": pg["user"],
                      "password": pg["password"], "database": pg["database"], "ssl_mode": "disable"})

    def connect_sqlite(self, path):
        self.connect({"type": "sqlite", "host": path, "create_if_missing": True})

    def query(self, sql):
        return self.request("POST", "/api/query", {"sql": sql})

    def execute(self, sql):
        """Runs a statement that changes something: asked, then confirmed with its token."""
        status, d, raw, _ = self.query(sql)
        if status == 409 and d and d["error"].get("confirmation_token"):
            status, d, raw, _ = self.request("POST", "/api/query/confirm", {
                "sql": sql, "confirm": True, "confirmation_token": d["error"]["confirmation_token"]})
        if status != 200:
            raise RuntimeError("%s failed: %d %r" % (sql, status, raw[:300]))
        return d

    def imports(self, schema, table, fmt, data, mode="", confirm=False):
        """POSTs an import; (status, answer, seconds). The body is built as bytes once."""
        body = json.dumps({"schema": schema, "table": table, "format": fmt, "data": data, "mode": mode,
                           "confirm": confirm}).encode()
        t0 = time.monotonic()
        try:
            status, d, raw, _ = self.request("POST", "/api/import", body)
        except (OSError, http.client.HTTPException) as e:
            # A server that gave up on the request (closed or timed out) answers nothing.
            return 0, repr(e), time.monotonic() - t0
        return status, (d if d is not None else raw[:300]), time.monotonic() - t0

    def exports(self, table, rows, fmt="csv", schema="public", pause=0.0, keep=True):
        """POSTs an export and watches the server's memory (an Export). A slow reader stops for `pause` seconds once the answer's head is in, on
        a socket with a small receive buffer, so the kernel takes little of the file for it.
        Without `keep` the body is only counted: raw then holds its first and last 64 KiB."""
        base = self.srv.rss_kib()
        reset_peak(self.srv)
        t0 = time.monotonic()
        c = http.client.HTTPConnection(self.srv.host, self.srv.port, timeout=300)
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 128 * 1024)
        sock.settimeout(300)
        sock.connect((self.srv.host, self.srv.port))
        c.sock = sock
        c.request("POST", "/api/export", body=json.dumps({"schema": schema, "table": table, "format": fmt,
                                                          "max_rows": rows}).encode(),
                  headers={"Host": self.srv.addr, "Cookie": self.cookie, "Content-Type": "application/json"})
        r = c.getresponse()
        head = {k.lower(): v for k, v in r.getheaders()}
        time.sleep(pause)
        parts, size, whole = [], 0, True
        first, last = b"", b""
        while True:
            try:
                piece = r.read(1 << 20)
            except (http.client.IncompleteRead, OSError) as e:
                piece = getattr(e, "partial", b"")
                whole = False
            size += len(piece)
            if keep:
                parts.append(piece)
            else:
                if len(first) < 65536:
                    first += piece[:65536 - len(first)]
                last = (last + piece)[-65536:]
            if not piece or not whole:
                break
        c.close()
        raw = b"".join(parts) if keep else first + last
        parsed = None
        if head.get("content-type", "").startswith("application/json") and keep:
            try:
                parsed = json.loads(raw)
            except ValueError:
                parsed = None
        return Export(r.status, parsed, raw, head, time.monotonic() - t0, base, peak_kib(self.srv), whole, size)

    def alive(self):
        """Whether the session still answers a request that needs it."""
        try:
            status, _, _, _ = self.request("GET", "/api/session")
        except (OSError, http.client.HTTPException):
            return False
        return status == 200


def peak_kib(srv):
    """The server's peak resident memory since the last reset_peak, in KiB."""
    with open("/proc/%d/status" % srv.proc.pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM for the server")


def reset_peak(srv):
    """Starts a new peak at the current resident memory."""
    with open("/proc/%d/clear_refs" % srv.proc.pid, "w") as f:
        f.write("5")


def csv_rows(n, start=0):
    """n rows of (id, name, score, flag) as CSV with its header."""
    out = ["id,name,score,flag"]
    for i in range(start, start + n):
        out.append("%d,name %d,%d.5,%s" % (i, i, i % 1000, "true" if i % 2 else "false"))
    return "\n".join(out) + "\n"


ROWS_TABLE = "(id bigint PRIMARY KEY, name text NOT NULL, score double precision, flag boolean)"
