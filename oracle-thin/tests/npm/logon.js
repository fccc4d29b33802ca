// Logs on to the fake listener with the independent client and prints one line:
// "OK" or "ERR <code> <message>".
const oracledb = require('oracledb');

async function main() {
  const [port, user, password] = process.argv.slice(2);
  try {
    const conn = await oracledb.getConnection({
      user, password, connectString: `127.0.0.1:${port}/FREEPDB1`, connectTimeout: 5,
    });
    await conn.close();
    console.log('OK');
  } catch (e) {
    console.log(`ERR ${e.errorNum || e.code || ''} ${e.message.split('\n')[0]}`);
    process.exitCode = 1;
  }
}
main();
