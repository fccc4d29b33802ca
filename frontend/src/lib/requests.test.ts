import { beforeEach, describe, expect, it, vi } from 'vitest';
import { buildConnectRequest, initialForm, type FormState } from './connectForm';
import { valueForColumn } from '../components/Dialogs';
import { pageQueryString } from '../api';
import { LosslessNumber } from './json';
import type { Column } from '../api/types';

beforeEach(() => {
  const store = new Map<string, string>();
  vi.stubGlobal('localStorage', {
    getItem: (k: string) => store.get(k) ?? null,
    setItem: (k: string, v: string) => store.set(k, v),
    removeItem: (k: string) => store.delete(k),
  });
});

const form = (p: Partial<FormState>): FormState => ({ ...initialForm(), ...p });

describe('connect request', () => {
  it('sends a plain PostgreSQL form with only the time-out among the options', () => {
    expect(buildConnectRequest(form({ host: ' db1 ', port: '6543', username: 'me', password: 'pw', database: 'shop' }))).toEqual({
      type: 'postgres', host: 'db1', port: 6543, username: 'me', password: 'pw', database: 'shop', ssl_mode: 'prefer',
      hosts: null, advanced_options: { driver: 'postgres', connect_timeout_secs: 15 },
    });
  });

  it.each<[string, Partial<FormState>, unknown]>([
    ['postgres choices that differ from the defaults', { pgTarget: 'read-write', loadBalance: 'random', timeout: '5' },
      { driver: 'postgres', connect_timeout_secs: 5, target_session_attrs: 'read-write', load_balance_hosts: 'random' }],
    ['SQL Server Windows login without encryption', { kind: 'mssql', msAuth: 'windows', msEncrypt: false, msFailover: 'db2' },
      { driver: 'mssql', connect_timeout_secs: 15, failover_partner: 'db2', encrypt: false, auth_mode: 'windows' }],
    ['SQL Server defaults', { kind: 'mssql' }, { driver: 'mssql', connect_timeout_secs: 15 }],
    ['Oracle thick mode with a CA file', { kind: 'oracle', oraMode: 'thick', oraTls: 'ca-file', oraCaPath: '/ca.pem' },
      { driver: 'oracle', connect_timeout_secs: 15, driver_mode: 'thick', proxy_tls_verify: 'ca-file', proxy_tls_ca_path: '/ca.pem' }],
    ['Redshift, which has no options', { kind: 'redshift' }, null],
  ])('%s', (_n, p, options) => {
    expect(buildConnectRequest(form(p)).advanced_options).toEqual(options);
  });

  it.each<[string, Partial<FormState>, unknown, string]>([
    ['direct Oracle TLS is its own choice', { kind: 'oracle', sslMode: 'disable', oraSslMode: 'require' }, null, 'require'],
    ['no proxy TLS drops the certificate check', { kind: 'oracle', oraProxySsl: false, oraTls: 'ca-file', oraCaPath: '/ca.pem' }, undefined, 'prefer'],
    ['proxy TLS keeps it', { kind: 'oracle', oraProxySsl: true, oraTls: 'self-signed' }, 'self-signed', 'prefer'],
    ['other engines keep the shared choice', { kind: 'postgres', sslMode: 'disable', oraSslMode: 'require' }, null, 'disable'],
  ])('%s', (_n, p, verify, ssl) => {
    const r = buildConnectRequest(form(p));
    expect(r.ssl_mode).toBe(ssl);
    if (verify !== null) expect((r.advanced_options as { proxy_tls_verify?: string }).proxy_tls_verify).toBe(verify);
  });

  it('remembers the Oracle TLS choices', () => {
    localStorage.setItem('lumvexdb.connect.oracleDirectSslMode', 'disable');
    localStorage.setItem('lumvexdb.connect.oracleProxyUseSsl', 'false');
    expect(initialForm()).toMatchObject({ oraSslMode: 'disable', oraProxySsl: false });
    localStorage.setItem('lumvexdb.connect.oracleDirectSslMode', 'bogus');
    localStorage.removeItem('lumvexdb.connect.oracleProxyUseSsl');
    expect(initialForm()).toMatchObject({ oraSslMode: 'prefer', oraProxySsl: true });
  });

  it('lists the hosts of a multi-host form in order and takes the first as host', () => {
    const r = buildConnectRequest(form({ multiHost: true, hosts: [{ host: 'a', port: '' }, { host: ' ', port: '1' }, { host: 'b', port: '5433' }] }));
    expect(r.host).toBe('a');
    expect(r.hosts).toEqual([{ host: 'a', port: null }, { host: 'b', port: 5433 }]);
  });

  it('sends a SQLite path as the host and nothing else', () => {
    expect(buildConnectRequest(form({ kind: 'sqlite', host: '/data/app.db', username: 'x' }))).toEqual({ type: 'sqlite', host: '/data/app.db' });
  });

  it('puts the database asked for after MISSING_DATABASE into the retry', () => {
    expect(buildConnectRequest(form({ database: '' }), ' sales ').database).toBe('sales');
  });

  it.each<[Partial<FormState>, string]>([
    [{ port: '70000' }, 'is not a port number'],
    [{ host: '' }, 'Enter a host name or address'],
    [{ kind: 'sqlite', host: '' }, 'Enter the path of the SQLite database file'],
    [{ multiHost: true, hosts: [{ host: '', port: '' }] }, 'Add at least one host'],
    [{ timeout: '1.5' }, 'whole number of seconds'],
  ])('refuses %o', (p, message) => {
    expect(() => buildConnectRequest(form(p))).toThrow(message);
  });
});

