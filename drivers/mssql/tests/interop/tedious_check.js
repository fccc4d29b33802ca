// Reads the same answers from the test server with an independent client.
// Usage: node tedious_check.js <port> <ca-file> <sql|ntlm|token|cancel|params>
'use strict';
const fs = require('fs');
const { Connection, Request, TYPES } = require('tedious');

const [port, caFile, mode] = process.argv.slice(2);

function connect(authentication) {
  const config = {
    server: 'localhost',
    authentication,
    options: {
      port: Number(port),
      database: 'sales',
      encrypt: true,
      trustServerCertificate: false,
      cryptoCredentialsDetails: { ca: fs.readFileSync(caFile) },
      connectTimeout: 5000,
      requestTimeout: 5000,
    },
  };
  return new Promise((resolve, reject) => {
    const c = new Connection(config);
    c.on('connect', (err) => (err ? reject(err) : resolve(c)));
    c.on('error', reject);
    c.connect();
  });
}

function query(c, sql, onRow, params) {
  return new Promise((resolve, reject) => {
    const rows = [];
    const r = new Request(sql, (err) => (err ? reject(err) : resolve(rows)));
    for (const [name, type, value, options] of params || []) r.addParameter(name, type, value, options);
    r.on('row', (cols) => {
      rows.push(cols.map((x) => x.value));
      if (onRow) onRow(rows.length);
    });
    c.execSql(r);
  });
}

async function main() {
  let auth;
  if (mode === 'ntlm') {
    auth = { type: 'ntlm', options: { userName: 'dbuser', password: 'Secret#1', domain: 'CORP' } };
  } else if (mode === 'token') {
    auth = { type: 'azure-active-directory-access-token', options: { token: 'token-abc' } };
  } else {
    auth = { type: 'default', options: { userName: 'sa', password: 'Secret#1' } };
  }
  const c = await connect(auth);
  if (mode === 'cancel') {
    let cancelled = false;
    try {
      await query(c, 'SELECT n FROM forever', (n) => {
        if (n === 10) c.cancel();
      });
    } catch (e) {
      cancelled = e.code === 'ECANCEL';
      if (!cancelled) throw e;
    }
    if (!cancelled) throw new Error('the endless statement was not cancelled');
  }
  if (mode === 'params') {
    // Typed parameters as tedious encodes them, read back as the test server decoded them.
    const params = [
      ['a', TYPES.Int, 5],
      ['b', TYPES.BigInt, '1099511627776'],
      ['c', TYPES.Bit, true],
      ['d', TYPES.NVarChar, 'h\u00e9llo'],
      ['e', TYPES.VarBinary, Buffer.from([1, 2, 255])],
      ['f', TYPES.Decimal, 12.34, { precision: 10, scale: 2 }],
      ['g', TYPES.Float, 1.5],
      ['h', TYPES.Int, null],
    ];
    const echo = await query(c, 'SELECT @a AS echo', null, params);
    const want = '@a 26 5|@b 26 1099511627776|@c 68 1|@d E7 h\u00e9llo|@e A5 0x0102FF|@f 6A 12.34|@g 6D 1.5|@h 26 NULL';
    if (echo.length !== 1 || echo[0][0] !== want) throw new Error('unexpected echo ' + JSON.stringify(echo));
  }
  const rows = await query(c, 'SELECT 42 AS answer');
  if (rows.length !== 1 || rows[0][0] !== 42) throw new Error('unexpected rows ' + JSON.stringify(rows));
  const text = await query(c, "SELECT N'h\u00e9llo' AS greeting");
  if (text[0][0] !== 'h\u00e9llo') throw new Error('unexpected text ' + JSON.stringify(text));
  c.close();
  console.log('ok ' + mode);
}

main().catch((e) => {
  console.error('tedious ' + mode + ' failed: ' + (e && e.message ? e.message : e));
  process.exit(1);
});
