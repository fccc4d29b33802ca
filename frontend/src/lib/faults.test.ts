import { describe, expect, it } from 'vitest';
import { CatalogueCache } from './catalogue';
import { completionAsk, dedupeOptions, serverOptions } from './completion';
import { dangerText } from './dangers';
import { linkStatusText, linkText, lostForLong, nextLink, outcomeOfFailure, unreadableText, type LinkState } from './link';
import { exportResult } from './resultExport';
import { RunQueue, runStatements, type ExecOutcome } from './runPlan';
import { splitStatements } from './sql';
import { LosslessNumber } from './json';
import type { Column } from '../api/types';

describe('catalogue cache', () => {
  it('keeps a success, drops a failure so the next read asks again', async () => {
    const c = new CatalogueCache<string[]>();
    let calls = 0;
    const failing = () => { calls++; return Promise.reject(new Error('database is locked')); };
    await expect(c.get('t', failing)).rejects.toThrow('locked');
    expect(c.peek('t')).toBeUndefined();
    const ok = () => { calls++; return Promise.resolve(['id']); };
    expect(await c.get('t', ok)).toEqual(['id']);
    expect(await c.get('t', ok)).toEqual(['id']);
    expect(calls).toBe(2);
  });

  it('shares one read between callers and ignores a read that a clear overtook', async () => {
    const c = new CatalogueCache<number>();
    let release!: (v: number) => void;
    let calls = 0;
    const slow = () => { calls++; return new Promise<number>((r) => { release = r; }); };
    const a = c.get('k', slow);
    const b = c.get('k', slow);
    expect(calls).toBe(1);
    c.clear();
    release(1);
    expect(await a).toBe(1);
    expect(await b).toBe(1);
    // The stale answer was not kept: a new read runs.
    expect(c.peek('k')).toBeUndefined();
    const fresh = c.get('k', () => Promise.resolve(2));
    expect(await fresh).toBe(2);
    expect(c.peek('k')).toBe(2);
  });
});

describe('completion', () => {
  it.each<[string, ReturnType<typeof completionAsk>]>([
    ['SELECT * FROM sales.', { kind: 'member', qualifiers: ['sales'], prefix: '', from: 20 }],
    ['SELECT * FROM sales.or', { kind: 'member', qualifiers: ['sales'], prefix: 'or', from: 20 }],
    ['SELECT sales.orders.', { kind: 'member', qualifiers: ['sales', 'orders'], prefix: '', from: 20 }],
    ['SELECT "My Schema".', { kind: 'member', qualifiers: ['My Schema'], prefix: '', from: 19 }],
    ['SELECT cu', { kind: 'word', prefix: 'cu', from: 7 }],
    ['SELECT ', null],
  ])('%s', (text, ask) => expect(completionAsk(text, 0)).toEqual(ask));

  it('offers each table and column once, columns named by their table', () => {
    const opts = serverOptions(['Album', 'Album'], ['Album.AlbumId', 'Track.AlbumId', 'Artist.Name']);
    expect(opts).toEqual([
      { label: 'Album', type: 'class', boost: 2 },
      { label: 'AlbumId', type: 'property', detail: 'Album, Track' },
      { label: 'Name', type: 'property', detail: 'Artist' },
    ]);
    expect(dedupeOptions([...opts, { label: 'Album', type: 'class' }])).toHaveLength(3);
  });
});

describe('danger words', () => {
  it.each([
    ['DELETE_WITHOUT_WHERE', /every row/],
    ['NON_READ_ONLY', /not read-only/],
    ['DROP', /for good/],
    ['SOMETHING_NEW', /something new/],
  ])('%s', (code, re) => {
    expect(dangerText(code)).toMatch(re);
    expect(dangerText(code)).not.toContain('_');
  });
});

