// Logs on to the fake listener with the independent client, runs one query and prints one
// line: "OK <json of the column names and rows>" or "ERR <code> <message>". CLOB values come
// as text and BLOB values as bytes; with LUMVEX_NPM_EXACT=1 numbers come as their decimal text.
const oracledb = require('oracledb');

oracledb.fetchAsString = process.env.LUMVEX_NPM_EXACT === '1' ? [oracledb.CLOB, oracledb.NUMBER] : [oracledb.CLOB];
oracledb.fetchAsBuffer = [oracledb.BLOB];

async function main() {
  const [port, user, password, sql] = process.argv.slice(2);
  let conn;
  try {
    conn = await oracledb.getConnection({
      user, password, connectString: `127.0.0.1:${port}/FREEPDB1`, connectTimeout: 5,
    });
    const r = await conn.execute(sql, [], { outFormat: oracledb.OUT_FORMAT_ARRAY });
    const names = (r.metaData || []).map((m) => m.name);
    const rows = (r.rows || []).map((row) => row.map((v) => {
      if (v instanceof Date) return v.toISOString();
      if (Buffer.isBuffer(v)) return v.toString('hex');
      return v;
    }));
    console.log(`OK ${JSON.stringify({ names, rows })}`);
  } catch (e) {
    console.log(`ERR ${e.errorNum || e.code || ''} ${e.message.split('\n')[0]}`);
    if (process.env.LUMVEX_DEBUG) console.error(e.stack);
    process.exitCode = 1;
  } finally {
    if (conn) await conn.close().catch(() => {});
  }
}
main();