describe('edited values', () => {
  const c = (data_type: string): Column => ({ name: 'x', data_type, nullable: true, default_value: null, is_primary_key: false });
  it.each<[string, string, boolean, unknown]>([
    ['integer', '42', false, 42],
    ['integer', '9223372036854775807', false, new LosslessNumber('9223372036854775807')],
    ['integer', 'forty', false, 'forty'],
    ['numeric(10,2)', '1.50', false, 1.5],
    ['boolean', 'false', false, false],
    ['jsonb', '{"a":[1,2]}', false, { a: [1, 2] }],
    ['jsonb', 'not json', false, 'not json'],
    ['text', '007', false, '007'],
    ['text', 'ignored', true, null],
  ])('%s column, text %s (null %s)', (type, text, isNull, value) => {
    expect(valueForColumn(text, isNull, c(type), [])).toEqual(value);
  });
});

describe('table page address', () => {
  it('carries page, size and the filters as exact JSON', () => {
    const q = new URLSearchParams(pageQueryString({ page: 3, page_size: 20, filters: [{ column: 'id', operator: 'IN', value: [new LosslessNumber('9007199254740993'), 2] }] }));
    expect(q.get('page')).toBe('3');
    expect(q.get('page_size')).toBe('20');
    expect(q.get('filters')).toBe('[{"column":"id","operator":"IN","value":[9007199254740993,2]}]');
  });
  it('leaves filters and sort out when there are none', () => {
    expect(pageQueryString({ page: 1, page_size: 50, filters: [] })).toBe('page=1&page_size=50');
    expect(pageQueryString({ page: 1, page_size: 50, filters: [], sort: [] })).toBe('page=1&page_size=50');
  });
  it('carries the sort as JSON text beside the filters', () => {
    const q = new URLSearchParams(pageQueryString({ page: 2, page_size: 50, filters: [{ column: 'a', operator: '=', value: 1 }], sort: [{ column: 'Track Id', direction: 'desc' }] }));
    expect(q.get('sort')).toBe('[{"column":"Track Id","direction":"desc"}]');
    expect(q.get('filters')).toBe('[{"column":"a","operator":"=","value":1}]');
  });
});
