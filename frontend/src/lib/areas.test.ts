import { afterEach, describe, expect, it, vi } from 'vitest';
import { debouncedSaver, scratchpadBody, storedCells } from './notebook';
import { edgePath, layoutGraph, readLimit, snap } from './graph';
import { progressText, syncOutcome } from './sync';
import { fromSessionBody, needsAccessToken } from '../api';
import type { GraphData, SavedConnection } from '../api/types';

afterEach(() => vi.useRealTimers());

describe('notebook save', () => {
  it('saves once, 2 s after the last change, with the latest cells', () => {
    vi.useFakeTimers();
    const saved: string[][] = [];
    const s = debouncedSaver<string[]>((v) => saved.push(v));
    s.change(['a']);
    vi.advanceTimersByTime(1500);
    s.change(['a', 'b']);
    vi.advanceTimersByTime(1999);
    expect(saved).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(saved).toEqual([['a', 'b']]);
    vi.advanceTimersByTime(10_000);
    expect(saved).toHaveLength(1);
  });

  it('flush saves what waits at once, and only once', () => {
    vi.useFakeTimers();
    const saved: number[] = [];
    const s = debouncedSaver<number>((v) => saved.push(v));
    s.flush();
    s.change(1);
    s.flush();
    vi.advanceTimersByTime(5000);
    expect(saved).toEqual([1]);
  });

  it('stores only id, cell type and content', () => {
    const cells = [{ id: 'c1', cell_type: 'sql' as const, content: 'SELECT 1', result: { rows: [[1]] }, execution_time_ms: 3 }];
    expect(scratchpadBody('Notebook', cells)).toEqual({ title: 'Notebook', cells: [{ id: 'c1', cell_type: 'sql', content: 'SELECT 1' }] });
  });

  it.each<[unknown, number]>([
    [{ cells: [{ id: 'a', cell_type: 'markdown', content: '# t' }, { id: 'b', content: 'x' }] }, 2],
    [{ cells: [{ id: 1, content: 'x' }, null, 'junk'] }, 0],
    [{ title: 'no cells' }, 0],
    [null, 0],
  ])('reads stored cells of %j', (value, n) => expect(storedCells(value)).toHaveLength(n));
});

describe('graph', () => {
  const g: GraphData = {
    nodes: [
      { id: 'a', name: 'a', columns: [{ name: 'id', data_type: 'int', is_primary_key: true, is_foreign_key: false }], row_count: null },
      { id: 'b', name: 'b', columns: [{ name: 'a_id', data_type: 'int', is_primary_key: false, is_foreign_key: true }], row_count: 3 },
    ],
    edges: [{ id: 'fk', source: 'b', target: 'a', source_column: 'a_id', target_column: 'id', label: 'fk' }],
  };

  it('keeps saved positions and lays out the rest', () => {
    const p = layoutGraph(g, { a: { x: 500, y: 40 } });
    expect(p.a).toEqual({ x: 500, y: 40 });
    expect(Number.isFinite(p.b.x) && Number.isFinite(p.b.y)).toBe(true);
    const fresh = layoutGraph(g, {});
    expect(fresh.a.x).not.toBe(fresh.b.x);
  });

  it.each<[number, boolean, number]>([[33, true, 40], [29, true, 20], [33, false, 33], [-11, true, -20]])('snap %d (%s) -> %d', (v, on, out) =>
    expect(snap(v, on)).toBe(out));

  it.each<[string | null, number | null]>([['25', 25], ['0', null], ['', null], [null, null], ['-3', null], ['2.5', null]])('limit %j', (t, n) =>
    expect(readLimit(t)).toBe(n));

  it('draws an edge from the right side when the target is to the right', () => {
    expect(edgePath({ x: 0, y: 0 }, 0, { x: 400, y: 0 }, 0)).toMatch(/^M220,40 C/);
    expect(edgePath({ x: 400, y: 0 }, 0, { x: 0, y: 0 }, 0)).toMatch(/^M400,40 C.* 220,40$/);
  });
});

describe('saved connections', () => {
  const entry = (p: Partial<SavedConnection>): SavedConnection => ({ id: 'x', name: 'n', database_type: 'postgres', host: 'h', database: 'd', username: 'u', has_password: true, ...p });
  it.each<[string, Partial<SavedConnection>, boolean]>([
    ['an Entra entry saved without its token', { database_type: 'mssql', has_password: false, advanced_options: { driver: 'mssql', auth_mode: 'aad_token' } }, true],
    ['an Entra entry with its token stored', { database_type: 'mssql', has_password: true, advanced_options: { driver: 'mssql', auth_mode: 'aad_token' } }, false],
    ['a SQL Server login without a password', { database_type: 'mssql', has_password: false, advanced_options: { driver: 'mssql', auth_mode: 'sql_server' } }, false],
    ['PostgreSQL without a password', { has_password: false }, false],
  ])('%s asks for an access token: %s', (_n, p, ask) => expect(needsAccessToken(entry(p))).toBe(ask));

  it.each<[string, object]>([['  Prod  ', { name: 'Prod' }], ['   ', {}], ['', {}]])('save from session with %j', (name, body) =>
    expect(fromSessionBody(name)).toEqual(body));
});

describe('storage push outcome', () => {
  it.each<[string, Parameters<typeof syncOutcome>[0], boolean, ReturnType<typeof syncOutcome>]>([
    ['a clean report', { report: { pushed: 2, updated: 1, deleted: 0, errors: [] } }, false, { tone: 'ok', text: '2 added, 1 updated, 0 removed' }],
    ['a report with failed records', { report: { pushed: 0, updated: 0, deleted: 0, errors: ['upsert a (1): x'] } }, false, { tone: 'error', text: '0 added, 0 updated, 0 removed · 1 failed' }],
    ['the user\'s own cancel answered as 500', { error: { status: 500, message: 'Internal error' } }, true, { tone: 'info', text: 'Sync cancelled' }],
    ['a 500 without a cancel stays an error', { error: { status: 500, message: 'Internal error' } }, false, { tone: 'error', text: 'Internal error' }],
    ['another failure after a cancel keeps its message', { error: { status: 403, message: 'Lumvex Vault: denied' } }, true, { tone: 'error', text: 'Lumvex Vault: denied' }],
  ])('%s', (_n, r, cancelled, out) => expect(syncOutcome(r, cancelled)).toEqual(out));

  it.each<[{ total: number; completed: number } | null, string]>([[null, 'Starting…'], [{ total: 0, completed: 0 }, 'Starting…'], [{ total: 5, completed: 2 }, '2 of 5'], [{ total: 3, completed: 4 }, '3 of 3']])(
    'progress %j', (p, t) => expect(progressText(p)).toBe(t));
});
