#!/usr/bin/env python3
"""Opens a WebSocket stream with an RFC 8441 extended CONNECT against an echoing session
and runs one scenario over it, printing one line per step that went as expected.

usage: h2_ws.py PORT TOKEN SCENARIO    (SCENARIO: echo | reset | shutdown | hold)
Exit 77 when python3-h2 is missing; 1 on anything unexpected (the last line says what).
"""
import socket
import struct
import sys

try:
    import h2.config
    import h2.connection
    import h2.errors
    import h2.events
except ImportError:
    sys.exit(77)

port, token, scenario = int(sys.argv[1]), sys.argv[2], sys.argv[3]
authority = "127.0.0.1:%d" % port
sock = socket.create_connection(("127.0.0.1", port), timeout=20)
conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
conn.initiate_connection()
sock.sendall(conn.data_to_send())


def say(line):
    sys.stdout.buffer.write(line.encode() + b"\n")
    sys.stdout.buffer.flush()


def fail(why):
    say("unexpected: " + why)
    sys.exit(1)


def events():
    """Received events, one at a time; what h2 wants sent goes out after each read."""
    while True:
        data = sock.recv(65536)
        if not data:
            fail("connection closed")
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.DataReceived):
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            yield event
        out = conn.data_to_send()
        if out:
            sock.sendall(out)


stream = events()


def wait_for(kind, stream_id=None):
    for event in stream:
        if isinstance(event, kind) and (stream_id is None or event.stream_id == stream_id):
            return event
        if isinstance(event, h2.events.StreamReset) and event.stream_id == 1:
            fail("socket stream reset")
        if isinstance(event, h2.events.StreamEnded) and event.stream_id == 1 and kind is not h2.events.StreamEnded:
            fail("socket stream ended early")


def open_socket_stream():
    wait_for(h2.events.RemoteSettingsChanged)
    conn.send_headers(1, [
        (":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "http"),
        (":path", "/api/ws/query"), (":authority", authority),
        ("origin", "http://" + authority), ("sec-websocket-version", "13"),
        ("cookie", "lumvexdb_session=" + token),
    ])
    sock.sendall(conn.data_to_send())
    response = wait_for(h2.events.ResponseReceived, 1)
    status = dict(response.headers)[b":status"].decode()
    say("connect " + status)
    if status != "200":
        body = b""
        for event in stream:
            if isinstance(event, h2.events.DataReceived) and event.stream_id == 1:
                body += event.data
            elif isinstance(event, h2.events.StreamEnded) and event.stream_id == 1:
                say("refused " + body.decode())
                sys.exit(0)


def send_until_blocked(payload):
    """Sends what the stream and connection windows take; returns the count."""
    at = 0
    while at < len(payload):
        room = min(conn.local_flow_control_window(1), conn.max_outbound_frame_size, len(payload) - at)
        if room <= 0:
            break
        conn.send_data(1, payload[at:at + room])
        at += room
    sock.sendall(conn.data_to_send())
    return at


def take(event, got, when):
    """Adds the socket stream's DATA to got; its end is a failure here."""
    if isinstance(event, h2.events.DataReceived) and event.stream_id == 1:
        got += event.data
    elif isinstance(event, (h2.events.StreamReset, h2.events.StreamEnded)) and event.stream_id == 1:
        fail("socket stream closed " + when)


def collect(count):
    got = bytearray()
    while len(got) < count:
        take(next(stream), got, "while collecting")
    return bytes(got)


def exchange(payload):
    """Sends payload as the windows allow and collects the same number of echoed bytes."""
    got = bytearray()
    at = 0
    while at < len(payload) or len(got) < len(payload):
        while at < len(payload):
            room = min(conn.local_flow_control_window(1), conn.max_outbound_frame_size, len(payload) - at)
            if room <= 0:
                break
            conn.send_data(1, payload[at:at + room])
            at += room
        sock.sendall(conn.data_to_send())
        if len(got) >= len(payload) and at >= len(payload):
            break
        take(next(stream), got, "during the exchange")
    return bytes(got)


def get_health(stream_id):
    conn.send_headers(stream_id, [(":method", "GET"), (":scheme", "http"), (":path", "/api/health"),
                                  (":authority", authority)], end_stream=True)
    sock.sendall(conn.data_to_send())
    response = wait_for(h2.events.ResponseReceived, stream_id)
    wait_for(h2.events.StreamEnded, stream_id)
    return dict(response.headers)[b":status"].decode()


open_socket_stream()
if scenario == "hold":
    # The session does not read yet: the stream's window must stay used up, while the
    # connection's is given back at once.
    block = bytes((i * 13) & 0xFF for i in range(2 * 1024 * 1024))
    sent = send_until_blocked(block)
    conn.ping(b"87654321")
    sock.sendall(conn.data_to_send())
    wait_for(h2.events.PingAckReceived)
    say("held %d %d %s" % (sent, conn.local_flow_control_window(1),
                           "open" if conn.outbound_flow_control_window > 0 else "closed"))
    say("get " + get_health(3))  # lets the session start reading
    echoed = collect(sent)
    say("echo " + ("same" if echoed == block[:sent] else "different"))
    conn.end_stream(1)
    sock.sendall(conn.data_to_send())
    wait_for(h2.events.StreamEnded, 1)
    say("ended")
    sys.exit(0)

if exchange(b"hello") != b"hello":
    fail("no echo of hello")
say("echo hello")

if scenario == "echo":
    say("get " + get_health(3))
    big = bytes((i * 7) & 0xFF for i in range(3 * 1024 * 1024))
    say("big " + ("same" if exchange(big) == big else "different"))
    conn.end_stream(1)
    sock.sendall(conn.data_to_send())
    wait_for(h2.events.StreamEnded, 1)
    say("ended")
elif scenario == "reset":
    conn.reset_stream(1, h2.errors.ErrorCodes.CANCEL)
    conn.ping(b"12345678")
    sock.sendall(conn.data_to_send())
    wait_for(h2.events.PingAckReceived)
    say("reset")
elif scenario == "shutdown":
    goaway = wait_for(h2.events.ConnectionTerminated)
    say("goaway %d" % goaway.error_code)
    # h2 stops at a GOAWAY; the stream it let live is spoken to frame by frame.
    def frame(kind, flags, stream_id, payload=b""):
        return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", kind, flags, stream_id) + payload

    def frames():
        buf = b""
        while True:
            while len(buf) >= 9:
                length = int.from_bytes(buf[:3], "big")
                if len(buf) < 9 + length:
                    break
                kind, flags, sid = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
                yield kind, flags, sid, buf[9:9 + length]
                buf = buf[9 + length:]
            data = sock.recv(65536)
            if not data:
                fail("connection closed after GOAWAY")
            buf += data

    sock.sendall(frame(0, 0, 1, b"after goaway"))
    echoed, answered, ended = b"", False, False
    for kind, flags, sid, payload in frames():
        if sid != 1:
            continue
        if kind == 3:
            fail("socket stream reset after GOAWAY")
        if kind == 0:
            echoed += payload
            if echoed == b"after goaway" and not answered:
                answered = True
                say("echo after goaway")
                sock.sendall(frame(0, 1, 1))
            if flags & 1:
                ended = True
                break
    if not ended:
        fail("no END_STREAM")
    say("ended")
else:
    fail("scenario " + scenario)
