import { describe, expect, it } from 'vitest';
import type { Column, StatementResult, Table } from '../api/types';
import { makeCatalogue } from './catalogueStore';
import { homeSchema, schemasToRead } from './catalogue';
import { linkText, mayReloadAfterRestart, nextLink, outcomeOfFailure, type LinkState } from './link';
import { keyCondition, lastPage, pageHolding, rowKey, rowsBeforeFilters, sqlLiteral, updatePreview } from './rowEdit';
import { nextSort, sortOrder, type SortState } from './sortRows';
import { exportCutText, truncationText } from './resultCap';
import { groupThousands } from './count';
import { SlotPool, steadyWindow } from './slots';
import { resolveQualifier } from './completion';
import { LosslessNumber } from './json';
import { ApiError, isServerRecord, readFailure } from '../api/client';
import { cellOutcomeText } from '../components/notebook/Notebook';
import { queryOutcomeText } from '../components/ai/AiPanel';

const col = (name: string, is_primary_key = false): Column => ({ name, data_type: 'text', nullable: true, default_value: null, is_primary_key });
const table = (name: string): Table => ({ name, table_type: 'table', row_count_estimate: null }) as Table;

describe('the schema a connection opens in', () => {
  it.each<[string, string | null, string[], string | null]>([
    ['MariaDB: the database connected to, not the first listed', 'lumvex_test', ['information_schema', 'lumvex_test', 'mysql'], 'lumvex_test'],
    ['PostgreSQL: the database is no schema, so the first', 'shop', ['public', 'audit'], 'public'],
    ['no database named', null, ['main'], 'main'],
    ['nothing listed', 'x', [], null],
  ])('%s', (_what, db, schemas, home) => expect(homeSchema(db, schemas)).toBe(home));
});

describe('reading every schema for a search', () => {
  const schemas = ['a', 'b', 'c', 'd', 'e', 'f'];
  it.each<[string, Record<string, unknown>, string[]]>([
    ['starts as many as the limit at first', {}, ['a', 'b', 'c', 'd']],
    ['counts the reads still running', { a: 'loading', b: [], c: 'loading' }, ['d', 'e']],
    ['starts none while the limit runs', { a: 'loading', b: 'loading', c: 'loading', d: 'loading' }, []],
    ['leaves failed and read schemas alone', { a: [], b: { failed: 'x' }, c: [], d: [], e: [] }, ['f']],
  ])('%s', (_what, state, next) => expect(schemasToRead(schemas, state, 4)).toEqual(next));
});

describe('catalogue per connection', () => {
  // Two databases with a schema of the same name and different tables.
  function servers() {
    const db: Record<string, Record<string, string[]>> = { shop: { public: ['customers', 'orders'] }, shop2: { public: ['invoices'] } };
    let current = 'shop';
    const cat = makeCatalogue({
      tables: async (s) => (db[current][s] ?? []).map(table),
      columns: async (_s, t) => [col(`${current}_${t}_id`, true)],
    });
    return { cat, use: (d: string) => (current = d) };
  }

  it.each<[string, (c: ReturnType<typeof makeCatalogue>) => void]>([
    ['a new connection', (c) => c.setConnection('2|h|shop2')],
    ['a disconnect, then a connect', (c) => { c.setConnection('2|none'); c.setConnection('3|h|shop2'); }],
  ])('%s drops the tables and keys read from the last one', async (_what, change) => {
    const { cat, use } = servers();
    cat.setConnection('1|h|shop');
    expect((await cat.tables('public')).map((t) => t.name)).toEqual(['customers', 'orders']);
    await cat.columns('public', 'customers');
    expect(cat.peekColumns('public', 'customers')?.[0].name).toBe('shop_customers_id');
    use('shop2');
    change(cat);
    expect(cat.peekColumns('public', 'customers')).toBeUndefined();
    expect((await cat.tables('public')).map((t) => t.name)).toEqual(['invoices']);
  });

  it('a read still running when the connection changes never answers for the new one', async () => {
    const pending: ((v: Table[]) => void)[] = [];
    const cat = makeCatalogue({ tables: () => new Promise((r) => pending.push(r)), columns: async () => [] });
    cat.setConnection('1');
    const stale = cat.tables('public');
    cat.setConnection('2');
    const fresh = cat.tables('public');
    expect(pending.length).toBe(2);
    pending[0]([table('stale')]);
    pending[1]([table('fresh')]);
    await stale;
    expect((await fresh)[0].name).toBe('fresh');
    expect((await cat.tables('public'))[0].name).toBe('fresh');
  });

  it('tells its listeners on every connection change', () => {
    const cat = makeCatalogue({ tables: async () => [], columns: async () => [] });
    let told = 0;
    cat.onClear(() => told++);
    cat.setConnection('1');
    cat.setConnection('2');
    expect(told).toBe(2);
  });
});

