// Logs on to the fake listener with the independent client, runs one statement N times with
// the statement cache off (each cursor is closed with the next call) and prints "OK <n>" or
// "ERR <code> <message>".
const oracledb = require('oracledb');

async function main() {
  const [port, user, password, sql, times] = process.argv.slice(2);
  let conn;
  try {
    conn = await oracledb.getConnection({
      user, password, connectString: `127.0.0.1:${port}/FREEPDB1`, connectTimeout: 5, stmtCacheSize: 0,
    });
    let n = 0;
    for (; n < Number(times); n++) await conn.execute(sql);
    console.log(`OK ${n}`);
  } catch (e) {
    console.log(`ERR ${e.errorNum || e.code || ''} ${e.message.split('\n')[0]}`);
    process.exitCode = 1;
  } finally {
    if (conn) await conn.close().catch(() => {});
  }
}
main();
