#!/usr/bin/env python3
"""Sends one RFC 8441 extended CONNECT for a WebSocket and prints the status and body."""
import socket
import sys

try:
    import h2.config
    import h2.connection
    import h2.events
    import h2.settings
except ImportError:
    sys.exit(77)

port, origin, token = int(sys.argv[1]), sys.argv[2], sys.argv[3]
sock = socket.create_connection(("127.0.0.1", port), timeout=10)
conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
conn.initiate_connection()
sock.sendall(conn.data_to_send())

status, body, sent = None, b"", False
while True:
    data = sock.recv(65536)
    if not data:
        break
    for event in conn.receive_data(data):
        if isinstance(event, h2.events.RemoteSettingsChanged) and not sent:
            conn.send_headers(1, [
                (":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "http"),
                (":path", "/api/ws/ai-chat"), (":authority", "127.0.0.1:%d" % port),
                ("origin", origin), ("sec-websocket-version", "13"),
                ("cookie", "lumvexdb_session=" + token),
            ])
            sent = True
        elif isinstance(event, h2.events.ResponseReceived):
            status = dict(event.headers)[b":status"].decode()
        elif isinstance(event, h2.events.DataReceived):
            body += event.data
            conn.acknowledge_received_data(len(event.data), event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            print(status + " " + body.decode(), end="")
            sys.exit(0)
    sock.sendall(conn.data_to_send())
sys.exit(1)
