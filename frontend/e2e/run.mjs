// End-to-end walk of the web interface against the real lumvexdb_server on
// loopback, driven by Debian's chromium. Screenshots land in e2e/artifacts/.
//
//   LUMVEX_SERVER_BIN   server program (default /work/main/build/server/lumvexdb_server)
//   LUMVEX_TEST_PG_*    a PostgreSQL of the test services; that part is skipped without it
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { gzipSync } from 'node:zlib';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { launchChromium } from '../tools/chromium.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const artifacts = join(here, 'artifacts');
mkdirSync(artifacts, { recursive: true });
const serverBin = process.env.LUMVEX_SERVER_BIN || '/work/main/build/server/lumvexdb_server';
process.env.AWS_EC2_METADATA_DISABLED = 'true';

if (!existsSync(serverBin)) {
  console.log(`e2e: SKIPPED — server program not found at ${serverBin} (build the server target or set LUMVEX_SERVER_BIN)`);
  process.exit(0);
}

const results = [];
const report = {};
let failed = false;

async function step(name, fn) {
  const t0 = Date.now();
  try {
    await fn();
    results.push(`  ok    ${name} (${Date.now() - t0} ms)`);
  } catch (e) {
    failed = true;
    results.push(`  FAIL  ${name}: ${e instanceof Error ? e.message.split('\n')[0] : e}`);
    throw e;
  }
}

// The server keeps its documents in a folder of this run, with the shortest query time-out
// the profile allows, so the time-out step waits seconds rather than half a minute.
const dataDir = mkdtempSync(join(tmpdir(), 'lumvex-e2e-'));
const queryTimeoutSecs = 5;
mkdirSync(join(dataDir, 'shared'), { recursive: true });
writeFileSync(join(dataDir, 'shared', 'profile.json'), JSON.stringify({ settings: { query_timeout: queryTimeoutSecs } }));

function startServer() {
  return new Promise((resolve, reject) => {
    const child = spawn(serverBin, ['--standalone', '--port', '0'], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, LUMVEXDB_LOG: process.env.LUMVEXDB_LOG ?? 'warn', LUMVEXDB_DATA_DIR: dataDir },
    });
    const timer = setTimeout(() => reject(new Error('the server printed no address within 20 s')), 20000);
    child.on('exit', (code) => reject(new Error(`the server exited early (code ${code})`)));
    child.stderr.on('data', () => undefined);
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      clearTimeout(timer);
      const m = /(https?:\/\/\S+)/.exec(line);
      if (!m) return reject(new Error(`no launch URL in the first output line: ${line}`));
      resolve({ child, launchUrl: m[1] });
    });
  });
}

function mainBundleGzip() {
  const dist = join(here, '..', 'dist');
  if (!existsSync(dist)) return null;
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const m = /src="\/(assets\/[^"]+\.js)"/.exec(html);
  if (!m) return null;
  return gzipSync(readFileSync(join(dist, m[1]))).length;
}

const { child, launchUrl } = await startServer();
const origin = new URL(launchUrl).origin;
const { context, close } = await launchChromium();
const foreign = [];
const page = await context.newPage();
page.on('request', (req) => {
  const u = req.url();
  if (/^(data|blob|about):/.test(u)) return;
  if (new URL(u).origin !== origin) foreign.push(u);
});
page.setDefaultTimeout(15000);
await page.addInitScript(() => {
  window.__e2eRuns = 0;
  window.addEventListener('lumvexdb-query-executed', () => window.__e2eRuns++);
});
const shot = async (n) => {
  await page.waitForTimeout(200);
  await page.screenshot({ path: join(artifacts, `e2e-${n}.png`) });
};

async function setEditor(sql) {
  const ed = page.locator('.cm-content');
  await ed.click();
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Delete');
  await page.keyboard.insertText(sql);
  await page.keyboard.press('Escape');
}