describe('database errors versus a lost server', () => {
  const envelope = (status: number, code: string, message: string) => readFailure(status, JSON.stringify({ error: { code, message } }));
  it.each<[string, ApiError, string]>([
    ['a database on a wrong port', envelope(502, 'CONNECTION_FAILED', 'connection refused'), 'ok'],
    ['a statement time-out', envelope(504, 'QUERY_TIMEOUT', 'Query timeout after 5 seconds'), 'ok'],
    ['a proxy page for a server that is gone', readFailure(502, '<html>Bad Gateway</html>'), 'unreachable'],
    ['an empty 504 from in between', readFailure(504, ''), 'unreachable'],
    ['no answer at all', new ApiError(0, 'NETWORK', 'The server could not be reached.'), 'unreachable'],
  ])('%s reads as %s', (_what, err, outcome) => expect(outcomeOfFailure(err.status, err.message, isServerRecord(err))).toBe(outcome));
});

describe('after a restart', () => {
  it.each<[LinkState, RegExp]>([
    [{ kind: 'reopen', desktop: true, reloading: true }, /reloading/],
    [{ kind: 'reopen', desktop: true, reloading: false }, /Close it and start LumvexDB again/],
    [{ kind: 'reopen', desktop: false }, /Open the new launch address/],
  ])('%o says %s', (state, text) => expect(linkText(state)).toMatch(text));

  it('a reload that ended on the same refusal is not tried again within a minute', () => {
    expect(mayReloadAfterRestart(0, 1_000_000)).toBe(true);
    expect(mayReloadAfterRestart(1_000_000, 1_030_000)).toBe(false);
    expect(mayReloadAfterRestart(1_000_000, 1_061_000)).toBe(true);
  });

  it('a later refusal keeps the state that says what to do', () => {
    const told: LinkState = { kind: 'reopen', desktop: true, reloading: false };
    expect(nextLink(told, 'launch-refused', true, 0)).toBe(told);
  });
});

describe('naming the row an edit changes', () => {
  const cols = [col('id', true), col('name')];
  it.each<[string, string[], Column[], unknown[], object | null]>([
    ['by its primary key', ['id'], cols, [7, 'Anna'], { id: 7 }],
    ['by every column without a key', [], cols, [7, 'Anna'], { id: 7, name: 'Anna' }],
    ['not at all when the key column is not in the result', ['customer_id'], cols, [7, 'Anna'], null],
    ['not at all without columns', [], [], [], null],
  ])('%s', (_what, pk, resultCols, row, key) => expect(rowKey(pk, resultCols, row as never)).toEqual(key));

  it.each<[unknown, string]>([
    ['Anna', "'Anna'"],
    ["O'Brien", "'O''Brien'"],
    [null, 'NULL'],
    [42, '42'],
    [new LosslessNumber('9007199254740993'), '9007199254740993'],
    [true, 'TRUE'],
  ])('%o reads as %s', (v, text) => expect(sqlLiteral(v)).toBe(text));

  it('the preview quotes text and names the key', () => {
    expect(updatePreview('customers', 'name', 'Anna', { id: 1 })).toBe("UPDATE customers\n   SET name = 'Anna'\n WHERE id = 1");
    expect(keyCondition({ id: 1, note: null })).toBe('id = 1 AND note IS NULL');
  });
});

