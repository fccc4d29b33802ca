// Logs on to the fake listener with the independent client and runs each statement of a JSON
// file ([{"sql": ..., "binds": [...]}, ...]) on that one session, printing one JSON line per
// statement: {"names", "rows"} for a query, {"affected"} otherwise, {"error", "message"} for
// a failure. Numbers and CLOBs come as text, BLOBs and RAW as hex, dates as UTC instants.
const fs = require('fs');
const oracledb = require('oracledb');

oracledb.fetchAsString = [oracledb.CLOB, oracledb.NUMBER];
oracledb.fetchAsBuffer = [oracledb.BLOB];

async function main() {
  const [port, user, password, file] = process.argv.slice(2);
  const calls = JSON.parse(fs.readFileSync(file, 'utf8'));
  const conn = await oracledb.getConnection({
    user, password, connectString: `127.0.0.1:${port}/FREEPDB1`, connectTimeout: 5,
  });
  try {
    for (const { sql, binds } of calls) {
      try {
        const r = await conn.execute(sql, binds, { outFormat: oracledb.OUT_FORMAT_ARRAY });
        if (r.metaData) {
          const rows = r.rows.map((row) => row.map((v) => {
            if (v instanceof Date) return v.toISOString();
            if (Buffer.isBuffer(v)) return v.toString('hex');
            return v;
          }));
          console.log(JSON.stringify({ names: r.metaData.map((m) => m.name), rows }));
        } else {
          console.log(JSON.stringify({ affected: r.rowsAffected === undefined ? null : r.rowsAffected }));
        }
      } catch (e) {
        console.log(JSON.stringify({ error: e.errorNum || 0, message: e.message.split('\n')[0] }));
      }
    }
  } finally {
    await conn.close().catch(() => {});
  }
}
main().catch((e) => { console.log(JSON.stringify({ fatal: e.message })); process.exitCode = 1; });
