// End-to-end walk of the web interface against the real lumvexdb_server on
// loopback, driven by Debian's chromium. Screenshots land in e2e/artifacts/.
//
//   LUMVEX_SERVER_BIN       server program (default: the repository's build/server/lumvexdb_server)
//   LUMVEX_TEST_PG_*        a PostgreSQL of the test services; that part is skipped without it
//   LUMVEX_AI_FAKE_BIN      the AI tests' fake provider (default: ai_fake_server of the server's build)
//   LUMVEX_ORACLE_FAKE_BIN  the Oracle fake listener (default: fake_oracle_listener of the server's build)
//   LUMVEX_PYTHON3          runs vault-sdk/tests/fake_vault.py (default: python3)
//   LUMVEX_E2E_KEYRING      0: no key store; unset: a private keyring session when the machine has one
//   LUMVEX_E2E_KEEP_GOING   1: go on after a failed step
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { gzipSync } from 'node:zlib';
import { request as httpsRequest } from 'node:https';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { createServer } from 'node:net';
import { launchChromium } from '../tools/chromium.mjs';
import { agentWalk } from './agent_walk.mjs';
import { aiSettingsWalk } from './ai_settings_walk.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const artifacts = join(here, 'artifacts');
mkdirSync(artifacts, { recursive: true });
rmSync(join(artifacts, 'e2e-failure.png'), { force: true });
const serverBin = process.env.LUMVEX_SERVER_BIN || join(here, '..', '..', 'build', 'server', 'lumvexdb_server');
process.env.AWS_EC2_METADATA_DISABLED = 'true';

if (!existsSync(serverBin)) {
  console.log(`e2e: SKIPPED — server program not found at ${serverBin} (build the server target or set LUMVEX_SERVER_BIN)`);
  process.exit(0);
}

const results = [];
const report = {};
let failed = false;

// The longest main-thread task (over 50 ms) of each step, from the page's long-task entries.
const longTasks = {};
async function step(name, fn) {
  const t0 = Date.now();
  await page.evaluate((n) => { window.__e2eStep = n; window.__e2eLongest = 0; }, name).catch(() => undefined);
  try {
    await fn();
    const longest = await page.evaluate(() => window.__e2eLongest ?? 0).catch(() => 0);
    if (longest > 0) longTasks[name] = Math.round(longest);
    results.push(`  ok    ${name} (${Date.now() - t0} ms)`);
  } catch (e) {
    failed = true;
    results.push(`  FAIL  ${name}: ${e instanceof Error ? e.message.split('\n')[0] : e}`);
    // LUMVEX_E2E_KEEP_GOING=1 walks on past a failed step (to see every step an old build fails).
    if (process.env.LUMVEX_E2E_KEEP_GOING === '1') {
      await page.keyboard.press('Escape').catch(() => undefined);
      return;
    }
    throw e;
  }
}

// The server keeps its documents in a folder of this run, with the shortest query time-out
// the profile allows, so the time-out step waits seconds rather than half a minute.
const dataDir = mkdtempSync(join(tmpdir(), 'lumvex-e2e-'));
const queryTimeoutSecs = 5;
// The system key store, where the server offers it: the walk runs itself again inside a
// private D-Bus session with a fresh keyring (auth/tests/with_keyring.sh), so the user's
// own keyring is never touched. LUMVEX_E2E_KEYRING=0 walks without one.
const helpText = (() => {
  const r = spawnSync(serverBin, ['--help'], { encoding: 'utf8' });
  return `${r.stdout ?? ''}${r.stderr ?? ''}`;
})();
const withKeyring = join(here, '..', '..', 'auth', 'tests', 'with_keyring.sh');
const onPath = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' }).status === 0;
if (process.env.LUMVEX_E2E_KEYRING === undefined && helpText.includes('--keyring') && existsSync(withKeyring)
    && onPath('dbus-run-session') && onPath('gnome-keyring-daemon')) {
  const again = spawnSync('dbus-run-session', ['--', withKeyring, process.execPath, fileURLToPath(import.meta.url)], {
    stdio: 'inherit', env: { ...process.env, LUMVEX_E2E_KEYRING: '1'},
  });
  rmSync(dataDir, { recursive: true, force: true });
  process.exit(again.status ?? 1);
}
const keyringArgs = process.env.LUMVEX_E2E_KEYRING === '1' ? ['--keyring'] : [];
mkdirSync(join(dataDir, 'shared'), { recursive: true });
writeFileSync(join(dataDir, 'shared', 'profile.json'), JSON.stringify({ settings: { query_timeout: queryTimeoutSecs } }));

// The key store's fall-back is logged at info level; the walk counts how often each server says it.
const fallbackLine = /falling back to plain keyring read/;
const serverLogs = [];
function startServer(extraEnv = {}, dir = dataDir, port = 0) {
  return new Promise((resolve, reject) => {
    const child = spawn(serverBin, ['--standalone', '--port', String(port), ...keyringArgs], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, LUMVEXDB_LOG: process.env.LUMVEXDB_LOG ?? 'warn,lumvexdb_desktop::master_key_keychain=info', LUMVEXDB_DATA_DIR: dir, ...extraEnv },
    });
    const log = { fallbacks: 0, startedAt: Date.now() };
    serverLogs.push(log);
    const timer = setTimeout(() => reject(new Error('the server printed no address within 20 s')), 20000);
    child.on('exit', (code) => reject(new Error(`the server exited early (code ${code})`)));
    createInterface({ input: child.stderr }).on('line', (line) => { if (fallbackLine.test(line)) log.fallbacks++; });
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      clearTimeout(timer);
      const m = /(https?:\/\/\S+)/.exec(line);
      if (!m) return reject(new Error(`no launch URL in the first output line: ${line}`));
      resolve({ child, launchUrl: m[1] });
    });
  });
}

// The fake AI service of the AI tests, run as a program: prints its port, serves until stdin closes.
function startFakeAi(bin) {
  const dir = mkdtempSync(join(tmpdir(), 'lumvex-e2e-ai-'));
  return new Promise((resolve, reject) => {
    const proc = spawn(bin, [dir], { stdio: ['pipe', 'pipe', 'ignore'] });
    const timer = setTimeout(() => reject(new Error('the fake AI service printed no port')), 10000);
    createInterface({ input: proc.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve({ port: Number(line.trim()), stop: () => { proc.stdin.end(); rmSync(dir, { recursive: true, force: true }); } });
    });
    proc.on('error', reject);
  });
}

// The server writes its documents as it stops: wait for it before removing its folder.
async function stopServer(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) return;
  const gone = new Promise((r) => proc.once('exit', r));
  proc.kill('SIGTERM');
  await Promise.race([gone, new Promise((r) => setTimeout(r, 5000))]);
  if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
}

function mainBundleGzip() {
  const dist = join(here, '..', 'dist');
  if (!existsSync(dist)) return null;
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const m = /src="\/(assets\/[^"]+\.js)"/.exec(html);
  if (!m) return null;
  const raw = readFileSync(join(dist, m[1]));
  report.main_bundle_kb = Math.round(raw.length / 1024);
  return gzipSync(raw).length;
}

// The AI tests' fake provider, when built, stands in for the AI service the server is configured with.
const fakeAiBin = process.env.LUMVEX_AI_FAKE_BIN || join(dirname(serverBin), '..', 'ai', 'ai_fake_server');
const fake = existsSync(fakeAiBin) ? await startFakeAi(fakeAiBin) : null;
const aiEnv = fake
  ? { LUMVEXDB_AI_PROVIDER: 'openai-generic', LUMVEXDB_AI_API_KEY: 'env-walk-key', LUMVEXDB_AI_BASE_URL: `http://127.0.0.1:${fake.port}/v1`, LUMVEXDB_AI_MODEL: 'fake-model' }
  : {};
// The vault service's stand-in (vault-sdk/tests/fake_vault.py, needs python3 with cryptography):
// prints its port and the service file the server reads through LUMVEXDB_VAULT_SERVICE_FILE.
const fakeVaultScript = join(here, '..', '..', 'vault-sdk', 'tests', 'fake_vault.py');
function startFakeVault() {
  const dir = mkdtempSync(join(tmpdir(), 'lumvex-e2e-vault-'));
  return new Promise((resolve) => {
    const proc = spawn(process.env.LUMVEX_PYTHON3 || 'python3', [fakeVaultScript, '--dir', dir], { stdio: ['ignore', 'pipe', 'ignore'] });
    const stop = () => { proc.kill('SIGTERM'); rmSync(dir, { recursive: true, force: true }); };
    const timer = setTimeout(() => { stop(); resolve(null); }, 15000);
    const got = {};
    createInterface({ input: proc.stdout }).on('line', (line) => {
      const [k, v] = line.split(' ');
      got[k] = v;
      if (got.PORT && got.SERVICE) {
        clearTimeout(timer);
        resolve({ port: Number(got.PORT), service: got.SERVICE, ca: readFileSync(join(dir, 'vault-cert.pem')), stop });
      }
    });
    proc.on('error', () => { clearTimeout(timer); resolve(null); });
    proc.on('exit', () => { clearTimeout(timer); resolve(null); });
  });
}
// The fake's control routes, over its own TLS.
function vaultControl(v, what, body) {
  return new Promise((resolve, reject) => {
    const req = httpsRequest({ host: '127.0.0.1', port: v.port, servername: 'localhost', ca: v.ca, path: `/control/${what}`,
      method: body === undefined ? 'GET' : 'POST', headers: { 'Content-Type': 'application/json' } }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (text += c));
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(`fake vault ${what}: ${res.statusCode}`))));
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}
const fakeVault = existsSync(fakeVaultScript) ? await startFakeVault() : null;

// The Oracle fake listener with the HR fixture, built next to the server.
const fakeOracleBin = process.env.LUMVEX_ORACLE_FAKE_BIN || join(dirname(serverBin), '..', 'drivers', 'oracle', 'fake_oracle_listener');
function startFakeOracle() {
  return new Promise((resolve) => {
    const proc = spawn(fakeOracleBin, ['--fixture', 'hr'], { stdio: ['ignore', 'pipe', 'ignore'] });
    const timer = setTimeout(() => { proc.kill('SIGKILL'); resolve(null); }, 10000);
    createInterface({ input: proc.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve({ port: Number(line.trim()), stop: () => proc.kill('SIGTERM') });
    });
    proc.on('error', () => { clearTimeout(timer); resolve(null); });
  });
}
const fakeOracle = existsSync(fakeOracleBin) ? await startFakeOracle() : null;