// Runs SQL from the editor; confirms when the server asks for it. Finished
// runs are counted from the page's own "lumvexdb-query-executed" events, so a
// result left over from the previous statement is never mistaken for this one.
const runsSoFar = () => page.evaluate(() => window.__e2eRuns ?? 0);
async function waitForRun(before) {
  await page.waitForFunction((b) => (window.__e2eRuns ?? 0) > b || !!document.querySelector('[data-testid="confirm-dialog"]'), before, { timeout: 30000 });
}
async function outcomeNow() {
  if (await page.getByTestId('confirm-dialog').count()) return 'confirm';
  if (await page.getByTestId('query-error').count()) return 'error';
  if (await page.getByTestId('affected').count()) return 'affected';
  if (await page.getByTestId('result-grid').count()) return 'rows';
  return 'none';
}
async function runSql(sql, { expectConfirm = false } = {}) {
  await setEditor(sql);
  let before = await runsSoFar();
  await page.keyboard.press('Control+Enter');
  await waitForRun(before);
  let outcome = await outcomeNow();
  if (expectConfirm && outcome !== 'confirm') throw new Error(`expected a confirmation for: ${sql}`);
  if (outcome === 'confirm') {
    if (expectConfirm) await shot('05-confirm-delete');
    before = await runsSoFar();
    await page.getByTestId('confirm-run').click();
    await page.getByTestId('confirm-dialog').waitFor({ state: 'detached' });
    await waitForRun(before);
    outcome = await outcomeNow();
  }
  if (outcome === 'error') throw new Error(`query failed: ${(await page.getByTestId('query-error').innerText()).replace(/\s+/g, ' ')}`);
  return outcome;
}

// The workspace, or the error the connect screen shows instead.
async function waitForWorkspace() {
  const got = await Promise.race([
    page.getByTestId('workspace').waitFor().then(() => null),
    page.locator('.login-panel .alert').waitFor().then(() => page.locator('.login-panel .alert').innerText()),
  ]);
  if (got !== null) throw new Error(`the connect screen says: ${got.replace(/\s+/g, ' ')}`);
}

