#!/usr/bin/env python3
"""Large imports and exports through the real lumvexdb_server on loopback.

Against the test PostgreSQL server (scripts/services; its LUMVEX_TEST_PG_* settings in the
environment):
  - 1,000,000 CSV rows through POST /api/import, beside `psql \\copy` of the same file;
  - 2,000,000 CSV and JSON rows, with the server's time and peak RSS (VmHWM) for each;
  - a CSV export of about 400 MB through POST /api/export, with its peak RSS, and one of
    about 620 MB, past the export's limit (its answer ends without its last chunk).
15,000,000 empty JSON objects (45 MB) into a table that refuses them all, on PostgreSQL and on
a SQLite file.

Usage: bench/server/bulk_import_export.py [path-to-lumvexdb_server] [--quick]"""
import os
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "server", "tests", "hostile"))
from bulk_lib import ROWS_TABLE, Session, csv_rows, peak_kib, pg_env, psql, reset_peak  # noqa: E402
from hostile_lib import Server  # noqa: E402

args = [a for a in sys.argv[1:] if not a.startswith("--")]
quick = "--quick" in sys.argv
binary = args[0] if args else "build/server/lumvexdb_server"
scale = 10 if quick else 1
pg = pg_env()
if not pg:
    sys.exit("start scripts/services and source its env file first")


def mib(kib):
    return kib / 1024.0


def copy_seconds(path, table):
    psql(pg, "DROP TABLE IF EXISTS %s; CREATE TABLE %s %s" % (table, table, ROWS_TABLE))
    t0 = time.monotonic()
    psql(pg, "\\copy %s FROM '%s' WITH (FORMAT csv, HEADER true)" % (table, path))
    return time.monotonic() - t0


NARROW = "(id bigint PRIMARY KEY, v int)"


def import_figure(srv, s, label, fmt, data, table, rows, shape=ROWS_TABLE):
    psql(pg, "DROP TABLE IF EXISTS %s; CREATE TABLE %s %s" % (table, table, shape))
    base = srv.rss_kib()
    reset_peak(srv)
    status, d, secs = s.imports("public", table, fmt, data)
    peak = peak_kib(srv)
    ok = status == 200 and not d["data"]["errors"] and d["data"]["rows_imported"] == rows
    print("%-34s %6.2f s  peak %7.1f MiB (base %6.1f, +%6.1f)  %s" %
          (label, secs, mib(peak), mib(base), mib(peak - base), "ok" if ok else "FAILED %r" % (d,)))
    return secs


def refused_figure(srv, s, schema, table, label):
    """15 M empty objects (1/10 with --quick) into a table that refuses every one."""
    n = 15000000 // scale
    data = "[" + ",".join(["{}"] * n) + "]"
    base = srv.rss_kib()
    reset_peak(srv)
    status, d, secs = s.imports(schema, table, "json", data)
    peak = peak_kib(srv)
    listed = len(d["data"]["errors"]) if status == 200 else -1
    rest = d["data"].get("errors_not_listed", 0) if status == 200 else -1
    print("%-34s %6.2f s  peak %7.1f MiB (base %6.1f, +%6.1f)  %d listed, %d more, session %s" %
          ("%s: %d empty JSON objects" % (label, n), secs, mib(peak), mib(base), mib(peak - base), listed, rest,
           "alive" if s.alive() else "GONE"))


with tempfile.TemporaryDirectory(prefix="lumvex-bulk-bench-") as work, Server(binary) as srv:
    s = Session(srv)
    s.connect_pg(pg)

    n = 1000000 // scale
    csv = csv_rows(n)
    path = os.path.join(work, "rows.csv")
    with open(path, "w") as f:
        f.write(csv)
    copy = copy_seconds(path, "bench_copy")
    ours = import_figure(srv, s, "import %d CSV rows" % n, "csv", csv, "bench_import", n)
    print("%-34s %6.2f s  import/copy = %.2f" % ("psql \\copy of the same file", copy, ours / copy))

    # Two million rows of four columns pass the 50 MiB request limit: narrower ones here.
    n = 2000000 // scale
    import_figure(srv, s, "import %d CSV rows (id, v)" % n, "csv",
                  "id,v\n" + "".join("%d,%d\n" % (i, i % 10) for i in range(n)), "bench_import", n, NARROW)
    import_figure(srv, s, "import %d JSON rows (id)" % n, "json",
                  "[" + ",".join('{"id":%d}' % i for i in range(n)) + "]", "bench_import", n, NARROW)

    # About 400 bytes of CSV per row.
    rows = 1000000 // scale
    psql(pg, "DROP TABLE IF EXISTS bench_export; CREATE TABLE bench_export (id bigint PRIMARY KEY, a text, b text);"
             "INSERT INTO bench_export SELECT i, repeat(md5(i::text), 6), repeat('x', 180) FROM generate_series(1, %d) i"
         % rows)
    e = s.exports("bench_export", rows, keep=False)
    print("%-34s %6.2f s  peak %7.1f MiB (base %6.1f, +%6.1f)  %d bytes, status %d, %s" %
          ("export %d rows as CSV" % rows, e.secs, mib(e.peak), mib(e.base), mib(e.peak - e.base), e.size, e.status,
           "whole" if e.whole else "CUT SHORT"))

    # Past the export's byte limit: refused with the limit named, memory held near it.
    if not quick:
        psql(pg, "DROP TABLE bench_export; CREATE TABLE bench_export (id bigint PRIMARY KEY, a text, b text);"
                 "INSERT INTO bench_export SELECT i, repeat(md5(i::text), 10), repeat('x', 280) "
                 "FROM generate_series(1, 1000000) i")
        e = s.exports("bench_export", 1000000, keep=False)
        print("%-34s %6.2f s  peak %7.1f MiB (base %6.1f, +%6.1f)  status %d, limit %s, %s after %d bytes" %
              ("export of about 620 MB as CSV", e.secs, mib(e.peak), mib(e.base), mib(e.peak - e.base), e.status,
               e.headers.get("x-export-max-bytes"), "whole" if e.whole else "cut", e.size))
    psql(pg, "DROP TABLE IF EXISTS bench_copy; DROP TABLE IF EXISTS bench_import; DROP TABLE IF EXISTS bench_export")

    psql(pg, "DROP TABLE IF EXISTS bench_needs; CREATE TABLE bench_needs (id serial PRIMARY KEY, name text NOT NULL)")
    refused_figure(srv, s, "public", "bench_needs", "PostgreSQL")
    psql(pg, "DROP TABLE bench_needs")

with tempfile.TemporaryDirectory(prefix="lumvex-bulk-bench-") as work, \
        Server(binary, env={"LUMVEXDB_SESSION_IDLE_SECS": "20"}) as srv:
    s = Session(srv)
    db = os.path.join(work, "empty.db")
    s.connect_sqlite(db)
    s.execute("CREATE TABLE needs (id INTEGER PRIMARY KEY, name TEXT NOT NULL)")
    refused_figure(srv, s, "main", "needs", "SQLite")
