// Bench helper: logs on once, then runs one query N times with its CLOB read as text; prints
// the fastest run in ms and the total length of the text values of its rows.
const oracledb = require('oracledb');

oracledb.fetchAsString = [oracledb.CLOB];

async function main() {
  const [port, user, password, sql, n] = process.argv.slice(2);
  const conn = await oracledb.getConnection({ user, password, connectString: `127.0.0.1:${port}/FREEPDB1` });
  let best = Infinity;
  let length = 0;
  for (let i = 0; i < Number(n); i++) {
    const started = process.hrtime.bigint();
    const r = await conn.execute(sql, [], { outFormat: oracledb.OUT_FORMAT_ARRAY });
    best = Math.min(best, Number(process.hrtime.bigint() - started) / 1e6);
    length = 0;
    for (const row of r.rows) for (const v of row) if (typeof v === 'string') length += v.length;
  }
  await conn.close();
  console.log(`${best} ${length}`);
}
main().catch((e) => { console.log(`ERR ${e.message}`); process.exitCode = 1; });
