"""Large imports and exports through the real lumvexdb_server on loopback, with the server's
peak memory (VmHWM) and the time each takes: PostgreSQL (scripts/services) and SQLite files.

- 2,000,000 CSV rows and 2,000,000 JSON rows into PostgreSQL, 2,000,000 CSV rows into SQLite,
  a few bad rows among them reported by line or index; memory stays a small multiple of the
  request;
- 3,000,000 empty JSON objects into a PostgreSQL and a SQLite table that refuse every one: the
  answer lists 100 errors and counts the rest; on SQLite another connection holds the write
  lock for longer than the session's idle time-out (2 s), and the session still answers while
  the import waits, so its renewal is shown whatever the machine's speed;
- a CSV export of about 100 MB from PostgreSQL to a reader that stops for a while, read back
  whole, with the server's peak far below the file;
- one JSON object of a million members, refused by its member count within a small memory bound;
- a CSV export of about 600 MB from a SQLite view: the answer states the 512 MiB limit and
  ends without its last chunk when the file passes it.

Run as: python3 test_bulk_import_export.py PATH/TO/lumvexdb_server"""
import os
import sqlite3
import tempfile
import threading
import time

from bulk_lib import Session, peak_kib, pg_env, psql, reset_peak
from hostile_lib import Check, Server, server_binary

ROWS = 2000000
EMPTY_OBJECTS = 3000000
IDLE_SECS = 2
# What an export holds at once: the pieces queued for the socket, a batch of rows and its
# text, the driver's buffers. Far below the files exported here.
EXPORT_GROWTH_MIB = 32
EXPORT_LIMIT = 512 * 1048576
# Rows whose id is no integer: (0-based row index, text).
BAD_ROWS = [(17, "x17"), (1234567, "oops"), (ROWS - 1, "last")]


def two_column_csv():
    """id,v rows; the bad rows carry a text id. Lines count from 2 (the header is line 1)."""
    bad = dict(BAD_ROWS)
    lines = ["id,v"]
    for i in range(ROWS):
        lines.append("%s,%d" % (bad.get(i, i), i % 10))
    return "\n".join(lines) + "\n"


def one_column_json():
    bad = dict(BAD_ROWS)
    return "[" + ",".join('{"i":"%s"}' % bad[i] if i in bad else '{"i":%d}' % i for i in range(ROWS)) + "]"


def timed_import(check, srv, s, what, schema, table, fmt, data):
    """Imports and checks the count and the bad rows' errors; returns the answer's data."""
    base = srv.rss_kib()
    reset_peak(srv)
    status, d, secs = s.imports(schema, table, fmt, data)
    growth_mib = (peak_kib(srv) - base) / 1024.0
    size_mib = len(data) / 1048576.0
    print("%s: %.1f s, peak %.0f MiB over the %.0f MiB before, for %.0f MiB of data" %
          (what, secs, growth_mib, base / 1024.0, size_mib))
    check(status == 200, "%s answers 200 (%s)" % (what, status if status != 200 else "ok"))
    if status != 200 or "data" not in d:
        return None
    check(d["data"]["rows_imported"] == ROWS - len(BAD_ROWS), "%s: %d rows imported" % (what, d["data"]["rows_imported"]))
    unit = "Line" if fmt == "csv" else "Row"
    want = ["%s %d: " % (unit, i + 2 if fmt == "csv" else i) for i, _ in BAD_ROWS]
    got = d["data"]["errors"]
    check(len(got) == len(want) and all(e.startswith(w) for e, w in zip(got, want)),
          "%s: the bad rows are named in input order (%r)" % (what, [e[:40] for e in got]))
    # The request itself is held (its body and the data text); the rows never are.
    check(growth_mib < 3 * size_mib + 150, "%s: peak growth %.0f MiB stays within 3x the data + 150 MiB" %
          (what, growth_mib))
    return d


def check_refused(check, what, answer, secs):
    """The answer to EMPTY_OBJECTS objects that all fail: 100 errors listed, the rest counted."""
    status, d = answer
    check(status == 200, "%s: the refused import answers 200 (%s)" % (what, status if status != 200 else "ok"))
    if status == 200 and "data" in d:
        errors = d["data"]["errors"]
        check(d["data"]["rows_imported"] == 0 and len(errors) == 100 and errors[0].startswith("Row 0: ") and
              errors[99].startswith("Row 99: ") and d["data"].get("errors_not_listed") == EMPTY_OBJECTS - 100,
              "%s: 100 errors are listed and the other %d counted (%r)" % (what, EMPTY_OBJECTS - 100, errors[:1]))
    check(secs < 60, "%s: the refused import answers within 60 s (%.1f s)" % (what, secs))


