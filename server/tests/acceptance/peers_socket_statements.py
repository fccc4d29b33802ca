#!/usr/bin/env python3
"""A query socket that sends 20,000 statements in one write, written frame by frame over a
raw socket. Every statement counts against the session's request limit (600 a minute by
default), so only that many run; the others are refused on the socket, which stays open.

Run as: python3 peers_socket_statements.py PATH/TO/lumvexdb_server"""
import base64
import http.client
import json
import os
import socket
import struct
import time

from peers_lib import Check, MemoryGuard, Server, server_binary

STATEMENTS = 20000
SESSION_LIMIT = 600
CEILING_MIB = 64


def connect_sqlite(srv, secret, path):
    c = http.client.HTTPConnection(srv.host, srv.port, timeout=10)
    body = json.dumps({"type": "sqlite", "host": path, "create_if_missing": True})
    c.request("POST", "/api/connect", body=body, headers={
        "Host": srv.addr, "Content-Type": "application/json", "Cookie": "lumvexdb_launch=" + secret})
    r = c.getresponse()
    answer = json.loads(r.read())
    c.close()
    return answer["data"]["token"]


def ws_frame(text):
    """A masked text frame, as a client must send it."""
    payload = text.encode()
    mask = os.urandom(4)
    n = len(payload)
    head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class WsReader:
    """Server frames (never masked), resumed across reads."""

    def __init__(self, sock, buf=b""):
        self.sock, self.buf, self.closed = sock, buf, False

    def messages(self, budget):
        deadline = time.monotonic() + budget
        while True:
            while len(self.buf) >= 2:
                n = self.buf[1] & 0x7F
                at = 2
                if n == 126:
                    if len(self.buf) < 4:
                        break
                    n, at = struct.unpack(">H", self.buf[2:4])[0], 4
                elif n == 127:
                    if len(self.buf) < 10:
                        break
                    n, at = struct.unpack(">Q", self.buf[2:10])[0], 10
                if len(self.buf) < at + n:
                    break
                opcode, payload = self.buf[0] & 0x0F, self.buf[at:at + n]
                self.buf = self.buf[at + n:]
                if opcode == 8:
                    self.closed = True
                    return
                if opcode == 1:
                    yield payload.decode("utf-8", "replace")
            left = deadline - time.monotonic()
            if left <= 0 or self.closed:
                return
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(1 << 20)
            except socket.timeout:
                return
            except OSError:
                self.closed = True
                return
            if not data:
                self.closed = True
                return
            self.buf += data


def main():
    binary = server_binary()
    check = Check()
    with Server(binary) as srv:
        secret = srv.launch_url.split("launch=", 1)[1]
        token = connect_sqlite(srv, secret, os.path.join(srv.work.name, "flood.db"))
        s = socket.create_connection((srv.host, srv.port), timeout=5)
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall(("GET /api/ws/query HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nOrigin: http://%s\r\n"
                   "Cookie: lumvexdb_launch=%s; lumvexdb_session=%s\r\n\r\n" % (
                       srv.addr, key, srv.addr, secret, token)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                break
            head += chunk
        head, _, rest = head.partition(b"\r\n\r\n")
        check(head.startswith(b"HTTP/1.1 101 "), "the query socket opens (%r)" % head.split(b"\r\n", 1)[0])

        guard = MemoryGuard(srv, CEILING_MIB * 1024)
        guard.start()
        # All the statements in one write.
        s.sendall(b"".join(ws_frame('{"sql": "SELECT 1 AS n"}') for _ in range(STATEMENTS)))
        ran = refused = other = 0
        reader = WsReader(s, rest)
        deadline = time.monotonic() + 30
        while ran + refused < STATEMENTS and time.monotonic() < deadline and not reader.closed:
            for m in reader.messages(1.0):
                if m.startswith('{"type":"complete"'):
                    ran += 1
                elif '"Too many requests' in m:
                    refused += 1
                elif not (m.startswith('{"type":"columns"') or m.startswith('{"type":"batch"')):
                    other += 1
        guard.finish()
        check(0 < ran <= SESSION_LIMIT, "%d of %d statements ran (at most %d)" % (ran, STATEMENTS, SESSION_LIMIT))
        check(ran + refused == STATEMENTS and other == 0,
              "every other statement was refused on the socket (%d refused, %d other)" % (refused, other))
        check(not reader.closed, "the socket stays open")
        check(guard.grown_kib() < CEILING_MIB * 1024, "peak RSS grew %d MiB (ceiling %d MiB)" % (
            guard.grown_kib() // 1024, CEILING_MIB))
        check(srv.health(2.0), "the server still serves")
        s.close()
    check.finish()


if __name__ == "__main__":
    main()
