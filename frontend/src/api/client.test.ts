import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError, apiEvents, call, endsSessionOn401, readFailure } from './client';
import { data, query, session } from './index';
import { LosslessNumber } from '../lib/json';

type Reply = { status: number; body: string };
let replies: Reply[];
let sent: { url: string; init: RequestInit }[];

beforeEach(() => {
  replies = [];
  sent = [];
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    sent.push({ url, init });
    const r = replies.shift() ?? { status: 200, body: '{"data":null}' };
    return new Response(r.body, { status: r.status });
  });
  vi.stubGlobal('window', new EventTarget());
});
afterEach(() => vi.unstubAllGlobals());

function reply(status: number, body: unknown) {
  replies.push({ status, body: typeof body === 'string' ? body : JSON.stringify(body) });
}

describe('request shape', () => {
  it('sends JSON to /api plus the route path with same-origin credentials', async () => {
    reply(200, { data: { type: 'affected', affected_rows: 1, execution_time_ms: 3 } });
    const r = await query.run('DELETE FROM t', 'main');
    expect(r).toEqual({ type: 'affected', affected_rows: 1, execution_time_ms: 3 });
    expect(sent[0].url).toBe('/api/query');
    expect(sent[0].init.method).toBe('POST');
    expect((sent[0].init.headers as Record<string, string>)['Content-Type']).toBe('application/json');
    expect(sent[0].init.credentials).toBe('same-origin');
    expect(JSON.parse(sent[0].init.body as string)).toEqual({ sql: 'DELETE FROM t', schema: 'main' });
  });

  it('reads health and the download stash without the data envelope', async () => {
    reply(200, { status: 'ok', version: '1.2.3', standalone: true });
    reply(200, { id: 'abc' });
    expect((await session.health()).version).toBe('1.2.3');
    expect(await data.stash('t.csv', 'a,b')).toEqual({ id: 'abc' });
  });

  it('encodes schema and table names as single path segments', async () => {
    reply(200, { data: { columns: [], rows: [], total_rows: 0, truncated: false, execution_time_ms: 0 } });
    await data.page('my schema', 'a/b?c', { page: 2, page_size: 50, filters: [{ column: 'x', operator: '=', value: 1 }] });
    const url = new URL(sent[0].url, 'http://h');
    expect(url.pathname).toBe('/api/data/my%20schema/a%2Fb%3Fc');
    expect(url.searchParams.get('page')).toBe('2');
    expect(JSON.parse(url.searchParams.get('filters')!)).toEqual([{ column: 'x', operator: '=', value: 1 }]);
  });

  it('sends a primary key of a 64-bit integer without rounding it', async () => {
    reply(200, { data: { deleted: true } });
    await data.remove('s', 't', { id: new LosslessNumber('9223372036854775807') });
    expect(sent[0].init.body).toBe('{"primary_key":{"id":9223372036854775807},"confirm":true}');
  });

  it('keeps 64-bit integers of result rows exact', async () => {
    replies.push({ status: 200, body: '{"data":{"rows":[[9223372036854775807,1.5,"x"]]}}' });
    const r = await call<{ rows: unknown[][] }>('GET', '/x');
    expect(r.rows[0][0]).toEqual(new LosslessNumber('9223372036854775807'));
    expect(r.rows[0].slice(1)).toEqual([1.5, 'x']);
  });
});

describe('failure envelopes', () => {
  it.each([
    [
      409,
      { error: { code: 'CONFIRMATION_REQUIRED', message: 'Confirmation required for dangerous operation', status: 409, operations: ['DELETE without WHERE'], confirmation_token: 'tok' } },
      'CONFIRMATION_REQUIRED',
      'Confirmation required for dangerous operation',
      { operations: ['DELETE without WHERE'], confirmation_token: 'tok' },
    ],
    [
      502,
      { error: { code: 'AI_SERVICE_ERROR', reason: 'quota', action: 'Check the plan', status: 502 } },
      'AI_SERVICE_ERROR',
      'quota — Check the plan',
      { reason: 'quota', action: 'Check the plan' },
    ],
    [415, 'Expected request with `Content-Type: application/json`', 'HTTP_415', 'Expected request with `Content-Type: application/json`', {}],
    [500, '', 'HTTP_500', 'Request failed (500)', {}],
  ])('status %i is read into code, message and extras', (status, body, code, message, details) => {
    const e = readFailure(status, typeof body === 'string' ? body : JSON.stringify(body));
    expect(e.code).toBe(code);
    expect(e.message).toBe(message);
    expect(e.details).toEqual(details);
  });
});

describe('session reactions', () => {
  it.each([
    ['/query', true],
    ['/data/s/t?page=1', true],
    ['/connect', false],
    ['/auth/url-login', false],
    ['/connections/saved/abc/connect', false],
    ['/connections/saved-public/abc/connect', false],
    ['/lock/unlock', false],
  ])('401 on %s ends the session: %s', (path, ends) => {
    expect(endsSessionOn401(path)).toBe(ends);
  });

  it('announces the end of the session on 401 and the lock on 423', async () => {
    const seen: string[] = [];
    apiEvents.addEventListener('session-ended', () => seen.push('ended'));
    apiEvents.addEventListener('locked', () => seen.push('locked'));
    reply(401, { error: { code: 'SESSION_NOT_FOUND', message: 'Session not found or expired', status: 401 } });
    await expect(query.history()).rejects.toBeInstanceOf(ApiError);
    reply(401, { error: { code: 'INVALID_CREDENTIALS', message: 'Invalid username or password', status: 401 } });
    await expect(session.connect({ type: 'postgres', host: 'h' })).rejects.toThrow('Invalid username or password');
    reply(423, { error: { code: 'LOCKED', message: 'App is locked', status: 423 } });
    await expect(query.history()).rejects.toThrow('App is locked');
    expect(seen).toEqual(['ended', 'locked']);
  });

  it('raises the missing-database page event with the record details', async () => {
    const got: unknown[] = [];
    (window as EventTarget).addEventListener('lumvexdb-missing-database', (e) => got.push((e as CustomEvent).detail));
    reply(400, {
      error: { code: 'MISSING_DATABASE', message: 'PostgreSQL connections require a database name', status: 400, db_type: 'postgres', record_title: 'Prod', vault_name: null, record_type: 'pamDatabase' },
    });
    await expect(session.connect({ type: 'postgres', host: 'h' })).rejects.toMatchObject({ code: 'MISSING_DATABASE' });
    expect(got).toEqual([
      { dbType: 'postgres', recordTitle: 'Prod', vaultName: null, recordType: 'pamDatabase', message: 'PostgreSQL connections require a database name' },
    ]);
  });

  it('reports an unreachable server as a network error', async () => {
    vi.stubGlobal('fetch', async () => {
      throw new TypeError('Failed to fetch');
    });
    await expect(session.current()).rejects.toMatchObject({ code: 'NETWORK', status: 0 });
  });
});