def postgres_cases(check, binary, pg, csv):
    with Server(binary) as srv:
        s = Session(srv)
        s.connect_pg(pg)
        psql(pg, "DROP TABLE IF EXISTS bulk_csv; CREATE TABLE bulk_csv (id bigint PRIMARY KEY, v int NOT NULL)")
        timed_import(check, srv, s, "PostgreSQL CSV import", "public", "bulk_csv", "csv", csv)
        check(psql(pg, "SELECT count(*), count(DISTINCT id), min(id), max(id) FROM bulk_csv") ==
              "%d|%d|0|%d" % (ROWS - 3, ROWS - 3, ROWS - 2), "every good CSV row is in PostgreSQL once")

        psql(pg, "DROP TABLE IF EXISTS bulk_json; CREATE TABLE bulk_json (i bigint)")
        timed_import(check, srv, s, "PostgreSQL JSON import", "public", "bulk_json", "json", one_column_json())
        check(psql(pg, "SELECT count(*), sum(i) FROM bulk_json") ==
              "%d|%d" % (ROWS - 3, sum(range(ROWS)) - sum(i for i, _ in BAD_ROWS)), "every good JSON row is in PostgreSQL")

        psql(pg, "DROP TABLE bulk_csv; DROP TABLE bulk_json")

        # Rows that can never go in are refused a batch at a time, not a statement each.
        psql(pg, "DROP TABLE IF EXISTS bulk_needs; CREATE TABLE bulk_needs (id serial PRIMARY KEY, name text NOT NULL)")
        status, d, secs = s.imports("public", "bulk_needs", "json", "[" + ",".join(["{}"] * EMPTY_OBJECTS) + "]")
        print("PostgreSQL import of %d refused empty objects: %.1f s" % (EMPTY_OBJECTS, secs))
        check_refused(check, "PostgreSQL", (status, d), secs)
        check(psql(pg, "SELECT count(*) FROM bulk_needs") == "0", "no refused row is in PostgreSQL")
        check(s.alive(), "the PostgreSQL session is alive after the refused import")
        psql(pg, "DROP TABLE bulk_needs")

    # About 100 MB of CSV to a reader that stops for a while once the head is in, from a
    # fresh server so its peak says what the export holds: the file goes out as it is
    # written and the read waits for the reader, so neither the file nor its rows pile up.
    psql(pg, "DROP TABLE IF EXISTS bulk_export; CREATE TABLE bulk_export (id bigint PRIMARY KEY, a text, b text);"
             "INSERT INTO bulk_export SELECT i, md5(i::text) || md5((i + 1)::text), repeat('y', 30) "
             "FROM generate_series(1, 1000000) i")
    with Server(binary) as srv:
        s = Session(srv)
        s.connect_pg(pg)
        e = s.exports("bulk_export", 1000000, pause=1.0)
        growth_mib = (e.peak - e.base) / 1024.0
        size_mib = e.size / 1048576.0
        print("PostgreSQL CSV export to a slow reader: %.1f s, %.0f MiB, peak growth %.0f MiB" %
              (e.secs, size_mib, growth_mib))
        lines = e.raw.split(b"\n")
        check(e.status == 200 and e.headers.get("content-type") == "text/csv" and e.whole,
              "the export answers a whole CSV file")
        check(lines[0] == b"id,a,b" and len(lines) == 1000002 and lines[-1] == b"" and lines[1].startswith(b"1,") and
              lines[-2].startswith(b"1000000,"), "the export holds the header and every row in key order")
        check(growth_mib < EXPORT_GROWTH_MIB, "export peak growth %.0f MiB stays within %d MiB for a %.0f MiB file" %
              (growth_mib, EXPORT_GROWTH_MIB, size_mib))
        del e, lines
    psql(pg, "DROP TABLE bulk_export")