const serverEnv = { ...aiEnv, ...(fakeVault ? { LUMVEXDB_VAULT_SERVICE_FILE: fakeVault.service } : {}) };
// Replaced when the walk restarts the server over the same data folder.
let { child, launchUrl } = await startServer(serverEnv);
let origin = new URL(launchUrl).origin;
const origins = new Set([origin]);
const { context, close } = await launchChromium();
const foreign = [];
const page = await context.newPage();
page.on('request', (req) => {
  const u = req.url();
  if (/^(data|blob|about):/.test(u)) return;
  if (!origins.has(new URL(u).origin)) foreign.push(u);
});
page.setDefaultTimeout(15000);
await page.addInitScript(() => {
  window.__e2eSlowest = 0;
  window.__e2eSlow = [];
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        if (!e.interactionId) continue;
        const t = e.target;
        // Input delay / handlers / until the next paint: which part of an interaction was slow.
        const what = `${e.name} on ${t?.getAttribute?.('data-testid') ?? t?.tagName?.toLowerCase() ?? '?'} in "${window.__e2eStep ?? ''}"`
          + ` (delay ${Math.round(e.processingStart - e.startTime)}, handlers ${Math.round(e.processingEnd - e.processingStart)}, paint ${Math.round(e.startTime + e.duration - e.processingEnd)} ms)`;
        // An interaction is the group of events sharing its interactionId (a key's down and up,
        // a click's pointer events); it lasts as long as its slowest event and is listed once.
        const seen = window.__e2eSlow.find((x) => x[4] === e.interactionId);
        if (seen) {
          if (e.duration > seen[0]) seen.splice(0, 4, Math.round(e.duration), what, e.startTime, e.startTime + e.duration);
        } else if (e.duration >= 40) window.__e2eSlow.push([Math.round(e.duration), what, e.startTime, e.startTime + e.duration, e.interactionId]);
        if (e.duration <= window.__e2eSlowest) continue;
        window.__e2eSlowest = e.duration;
        window.__e2eSlowestWhat = what;
      }
    }).observe({ type: 'event', durationThreshold: 16, buffered: true });
    window.__e2eFrames = [];
    new PerformanceObserver((list) => {
      for (const f of list.getEntries()) {
        window.__e2eFrames.push({ start: f.startTime, end: f.startTime + f.duration, block: Math.round(f.blockingDuration),
          render: Math.round(f.renderStart ? f.startTime + f.duration - f.renderStart : 0),
          layout: Math.round(f.styleAndLayoutStart ? f.startTime + f.duration - f.styleAndLayoutStart : 0),
          scripts: f.scripts.map((x) => `${x.invoker}:${x.sourceFunctionName}@${(x.sourceURL || '').split('/').pop()}:${Math.round(x.duration)}`).slice(0, 4) });
      }
    }).observe({ type: 'long-animation-frame', buffered: true });
  } catch { /* no Event Timing */ }
  window.__e2eRuns = 0;
  window.addEventListener('lumvexdb-query-executed', () => window.__e2eRuns++);
  window.__e2eLongest = 0;
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__e2eLongest = Math.max(window.__e2eLongest ?? 0, e.duration);
    }).observe({ type: 'longtask', buffered: true });
  } catch { /* no long-task entries */ }
});
const shot = async (n) => {
  await page.waitForTimeout(200);
  await page.screenshot({ path: join(artifacts, `e2e-${n}.png`) });
};

// One frame shown between inputs, as a person's keystrokes always are: without it a key-up
// is reported with the next input's work, which lands in the same frame.
const frameShown = () => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