let demoTable = null;
try {
  await step('loads the page shell from the server', async () => {
    await page.goto(launchUrl);
    await page.getByTestId('connect-form').waitFor({ timeout: 10000 }).catch(() => {
      throw new Error('the server does not serve the built interface (run npm run build, then rebuild the server)');
    });
    report.shell = await page.evaluate(() => {
      const fcp = performance.getEntriesByName('first-contentful-paint')[0];
      const nav = performance.getEntriesByType('navigation')[0];
      return { first_paint_ms: fcp ? Math.round(fcp.startTime) : null, dom_content_loaded_ms: nav ? Math.round(nav.domContentLoadedEventEnd) : null, interactive_ms: Math.round(performance.now()) };
    });
    await shot('01-connect');
  });

  await step('connects to the demo database', async () => {
    await page.getByTestId('demo').click();
    await waitForWorkspace();
    await shot('02-workspace');
  });

  await step('browses a table from the schema tree', async () => {
    const tree = page.getByTestId('schema-tree');
    const firstTable = tree.locator('.node:has(.i-table)').first();
    await firstTable.waitFor();
    demoTable = (await firstTable.locator('.label').innerText()).trim();
    await firstTable.click();
    await page.getByTestId('data-grid').waitFor();
    await page.getByTestId('data-grid').locator('[role="gridcell"]').first().waitFor();
    await tree.locator('.node.group').first().waitFor();
    await shot('03-browse');
  });

  await step('runs a query with Ctrl+Enter', async () => {
    await page.keyboard.press('Alt+Q');
    await page.locator('.cm-content').waitFor();
    const outcome = await runSql(`SELECT * FROM "${demoTable}"`);
    if (outcome !== 'rows') throw new Error(`expected rows, got ${outcome}`);
    await page.getByTestId('result-summary').waitFor();
    await shot('04-query');
  });

  await step('confirms a DELETE before running it', async () => {
    await runSql('CREATE TABLE e2e_scratch (id INTEGER PRIMARY KEY, name TEXT)');
    await runSql("INSERT INTO e2e_scratch (id, name) VALUES (1, 'alpha'), (2, 'beta'), (3, 'gamma')");
    await runSql('DELETE FROM e2e_scratch', { expectConfirm: true });
    const n = (await page.getByTestId('affected').locator('.n').innerText()).trim();
    if (n !== '3') throw new Error(`expected 3 deleted rows, the page says ${n}`);
    await runSql("INSERT INTO e2e_scratch (id, name) VALUES (1, 'alpha'), (2, 'beta')");
  });

  await step('edits a row by its primary key', async () => {
    await page.locator('button[aria-label="Reload schema"]').click();
    const node = page.getByTestId('schema-tree').locator('.node', { hasText: 'e2e_scratch' }).first();
    await node.click();
    const grid = page.getByTestId('data-grid');
    await grid.locator('[data-r="0"][data-c="1"]').dblclick();
    await page.getByTestId('cell-input').fill('alpha-edited');
    await page.getByTestId('cell-save').click();
    await page.getByTestId('confirm-dialog').waitFor();
    await shot('06-edit-confirm');
    await page.getByTestId('confirm-ok').click();
    await grid.locator('[role="gridcell"]', { hasText: 'alpha-edited' }).waitFor();
    await shot('07-edited');
  });

  await step('exports the table as CSV', async () => {
    await page.getByTestId('export').click();
    await page.getByTestId('export-dialog').waitFor();
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByTestId('export-ok').click()]);
    const path = await download.path();
    const text = readFileSync(path, 'utf8');
    if (!/alpha-edited/.test(text) || !/id/.test(text.split('\n')[0])) throw new Error(`unexpected CSV: ${text.slice(0, 120)}`);
    report.export = { filename: download.suggestedFilename(), bytes: text.length };
  });

  await step('measures a large result', async () => {
    // The export step left the data view in front; the editor is on the query view.
    await page.keyboard.press('Alt+Q');
    await page.locator('.cm-content').waitFor();
    const cols = Array.from({ length: 19 }, (_, i) => `i * ${i + 1} AS c${i + 1}`).join(', ');
    await page.evaluate(() => performance.clearMarks());
    await runSql(`WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) SELECT i, ${cols} FROM n`);
    await page.waitForFunction(() => {
      const r = performance.getEntriesByName('lumvex-query-response')[0];
      return r && performance.getEntriesByName('lumvex-grid-painted').some((p) => p.startTime >= r.startTime);
    });
    report.large_result = await page.evaluate(async () => {
      const r = performance.getEntriesByName('lumvex-query-response')[0];
      const p = performance.getEntriesByName('lumvex-grid-painted').find((x) => x.startTime >= r.startTime);
      const grid = document.querySelector('[data-testid="result-grid"]');
      const rows = Number(grid.getAttribute('aria-rowcount'));
      const frames = [];
      await new Promise((done) => {
        const t0 = performance.now();
        const tick = (t) => {
          frames.push(t);
          grid.scrollTop += 180;
          grid.scrollLeft = (grid.scrollLeft + 12) % 600;
          if (t - t0 < 2000) requestAnimationFrame(tick);
          else done();
        };
        requestAnimationFrame(tick);
      });
      const secs = (frames[frames.length - 1] - frames[0]) / 1000;
      const gaps = frames.slice(1).map((t, i) => t - frames[i]);
      return { rows, response_to_grid_ms: Math.round(p.startTime - r.startTime), scroll_fps: Math.round((frames.length - 1) / secs), worst_frame_ms: Math.round(Math.max(...gaps)) };
    });
    await shot('08-large-result');
  });

  // The lock routes belong to a later part of the server; until they answer, the step is
  // reported as skipped rather than run against a 501.
  const lockServed = await page.evaluate(async () => (await fetch('/api/lock')).status !== 501);
  if (!lockServed) results.push('  skip  locks and unlocks (the server does not serve the lock routes yet)');
  else await step('locks and unlocks', async () => {
    await page.getByTestId('lock').click();
    await page.getByTestId('lock-screen').waitFor();
    await shot('09-locked');
    await page.getByTestId('unlock').click();
    await page.getByTestId('lock-screen').waitFor({ state: 'detached' });
    await page.getByTestId('workspace').waitFor();
  });

  await step('disconnects', async () => {
    await page.getByTestId('disconnect').click();
    await page.getByTestId('connect-form').waitFor();
  });

  const pg = process.env.LUMVEX_TEST_PG_HOST;
  if (!pg) {
    results.push('  skip  PostgreSQL connect and query (LUMVEX_TEST_PG_HOST not set; run under scripts/services)');
  } else {
    await step('connects to PostgreSQL and runs a query', async () => {
      await page.getByRole('button', { name: /PostgreSQL/ }).click();
      await page.getByLabel('Host', { exact: true }).fill(pg);
      await page.getByLabel('Port', { exact: true }).fill(process.env.LUMVEX_TEST_PG_PORT ?? '');
      await page.getByLabel('User', { exact: true }).fill(process.env.LUMVEX_TEST_PG_USER ?? '');
      await page.getByLabel('Password', { exact: true }).fill(process.env.LUMVEX_TEST_PG_PASSWORD ?? '');
      await page.getByLabel('Database', { exact: true }).fill(process.env.LUMVEX_TEST_PG_DATABASE ?? '');
      await page.getByLabel('SSL').selectOption('disable');
      await page.getByTestId('connect').click();
      await waitForWorkspace();
      await page.keyboard.press('Alt+Q');
      await page.locator('.cm-content').waitFor();
      const outcome = await runSql("SELECT 1 AS one, 'two' AS two, NULL AS three");
      if (outcome !== 'rows') throw new Error(`expected rows, got ${outcome}`);
      await page.getByTestId('result-grid').locator('[role="gridcell"]', { hasText: 'two' }).waitFor();
      await shot('10-postgres');
    });

    // A statement past its time-out must end once: the browser re-sends a POST whose answer
    // looks like an idle keep-alive close, and each re-sent copy would start it again.
    // nextval() is not rolled back by the cancel, so the sequence counts the starts.
    await step('ends a statement at its time-out once', async () => {
      const seq = `e2e_timeout_${process.pid}`;
      if ((await runSql(`CREATE SEQUENCE ${seq}`)) !== 'affected') throw new Error('could not create the sequence');
      await setEditor(`SELECT nextval('${seq}'), pg_sleep(${queryTimeoutSecs + 4})`);
      const before = await runsSoFar();
      await page.keyboard.press('Control+Enter');
      await page.getByTestId('query-error').waitFor({ timeout: (queryTimeoutSecs + 10) * 1000 });
      const shown = (await page.getByTestId('query-error').innerText()).replace(/\s+/g, ' ');
      if (!/timeout/i.test(shown)) throw new Error(`expected the time-out message, the page says: ${shown}`);
      await shot('11-timeout');
      await page.waitForTimeout(1500);
      if ((await runsSoFar()) > before + 1) throw new Error('the statement was answered more than once');
      if ((await runSql(`SELECT last_value FROM ${seq}`)) !== 'rows') throw new Error('could not read the sequence');
      const started = (await page.getByTestId('result-grid').locator('[role="gridcell"]').first().innerText()).trim();
      if (started !== '1') throw new Error(`the statement started ${started} times`);
      await runSql(`DROP SEQUENCE ${seq}`, { expectConfirm: true });
      await page.getByTestId('disconnect').click();
      await page.getByTestId('connect-form').waitFor();
    });
  }

  await step('takes URL-login credentials out of the address at once', async () => {
    await page.goto(`${origin}/?theme=dark&credentials=bm90LWEtcGF5bG9hZA%2B%2B&tab=query#x=1&credentials=y`);
    await page.getByTestId('connect-form').waitFor();
    const seen = await page.evaluate(() => ({ search: location.search, hash: location.hash, global: '__QDB_INITIAL_CREDENTIALS' in window }));
    if (seen.search !== '?theme=dark&tab=query' || seen.hash !== '#x=1' || seen.global) throw new Error(`address still holds credentials: ${JSON.stringify(seen)}`);
    await page.locator('.login-panel .alert').waitFor();
    await shot('12-url-login-refused');
  });

  await step('sends requests only to its own origin', async () => {
    if (foreign.length) throw new Error(`requests to other hosts: ${[...new Set(foreign)].join(', ')}`);
  });
} catch {
  await shot('failure').catch(() => undefined);
} finally {
  await close();
  child.kill('SIGTERM');
  rmSync(dataDir, { recursive: true, force: true });
}

const gz = mainBundleGzip();
if (gz !== null) report.main_bundle_gzip_kb = Math.round(gz / 1024);
console.log('e2e results:\n' + results.join('\n'));
console.log('e2e measurements: ' + JSON.stringify(report));
console.log(`screenshots: ${readdirSync(artifacts).filter((f) => f.startsWith('e2e-')).map((f) => `${f} (${statSync(join(artifacts, f)).size} B)`).join(', ')}`);
process.exit(failed ? 1 : 0);