describe('running statements one by one', () => {
  type R = string;
  const spans = (sql: string) => splitStatements(sql);
  const script = (answers: Record<string, ExecOutcome<R>>, confirmAnswer = true) => {
    const sent: string[] = [];
    const hooks = {
      exec: async (sql: string) => { sent.push(sql); return answers[sql] ?? { kind: 'done' as const, result: `ok:${sql}` }; },
      execConfirmed: async (sql: string, token: string) => { sent.push(`${sql} [${token}]`); return { kind: 'done' as const, result: `confirmed:${sql}` }; },
      askConfirm: async () => confirmAnswer,
      onChange: () => undefined,
    };
    return { sent, hooks };
  };

  it('gives one outcome per statement and sends each alone', async () => {
    const { sent, hooks } = script({});
    const steps = await runStatements(spans('SELECT 1; SELECT 2;\nUPDATE t SET a = 1'), hooks);
    expect(sent).toEqual(['SELECT 1', 'SELECT 2', 'UPDATE t SET a = 1']);
    expect(steps.map((s) => [s.state, s.result])).toEqual([['done', 'ok:SELECT 1'], ['done', 'ok:SELECT 2'], ['done', 'ok:UPDATE t SET a = 1']]);
    expect(steps[2].span.from).toBe(20);
  });

  it.each<[string, ExecOutcome<string>, boolean, string[], string[]]>([
    ['a failure stops the run at its statement', { kind: 'error', error: new Error('no such table') }, true,
      ['done', 'error', 'skipped'], ['SELECT 1', 'SELECT x FROM nope']],
    ['a confirmed statement runs with its token and the run goes on', { kind: 'confirm', operations: ['DROP'], token: 'tk' }, true,
      ['done', 'done', 'done'], ['SELECT 1', 'SELECT x FROM nope', 'SELECT x FROM nope [tk]', 'SELECT 3']],
    ['a refused confirmation stops the run', { kind: 'confirm', operations: ['DROP'], token: 'tk' }, false,
      ['done', 'cancelled', 'skipped'], ['SELECT 1', 'SELECT x FROM nope']],
  ])('%s', async (_n, second, answer, states, sent) => {
    const s = script({ 'SELECT x FROM nope': second }, answer);
    const steps = await runStatements(spans('SELECT 1; SELECT x FROM nope; SELECT 3'), s.hooks);
    expect(steps.map((x) => x.state)).toEqual(states);
    expect(s.sent).toEqual(sent);
  });

  it('queues a second run behind the first and names whose turn it is', async () => {
    const q = new RunQueue();
    let release!: () => void;
    const order: string[] = [];
    expect(q.blocker()).toBeNull();
    const first = q.run('Query 1', () => new Promise<void>((r) => { release = () => { order.push('1 done'); r(); }; }));
    expect(q.blocker()).toBe('Query 1');
    const second = q.run('Query 2', async () => { order.push('2 ran'); });
    await Promise.resolve();
    expect(order).toEqual([]);
    release();
    await first;
    await second;
    expect(order).toEqual(['1 done', '2 ran']);
    await Promise.resolve();
    expect(q.blocker()).toBeNull();
  });
});

