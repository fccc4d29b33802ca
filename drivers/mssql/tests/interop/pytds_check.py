# Reads the same answers from the test server over TLS with python3-tds.
# Usage: python3 pytds_check.py <port> <ca-file>
import sys, pytds
port, ca = int(sys.argv[1]), sys.argv[2]
with pytds.connect(server='localhost', port=port, database='sales', user='sa', password='Secret#1',
                   cafile=ca, validate_host=True, enc_login_only=False, autocommit=True, login_timeout=5) as conn:
    with conn.cursor() as cur:
        cur.execute("SELECT 42 AS answer")
        rows = cur.fetchall()
        assert rows[0][0] == 42, rows
        cur.execute("SELECT N'h\u00e9llo' AS greeting")
        assert cur.fetchall()[0][0] == 'h\u00e9llo'
print("ok python3-tds")
