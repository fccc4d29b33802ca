# python3-tds reading one long value from the test server: best wall time of three reads of
# "SELECT big FROM value" on one connection (connect not counted), and the value's length.
# Usage: python3 pytds_value.py <port>
import sys, time, pytds
port = int(sys.argv[1])
with pytds.connect(server='127.0.0.1', port=port, database='sales', user='sa', password='Secret#1',
                   autocommit=True, login_timeout=5) as conn:
    best, n = None, 0
    for _ in range(3):
        with conn.cursor() as cur:
            t0 = time.monotonic()
            cur.execute("SELECT big FROM value")
            v = cur.fetchall()[0][0]
            t = (time.monotonic() - t0) * 1000
            n = len(v)
            best = t if best is None or t < best else best
    print("ms=%.1f chars=%d" % (best, n))
