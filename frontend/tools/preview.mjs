// Design preview: serves dist and walks the screens with canned API replies,
// saving screenshots for review. Not a test; the e2e run uses the real server.
import { preview } from 'vite';
import { mkdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from './chromium.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const out = join(root, 'e2e', 'artifacts');
mkdirSync(out, { recursive: true });

const col = (name, data_type, pk = false, nullable = true) => ({ name, data_type, nullable, default_value: null, is_primary_key: pk });
const metadata = {
  database_type: 'postgres',
  type_definitions: [{ id: 'integer', label: 'integer', category: 'numeric', has_length: false, has_precision: false }, { id: 'bytea', label: 'bytea', category: 'binary', has_length: false, has_precision: false }, { id: 'jsonb', label: 'jsonb', category: 'json', has_length: false, has_precision: false }],
  operators: ['=', '!=', '<', '>', '<=', '>=', 'LIKE', 'NOT LIKE', 'ILIKE', 'IN', 'NOT IN', 'IS NULL', 'IS NOT NULL', 'BETWEEN'],
  capabilities: { supports_schemas: true, supports_database_switch: true, supports_create_table: true, supports_foreign_keys: true, has_separate_databases_and_schemas: true },
};
const tables = [
  { name: 'customers', table_type: 'table', row_count_estimate: 1284, size_bytes: 262144 },
  { name: 'orders', table_type: 'table', row_count_estimate: 48210, size_bytes: 9437184 },
  { name: 'products', table_type: 'table', row_count_estimate: 312 },
  { name: 'active_customers', table_type: 'view', row_count_estimate: null },
];
const custCols = [col('id', 'integer', true, false), col('name', 'text'), col('email', 'text'), col('region', 'text'), col('tags', 'jsonb'), col('avatar', 'bytea'), col('created_at', 'timestamp')];
const names = ['Aurora Labs', 'Northwind', 'Blue Fern', 'Kestrel Co', 'Orbit Foods', 'Halcyon', 'Juniper & Sons', 'Quartz Mobility'];
const custRows = Array.from({ length: 50 }, (_, i) => [i + 1, names[i % 8], `team${i}@${names[i % 8].toLowerCase().replace(/[^a-z]/g, '')}.example`, i % 5 === 3 ? null : ['EU', 'US', 'APAC'][i % 3], { tier: ['gold', 'silver'][i % 2], seats: i * 3 }, i % 4 ? [137, 80, 78, 71, i] : null, `2026-0${(i % 9) + 1}-1${i % 10} 10:2${i % 10}:00`]);
const bigCols = Array.from({ length: 20 }, (_, c) => col(`col_${c}`, c % 3 ? 'text' : 'integer'));
const bigRows = Array.from({ length: 10000 }, (_, r) => bigCols.map((_, c) => (c % 3 ? `value ${r}-${c}` : r * c)));

const replies = {
  'GET /api/health': { status: 'ok', version: '0.1.0', commit: '09b2e76', built_at: '2026-12-15T19:54:09Z', storage: 'filesystem', standalone: true, desktop: false, demo_available: true, storage_location: '/home/me/.local/state/lumvexdb' },
  'GET /api/lock': { data: { locked: false, has_biometric: false, idle_timeout_minutes: 10 } },
  'GET /api/session': { data: { connected: true, database_type: 'postgres', host: 'db.internal', database: 'shop', schemas: ['public', 'billing', 'audit'], metadata, aad_upn: null } },
  'GET /api/databases': { data: { databases: ['shop', 'analytics', 'postgres'] } },
  'GET /api/state/ui': { data: { current_schema: 'public', selected_table: { schema: 'public', table: 'customers' }, sidebar_open: true, active_tab: 'data' } },
  'GET /api/state/query-tabs': { data: { tabs: [{ id: 'a', title: 'Query 1', content: 'SELECT *\n  FROM customers\n WHERE region = \'EU\'\n ORDER BY created_at DESC;' }, { id: 'b', title: 'Query 2', content: 'DELETE FROM orders;' }] } },
  'GET /api/schemas/public/tables': { data: { tables } },
  'GET /api/schemas/public/tables/customers/columns': { data: { columns: custCols } },
  'GET /api/schemas/public/tables/customers/indexes': { data: { indexes: [{ name: 'customers_pkey', columns: ['id'], is_unique: true }, { name: 'customers_email_idx', columns: ['email'], is_unique: true }] } },
  'GET /api/schemas/public/tables/customers/foreign-keys': { data: { foreign_keys: [] } },
  'GET /api/schemas/public/tables/customers/ddl': { data: { ddl: 'CREATE TABLE public.customers (\n  id integer NOT NULL,\n  name text,\n  email text,\n  region text,\n  tags jsonb,\n  avatar bytea,\n  created_at timestamp DEFAULT now(),\n  CONSTRAINT customers_pkey PRIMARY KEY (id)\n);' } },
  'GET /api/data/public/customers': { data: { columns: custCols, rows: custRows, total_rows: 1284, truncated: false, execution_time_ms: 4 } },
  'GET /api/query/history': { data: { queries: [{ sql: 'SELECT * FROM customers', executed_at: '2026-12-15T19:00:00Z', duration_ms: 12, success: true, row_count: 50 }] } },
};

const server = await preview({ root, preview: { port: 0, host: '127.0.0.1' }, logLevel: 'silent' });
const base = server.resolvedUrls.local[0].replace(/\/$/, '');
const { context, close } = await launchChromium();
const page = await context.newPage();
const seen = [];
try {
  let connected = false;
  let confirmNext = false;
  await page.route('**/api/**', async (route) => {
    const req = route.request();
    if (!['GET /api/lock'].includes(`${req.method()} ${new URL(req.url()).pathname}`)) seen.push(`${req.method()} ${decodeURIComponent(new URL(req.url()).pathname + new URL(req.url()).search)} ${req.postData() ?? ''}`.trim());
    const url = new URL(req.url());
    const key = `${req.method()} ${url.pathname}`;
    if (key === 'GET /api/session' && !connected) return route.fulfill({ status: 401, json: { error: { code: 'SESSION_NOT_FOUND', message: 'Session not found or expired', status: 401 } } });
    if (key === 'POST /api/demo/connect') { connected = true; return route.fulfill({ json: { data: { token: 't', database_type: 'sqlite' } } }); }
  if (key === 'POST /api/download') return route.fulfill({ json: { id: 'abc123' } });
    if (key === 'GET /api/download/abc123') return route.fulfill({ body: 'id,name\n1,x\n', headers: { 'content-type': 'text/csv', 'content-disposition': 'attachment; filename="customers.csv"' } });
    if (key === 'GET /api/export/download') return route.fulfill({ body: 'id,name\n1,x\n', headers: { 'content-type': 'text/csv' } });
    if (key === 'PUT /api/data/public/customers/update') return route.fulfill({ json: { data: { updated: true } } });
    if (key === 'POST /api/data/public/customers/delete') return route.fulfill({ json: { data: { deleted: true } } });
    if (key === 'POST /api/data/public/customers') return route.fulfill({ json: { data: { inserted: true } } });
    if (key === 'POST /api/query') {
      const sql = JSON.parse(req.postData() ?? '{}').sql ?? '';
      if (/delete/i.test(sql) && !confirmNext) return route.fulfill({ status: 409, json: { error: { code: 'CONFIRMATION_REQUIRED', message: 'Confirmation required for dangerous operation', status: 409, operations: ['DELETE without WHERE clause'], confirmation_token: 'x'.repeat(32) } } });
      return route.fulfill({ json: { data: { type: 'rows', columns: bigCols, rows: bigRows, total_rows: 10000, truncated: true, execution_time_ms: 38 } } });
    }
    const body = replies[key];
    if (body) return route.fulfill({ json: body });
    if (req.method() === 'POST' || req.method() === 'PUT') return route.fulfill({ json: { data: { saved: true } } });
    return route.fulfill({ status: 404, json: { error: { code: 'NOT_FOUND', message: `Not found: ${url.pathname}`, status: 404 } } });
  });
  const theme = process.env.PREVIEW_THEME === 'light' ? 'light' : 'dark';
  const shot = async (n) => { await page.waitForTimeout(250); await page.screenshot({ path: join(out, `preview-${theme === 'light' ? 'light-' : ''}${n}.png`) }); };
  await page.goto(base + (theme === 'light' ? '/?theme=light' : '/'));
  await page.getByTestId('connect-form').waitFor();
  await shot('01-connect');
  await page.getByRole('button', { name: /SQL Server/ }).click();
  await page.locator('details.adv summary').click();
  await shot('02-connect-mssql');
  await page.getByTestId('demo').click();
  await page.getByTestId('data-grid').waitFor();
  await page.getByText('avatar').first().waitFor();
  await page.locator('[data-r="2"][data-c="4"]').click();
  await page.keyboard.press('Space');
  await shot('03-data');
  await page.getByTestId('filter-toggle').click();
  await shot('04-filters');
  await page.locator('[data-r="1"][data-c="1"]').dblclick();
  await shot('05-edit');
  await page.getByTestId('cell-input').fill('Renamed');
  await page.getByTestId('cell-save').click();
  await page.getByTestId('confirm-ok').click();
  await page.getByTestId('confirm-dialog').waitFor({ state: 'detached' });
  await page.locator('[data-r="3"][data-c="0"]').click();
  await page.keyboard.press('Shift+ArrowDown');
  await page.keyboard.press('Delete');
  await page.getByTestId('confirm-dialog').waitFor();
  await shot('05b-delete');
  await page.getByTestId('confirm-ok').click();
  await page.getByTestId('confirm-dialog').waitFor({ state: 'detached' });
  await page.locator('.filter-line select').nth(1).selectOption('BETWEEN');
  await page.locator('.filter-line input').nth(0).fill('5');
  await page.locator('.filter-line input').nth(1).fill('9');
  await page.getByTestId('apply-filters').click();
  await page.getByTestId('add-row').click();
  await page.locator('#rf-name').fill('New Co');
  await page.locator('#rf-id').fill('9007199254740993');
  await shot('05c-insert');
  await page.getByTestId('insert-ok').click();
  await page.getByTestId('row-insert').waitFor({ state: 'detached' });
  await page.getByTestId('export').click();
  const [dl] = await Promise.all([page.waitForEvent('download'), page.getByTestId('export-ok').click()]);
  console.log('download:', dl.suggestedFilename());
  await page.keyboard.press('Alt+B');
  await page.waitForFunction(() => document.activeElement?.getAttribute('data-testid') === 'schema-tree');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.getByTestId('tab-query').click();
  await page.locator('.cm-content').waitFor();
  await page.evaluate(() => performance.clearMarks());
  await page.getByTestId('run').click();
  await page.getByTestId('result-grid').waitFor();
  if (process.env.PREVIEW_CSS) await page.addStyleTag({ content: process.env.PREVIEW_CSS });
  const perf = await page.evaluate(async () => {
    await new Promise((r) => setTimeout(r, 300));
    const r = performance.getEntriesByName('lumvex-query-response')[0];
    const p = performance.getEntriesByName('lumvex-grid-painted').find((x) => x.startTime >= r.startTime);
    const grid = document.querySelector('[data-testid="result-grid"]');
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
    const gaps = frames.slice(1).map((t, i) => t - frames[i]);
    return { rows: Number(grid.getAttribute('aria-rowcount')), response_to_grid_ms: Math.round(p.startTime - r.startTime), scroll_fps: Math.round((frames.length - 1) / ((frames.at(-1) - frames[0]) / 1000)), worst_frame_ms: Math.round(Math.max(...gaps)) };
  });
  console.log('10k x 20 result:', JSON.stringify(perf));
  await page.evaluate(() => { const g = document.querySelector('[data-testid="result-grid"]'); g.scrollTop = 0; g.scrollLeft = 0; });
  await shot('06-query-10k');
  await page.keyboard.press('Alt+2');
  await page.getByTestId('run').click();
  await page.getByTestId('confirm-dialog').waitFor();
  await shot('07-confirm');
  await page.keyboard.press('Escape');
  await page.getByTestId('history-toggle').click();
  await shot('08-history');
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('lumvexdb-open-about')));
  await page.getByTestId('about').waitFor();
  await shot('09-about');
  await page.keyboard.press('Escape');
  await page.unroute('**/api/lock');
  await page.route('**/api/lock', (r) => r.fulfill({ json: { data: { locked: true } } }));
  await page.getByTestId('lock').click();
  await page.getByTestId('lock-screen').waitFor();
  await shot('10-lock');
} catch (e) {
  console.log('preview stopped:', e.message.split('\n')[0]);
  await page.screenshot({ path: join(out, 'preview-failure.png') });
} finally {
  await close();
  await new Promise((r) => server.httpServer.close(r));
}
console.log('requests:\n  ' + seen.filter((x) => !/state\/|history|health|session|schemas|databases/.test(x)).join('\n  '));
console.log('screenshots in', out);