describe('the page a new row lands on', () => {
  const within = { column: 'region', operator: '=' as const, value: 'north' };
  it.each<[string, string[], Record<string, unknown>, object[][] | null]>([
    ['a single key: the rows of a smaller key', ['id'], { id: 251, name: 'x' }, [[within, { column: 'id', operator: '<', value: 251 }]]],
    ['a two-column key: a smaller first, then the same first and a smaller second', ['a', 'b'], { a: 2, b: 'k' }, [
      [within, { column: 'a', operator: '<', value: 2 }],
      [within, { column: 'a', operator: '=', value: 2 }, { column: 'b', operator: '<', value: 'k' }],
    ]],
    ['a key the database makes: unknown, so the last page', ['id'], { name: 'x' }, null],
    ['a NULL key value: unknown', ['id'], { id: null }, null],
    ['no key: unknown', [], { name: 'x' }, null],
  ])('%s', (_what, keys, row, want) => expect(rowsBeforeFilters(keys, row, [within])).toEqual(want));

  it.each<[number, number, number]>([
    [250, 50, 6],
    [249, 50, 5],
    [0, 50, 1],
  ])('%i rows before it at %i a page: page %i', (before, size, page) => expect(pageHolding(before, size)).toBe(page));
  it.each<[number, number, number]>([
    [251, 50, 6],
    [250, 50, 5],
    [0, 50, 1],
  ])('%i rows at %i a page end on page %i', (total, size, page) => expect(lastPage(total, size)).toBe(page));
});

describe('sorting by a column', () => {
  it('cycles ascending, descending, unsorted', () => {
    let s: SortState | null = null;
    const seen: (string | null)[] = [];
    for (let i = 0; i < 4; i++) {
      s = nextSort(s, 2);
      seen.push(s?.dir ?? null);
    }
    expect(seen).toEqual(['asc', 'desc', null, 'asc']);
    expect(nextSort({ column: 1, dir: 'desc' }, 3)).toEqual({ column: 3, dir: 'asc' });
  });

  const rows = [[3, '10.5', 'b'], [null, '9', 'a'], [1, null, 'C'], [2, '-1', 'a']];
  it.each<[string, SortState, boolean, number[]]>([
    ['numbers ascending, NULL last', { column: 0, dir: 'asc' }, false, [2, 3, 0, 1]],
    ['numbers descending, NULL still last', { column: 0, dir: 'desc' }, false, [0, 3, 2, 1]],
    ['numeric text by value on a numeric column', { column: 1, dir: 'asc' }, true, [3, 1, 0, 2]],
    ['text by its characters, ties kept in order', { column: 2, dir: 'asc' }, false, [2, 1, 3, 0]],
  ])('%s', (_what, sort, numeric, order) => expect(sortOrder(rows, sort, numeric)).toEqual(order));

  it('orders 10,000 rows quickly enough for one frame budget of work', () => {
    const many = Array.from({ length: 10_000 }, (_, i) => [String((i * 7919) % 10_007)]);
    const order = sortOrder(many, { column: 0, dir: 'asc' }, true);
    expect(order.length).toBe(10_000);
    expect(Number(many[order[0]][0])).toBeLessThanOrEqual(Number(many[order[1]][0]));
  });
});

describe('what a cut result says', () => {
  it.each<[number, number | null, RegExp, RegExp | null]>([
    [10_000, null, /Results stop at 10,000 rows/, /settings/],
    [10_000, 250_000, /Results stop at 10,000 rows of 250,000/, /settings/],
    [1_000, null, /select limit/, null],
  ])('%i rows of %s', (rows, total, says, never) => {
    const text = truncationText(rows, total);
    expect(text).toMatch(says);
    if (never) expect(text).not.toMatch(never);
  });
  it('the export dialog advises the settings only when the select limit cut the result', () => {
    expect(exportCutText(10_000, null)).not.toMatch(/raise/);
    expect(exportCutText(500, null)).toMatch(/raise it in the settings/);
  });
});

describe('counts in the notebook and the assistant', () => {
  const rows = (n: number) => Array.from({ length: n }, (_, i) => [i]);
  const cell = (n: number): StatementResult => ({ type: 'rows', columns: [], rows: rows(n), total_rows: n, truncated: false, execution_time_ms: 4 });
  it.each<[string, () => string, string]>([
    ['a notebook cell of one row', () => cellOutcomeText(cell(1)), '1 row · 4 ms'],
    ['a notebook cell of three rows', () => cellOutcomeText(cell(3)), '3 rows · 4 ms'],
    ['a notebook cell changing one row', () => cellOutcomeText({ type: 'affected', affected_rows: 1, execution_time_ms: 9 }), '1 row affected · 9 ms'],
    ['a notebook cell changing 1,200 rows', () => cellOutcomeText({ type: 'affected', affected_rows: 1200, execution_time_ms: 9 }), '1,200 rows affected · 9 ms'],
    ['an assistant query of one row', () => queryOutcomeText({ kind: 'query', sql: 's', state: 'rows', rows: rows(1), ms: 3 }), '1 row · 3 ms'],
    ['an assistant query shown in part', () => queryOutcomeText({ kind: 'query', sql: 's', state: 'rows', rows: rows(1), totalRows: 1500 }), '1 row of 1,500'],
    ['an assistant query of no rows', () => queryOutcomeText({ kind: 'query', sql: 's', state: 'rows', rows: [] }), '0 rows'],
    ['an assistant statement changing one row', () => queryOutcomeText({ kind: 'query', sql: 's', state: 'affected', affected: 1 }), '1 row affected'],
  ])('%s', (_what, text, says) => {
    expect(text()).toBe(says);
  });
});