describe('link to the server', () => {
  const lost = (attempt: number, since: number, long = false, desktop = false): LinkState => ({ kind: 'lost', attempt, since, long, desktop });
  it.each<[LinkState, Parameters<typeof nextLink>[1], boolean, number, LinkState]>([
    [{ kind: 'ok' }, 'unreachable', false, 5_000, lost(0, 5_000)],
    [lost(0, 5_000), 'unreachable', false, 6_000, lost(1, 5_000)],
    [lost(4, 5_000), 'unreachable', false, 34_999, lost(5, 5_000)],
    // Half a minute of failed retries: the server is likely gone or listening elsewhere.
    [lost(4, 5_000), 'unreachable', false, 35_000, lost(5, 5_000, true)],
    [lost(4, 5_000), 'unreachable', true, 36_000, lost(5, 5_000, true, true)],
    [lost(3, 5_000, true), 'ok', false, 40_000, { kind: 'ok' }],
    [{ kind: 'ok' }, 'launch-refused', true, 0, { kind: 'reopen', desktop: true }],
    [lost(6, 0, true), 'launch-refused', false, 50_000, { kind: 'reopen', desktop: false }],
    [{ kind: 'reopen', desktop: false }, 'ok', false, 0, { kind: 'reopen', desktop: false }],
  ])('%o + %s', (prev, outcome, desktop, now, next) => expect(nextLink(prev, outcome, desktop, now)).toEqual(next));
  it.each<[LinkState, number, LinkState]>([
    [lost(2, 5_000), 34_999, lost(2, 5_000)],
    [lost(2, 5_000), 35_000, lost(2, 5_000, true)],
    [lost(2, 5_000, false, true), 90_000, lost(2, 5_000, true, true)],
    [{ kind: 'ok' }, 90_000, { kind: 'ok' }],
  ])('%o at %i without a retry since', (prev, now, next) => expect(lostForLong(prev, now)).toEqual(next));
  it('keeps the same state object while the link stays fine', () => {
    const ok: LinkState = { kind: 'ok' };
    expect(nextLink(ok, 'ok', false, 0)).toBe(ok);
    expect(nextLink(ok, 'session-gone', false, 0)).toBe(ok);
  });

  it.each<[number, string, string]>([
    [0, 'The server could not be reached.', 'unreachable'],
    [502, '', 'unreachable'],
    [401, 'Missing or invalid launch secret', 'launch-refused'],
    [401, 'Session not found or expired', 'session-gone'],
    [500, 'Internal error', 'ok'],
  ])('status %i %s reads as %s', (status, message, outcome) => expect(outcomeOfFailure(status, message)).toBe(outcome));

  it('tells a browser user what to do, never the raw refusal', () => {
    expect(linkText(lost(2, 0))).toBe('Connection lost — retrying');
    // A server restarted on another port is never reached again from this address.
    expect(linkText(lost(5, 0, true))).toMatch(/Open the new launch address/i);
    expect(linkText(lost(5, 0, true, true))).toMatch(/close this window and start LumvexDB again/);
    expect(linkStatusText(lost(5, 0, true))).toBe('Connection lost — retrying');
    expect(linkText({ kind: 'reopen', desktop: false })).toMatch(/Open the new launch address/);
    expect(linkText({ kind: 'reopen', desktop: false })).not.toMatch(/secret/i);
  });
});

describe('result export', () => {
  const col = (name: string): Column => ({ name, data_type: '', nullable: true, default_value: null, is_primary_key: false });
  const cols = [col('id'), col('name'), col('blob')];
  const rows = [
    [new LosslessNumber('9007199254740993'), 'a,"b"', [1, 255]],
    [null, "it's", null],
  ];
  const binary = [false, false, true];
  it.each<[Parameters<typeof exportResult>[0], Parameters<typeof exportResult>[4], string]>([
    ['csv', 'postgres', 'id,name,blob\r\n9007199254740993,"a,""b""",0x01ff\r\n,it\'s,\r\n'],
    ['json', 'postgres', '[{"id":9007199254740993,"name":"a,\\"b\\"","blob":"0x01ff"},{"id":null,"name":"it\'s","blob":null}]'],
    ['sql', 'postgres', 'INSERT INTO "query_result" ("id", "name", "blob") VALUES (9007199254740993, \'a,"b"\', \'\\x01ff\');\nINSERT INTO "query_result" ("id", "name", "blob") VALUES (NULL, \'it\'\'s\', NULL);\n'],
    ['sql', 'mysql', 'INSERT INTO `query_result` (`id`, `name`, `blob`) VALUES (9007199254740993, \'a,"b"\', X\'01ff\');\nINSERT INTO `query_result` (`id`, `name`, `blob`) VALUES (NULL, \'it\'\'s\', NULL);\n'],
  ])('%s for %s', (format, db, text) => expect(exportResult(format, cols, rows, binary, db)).toBe(text));
});

describe('unreadable stored documents', () => {
  it.each([
    [{ key: 'shared/profile.json', kept_as: 'shared/profile.json.corrupt-20260101T000000Z' }, 'shared/profile.json (copy: shared/profile.json.corrupt-20260101T000000Z)'],
    [{ key: 'shared/profile.json', kept_as: null }, 'shared/profile.json (no copy could be kept)'],
  ])('names %j', (doc, text) => {
    expect(unreadableText(doc)).toBe(text);
  });
});