async function setEditor(sql) {
  const ed = page.locator('.cm-content');
  // Near the top left, as a person clicks into the editor: the middle of a long line's
  // content lies outside the editor, and reaching it scrolls the page.
  await ed.click({ position: { x: 8, y: 8 } });
  await page.keyboard.press('Control+A');
  await frameShown();
  await page.keyboard.press('Delete');
  await frameShown();
  await page.keyboard.insertText(sql);
  await frameShown();
  await page.keyboard.press('Escape');
  await frameShown();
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

// Whether the server answers a route yet (a step whose routes still answer 501 is skipped).
async function served(path, method = 'GET') {
  return page.evaluate(async ([p, m]) => (await fetch(p, { method: m, headers: { 'Content-Type': 'application/json' } })).status !== 501, [path, method]);
}
function skip(name, why) {
  results.push(`  skip  ${name} (${why})`);
}

// The slowest interaction (Event Timing) over the whole walk, kept across page loads.
let slowestMs = 0;
let slowestWhat = '';
const slowList = [];
async function noteSlowest() {
  const [ms, what, list] = await page.evaluate(() => [window.__e2eSlowest ?? 0, window.__e2eSlowestWhat ?? '',
    (window.__e2eSlow ?? []).map(([d, w, a, b]) => [d, w + ' frames ' + JSON.stringify((window.__e2eFrames ?? []).filter((f) => f.end > a && f.start < b).map(({ start, end, ...f }) => ({ ms: Math.round(end - start), ...f })))])]).catch(() => [0, '', []]);
  if (ms > slowestMs) [slowestMs, slowestWhat] = [ms, what];
  slowList.push(...list);
  await page.evaluate(() => { window.__e2eSlowest = 0; window.__e2eSlow = []; window.__e2eFrames = []; }).catch(() => undefined);
}
async function reloadPage() {
  await noteSlowest();
  await page.reload();
}

// Each figure of a list of measurements, as its median.
function medianOf(list) {
  const out = {};
  for (const k of Object.keys(list[0])) {
    const vals = list.map((x) => x[k]).filter((v) => typeof v === 'number').sort((a, b) => a - b);
    out[k] = vals.length ? vals[Math.floor(vals.length / 2)] : null;
  }
  return out;
}

// A loopback port nothing listens on.
function closedPort() {
  return new Promise((resolve) => {
    const srv = createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Cell texts of one column of a grid, top to bottom as shown.
async function columnTexts(grid, c) {
  return grid.evaluate((el, col) => [...el.querySelectorAll(`[role="gridcell"][data-c="${col}"]`)]
    .sort((a, b) => a.parentElement.offsetTop - b.parentElement.offsetTop).map((x) => x.textContent.trim()), c);
}

// Clicks a column's header and returns the arrow it then shows ('' for none).
async function clickHeader(grid, name) {
  const head = grid.locator('[role="columnheader"]').filter({ has: page.locator('.nm', { hasText: new RegExp(`^${name}$`) }) });
  await head.click();
  await frameShown();
  return (await head.locator('[data-testid="sort-arrow"]').count()) ? (await head.locator('[data-testid="sort-arrow"]').innerText()).trim() : '';
}

// Waits until a column of the table grid reads `want` from its top row on (texts joined by
// spaces): a table page is sorted by the server, so its rows change only once the answer is in.
async function columnStartsWith(c, want, timeout = 10000) {
  const read = (col) => [...document.querySelectorAll(`[data-testid="data-grid"] [role="gridcell"][data-c="${col}"]`)]
    .sort((a, b) => a.parentElement.offsetTop - b.parentElement.offsetTop).map((x) => x.textContent.trim()).join(' ');
  try {
    await page.waitForFunction(([col, w]) => `${[...document.querySelectorAll(`[data-testid="data-grid"] [role="gridcell"][data-c="${col}"]`)]
      .sort((a, b) => a.parentElement.offsetTop - b.parentElement.offsetTop).map((x) => x.textContent.trim()).join(' ')} `.startsWith(`${w} `), [c, want], { timeout });
  } catch {
    throw new Error(`column ${c} reads "${(await page.evaluate(read, c)).slice(0, 80)}", not "${want}…"`);
  }
}

// A danger dialog opens with Cancel focused: Enter backs out and the dialog goes.
async function enterCancels(what) {
  const dialog = page.getByTestId('confirm-dialog');
  await dialog.waitFor();
  const focused = await page.evaluate(() => document.activeElement?.getAttribute('data-testid'));
  if (focused !== 'confirm-cancel') throw new Error(`${what}: the dialog opened with focus on ${focused}`);
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'detached' });
}

// The workspace, or the error the connect screen shows instead.
async function waitForWorkspace() {
  const got = await Promise.race([
    page.getByTestId('workspace').waitFor().then(() => null),
    page.locator('.login-panel .alert').waitFor().then(() => page.locator('.login-panel .alert').innerText()),
  ]);
  if (got !== null) throw new Error(`the connect screen says: ${got.replace(/\s+/g, ' ')}`);
}

// Page script per frame while the 10,000-row grid scrolls, from Chromium's own trace: the
// main thread's script time between one animation frame and the next; and the most grid
// cells the page holds at once meanwhile.
async function scrollScriptPerFrame() {
  const cdp = await context.newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', (d) => events.push(...d.value));
  const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
  await cdp.send('Tracing.start', { categories: 'devtools.timeline,v8.execute', transferMode: 'ReportEvents' });
  const maxCells = await page.evaluate(async () => {
    const grid = document.querySelector('[data-testid="result-grid"]');
    grid.scrollTop = 0;
    let most = 0;
    await new Promise((fin) => {
      const t0 = performance.now();
      const tick = (t) => {
        grid.scrollTop += 180;
        grid.scrollLeft = (grid.scrollLeft + 12) % 600;
        most = Math.max(most, grid.querySelectorAll('[role="gridcell"]').length);
        if (t - t0 < 2000) requestAnimationFrame(tick);
        else fin();
      };
      requestAnimationFrame(tick);
    });
    return most;
  });
  await cdp.send('Tracing.end');
  await done;
  await cdp.detach();
  const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain' && events.some((x) => x.pid === e.pid && x.name === 'FireAnimationFrame'));
  if (!main) return { max_grid_cells: maxCells };
  const onMain = events.filter((e) => e.pid === main.pid && e.tid === main.tid && e.ph === 'X');
  const ticks = onMain.filter((e) => e.name === 'FireAnimationFrame').map((e) => [e.ts, e.ts + (e.dur ?? 0)]).sort((a, b) => a[0] - b[0]);
  const frames = ticks.map(([a]) => a);
  // The measuring loop runs in the animation-frame callbacks: what runs inside them is the
  // harness (its scroll and the layout that forces), not the page. The page's script is every
  // other top-level slice, merged so nested ones count once.
  const inTick = (e) => ticks.some(([a, b]) => e.ts >= a && e.ts < b);
  const script = onMain.filter((e) => ['FunctionCall', 'EventDispatch', 'TimerFire', 'RunMicrotasks', 'EvaluateScript', 'v8.callFunction'].includes(e.name) && !inTick(e))
    .map((e) => [e.ts, e.ts + (e.dur ?? 0)]).sort((a, b) => a[0] - b[0]);
  const merged = [];
  for (const [a, b] of script) {
    if (merged.length && a <= merged[merged.length - 1][1]) merged[merged.length - 1][1] = Math.max(merged[merged.length - 1][1], b);
    else merged.push([a, b]);
  }
  const per = [];
  for (let i = 0; i + 1 < frames.length; i++) {
    const [f0, f1] = [frames[i], frames[i + 1]];
    per.push(merged.reduce((n, [a, b]) => n + Math.max(0, Math.min(b, f1) - Math.max(a, f0)), 0) / 1000);
  }
  per.sort((a, b) => a - b);
  const at = (q) => (per.length ? Math.round(per[Math.min(per.length - 1, Math.floor(q * per.length))] * 100) / 100 : null);
  return { frames: per.length, script_ms_p50: at(0.5), script_ms_p90: at(0.9), script_ms_max: at(0.999), max_grid_cells: maxCells };
}

let demoTable = null;
try {
  await step('loads the page shell from the server', async () => {
    await page.goto(launchUrl);
    await page.getByTestId('connect-form').waitFor({ timeout: 10000 }).catch(async () => {
      if (keyringArgs.length && (await page.getByTestId('lock-screen').count())) {
        throw new Error('the server opened locked: this session\'s key store is not usable (LUMVEX_E2E_KEYRING=0 walks without it)');
      }
      throw new Error('the server does not serve the built interface (run npm run build, then rebuild the server)');
    });
    await page.waitForLoadState('load');
    report.shell = await page.evaluate(() => {
      const fcp = performance.getEntriesByName('first-contentful-paint')[0];
      const nav = performance.getEntriesByType('navigation')[0];
      const bytes = performance.getEntriesByType('resource').reduce((n, r) => n + (r.encodedBodySize || 0), nav ? nav.encodedBodySize || 0 : 0);
      return { connect_screen_kb: Math.round(bytes / 1024), first_paint_ms: fcp ? Math.round(fcp.startTime) : null, dom_content_loaded_ms: nav ? Math.round(nav.domContentLoadedEventEnd) : null, interactive_ms: Math.round(performance.now()) };
    });
    await shot('01-connect');
  });

  await step('keeps a database error in the form and clears it for another engine', async () => {
    // A port nothing listens on: the engine cannot be reached, the program can.
    await page.getByRole('button', { name: /SQL Server/ }).click();
    await page.getByLabel('Host', { exact: true }).fill('127.0.0.1');
    await page.getByLabel('Port', { exact: true }).fill(String(await closedPort()));
    await page.getByLabel('User', { exact: true }).fill('sa');
    await page.getByLabel('Password', { exact: true }).fill('not-used');
    await page.getByTestId('connect').click();
    await page.locator('.login-panel .alert').waitFor({ timeout: 20000 });
    await page.waitForTimeout(300);
    if (await page.getByTestId('link-banner').count()) throw new Error(`a database error raised the banner: ${await page.getByTestId('link-banner').innerText()}`);
    await page.getByRole('button', { name: /SQLite/ }).click();
    if (await page.locator('.login-panel .alert').count()) throw new Error('the SQL Server error stays on the SQLite form');
  });

  await step('names a mistyped SQLite file and makes it when asked', async () => {
    const missing = join(dataDir, 'typo-in-the-name.db');
    await page.getByLabel('Database file').fill(missing);
    await page.getByTestId('connect').click();
    const note = page.getByTestId('sqlite-missing-file');
    await note.waitFor();
    if (!(await note.innerText()).includes(missing)) throw new Error(`the note does not name the file: ${await note.innerText()}`);
    await page.getByTestId('sqlite-create-file').click();
    await waitForWorkspace();
    if (!existsSync(missing)) throw new Error('the file was not made');
    await page.getByTestId('schema-tree').getByText('No tables').waitFor();
    await page.getByTestId('disconnect').click();
    await page.getByTestId('connect-form').waitFor();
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
    // The empty file's catalogue is gone with its connection.
    if (await tree.getByText('No tables').count()) throw new Error('the demo shows the empty file\'s "No tables"');
    demoTable = (await firstTable.locator('.label').innerText()).trim();
    await firstTable.click();
    await page.getByTestId('data-grid').waitFor();
    await page.getByTestId('data-grid').locator('[role="gridcell"]').first().waitFor();
    await tree.locator('.node.group').first().waitFor();
    // Tree click to table grid, three other tables, median.
    const names = (await tree.locator('.node:has(.i-table) .label').allInnerTexts()).map((t) => t.trim()).filter((t) => t !== demoTable).slice(0, 3);
    const times = [];
    for (const name of names) {
      times.push(await page.evaluate(async (nm) => {
        const node = [...document.querySelectorAll('[data-testid="schema-tree"] .node')].find((x) => x.querySelector('.label')?.textContent === nm);
        const t0 = performance.now();
        node.click();
        await new Promise((done) => {
          const check = () => {
            const head = document.querySelector('[data-testid="data-view"] h2')?.textContent ?? '';
            if (head.endsWith(nm) && document.querySelector('[data-testid="data-grid"] [role="gridcell"]')) done();
            else requestAnimationFrame(check);
          };
          check();
        });
        return performance.now() - t0;
      }, name));
    }
    report.tree_click_to_grid_ms = Math.round(times.sort((a, b) => a - b)[Math.floor(times.length / 2)]);
    await tree.locator('.node', { hasText: demoTable }).first().click();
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

  await step('says "No rows returned" for an empty result', async () => {
    await runSql(`SELECT * FROM "${demoTable}" WHERE 1 = 0`);
    await page.getByTestId('no-rows').waitFor();
    if ((await page.getByTestId('result-summary').innerText()).trim() !== '0 rows') throw new Error(`the summary reads ${await page.getByTestId('result-summary').innerText()}`);
  });

  await step('sorts a result by a header click: ascending, descending, as it came', async () => {
    await runSql("SELECT 3 AS n, 'c' AS t UNION ALL SELECT 1, 'a' UNION ALL SELECT 10, 'b' UNION ALL SELECT 2, NULL");
    const grid = page.getByTestId('result-grid');
    await grid.locator('[role="gridcell"]').first().waitFor();
    const before = await runsSoFar();
    const seen = [];
    for (const [col, c] of [['n', 0], ['n', 0], ['n', 0], ['t', 1]]) seen.push([await clickHeader(grid, col), (await columnTexts(grid, c)).join(' ')]);
    const want = [['▲', '1 2 3 10'], ['▼', '10 3 2 1'], ['', '3 1 10 2'], ['▲', 'a b c NULL']];
    if (JSON.stringify(seen) !== JSON.stringify(want)) throw new Error(`header clicks gave ${JSON.stringify(seen)}`);
    if ((await runsSoFar()) !== before) throw new Error('sorting ran the statement again');
  });

  await step('sorts the whole Track table by a header click, not only its page', async () => {
    await page.getByTestId('tab-data').click();
    await page.getByTestId('schema-tree').locator('.node:has(.i-table)').filter({ has: page.locator('.label', { hasText: /^Track$/ }) }).first().click();
    await page.getByTestId('data-view').locator('h2', { hasText: /Track$/ }).waitFor();
    const grid = page.getByTestId('data-grid');
    try {
      await page.getByLabel('Rows per page').selectOption('50');
      await columnStartsWith(0, '1 2 3');
      // From page 2, a sort starts again at page 1.
      await page.getByRole('button', { name: 'Next page' }).click();
      await columnStartsWith(0, '51 52');
      const pageNo = page.getByLabel('Page', { exact: true });
      const seen = [];
      for (const want of ['1 2 3', '3503 3502 3501', '1 2 3']) {
        const arrow = await clickHeader(grid, 'TrackId');
        await columnStartsWith(0, want);
        seen.push([arrow, await pageNo.inputValue()]);
      }
      if (JSON.stringify(seen) !== JSON.stringify([['▲', '1'], ['▼', '1'], ['', '1']])) throw new Error(`header clicks gave arrows and pages ${JSON.stringify(seen)}`);
      // Descending again: the next page goes on where the first stopped.
      await clickHeader(grid, 'TrackId');
      await clickHeader(grid, 'TrackId');
      await columnStartsWith(0, '3503 3502');
      await page.getByRole('button', { name: 'Next page' }).click();
      await columnStartsWith(0, '3453 3452');
      if (await page.getByTestId('sort-note').count()) throw new Error(`the page says ${await page.getByTestId('sort-note').innerText()}`);
      await shot('04b-track-sorted');
    } finally {
      await page.keyboard.press('Alt+Q');
      await page.locator('.cm-content').waitFor();
    }
  });

  await step('completes the columns of a table through its alias', async () => {
    const cols = await page.evaluate(async (t) => (await (await fetch(`/api/schemas/main/tables/${encodeURIComponent(t)}/columns`)).json()).data.columns.map((c) => c.name), demoTable);
    await setEditor(`SELECT * FROM "${demoTable}" d WHERE d.`);
    await page.locator('.cm-content').press('End');
    await page.keyboard.press('Control+Space');
    const list = page.locator('.cm-tooltip-autocomplete li .cm-completionLabel');
    await list.first().waitFor();
    const offered = (await list.allInnerTexts()).map((x) => x.trim());
    if (!cols.every((c) => offered.includes(c))) throw new Error(`offered ${JSON.stringify(offered)} for columns ${JSON.stringify(cols)}`);
    await page.keyboard.press('Escape');
  });

  await step('opens a SQLite table while a long statement runs', async () => {
    // Long enough to still run (or to reach the walk's 5 s time-out) while the table opens.
    await setEditor('WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000000) SELECT count(*) FROM n');
    const before = await runsSoFar();
    await page.keyboard.press('Control+Enter');
    await page.getByTestId('query-running').waitFor();
    await page.waitForTimeout(300);
    const t0 = Date.now();
    await page.getByTestId('tab-data').click();
    const node = page.getByTestId('schema-tree').locator('.node:has(.i-table)').filter({ hasNot: page.locator('.label', { hasText: new RegExp(`^${demoTable}$`) }) }).first();
    await node.click();
    await page.getByTestId('data-grid').locator('[role="gridcell"]').first().waitFor();
    report.sqlite_browse_beside_running_statement_ms = Date.now() - t0;
    const stillRunning = (await runsSoFar()) === before;
    await page.getByTestId('tab-query').click();
    await page.waitForFunction((b) => (window.__e2eRuns ?? 0) > b, before, { timeout: (queryTimeoutSecs + 30) * 1000 });
    if (!stillRunning) throw new Error(`the table took ${report.sqlite_browse_beside_running_statement_ms} ms to open: it waited for the running statement`);
  });

  await step('confirms a DELETE before running it', async () => {
    await runSql('CREATE TABLE e2e_scratch (id INTEGER PRIMARY KEY, name TEXT, note)');
    await runSql("INSERT INTO e2e_scratch (id, name) VALUES (1, 'alpha'), (2, 'beta'), (3, 'gamma')");
    await runSql('DELETE FROM e2e_scratch', { expectConfirm: true });
    const n = (await page.getByTestId('affected').locator('.n').innerText()).trim();
    if (n !== '3') throw new Error(`expected 3 deleted rows, the page says ${n}`);
    await runSql("INSERT INTO e2e_scratch (id, name) VALUES (1, 'alpha'), (2, 'beta')");
  });

  await step('runs every statement on its own with "Run all"', async () => {
    await setEditor('SELECT 1 AS a;\nUPDATE e2e_scratch SET name = name WHERE id = 1;\nSELECT nope FROM e2e_missing;\nSELECT 3');
    const before = await runsSoFar();
    await page.getByTestId('run-all').click();
    await waitForRun(before);
    // The UPDATE asks first; the run goes on after the confirmation.
    if (await page.getByTestId('confirm-dialog').count()) {
      await page.getByTestId('confirm-run').click();
      await page.getByTestId('confirm-dialog').waitFor({ state: 'detached' });
      await page.waitForFunction((b) => (window.__e2eRuns ?? 0) > b, before, { timeout: 30000 });
    }
    const tabs = page.getByTestId('statement-results').getByRole('tab');
    const labels = (await tabs.allInnerTexts()).map((t) => t.trim());
    if (labels.length !== 4) throw new Error(`expected 4 statement results, got ${JSON.stringify(labels)}`);
    if (!/· 1 row$/.test(labels[0]) || !/affected/.test(labels[1]) || !/failed/.test(labels[2]) || !/not run/.test(labels[3])) throw new Error(`unexpected results ${JSON.stringify(labels)}`);
    // The failure is shown with its own statement, and that statement is marked in the editor.
    const err = (await page.getByTestId('query-error').innerText()).replace(/\s+/g, ' ');
    if (!/e2e_missing/.test(err)) throw new Error(`the error is not tied to its statement: ${err}`);
    const marked = await page.locator('[data-mark="error"]').allInnerTexts();
    if (!marked.join(' ').includes('e2e_missing')) throw new Error(`the failed statement is not marked: ${JSON.stringify(marked)}`);
    await shot('05b-run-all');
  });

  await step('explains a dangerous statement and keeps the old result on cancel', async () => {
    if ((await runSql('SELECT 42 AS kept')) !== 'rows') throw new Error('no rows');
    await setEditor('DELETE FROM e2e_scratch');
    const before = await runsSoFar();
    await page.keyboard.press('Control+Enter');
    await waitForRun(before);
    const words = await page.getByTestId('danger-list').innerText();
    if (/DELETE_WITHOUT_WHERE|NON_READ_ONLY/.test(words) || !/every row/i.test(words)) throw new Error(`danger list reads: ${words}`);
    if ((await page.getByTestId('danger-statement').innerText()).trim() !== 'DELETE FROM e2e_scratch') throw new Error('the statement is not shown');
    if (!(await page.locator('[data-mark="danger"]').count())) throw new Error('the statement is not marked in the editor');
    await page.getByTestId('confirm-cancel').click();
    await page.getByTestId('confirm-dialog').waitFor({ state: 'detached' });
    await page.getByTestId('result-grid').locator('[role="gridcell"]', { hasText: '42' }).waitFor();
  });

  await step('closes the completion list when a confirmation opens', async () => {
    // The tables' completion answers late, as a busy server does: after the dialog is open.
    const late = async (route) => {
      await new Promise((r) => setTimeout(r, 1200));
      await route.continue().catch(() => undefined);
    };
    await page.route('**/api/autocomplete', late);
    try {
      await setEditor('');
      await page.keyboard.type('DROP TABLE e2e_scratch', { delay: 15 });
      await page.keyboard.press('Control+Enter');
      await page.getByTestId('confirm-dialog').waitFor();
      await page.waitForTimeout(1800);
      const behind = await page.locator('.cm-tooltip-autocomplete').count();
      await enterCancels('DROP with a completion on its way');
      await page.waitForTimeout(300);
      const after = await page.locator('.cm-tooltip-autocomplete').count();
      if (behind || after) throw new Error(`the completion list is open${behind ? ' behind the dialog' : ''}${after ? ' after Cancel, where Enter takes it' : ''}`);
    } finally {
      await page.unroute('**/api/autocomplete', late);
    }
  });

  await step('an Enter right after Ctrl+Enter never confirms a DROP or a DELETE', async () => {
    for (const sql of ['DROP TABLE e2e_scratch', 'DELETE FROM e2e_scratch']) {
      await setEditor(sql);
      await page.keyboard.press('Control+Enter');
      await enterCancels(sql);
    }
    if ((await runSql('SELECT count(*) AS n FROM e2e_scratch')) !== 'rows') throw new Error('the table is gone');
    const n = (await page.getByTestId('result-grid').locator('[role="gridcell"]').first().innerText()).trim();
    if (n !== '2') throw new Error(`e2e_scratch holds ${n} rows after two cancelled statements`);
    // The next step exports this result.
    await runSql('SELECT 42 AS kept');
  });

  await step('exports the result on screen', async () => {
    await page.getByTestId('export-result').click();
    await page.getByTestId('export-dialog').waitFor();
    await page.getByRole('radio', { name: /JSON/ }).click();
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByTestId('export-ok').click()]);
    const text = readFileSync(await download.path(), 'utf8');
    if (text.replace(/\s/g, '') !== '[{"kept":42}]') throw new Error(`unexpected export: ${text.slice(0, 120)}`);
  });

  await step('keeps Tab out of the grid and gives focus back after a dialog', async () => {
    const grid = page.getByTestId('result-grid');
    await grid.locator('[role="gridcell"]').first().click();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Tab');
    const inGrid = await page.evaluate(() => document.activeElement?.closest('[data-grid]') !== null);
    if (inGrid) throw new Error('Tab stayed in the grid');
    await page.getByTestId('history-toggle').focus();
    await page.keyboard.press('F1');
    await page.locator('[role="dialog"]').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('[role="dialog"]').waitFor({ state: 'detached' });
    const back = await page.evaluate(() => document.activeElement?.getAttribute('data-testid'));
    if (back !== 'history-toggle') throw new Error(`focus went to ${back ?? document.activeElement?.tagName} after Escape`);
  });

  await step('edits a row by its primary key', async () => {
    await page.locator('button[aria-label="Reload schema"]').click();
    // Tables left open read their details again after a reload instead of staying "Loading…".
    await page.getByTestId('schema-tree').locator('.node.group').first().waitFor({ timeout: 10000 });
    const node = page.getByTestId('schema-tree').locator('.node', { hasText: 'e2e_scratch' }).first();
    await node.click();
    const grid = page.getByTestId('data-grid');
    await grid.locator('[data-r="0"][data-c="1"]').dblclick();
    const focused = await page.evaluate(() => document.activeElement?.getAttribute('data-testid'));
    if (focused !== 'cell-input') throw new Error(`the edit dialog opened with focus on ${focused}`);
    await page.getByTestId('cell-input').fill('alpha-edited');
    await page.getByTestId('cell-save').click();
    await page.getByTestId('confirm-dialog').waitFor();
    await shot('06-edit-confirm');
    await page.getByTestId('confirm-ok').click();
    await grid.locator('[role="gridcell"]', { hasText: 'alpha-edited' }).waitFor();
    // A column without a declared type shows no type in its header.
    const noteHead = grid.locator('[role="columnheader"]', { hasText: 'note' });
    if (await noteHead.locator('.ty').count()) throw new Error(`the untyped column reads "${await noteHead.locator('.ty').innerText()}"`);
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

  if (!(await served('/api/settings'))) skip('takes a statement time-out from 5 to 3600 s and says so', 'the server does not serve /api/settings yet');
  else await step('takes a statement time-out from 5 to 3600 s and says so', async () => {
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('lumvexdb-open-settings', { detail: { section: 'data' } })));
    const field = page.getByTestId('query-timeout');
    await field.waitFor();
    const hint = field.locator('xpath=..').locator('small');
    if (!/5 to 3600 s/.test(await hint.innerText())) throw new Error(`the field's hint reads ${await hint.innerText()}`);
    for (const bad of ['4', '3601', '2.5']) {
      await field.fill(bad);
      await field.press('Enter');
      if (!/from 5 to 3600/.test(await hint.innerText())) throw new Error(`${bad} s was taken: ${await hint.innerText()}`);
    }
    await field.fill(String(queryTimeoutSecs));
    await field.press('Enter');
    await page.getByTestId('settings-done').click();
    const kept = await page.evaluate(async () => (await (await fetch('/api/settings')).json()).data.query_timeout);
    if (kept !== queryTimeoutSecs) throw new Error(`the stored time-out is ${kept}`);
  });

  if (!(await served('/api/settings'))) skip('raises the select limit in the settings and keeps it after a reload', 'the server does not serve /api/settings yet');
  else await step('raises the select limit in the settings and keeps it after a reload', async () => {
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('lumvexdb-open-settings', { detail: { section: 'data' } })));
    await page.getByTestId('settings').waitFor();
    await page.getByTestId('select-limit').fill('20000');
    await page.getByTestId('select-limit').press('Enter');
    await page.getByTestId('settings-appearance').click();
    await page.getByTestId('theme').selectOption('light');
    await page.getByTestId('settings-done').click();
    await reloadPage();
    await page.getByTestId('workspace').waitFor();
    const theme = await page.evaluate(() => document.documentElement.dataset.theme);
    if (theme !== 'light') throw new Error(`the theme after a reload is ${theme}`);
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('lumvexdb-open-settings', { detail: { section: 'data' } })));
    const kept = await page.getByTestId('select-limit').inputValue();
    if (kept !== '20000') throw new Error(`the select limit after a reload is ${kept}`);
    await page.getByTestId('settings-appearance').click();
    await page.getByTestId('theme').selectOption('dark');
    await page.getByTestId('settings-done').click();
  });

  await step('keeps the layout in one piece at 1024 × 700', async () => {
    await page.setViewportSize({ width: 1024, height: 700 });
    await page.keyboard.press('Alt+Q');
    await page.locator('.cm-content').waitFor();
    if ((await page.getByTestId('history-toggle').getAttribute('aria-pressed')) !== 'true') await page.getByTestId('history-toggle').click();
    await page.getByTestId('history').waitFor();
    const boxes = await page.evaluate(() => {
      const r = (sel) => document.querySelector(sel)?.getBoundingClientRect();
      const h = r('[data-testid="history"]'), e = r('.editor-wrap'), res = r('.results'), bar = r('.editor-bar'), top = r('.topbar');
      return { h, e, res, bar, top, vw: innerWidth };
    });
    if (boxes.e.right > boxes.h.left + 1 || boxes.res.right > boxes.h.left + 1) throw new Error(`the history panel overlaps the editor: ${JSON.stringify(boxes)}`);
    if (boxes.h.right > boxes.vw + 1) throw new Error('the history panel runs off the page');
    if (boxes.bar.height > 44 || boxes.top.height > 48) throw new Error(`a toolbar wrapped: editor bar ${boxes.bar.height}px, top bar ${boxes.top.height}px`);
    await shot('07b-1024x700');
    await page.getByTestId('history-toggle').click();
    await page.setViewportSize({ width: 1440, height: 900 });
  });

  await step('measures a large result', async () => {
    // The export step left the data view in front; the editor is on the query view.
    await page.keyboard.press('Alt+Q');
    await page.locator('.cm-content').waitFor();
    const cols = Array.from({ length: 19 }, (_, i) => `i * ${i + 1} AS c${i + 1}`).join(', ');
    const runs = [];
    for (let k = 0; k < 3; k++) {
      await page.evaluate(() => performance.clearMarks());
      await runSql(`WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) SELECT i, ${cols} FROM n -- ${k}`);
      await page.waitForFunction(() => {
        const r = performance.getEntriesByName('lumvex-query-response')[0];
        return r && performance.getEntriesByName('lumvex-grid-painted').some((p) => p.startTime >= r.startTime);
      });
      runs.push(await page.evaluate(async () => {
        const s0 = performance.getEntriesByName('lumvex-run-start').at(-1);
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
        // Long frames while scrolling, and how much of them was script or style and layout.
        const slow = (window.__e2eFrames ?? []).filter((f) => f.start >= frames[0] && f.end <= frames[frames.length - 1] + 50);
        const scriptMs = slow.reduce((n, f) => n + f.scripts.reduce((m, x) => m + Number(x.split(':').pop()), 0), 0);
        return {
          rows,
          run_to_grid_ms: Math.round(p.startTime - (s0 ?? r).startTime),
          response_to_grid_ms: Math.round(p.startTime - r.startTime),
          scroll_fps: Math.round((frames.length - 1) / secs),
          worst_frame_ms: Math.round(Math.max(...gaps)),
          long_frames: slow.length,
          long_frames_script_ms: Math.round(scriptMs),
          long_frames_layout_ms: slow.reduce((n, f) => n + f.layout, 0),
          js_heap_mb: performance.memory ? Math.round(performance.memory.usedJSHeapSize / 1048576) : null,
        };
      }));
    }
    // The statement is one line wider than the window: it scrolls inside the editor, while the
    // tree, the results and the editor's buttons stay where they were, inside the window.
    const out = await page.evaluate(() => ['schema-tree', 'result-grid', 'history-toggle'].map((id) => {
      const r = document.querySelector(`[data-testid="${id}"]`).getBoundingClientRect();
      return [id, Math.round(r.left), Math.round(r.right)];
    }).filter(([, left, right]) => left < 0 || right > innerWidth));
    if (out.length) throw new Error(`a long statement pushes the page out of the window: ${JSON.stringify(out)}`);
    report.large_result = medianOf(runs);
    if (report.large_result.rows !== 10000) throw new Error(`the raised select limit should show 10,000 rows, the grid holds ${report.large_result.rows}`);
    // The header's gutter stays over the row numbers after a horizontal scroll.
    const drift = await page.evaluate(() => {
      const grid = document.querySelector('[data-testid="result-grid"]');
      grid.scrollLeft = 400;
      const g = grid.getBoundingClientRect().left;
      return [Math.round(document.querySelector('.gutter-h').getBoundingClientRect().left - g), Math.round(document.querySelector('.gr .gutter').getBoundingClientRect().left - g)];
    });
    if (drift[0] !== 0 || drift[1] !== 0) throw new Error(`after a horizontal scroll the header gutter is at ${drift[0]} px, the row gutter at ${drift[1]} px`);
    // Scrolling down refills the rows in view: on the way no row or cell is made or dropped.
    const churn = await page.evaluate(async () => {
      const grid = document.querySelector('[data-testid="result-grid"]');
      const frame = () => new Promise((done) => requestAnimationFrame(() => done()));
      for (let k = 0; k < 3; k++) await frame();
      const seen = { made: 0, dropped: 0, moved: 0 };
      const cells = (nodes) => [...nodes].filter((n) => n.nodeType === 1 && ['row', 'gridcell'].includes(n.getAttribute('role'))).length;
      const note = (list) => list.forEach((m) => { seen.made += cells(m.addedNodes); seen.dropped += cells(m.removedNodes); });
      const watch = new MutationObserver(note);
      watch.observe(grid, { childList: true, subtree: true });
      const first = grid.querySelector('[role="row"][aria-rowindex]');
      const shownBefore = Number(first?.getAttribute('aria-rowindex'));
      for (let k = 0; k < 40; k++) {
        grid.scrollTop += 180;
        await frame();
      }
      await frame();
      note(watch.takeRecords());
      watch.disconnect();
      // The rows really moved on: the same element now shows a row some 300 further down.
      seen.moved = Number(first?.getAttribute('aria-rowindex')) - shownBefore;
      return seen;
    });
    if (churn.made || churn.dropped) throw new Error(`scrolling down made ${churn.made} and dropped ${churn.dropped} rows and cells instead of refilling them`);
    if (!(churn.moved > 250)) throw new Error(`after scrolling 300 rows down the first row element moved on by ${churn.moved} rows`);
    report.scroll_script = await scrollScriptPerFrame();
    await shot('08-large-result');
  });

  await step('names the 10,000-row cap where a result stops at it', async () => {
    await runSql('WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) SELECT i FROM n LIMIT 100000');
    const badge = (await page.getByTestId('truncated').innerText()).trim();
    if (!/Results stop at 10,000 rows/.test(badge) || /settings/.test(badge)) throw new Error(`the cut result says: ${badge}`);
    await page.getByTestId('export-result').click();
    const note = (await page.getByTestId('export-note').innerText()).trim();
    if (/raise/i.test(note) || !/10,000 rows/.test(note)) throw new Error(`the export dialog advises: ${note}`);
    await page.keyboard.press('Escape');
    await page.getByTestId('export-dialog').waitFor({ state: 'detached' });
  });

  if (!(await served('/api/scratchpads/default'))) skip('keeps notebook cells after a reload', 'the server does not serve the scratchpad routes yet');
  else await step('keeps notebook cells after a reload', async () => {
    await page.getByTestId('tab-notebook').click();
    await page.getByTestId('notebook').waitFor();
    await page.getByTestId('add-sql-cell').click();
    await page.keyboard.insertText('SELECT 7 AS seven');
    const sqlCell = page.getByTestId('nb-cell').last();
    await sqlCell.getByTestId('nb-run').click();
    await sqlCell.getByTestId('nb-result').locator('[role="gridcell"]', { hasText: '7' }).waitFor();
    await page.getByTestId('add-md-cell').click();
    await page.keyboard.insertText('**bold** <img src="http://example.invalid/x.png"> [site](https://example.invalid/)');
    await page.getByTestId('notebook').locator('.toolbar b').click();
    const md = page.getByTestId('nb-markdown').last();
    await md.locator('strong', { hasText: 'bold' }).waitFor();
    if (await md.locator('img').count()) throw new Error('markdown text became an image element');
    await page.getByTestId('notebook-save-state').filter({ hasText: /^Saved$/ }).waitFor({ timeout: 6000 });
    await reloadPage();
    await page.getByTestId('workspace').waitFor();
    await page.getByTestId('tab-notebook').click();
    await page.getByTestId('nb-cell').first().waitFor();
    const texts = await page.getByTestId('notebook').evaluate((el) => el.innerText + [...el.querySelectorAll('textarea')].map((t) => t.value).join('\n'));
    if (!texts.includes('SELECT 7 AS seven') || !texts.includes('bold')) throw new Error('the notebook cells were not kept');
    await shot('08b-notebook');
  });

  if (!(await served('/api/state/graph/main'))) skip('keeps a dragged graph node after a reload', 'the server does not serve the graph state yet');
  else await step('keeps a dragged graph node after a reload', async () => {
    await page.getByTestId('tab-graph').click();
    const node = page.getByTestId('graph-node').first();
    await node.waitFor();
    const name = await node.getAttribute('data-node');
    if (!(await page.getByTestId('graph-edge').count())) throw new Error('the graph shows no foreign-key arrows');
    const box = await node.boundingBox();
    await page.mouse.move(box.x + 60, box.y + 12);
    await page.mouse.down();
    await page.mouse.move(box.x + 160, box.y + 92, { steps: 5 });
    await page.mouse.up();
    const moved = await node.getAttribute('transform');
    await page.waitForTimeout(1200);
    await reloadPage();
    await page.getByTestId('workspace').waitFor();
    await page.getByTestId('tab-graph').click();
    const again = page.locator(`[data-testid="graph-node"][data-node="${name}"]`);
    await again.waitFor();
    const kept = await again.getAttribute('transform');
    if (kept !== moved) throw new Error(`the node was at ${moved}, after a reload at ${kept}`);
    await shot('08c-graph');
  });

  if (!fake) skip('asks the assistant (fake provider)', `no fake AI service at ${fakeAiBin} (build ai_fake_server)`);
  else if (!(await served('/api/ai/providers'))) skip('asks the assistant (fake provider)', 'the server does not serve the AI routes yet');
  else await step('asks the assistant (fake provider)', async () => {
    await page.getByTestId('ai-toggle').click();
    await page.getByTestId('ai-link').filter({ hasNotText: /connecting|offline/ }).waitFor({ timeout: 10000 });
    await page.getByTestId('ai-input').fill('Say hello');
    await page.getByTestId('ai-send').click();
    await page.getByTestId('ai-msg-assistant').filter({ hasText: 'Héllo' }).waitFor({ timeout: 20000 });
    await shot('08d-assistant');
    await page.getByTestId('ai-toggle').click();
  });

  // Keys go to the system key store; without one (no --keyring) the screen says so and the step is skipped.
  const aiSettings = (await served('/api/settings/ai')) ? await page.evaluate(async () => (await (await fetch('/api/settings/ai')).json()).data) : null;
  if (!aiSettings) skip('stores an AI key without showing it again', 'the server does not serve the AI settings yet');
  else if (!aiSettings.has_secret_store) skip('stores an AI key without showing it again', 'the server has no key store (run it with --keyring under auth/tests/with_keyring.sh)');
  else await step('stores an AI key without showing it again', async () => {
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('lumvexdb-open-settings', { detail: { section: 'ai' } })));
    await page.getByTestId('ai-settings').waitFor();
    await page.getByTestId('ai-provider').selectOption('openai-generic');
    await page.getByTestId('ai-model').fill('fake-model');
    await page.getByTestId('ai-base-url').fill(`http://127.0.0.1:${fake?.port ?? 9}/v1`);
    await page.getByTestId('ai-api-key').fill('walk-key');
    await page.getByTestId('ai-save').click();
    await page.getByTestId('ai-key-state').filter({ hasText: 'A key is stored' }).waitFor();
    if ((await page.getByTestId('ai-api-key').inputValue()) !== '') throw new Error('the key stays in the field after saving');
    await page.getByTestId('settings-done').click();
    const stored = await page.evaluate(() => JSON.stringify(localStorage) + JSON.stringify(sessionStorage) + location.href);
    if (stored.includes('walk-key')) throw new Error('the AI key reached the browser storage or the address');
  });

  // The lock routes belong to a later part of the server; until they answer, the step is
  // reported as skipped rather than run against a 501.
  const lockServed = await served('/api/lock');
  if (!lockServed) {
    await step('offers no lock while the lock routes are not served', async () => {
      if (await page.getByTestId('lock').count()) throw new Error('the Lock button is shown');
      await page.keyboard.press('Alt+L');
      await page.waitForTimeout(300);
      if (await page.getByTestId('lock-screen').count()) throw new Error('Alt+L locked the page');
    });
    skip('locks and unlocks', 'the server does not serve the lock routes yet');
  } else await step('locks and unlocks', async () => {
    await page.getByTestId('lock').click();
    await page.getByTestId('lock-screen').waitFor();
    try {
      for (let i = 0; i < 4; i++) {
        await page.keyboard.press('Tab');
        const inside = await page.evaluate(() => !!document.activeElement?.closest('[data-testid="lock-screen"]'));
        if (!inside) throw new Error(`Tab ${i + 1} reached ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))} behind the lock screen`);
      }
      await shot('09-locked');
    } finally {
      // Whatever the check found, the server is not left locked for the steps after it.
      await page.getByTestId('unlock').click();
    }
    await page.getByTestId('lock-screen').waitFor({ state: 'detached' });
    await page.getByTestId('workspace').waitFor();
  });

  await step('disconnects', async () => {
    await page.getByTestId('disconnect').click();
    await page.getByTestId('connect-form').waitFor();
  });

  const pg = process.env.LUMVEX_TEST_PG_HOST;
  const pgArgs = (db) => ['-h', pg, '-p', process.env.LUMVEX_TEST_PG_PORT ?? '5432', '-U', process.env.LUMVEX_TEST_PG_USER ?? '', '-d', db];
  const psql = (db, sql) => {
    const r = spawnSync('psql', [...pgArgs(db), '-v', 'ON_ERROR_STOP=1', '-qc', sql], { encoding: 'utf8', env: { ...process.env, PGPASSWORD: process.env.LUMVEX_TEST_PG_PASSWORD ?? '' } });
    if (r.status !== 0) throw new Error(`psql on ${db}: ${r.stderr}`);
  };
  const connectPg = async (db) => {
    await page.getByRole('button', { name: /PostgreSQL/ }).click();
    await page.getByLabel('Host', { exact: true }).fill(pg);
    await page.getByLabel('Port', { exact: true }).fill(process.env.LUMVEX_TEST_PG_PORT ?? '');
    await page.getByLabel('User', { exact: true }).fill(process.env.LUMVEX_TEST_PG_USER ?? '');
    await page.getByLabel('Password', { exact: true }).fill(process.env.LUMVEX_TEST_PG_PASSWORD ?? '');
    await page.getByLabel('Database', { exact: true }).fill(db);
    await page.getByLabel('SSL').selectOption('disable');
    await page.getByTestId('connect').click();
    await waitForWorkspace();
  };
  const openTreeTable = async (name) => {
    await page.getByTestId('tab-data').click();
    const node = page.getByTestId('schema-tree').locator('.node:has(.i-table)').filter({ has: page.locator('.label', { hasText: new RegExp(`^${name}$`) }) }).first();
    await node.click();
    await page.getByTestId('data-view').locator('h2', { hasText: name }).waitFor();
    await page.getByTestId('data-grid').locator('[role="gridcell"]').first().waitFor();
  };
  // The rows may come before the columns: the note says what the key is once they are read.
  const keyNote = async () => {
    const note = page.getByTestId('key-note').filter({ hasNotText: /Reading the columns/ });
    await note.waitFor({ timeout: 10000 });
    return note.innerText();
  };
  const shopDb = `e2e_shop_${process.pid}`;
  const shop2Db = `e2e_shop2_${process.pid}`;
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

    await step('shows what a statement waits for and for how long; tables open meanwhile', async () => {
      psql(process.env.LUMVEX_TEST_PG_DATABASE ?? '', 'DROP TABLE IF EXISTS e2e_browse; CREATE TABLE e2e_browse (id int PRIMARY KEY, what text); INSERT INTO e2e_browse VALUES (1, \'browsed\')');
      await page.locator('button[aria-label="Reload schema"]').click();
      await setEditor('SELECT pg_sleep(4) AS slept');
      const holder = (await page.locator('.qtab[aria-selected="true"] .t').innerText()).trim();
      const before = await runsSoFar();
      await page.keyboard.press('Control+Enter');
      await page.getByTestId('query-running').waitFor();
      const t0 = Date.now();
      await page.locator('button[aria-label="New query tab"]').click();
      await setEditor('SELECT 42 AS answer');
      await page.keyboard.press('Control+Enter');
      const waiting = page.getByTestId('query-waiting');
      await waiting.waitFor();
      const says = (await waiting.innerText()).replace(/\s+/g, ' ');
      if (!says.includes(holder) || !/pg_sleep/.test(says)) throw new Error(`the waiting tab says: ${says}`);
      await page.waitForFunction(() => Number(document.querySelector('[data-testid="query-waiting"] [data-testid="elapsed"]')?.textContent?.split(' ')[0]) >= 1, undefined, { timeout: 5000 });
      // A table opens while the statement holds the session's connection.
      const b0 = Date.now();
      await openTreeTable('e2e_browse');
      report.browse_beside_running_statement_ms = Date.now() - b0;
      const stillRunning = (await runsSoFar()) === before;
      report.browse_finished_while_statement_ran = stillRunning;
      await page.getByTestId('tab-query').click();
      await page.getByTestId('result-grid').locator('[role="gridcell"]', { hasText: '42' }).waitFor({ timeout: 15000 });
      report.second_tab_waited_ms = Date.now() - t0;
      if (!stillRunning) throw new Error(`the table took ${report.browse_beside_running_statement_ms} ms to open: it waited for the running statement`);
    });

    if (!(await served('/api/connections/saved'))) skip('saves the PostgreSQL connection and reopens it from the list', 'the server does not serve the saved-connection routes yet');
    else if (!aiSettings?.has_secret_store) skip('saves the PostgreSQL connection and reopens it from the list', 'the password needs the key store (run the server with --keyring under auth/tests/with_keyring.sh)');
    else await step('saves the PostgreSQL connection and reopens it from the list', async () => {
      await page.getByTestId('saved-connections-open').click();
      await page.getByTestId('save-connection-name').fill('  Walk PG  ');
      await page.getByTestId('save-connection').click();
      await page.getByTestId('saved-row').filter({ hasText: 'Walk PG' }).waitFor();
      await page.keyboard.press('Escape');
      await page.getByTestId('disconnect').click();
      await page.getByTestId('connect-form').waitFor();
      await page.getByTestId('saved-item').filter({ hasText: 'Walk PG' }).click();
      await waitForWorkspace();
      if (!/PostgreSQL/.test(await page.getByTestId('connection').innerText())) throw new Error('the saved entry did not open PostgreSQL');
      await page.keyboard.press('Alt+Q');
      await page.locator('.cm-content').waitFor();
    });

    await step('shows a sleeping psql session in the monitor and ends it', async () => {
      const sleeper = spawn('psql', ['-h', pg, '-p', process.env.LUMVEX_TEST_PG_PORT ?? '5432', '-U', process.env.LUMVEX_TEST_PG_USER ?? '', '-d', process.env.LUMVEX_TEST_PG_DATABASE ?? '',
        '-c', 'SELECT pg_sleep(60) /* e2e-monitor */'], { stdio: 'ignore', env: { ...process.env, PGPASSWORD: process.env.LUMVEX_TEST_PG_PASSWORD ?? '' } });
      const ended = new Promise((r) => sleeper.once('exit', r));
      try {
        // A statement of the page's own, so the session holds a connection of its own.
        if ((await runSql('SELECT 1')) !== 'rows') throw new Error('the page could not run a statement');
        await page.getByTestId('tab-perf').click();
        await page.getByTestId('monitor').waitFor();
        const row = page.getByTestId('perf-process').filter({ hasText: 'e2e-monitor' });
        await row.first().waitFor({ timeout: 15000 });
        await shot('10b-monitor');
        await row.first().getByTestId('kill').click();
        await enterCancels('End session');
        await page.waitForTimeout(500);
        if (sleeper.exitCode !== null) throw new Error('Enter ended the session');
        await row.first().getByTestId('kill').click();
        await page.getByTestId('confirm-ok').click();
        await Promise.race([ended, new Promise((_, no) => setTimeout(() => no(new Error('the psql session was not ended')), 10000))]);
        await row.first().waitFor({ state: 'detached', timeout: 15000 });
        // The page's own connection is labelled, and ending it is refused in words.
        const own = page.getByTestId('perf-process').filter({ has: page.getByTestId('own-session') });
        await own.first().waitFor({ timeout: 15000 });
        await own.first().getByTestId('kill').click();
        await page.getByTestId('confirm-ok').click();
        await page.getByText(/is one of LumvexDB's own connections/).waitFor({ timeout: 10000 });
        await page.getByTestId('confirm-dialog').getByRole('button', { name: 'Cancel' }).click();
      } finally {
        sleeper.kill('SIGKILL');
      }
      await page.getByTestId('tab-query').click();
    });

    // A statement past its time-out must end once: the browser re-sends a POST whose answer
    // looks like an idle keep-alive close, and each re-sent copy would start it again.
    // nextval() is not rolled back by the cancel, so the sequence counts the starts.
    await step('ends a statement at its time-out once', async () => {
      const seq = `e2e_timeout_${process.pid}`;
      if ((await runSql(`CREATE SEQUENCE ${seq}`)) !== 'affected') throw new Error('could not create the sequence');
      await setEditor(`SELECT nextval('${seq}'), pg_sleep(${queryTimeoutSecs + 4})`);
      // nextval moves the sequence: the statement is confirmed first, then times out.
      await page.keyboard.press('Control+Enter');
      await page.getByTestId('confirm-dialog').waitFor();
      const before = await runsSoFar();
      await page.getByTestId('confirm-run').click();
      await page.getByTestId('query-error').waitFor({ timeout: (queryTimeoutSecs + 10) * 1000 });
      const shown = (await page.getByTestId('query-error').innerText()).replace(/\s+/g, ' ');
      if (!/timeout/i.test(shown)) throw new Error(`expected the time-out message, the page says: ${shown}`);
      if (await page.getByTestId('link-banner').count()) throw new Error(`a statement time-out raised the banner: ${await page.getByTestId('link-banner').innerText()}`);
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

    try {
      await step('after Disconnect, another database shows its own tables and keys', async () => {
        const main = process.env.LUMVEX_TEST_PG_DATABASE ?? '';
        for (const db of [shopDb, shop2Db]) {
          psql(main, `DROP DATABASE IF EXISTS ${db}`);
          psql(main, `CREATE DATABASE ${db}`);
        }
        psql(shopDb, "CREATE TABLE customers (id int PRIMARY KEY, name text); INSERT INTO customers VALUES (1, 'Anna'); CREATE TABLE orders (id int PRIMARY KEY, customer_id int)");
        psql(shop2Db, "CREATE TABLE invoices (invoice_no int PRIMARY KEY, customer_name text NOT NULL, amount numeric(10,2), qty int, tags text[]); INSERT INTO invoices VALUES (3, 'Cleo', 7.5, 1, '{a}'), (1, 'Anna', 120.25, 12, NULL), (2, 'Bert', 3, 3, '{b,c}')");
        await connectPg(shopDb);
        await openTreeTable('customers');
        const customersKey = await keyNote();
        if (!/Key: id/.test(customersKey)) throw new Error(`customers: ${customersKey}`);
        await page.getByTestId('disconnect').click();
        await page.getByTestId('connect-form').waitFor();
        await connectPg(shop2Db);
        const tree = page.getByTestId('schema-tree');
        await tree.locator('.node:has(.i-table) .label', { hasText: /^invoices$/ }).waitFor();
        const names = (await tree.locator('.node:has(.i-table) .label').allInnerTexts()).map((t) => t.trim());
        if (names.includes('customers') || names.includes('orders')) throw new Error(`the second database lists ${JSON.stringify(names)}`);
        await openTreeTable('invoices');
        const key = await keyNote();
        if (!/Key: invoice_no/.test(key)) throw new Error(`invoices: ${key}`);
        // The edit preview names the row by its key and quotes the new text.
        const grid = page.getByTestId('data-grid');
        await grid.locator('[data-r="0"][data-c="1"]').dblclick();
        await page.getByTestId('cell-input').fill('Bea');
        await page.getByTestId('cell-save').click();
        const preview = await page.getByTestId('confirm-dialog').locator('.sql-preview').innerText();
        if (!/SET customer_name = 'Bea'/.test(preview) || !/WHERE invoice_no = \d/.test(preview)) throw new Error(`the preview reads ${preview}`);
        await page.getByTestId('confirm-cancel').click();
        await shot('10d-second-database');
      });

      await step('counts rows exactly, lines numbers up, marks NOT NULL and shows the new row', async () => {
        const count = (await page.getByTestId('row-count').innerText()).trim();
        if (count !== '3 rows') throw new Error(`the row count reads ${count}`);
        const align = await page.getByTestId('data-grid').evaluate((el) => [2, 3].map((c) => getComputedStyle(el.querySelector(`[role="gridcell"][data-c="${c}"]`)).textAlign));
        if (align.some((a) => a !== 'right')) throw new Error(`numeric and integer cells align ${JSON.stringify(align)}`);
        await page.getByTestId('add-row').click();
        const form = page.getByTestId('row-insert');
        await form.waitFor();
        const field = (name) => form.locator('.rf').filter({ has: page.locator(`label[for="rf-${name}"]`) });
        if (!(await field('customer_name').getByTestId('not-null').count())) throw new Error('NOT NULL is not marked');
        const tagsType = await field('tags').locator('small').innerText();
        if (/^ARRAY$/.test(tagsType.trim()) || !/array/i.test(tagsType)) throw new Error(`the array column reads ${tagsType}`);
        await page.locator('#rf-invoice_no').fill('4');
        await page.locator('#rf-customer_name').fill('Dora');
        await page.getByTestId('insert-ok').click();
        await form.waitFor({ state: 'detached' });
        await page.getByTestId('data-grid').locator('[role="gridcell"]', { hasText: /^Dora$/ }).waitFor({ timeout: 10000 });
      });

      await step('sorts the table page by a header click and back', async () => {
        const grid = page.getByTestId('data-grid');
        const first = (await columnTexts(grid, 0)).join(' ');
        const seen = [];
        for (const want of ['1 2 3 4', '4 3 2 1', first]) {
          const arrow = await clickHeader(grid, 'invoice_no');
          await columnStartsWith(0, want);
          seen.push([arrow, (await columnTexts(grid, 0)).join(' ')]);
        }
        const want = [['▲', '1 2 3 4'], ['▼', '4 3 2 1'], ['', first]];
        if (JSON.stringify(seen) !== JSON.stringify(want)) throw new Error(`header clicks gave ${JSON.stringify(seen)}`);
      });

      await step('after an insert shows the new row on its page and counts it in the tree', async () => {
        psql(shop2Db, "CREATE TABLE e2e_pages (id serial PRIMARY KEY, name text); INSERT INTO e2e_pages (name) SELECT 'row ' || g FROM generate_series(1, 250) g; ANALYZE e2e_pages");
        await page.locator('button[aria-label="Reload schema"]').click();
        await openTreeTable('e2e_pages');
        await page.getByLabel('Rows per page').selectOption('50');
        const treeCount = () => page.getByTestId('schema-tree').locator('.node').filter({ has: page.locator('.label', { hasText: /^e2e_pages$/ }) }).locator('.meta').first().innerText();
        const insert = async (values) => {
          await page.getByTestId('add-row').click();
          const form = page.getByTestId('row-insert');
          await form.waitFor();
          for (const [k, v] of Object.entries(values)) await page.locator(`#rf-${k}`).fill(v);
          await page.getByTestId('insert-ok').click();
          await form.waitFor({ state: 'detached' });
        };
        const shows = async (text, pageWanted, pagesWanted, count) => {
          const cell = page.getByTestId('data-grid').locator('[role="gridcell"]', { hasText: new RegExp(`^${text}$`) });
          await cell.waitFor({ timeout: 10000 }).catch(() => undefined);
          await page.getByTestId('row-count').filter({ hasText: `${count} rows` }).waitFor({ timeout: 5000 }).catch(() => undefined);
          const seen = { shown: await cell.count(), page: await page.getByLabel('Page', { exact: true }).inputValue(),
            pages: (await page.locator('.pager span', { hasText: /^of / }).innerText()).trim(), badge: (await page.getByTestId('row-count').innerText()).trim(), tree: (await treeCount()).trim() };
          const want = { shown: 1, page: String(pageWanted), pages: `of ${pagesWanted}`, badge: `${count} rows`, tree: String(count) };
          if (JSON.stringify(seen) !== JSON.stringify(want)) throw new Error(`after inserting "${text}": ${JSON.stringify(seen)}, not ${JSON.stringify(want)}`);
        };
        // The database makes the key: the new row is the last, the first of a new page.
        await insert({ name: 'new last' });
        await shows('new last', 6, 6, 251);
        await shot('10e-inserted-new-page');
        // A key given that orders the row first.
        await insert({ id: '0', name: 'new first' });
        await shows('new first', 1, 6, 252);
        await openTreeTable('invoices');
      });

      await step('an Enter in the row-delete and TRUNCATE dialogs cancels', async () => {
        const grid = page.getByTestId('data-grid');
        await grid.locator('[data-r="0"][data-c="1"]').click();
        await page.keyboard.press('Delete');
        await enterCancels('row delete');
        await page.keyboard.press('Alt+Q');
        await setEditor('TRUNCATE invoices');
        await page.keyboard.press('Control+Enter');
        await enterCancels('TRUNCATE');
        if ((await runSql('SELECT count(*) AS n FROM invoices')) !== 'rows') throw new Error('could not count the rows');
        const n = (await page.getByTestId('result-grid').locator('[role="gridcell"]').first().innerText()).trim();
        if (n !== '4') throw new Error(`invoices holds ${n} rows`);
        await page.getByTestId('disconnect').click();
        await page.getByTestId('connect-form').waitFor();
      });
    } finally {
      try {
        for (const db of [shopDb, shop2Db]) psql(process.env.LUMVEX_TEST_PG_DATABASE ?? '', `DROP DATABASE IF EXISTS ${db} WITH (FORCE)`);
      } catch { /* the services are stopped with their data */ }
    }
  }

  if (!fakeOracle) skip('connects to Oracle (thin) and lists HR\'s tables', `no fake listener at ${fakeOracleBin} (build fake_oracle_listener)`);
  else await step('connects to Oracle (thin) and lists HR\'s tables', async () => {
    await page.getByRole('button', { name: /Oracle/ }).click();
    await page.getByLabel('Host', { exact: true }).fill('127.0.0.1');
    await page.getByLabel('Port', { exact: true }).fill(String(fakeOracle.port));
    await page.getByLabel('User', { exact: true }).fill('hr');
    await page.getByLabel('Password', { exact: true }).fill('hr_pw');
    await page.getByLabel('Service name', { exact: true }).fill('FREEPDB1');
    await page.getByLabel('SSL').selectOption('disable');
    await page.locator('details.adv summary').click();
    await page.locator('label.field', { hasText: /^Driver/ }).locator('select').selectOption('thin');
    await page.getByTestId('connect').click();
    await waitForWorkspace();
    if (!/Oracle/.test(await page.getByTestId('connection').innerText())) throw new Error('the workspace does not show an Oracle connection');
    const tree = page.getByTestId('schema-tree');
    await tree.locator('.node:has(.i-table)').first().waitFor();
    const tables = (await tree.locator('.node:has(.i-table) .label').allInnerTexts()).map((t) => t.trim());
    for (const want of ['DEPT', 'EMP']) if (!tables.includes(want)) throw new Error(`HR's tables read ${JSON.stringify(tables)}`);
    await tree.locator('.node:has(.i-table)').filter({ has: page.locator('.label', { hasText: /^EMP$/ }) }).first().click();
    await page.getByTestId('data-grid').locator('[role="gridcell"]', { hasText: 'King' }).waitFor();
    await shot('10c-oracle');
    await page.getByTestId('disconnect').click();
    await page.getByTestId('connect-form').waitFor();
  });

  const my = process.env.LUMVEX_TEST_MYSQL_HOST;
  if (!my) skip('opens the MariaDB database connected to and searches the tables of every database', 'LUMVEX_TEST_MYSQL_HOST not set; run under scripts/services');
  else await step('opens the MariaDB database connected to and searches the tables of every database', async () => {
    const db = process.env.LUMVEX_TEST_MYSQL_DATABASE ?? '';
    await page.getByRole('button', { name: /MySQL/ }).click();
    await page.getByLabel('Host', { exact: true }).fill(my);
    await page.getByLabel('Port', { exact: true }).fill(process.env.LUMVEX_TEST_MYSQL_PORT ?? '');
    await page.getByLabel('User', { exact: true }).fill(process.env.LUMVEX_TEST_MYSQL_USER ?? '');
    await page.getByLabel('Password', { exact: true }).fill(process.env.LUMVEX_TEST_MYSQL_PASSWORD ?? '');
    await page.getByLabel('Database', { exact: true }).fill(db);
    await page.getByLabel('SSL').selectOption('disable');
    await page.getByTestId('connect').click();
    await waitForWorkspace();
    const tree = page.getByTestId('schema-tree');
    const node = (name) => tree.locator('.node').filter({ has: page.locator('.label', { hasText: new RegExp(`^${name}$`) }) }).first();
    const schemaNode = (name) => tree.locator('.node:has(.i-schema)').filter({ has: page.locator('.label', { hasText: new RegExp(`^${name}$`) }) });
    try {
      await schemaNode(db).waitFor();
      const opened = [await schemaNode(db).getAttribute('aria-expanded'), await schemaNode('information_schema').getAttribute('aria-expanded')];
      if (opened[0] !== 'true' || opened[1] !== 'false') throw new Error(`${db} open: ${opened[0]}, information_schema open: ${opened[1]}`);
      await page.keyboard.press('Alt+Q');
      await page.locator('.cm-content').waitFor();
      await runSql(`CREATE TABLE ${db}.e2e_walk_pets (id int PRIMARY KEY, name varchar(20))`);
      await page.getByTestId('tab-data').click();
      // The search reads the tables of the folded databases, a few at a time.
      let running = 0;
      let most = 0;
      const isList = (r) => /\/api\/schemas\/[^/]+\/tables$/.test(new URL(r.url()).pathname);
      const start = (r) => { if (isList(r)) most = Math.max(most, ++running); };
      const end = (r) => { if (isList(r)) running--; };
      page.on('request', start);
      page.on('requestfinished', end);
      page.on('requestfailed', end);
      try {
        await schemaNode(db).click();
        const search = page.getByLabel('Filter tables');
        for (const [text, table] of [['walk_pets', 'e2e_walk_pets'], ['character_sets', 'CHARACTER_SETS']]) {
          await search.fill(text);
          await node(table).waitFor({ timeout: 10000 }).catch(async () => {
            throw new Error(`"${text}" finds ${JSON.stringify((await tree.innerText()).split('\n').slice(0, 8))}`);
          });
        }
        await shot('10f-mariadb-search');
        await search.fill('');
      } finally {
        page.off('request', start);
        page.off('requestfinished', end);
        page.off('requestfailed', end);
      }
      report.mariadb_table_lists_at_once = most;
      if (most > 4) throw new Error(`the search read ${most} table lists at once`);
    } finally {
      await page.keyboard.press('Alt+Q');
      await runSql(`DROP TABLE IF EXISTS ${db}.e2e_walk_pets`).catch(() => undefined);
      await page.getByTestId('disconnect').click();
      await page.getByTestId('connect-form').waitFor();
    }
  });

  // A SQLite file saved from its session (no password, so no key store needed) and, with the
  // key store, the PostgreSQL entry: both reopened from the list of a restarted server.
  let sqliteSaved = false;
  if (!(await served('/api/connections/saved'))) skip('reopens saved connections after a server restart', 'the server does not serve the saved-connection routes yet');
  else await step('reopens saved connections after a server restart', async () => {
    const file = join(dataDir, 'walk-kept.db');
    const made = spawnSync(process.env.LUMVEX_PYTHON3 || 'python3', ['-c',
      'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.execute("CREATE TABLE walk_kept (id INTEGER PRIMARY KEY, what TEXT)"); c.execute("INSERT INTO walk_kept VALUES (1, \'still here\')"); c.commit()', file]);
    if (made.status !== 0) throw new Error('could not write the SQLite file');
    await page.getByRole('button', { name: /SQLite/ }).click();
    await page.getByLabel('Database file').fill(file);
    await page.getByTestId('connect').click();
    await waitForWorkspace();
    await page.getByTestId('saved-connections-open').click();
    await page.getByTestId('save-connection-name').fill('Walk SQLite');
    await page.getByTestId('save-connection').click();
    await page.getByTestId('saved-row').filter({ hasText: 'Walk SQLite' }).waitFor();
    sqliteSaved = true;
    await page.keyboard.press('Escape');
    await page.getByTestId('connections-dialog').waitFor({ state: 'detached' });

    await noteSlowest();
    await stopServer(child);
    // The same port, a new launch secret: the page that is still open is refused by it.
    ({ child, launchUrl } = await startServer(serverEnv, dataDir, Number(new URL(launchUrl).port)));
    origin = new URL(launchUrl).origin;
    origins.add(origin);
    const health = await page.evaluate(async () => (await fetch('/api/health')).json());
    if (health.desktop !== false) throw new Error(`the headless server says desktop ${health.desktop}`);
    await page.locator('button[aria-label="Reload schema"]').click();
    const banner = page.getByTestId('link-banner');
    await banner.filter({ hasText: 'Open the new launch address' }).waitFor({ timeout: 10000 });
    await page.waitForTimeout(2000);
    if (/reloading/.test(await banner.innerText())) throw new Error('the banner promises a reload');
    await page.goto(launchUrl);
    await page.getByTestId('connect-form').waitFor();
    await page.getByTestId('saved-item').filter({ hasText: 'Walk SQLite' }).click();
    await waitForWorkspace();
    await page.getByTestId('schema-tree').locator('.node', { hasText: 'walk_kept' }).first().click();
    await page.getByTestId('data-grid').locator('[role="gridcell"]', { hasText: 'still here' }).waitFor();
    if (pg && aiSettings?.has_secret_store) {
      // Its password comes from the key store of the restarted server.
      await page.getByTestId('disconnect').click();
      await page.getByTestId('saved-item').filter({ hasText: 'Walk PG' }).click();
      await waitForWorkspace();
      if (!/PostgreSQL/.test(await page.getByTestId('connection').innerText())) throw new Error('the saved entry did not open PostgreSQL');
      await page.getByTestId('disconnect').click();
      await page.getByTestId('saved-item').filter({ hasText: 'Walk SQLite' }).click();
      await waitForWorkspace();
    }
    await shot('11b-reopened');
  });

  if (!fakeVault) skip('attaches a vault and pushes a connection to it', 'the fake vault service did not start (python3 with cryptography)');
  else if (!(await served('/api/lumvex-vault'))) skip('attaches a vault and pushes a connection to it', 'the server does not serve the vault routes yet');
  else if (!aiSettings?.has_secret_store) skip('attaches a vault and pushes a connection to it', 'the vault\'s keys need the key store (run the server with --keyring under auth/tests/with_keyring.sh)');
  else if (!sqliteSaved) skip('attaches a vault and pushes a connection to it', 'no saved connection to push');
  else await step('attaches a vault and pushes a connection to it', async () => {
    const folder = 'SF-walk-000000000001';
    await vaultControl(fakeVault, 'seed', { shared: [{ uid: folder, name: 'Walk folder' }] });
    const { token } = await vaultControl(fakeVault, 'token', { prefix: 'US' });
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('lumvexdb-open-settings', { detail: { section: 'storage' } })));
    await page.getByTestId('vaults').waitFor();
    await page.getByTestId('vault-name').fill('Walk vault');
    await page.getByTestId('vault-token').fill(token);
    await page.getByTestId('vault-attach').click();
    await page.getByTestId('vault-row').filter({ hasText: 'Walk vault' }).waitFor();
    if ((await page.getByTestId('vault-token').inputValue()) !== '') throw new Error('the one-time token stays in its field');
    await page.getByTestId('vault-row').filter({ hasText: 'Walk vault' }).getByRole('button', { name: 'Refresh' }).click();
    await page.getByTestId('storage-vault').selectOption({ label: 'Walk vault' });
    await page.getByTestId('storage-folder').locator('option', { hasText: 'Walk folder' }).waitFor({ state: 'attached' });
    await page.getByTestId('storage-folder').selectOption(folder);
    await page.getByTestId('storage-bind').click();
    await page.getByTestId('storage-bound').waitFor();
    await page.getByTestId('storage-push').click();
    await page.getByTestId('sync-outcome').waitFor({ timeout: 20000 });
    const outcome = await page.getByTestId('sync-outcome').innerText();
    if (/fail|error|cancel/i.test(outcome)) throw new Error(`the push says: ${outcome}`);
    await shot('11c-vault');
    // The fake opens what it was sent: the saved connection is a record in the bound folder.
    const state = await vaultControl(fakeVault, 'state');
    const pushed = Object.values(state.records).filter((r) => r.folder === folder || Object.keys(state.subs).includes(r.folder));
    if (!pushed.some((r) => JSON.stringify(r.data).includes('Walk SQLite'))) throw new Error(`the vault holds no record of the saved connection: ${JSON.stringify(pushed).slice(0, 300)}`);
    const stored = await page.evaluate(() => JSON.stringify(localStorage) + JSON.stringify(sessionStorage) + location.href);
    if (stored.includes(token.slice(3))) throw new Error('the one-time token reached the browser storage or the address');
    // Opened again (as after a restart), the panel says where the connections go in words
    // and shows that folder as the one in use, not the empty choice.
    await page.getByTestId('settings-done').click();
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('lumvexdb-open-settings', { detail: { section: 'storage' } })));
    const bound = page.getByTestId('storage-bound');
    await bound.waitFor();
    const summary = await page.evaluate(async () => (await (await fetch('/api/storage/vault')).json()).data);
    await page.getByTestId('storage-folder').locator('option').nth(1).waitFor({ state: 'attached' });
    const boundText = await bound.innerText();
    if (boundText.includes(summary.folder_uid) || !boundText.includes('Walk vault')) throw new Error(`the panel reads: ${boundText}`);
    const chosen = await page.getByTestId('storage-folder').evaluate((el) => el.selectedOptions[0]?.textContent ?? '');
    if (/Choose a folder/.test(chosen)) throw new Error('the folder list offers "Choose a folder" for a bound vault');
    await page.getByTestId('settings-done').click();
  });

  await step('takes URL-login credentials out of the address at once', async () => {
    if (await page.getByTestId('workspace').count()) {
      await page.getByTestId('disconnect').click();
      await page.getByTestId('connect-form').waitFor();
    }
    // The interactions since the last page load are counted before this one replaces it.
    await noteSlowest();
    await page.goto(`${origin}/?theme=dark&credentials=bm90LWEtcGF5bG9hZA%2B%2B&tab=query#x=1&credentials=y`);
    await page.getByTestId('connect-form').waitFor();
    const seen = await page.evaluate(() => ({ search: location.search, hash: location.hash, global: '__QDB_INITIAL_CREDENTIALS' in window }));
    if (seen.search !== '?theme=dark&tab=query' || seen.hash !== '#x=1' || seen.global) throw new Error(`address still holds credentials: ${JSON.stringify(seen)}`);
    await page.locator('.login-panel .alert').waitFor();
    await shot('12-url-login-refused');
  });

  await step('says the connection is lost when the server goes away', async () => {
    await page.getByTestId('demo').click();
    await waitForWorkspace();
    await stopServer(child);
    await page.locator('button[aria-label="Reload schema"]').click();
    await page.getByTestId('link-banner').filter({ hasText: 'Connection lost — retrying' }).waitFor({ timeout: 10000 });
    const status = await page.getByTestId('link-status').innerText();
    if (!/lost/i.test(status)) throw new Error(`the status bar says ${status}`);
    await shot('13-connection-lost');
  });

  await step('after half a minute lost, says to open the new launch address', async () => {
    // Started again on another port: the page's address never answers again.
    const oldPort = new URL(launchUrl).port;
    const moved = await startServer(serverEnv);
    try {
      if (new URL(moved.launchUrl).port === oldPort) throw new Error('the server started again on the same port');
      const t0 = Date.now();
      await page.getByTestId('link-banner').filter({ hasText: 'open the new launch address' }).waitFor({ timeout: 50000 });
      report.lost_until_advice_ms = Date.now() - t0;
      await shot('13a-connection-lost-long');
    } finally {
      await stopServer(moved.child);
    }
  });

  await agentWalk({ page, step, skip, shot, startServer, stopServer, origins, waitForWorkspace, noteSlowest,
    repo: join(here, '..', '..') });
  await aiSettingsWalk({ page, step, skip, shot, startServer, stopServer, origins, waitForWorkspace, noteSlowest,
    repo: join(here, '..', '..') });

  // Last, against a server of its own, whose stored settings cannot be read; the reset then
  // erases that server's data folder.
  const resetDir = mkdtempSync(join(tmpdir(), 'lumvex-e2e-reset-'));
  mkdirSync(join(resetDir, 'shared'), { recursive: true });
  writeFileSync(join(resetDir, 'shared', 'profile.json'), '{"settings": {"theme": "light"},');
  const second = await startServer({}, resetDir);
  try {
    origins.add(new URL(second.launchUrl).origin);
    await step('says which stored data it could not read', async () => {
      await noteSlowest();
      await page.goto(second.launchUrl);
      await page.getByTestId('demo').click();
      await waitForWorkspace();
      const banner = page.getByTestId('unreadable-banner');
      await banner.waitFor();
      const text = await banner.innerText();
      if (!text.includes('shared/profile.json') || !/copy: shared\/profile\.json\.corrupt-/.test(text)) throw new Error(`the banner reads: ${text}`);
      await shot('13b-unreadable');
      await banner.getByRole('button', { name: 'Dismiss' }).click();
      await banner.waitFor({ state: 'detached' });
    });

    await step('factory reset asks for ERASE and ends with its message', async () => {
      await page.evaluate(() => window.dispatchEvent(new CustomEvent('lumvexdb-open-reset')));
      await page.getByTestId('reset-dialog').waitFor();
      await page.getByTestId('reset-word').fill('RESET');
      if (await page.getByTestId('reset-run').isEnabled()) throw new Error('the old word RESET still enables the reset');
      await page.getByTestId('reset-word').fill('ERASE');
      await page.getByTestId('reset-run').click();
      const outcome = await Promise.race([
        page.getByTestId('reset-done').waitFor({ timeout: 10000 }).then(() => 'done'),
        page.getByTestId('reset-error').waitFor({ timeout: 10000 }).then(() => 'error'),
      ]);
      const text = (await page.getByTestId(outcome === 'done' ? 'reset-done' : 'reset-error').innerText()).trim();
      if (outcome === 'done' && text !== 'Reset complete. Please quit and relaunch LumvexDB manually.') throw new Error(`the dialog says ${text}`);
      if (outcome === 'error' && !text) throw new Error('a failed reset shows no message');
      report.factory_reset = outcome === 'done' ? 'erased' : `refused: ${text}`;
      if (outcome === 'done') {
        await page.getByTestId('reset-screen').waitFor();
        if (await page.getByTestId('workspace').count()) throw new Error('the workspace is still behind the reset message');
        await page.waitForTimeout(2500);
        if (await page.getByTestId('link-banner').count()) throw new Error(`the reset screen shows ${await page.getByTestId('link-banner').innerText()}`);
      }
      await shot('14-reset');
    });
  } finally {
    await stopServer(second.child);
    rmSync(resetDir, { recursive: true, force: true });
  }

  if (!keyringArgs.length) skip('tells the key store fall-back once per server', 'no key store in this walk');
  else await step('tells the key store fall-back once per server', async () => {
    report.key_store_fallback_lines = serverLogs.map((l) => l.fallbacks);
    if (serverLogs.some((l) => l.fallbacks > 1)) throw new Error(`fall-back lines per server: ${JSON.stringify(report.key_store_fallback_lines)}`);
  });

  await step('sends requests only to its own origin', async () => {
    await noteSlowest();
    if (foreign.length) throw new Error(`requests to other hosts: ${[...new Set(foreign)].join(', ')}`);
  });
} catch {
  await shot('failure').catch(() => undefined);
} finally {
  await close();
  await stopServer(child);
  fake?.stop();
  fakeVault?.stop();
  fakeOracle?.stop();
  rmSync(dataDir, { recursive: true, force: true });
}

await noteSlowest().catch(() => undefined);
report.slowest_interaction_ms = Math.round(slowestMs);
report.slowest_interaction = slowestWhat;
report.interactions_over_40_ms = slowList.sort((a, b) => b[0] - a[0]).slice(0, 8).map(([ms, what]) => `${ms} ms ${what}`);
report.long_tasks_over_50_ms_by_step = longTasks;
const gz = mainBundleGzip();
if (gz !== null) report.main_bundle_gzip_kb = Math.round(gz / 1024);
console.log('e2e results:\n' + results.join('\n'));
console.log('e2e measurements: ' + JSON.stringify(report));
console.log(`screenshots: ${readdirSync(artifacts).filter((f) => f.startsWith('e2e-')).map((f) => `${f} (${statSync(join(artifacts, f)).size} B)`).join(', ')}`);
process.exit(failed ? 1 : 0);