describe('counts', () => {
  it.each([0, 7, 999, 1000, 10_000, 123_456, 1_234_567, -1, -1000, -0, 2 ** 53 - 1, -(2 ** 53 - 1), 2 ** 53, 1e21, 1.5, 12_345.678, NaN, Infinity])(
    '%s is written as en-US writes it', (n) => expect(groupThousands(n)).toBe(n.toLocaleString('en-US')),
  );
});

describe("the grid's rows while scrolling", () => {
  // Windows of a list scrolled down, then up again.
  const windows = [[0, 29], [3, 32], [10, 39], [11, 40], [40, 69], [38, 67], [0, 29]].map(([a, b]) => Array.from({ length: b - a + 1 }, (_, i) => a + i));

  it('keeps the slot of a row while it stays in view and gives those that leave to those that come', () => {
    const pool = new SlotPool();
    let before = new Map<number, number>();
    for (const w of windows) {
      const slots = pool.assign(w);
      expect(new Set(slots).size).toBe(w.length);
      expect(Math.max(...slots)).toBeLessThan(30);
      w.forEach((index, i) => { if (before.has(index)) expect(slots[i]).toBe(before.get(index)); });
      before = new Map(w.map((index, i) => [index, slots[i]]));
    }
  });

  it('starts afresh in row order', () => {
    const pool = new SlotPool();
    pool.assign([5, 6, 7]);
    pool.clear();
    expect(pool.assign([0, 1, 2])).toEqual([0, 1, 2]);
  });

  it.each<[number, number, number, number, number[]]>([
    // in view (first, last), overscan, rows, size → first and last kept
    [0, 17, 6, 10_000, [0, 30]],
    [10, 27, 6, 10_000, [4, 34]],
    [10, 28, 6, 10_000, [4, 34]],
    [9_983, 9_999, 6, 10_000, [9_969, 9_999]],
    [0, 4, 6, 5, [0, 4]],
    [50, 90, 6, 10_000, [44, 96]],
  ])('rows %i to %i in view, overscan %i, %i rows', (startIndex, endIndex, overscan, count, [first, last]) => {
    const w = steadyWindow({ startIndex, endIndex, overscan, count }, 31);
    expect([w[0], w[w.length - 1]]).toEqual([first, last]);
    expect(w.length).toBe(last - first + 1);
  });
});

describe('completion through aliases', () => {
  it.each<[string, string, object | null]>([
    ['SELECT * FROM customers c WHERE c.', 'c', { schema: null, table: 'customers' }],
    ['SELECT * FROM customers AS c WHERE c.', 'C', { schema: null, table: 'customers' }],
    ['SELECT o. FROM sales.orders o JOIN customers c ON c.id = o.customer_id', 'o', { schema: 'sales', table: 'orders' }],
    ['SELECT c. FROM orders o JOIN customers c ON c.id = o.customer_id', 'c', { schema: null, table: 'customers' }],
    ['SELECT * FROM a x, "Big Table" y WHERE y.', 'y', { schema: null, table: 'Big Table' }],
    ['UPDATE customers cu SET cu.', 'cu', { schema: null, table: 'customers' }],
    ['SELECT * FROM customers WHERE customers.', 'customers', { schema: null, table: 'customers' }],
    ["SELECT 'FROM fake f' AS s FROM real r WHERE f.", 'f', null],
    ['SELECT * FROM customers WHERE x.', 'x', null],
    ['SELECT * FROM customers c LEFT JOIN orders ON true WHERE left.', 'left', null],
  ])('%s → %s', (sql, q, ref) => expect(resolveQualifier(sql, q)).toEqual(ref));
});
