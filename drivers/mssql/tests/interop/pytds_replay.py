# Reads the test server's replay of the last bound parameters with python3-tds: the column
# descriptions and the row are our writer's bytes, decoded here by an outside client.
# Prints repr() of each value, one a line. Usage: python3 pytds_replay.py <port> <ca-file>
import decimal, sys, pytds
port, ca = int(sys.argv[1]), sys.argv[2]
with pytds.connect(server='localhost', port=port, database='sales', user='sa', password='Secret#1',
                   cafile=ca, validate_host=True, enc_login_only=False, autocommit=True, login_timeout=5) as conn:
    with conn.cursor() as cur:
        cur.execute("SELECT replay")
        for v, d in zip(cur.fetchone(), cur.description):
            if isinstance(v, decimal.Decimal):
                # The declared precision and scale come from the type description we wrote.
                print("%r (%d,%d)" % (v, d[4], d[5]))
            elif isinstance(v, str) and len(v) > 64:
                print("str len=%d head=%r" % (len(v), v[:16]))
            elif isinstance(v, (bytes, bytearray)) and len(v) > 64:
                print("bytes len=%d head=%r" % (len(v), bytes(v[:8])))
            else:
                print(repr(v))
