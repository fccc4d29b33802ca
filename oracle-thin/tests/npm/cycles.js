// Bench helper: N times connect, log on, SELECT 1 FROM DUAL, close; prints the wall time in ms.
const oracledb = require('oracledb');

async function main() {
  const [port, user, password, n] = process.argv.slice(2);
  const started = process.hrtime.bigint();
  for (let i = 0; i < Number(n); i++) {
    const conn = await oracledb.getConnection({ user, password, connectString: `127.0.0.1:${port}/FREEPDB1` });
    await conn.execute('SELECT 1 FROM DUAL');
    await conn.close();
  }
  console.log(`${Number(process.hrtime.bigint() - started) / 1e6}`);
}
main().catch((e) => { console.log(`ERR ${e.message}`); process.exitCode = 1; });