def sqlite_cases(check, binary, work, csv):
    with Server(binary, env={"LUMVEXDB_SESSION_IDLE_SECS": str(IDLE_SECS)}) as srv:
        s = Session(srv)
        s.connect_sqlite(os.path.join(work, "bulk.db"))
        s.execute("CREATE TABLE bulk_csv (id INTEGER PRIMARY KEY, v INTEGER NOT NULL)")
        timed_import(check, srv, s, "SQLite CSV import", "main", "bulk_csv", "csv", csv)
        _, d, _, _ = s.query("SELECT count(*), min(id), max(id) FROM bulk_csv")
        check(d and "data" in d and d["data"]["rows"] == [[ROWS - 3, 0, ROWS - 2]],
              "every good CSV row is in the SQLite file")

        # Every row fails: the answer stays small, and the import keeps its session alive
        # although it lasts longer than the idle time-out: another connection holds the
        # write lock past it (within the driver's 5 s busy wait), and the session must still
        # answer while the import waits for the lock.
        s = Session(srv)
        path = os.path.join(work, "refusing.db")
        s.connect_sqlite(path)
        s.execute("CREATE TABLE needs (id INTEGER PRIMARY KEY, name TEXT NOT NULL)")
        data = "[" + ",".join(["{}"] * EMPTY_OBJECTS) + "]"
        holder = sqlite3.connect(path, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
        base = srv.rss_kib()
        reset_peak(srv)
        outcome = {}

        def run_import():
            outcome["status"], outcome["answer"], outcome["secs"] = s.imports("main", "needs", "json", data)

        importing = threading.Thread(target=run_import)
        t0 = time.monotonic()
        importing.start()
        # Past the idle time-out by more than a second, counted from before the request.
        time.sleep(IDLE_SECS + 1.5)
        waiting = importing.is_alive()
        waited = time.monotonic() - t0
        alive_during = s.alive()
        holder.execute("COMMIT")
        holder.close()
        importing.join()
        secs = outcome["secs"]
        growth_mib = (peak_kib(srv) - base) / 1024.0
        print("SQLite import of %d refused empty objects, the lock held for its first %.1f s: %.1f s, peak growth "
              "%.0f MiB" % (EMPTY_OBJECTS, IDLE_SECS + 1.5, secs, growth_mib))
        check(waiting, "the import was still running %.1f s after it began" % waited)
        check(alive_during, "the session answers while its import outlasts the idle time-out")
        check_refused(check, "SQLite", (outcome["status"], outcome["answer"]), secs)
        check(growth_mib < 2 * len(data) / 1048576.0 + 100, "its peak growth %.0f MiB stays small" % growth_mib)
        check(s.alive(), "the session is alive after the import")


def wide_object(check, binary, work):
    """One JSON object of a million members (14 MB): refused by its member count while the
    text is checked, before any row is built from it."""
    with Server(binary) as srv:
        s = Session(srv)
        s.connect_sqlite(os.path.join(work, "wide.db"))
        s.execute("CREATE TABLE wide (id INTEGER PRIMARY KEY, v TEXT)")
        data = '[{"id": 1}, {' + ",".join('"k%d":%d' % (i, i) for i in range(1000000)) + '}]'
        base = srv.rss_kib()
        reset_peak(srv)
        status, d, secs = s.imports("main", "wide", "json", data)
        growth_mib = (peak_kib(srv) - base) / 1024.0
        print("JSON import of one object of a million members: %.1f s, peak growth %.0f MiB" % (secs, growth_mib))
        message = (d or {}).get("error", {}).get("message", "")
        check(status >= 400 and "Row 1: more than 4096 members" in message,
              "an object with more members than any table has columns is refused (%s: %s)" % (status, message[:80]))
        _, q, _, _ = s.query("SELECT count(*) FROM wide")
        check(q and q.get("data", {}).get("rows") == [[0]], "nothing of that import went in")
        check(growth_mib < 2 * len(data) / 1048576.0 + 48, "its peak growth %.0f MiB stays near the request's size" %
              growth_mib)


def export_past_the_limit(check, binary, work):
    """About 600 MB of CSV from a SQLite view: the answer states the limit, goes out as it is
    written, and ends without its last chunk once the file would pass the limit."""
    with Server(binary) as srv:
        s = Session(srv)
        s.connect_sqlite(os.path.join(work, "big.db"))
        s.execute("CREATE VIEW big AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
                  "SELECT i, replace(hex(zeroblob(524288)), '00', 'ab') AS v FROM n")
        e = s.exports("big", 1000, schema="main", keep=False)
        growth_mib = (e.peak - e.base) / 1024.0
        print("SQLite CSV export past the limit: %.1f s, cut after %d bytes, peak growth %.0f MiB" %
              (e.secs, e.size, growth_mib))
        check(e.status == 200 and e.headers.get("x-export-max-bytes") == str(EXPORT_LIMIT),
              "the export's answer states its limit (%s, %r)" % (e.status, e.headers.get("x-export-max-bytes")))
        check(not e.whole and EXPORT_LIMIT - (2 << 20) < e.size <= EXPORT_LIMIT,
              "past the limit the answer ends without its last chunk (%d bytes, whole=%s)" % (e.size, e.whole))
        check(e.raw.startswith(b"i,v\n1,abab"), "the file starts with its header and first row")
        # Its rows are 1 MiB each: a few of them are held at once.
        check(growth_mib < 2 * EXPORT_GROWTH_MIB, "the cut export's peak growth %.0f MiB stays within %d MiB" %
              (growth_mib, 2 * EXPORT_GROWTH_MIB))
        check(s.alive(), "the session is alive after the cut export")


def main():
    binary = server_binary()
    check = Check()
    pg = pg_env()
    csv = two_column_csv()
    if pg:
        postgres_cases(check, binary, pg, csv)
    else:
        print("skip: no test PostgreSQL server (scripts/services)")
    with tempfile.TemporaryDirectory(prefix="lumvex-bulk-") as work:
        sqlite_cases(check, binary, work, csv)
        wide_object(check, binary, work)
        export_past_the_limit(check, binary, work)
    check.finish()


if __name__ == "__main__":
    main()
