import { describe, expect, it } from 'vitest';
import { reconnectDelayMs, stopsReconnecting } from './backoff';
import { buildFilters, offeredOperators, splitList, type FilterDraft } from './filters';
import { captureCredentials, takeInitialCredentials } from './credentials';
import { hasLongDigitRun, LosslessNumber, parseJson, stringifyJson } from './json';
import { splitStatements, statementAt } from './sql';
import { cellKind, cellText, displayCell, toTsv } from './cells';
import { oneAtATime } from './poll';
import type { Column } from '../api/types';

describe('reconnect back-off', () => {
  it.each([
    [0, 1000],
    [1, 2000],
    [4, 16000],
    [5, 30000],
    [60, 30000],
    [1e9, 30000],
  ])('attempt %i waits %i ms', (n, ms) => expect(reconnectDelayMs(n)).toBe(ms));

  it('stops only for a missing provider', () => {
    expect(stopsReconnecting('No AI provider configured. Set LUMVEXDB_AI_API_KEY')).toBe(true);
    expect(stopsReconnecting('socket closed')).toBe(false);
  });
});

const col = (name: string, data_type: string): Column => ({ name, data_type, nullable: true, default_value: null, is_primary_key: false });
const columns = [col('id', 'INTEGER'), col('name', 'TEXT'), col('active', 'BOOLEAN')];
const draft = (column: string, operator: FilterDraft['operator'], value = '', value2 = ''): FilterDraft => ({ column, operator, value, value2 });

describe('filter building', () => {
  it.each<[string, FilterDraft, unknown]>([
    ['numbers go out typed on numeric columns', draft('id', '>', '10'), 10],
    ['text stays text on text columns', draft('name', '=', '10'), '10'],
    ['patterns are never converted', draft('id', 'LIKE', '1%'), '1%'],
    ['IS NULL carries a null value', draft('name', 'IS NULL', 'ignored'), null],
    ['IN splits its list and types each item', draft('id', 'IN', '1, 2,3'), [1, 2, 3]],
    ['quoted list items keep commas and blanks', draft('name', 'NOT IN', "'a, b', c"), ['a, b', 'c']],
    ['BETWEEN sends both bounds', draft('id', 'BETWEEN', '1', '9'), [1, 9]],
    ['booleans are read on boolean columns', draft('active', '=', 'true'), true],
    ['unsafe integers keep every digit', draft('id', '=', '9007199254740993'), new LosslessNumber('9007199254740993')],
  ])('%s', (_name, d, value) => {
    const r = buildFilters([d], columns, []);
    expect(r).toEqual({ ok: true, filters: [{ column: d.column, operator: d.operator, value }] });
  });

  it.each<[FilterDraft, string]>([
    [draft('id', '=', ''), '= needs a value'],
    [draft('id', 'BETWEEN', '1', ''), 'BETWEEN needs a lower and an upper bound'],
    [draft('nope', '=', '1'), 'Column "nope" is not in this table'],
    [draft('name', 'IN', "'open"), 'A quote in the list is not closed'],
  ])('refuses %o', (d, message) => {
    expect(buildFilters([draft('', '='), d], columns, [])).toEqual({ ok: false, index: 1, message });
  });

  it('skips lines without a column', () => {
    expect(buildFilters([draft('', '=', 'x')], columns, [])).toEqual({ ok: true, filters: [] });
  });

  it('offers only operators the server reads, in engine order', () => {
    expect(offeredOperators(['=', 'GLOB', 'LIKE', 'IS NULL'])).toEqual(['=', 'LIKE', 'IS NULL']);
    expect(offeredOperators([])).toHaveLength(14);
  });

  it('splits lists with doubled quotes', () => {
    expect(splitList("'it''s', x")).toEqual(["it's", 'x']);
  });
});

function fakeWindow(href: string) {
  const url = new URL(href);
  const w = {
    location: { pathname: url.pathname, search: url.search, hash: url.hash },
    history: {
      state: null,
      replaced: null as string | null,
      replaceState(_s: unknown, _t: string, u: string) {
        this.replaced = u;
      },
    },
  };
  return w as unknown as Window & { history: { replaced: string | null }; __QDB_INITIAL_CREDENTIALS?: string };
}

describe('URL-login credentials stripping', () => {
  it.each([
    ['http://h/?credentials=eyJ0eXBlIjoi%2Bx%3D%3D&theme=dark', 'eyJ0eXBlIjoi+x==', '/?theme=dark'],
    ['http://h/?force=1&credentials=ab+c=&tab=query', 'ab+c=', '/?force=1&tab=query'],
    ['http://h/explorer#credentials=abc', 'abc', '/explorer'],
    ['http://h/#tab=data&credentials=abc', 'abc', '/#tab=data'],
    ['http://h/?a=1#/login?credentials=xyz&b=2', 'xyz', '/?a=1#/login?b=2'],
    ['http://h/?credentials=q#credentials=f', 'q', '/'],
  ])('%s gives %s and leaves %s', (href, value, rest) => {
    const w = fakeWindow(href);
    captureCredentials(w);
    expect(w.__QDB_INITIAL_CREDENTIALS).toBe(value);
    expect(w.history.replaced).toBe(rest);
    expect(takeInitialCredentials(w)).toBe(value);
    expect(w.__QDB_INITIAL_CREDENTIALS).toBeUndefined();
  });

  it('leaves an address without credentials alone', () => {
    const w = fakeWindow('http://h/?theme=light#x');
    captureCredentials(w);
    expect(w.history.replaced).toBeNull();
    expect(takeInitialCredentials(w)).toBeNull();
  });

  it('survives being turned into inline script text', () => {
    const w = fakeWindow('http://h/?credentials=zz');
    new Function('win', `(${captureCredentials.toString()})(win)`)(w);
    expect(w.__QDB_INITIAL_CREDENTIALS).toBe('zz');
  });
});

describe('lossless JSON', () => {
  it('keeps integers beyond 2^53 as text and the rest as numbers', () => {
    const v = parseJson('{"a":[-9223372036854775808,12345678901234567,1.25e3,"9999999999999999\\n"],"b":{}}') as {
      a: unknown[];
    };
    expect(v.a).toEqual([new LosslessNumber('-9223372036854775808'), new LosslessNumber('12345678901234567'), 1250, '9999999999999999\n']);
    expect(stringifyJson(v)).toBe('{"a":[-9223372036854775808,12345678901234567,1250,"9999999999999999\\n"],"b":{}}');
  });

  it.each<[string, boolean]>([
    ['[123456789012345]', false],
    ['[1234567890123456]', true],
    ['[123456789012345,1234567890]', false],
    ['{"a":"x1234567890123456"}', true],
    ['[1.23456789012345e15]', false],
    ['', false],
  ])('%s takes the lossless reader: %s', (text, slow) => expect(hasLongDigitRun(text)).toBe(slow));

  const L = (t: string) => new LosslessNumber(t);
  it.each<[string, unknown]>([
    ['{"k12345678901234567":12345678901234567}', { k12345678901234567: L('12345678901234567') }],
    ['["a\\"12345678901234567",[{"x":[-12345678901234567]}]]', ['a"12345678901234567', [{ x: [L('-12345678901234567')] }]]],
    ['[12345678901234567.5,1.2345678901234567e3,1e-17,9007199254740991,9007199254740993]', [12345678901234567.5, 1234.5678901234567, 1e-17, 9007199254740991, L('9007199254740993')]],
    ['["\\u0000",12345678901234567]', ['\u0000', L('12345678901234567')]],
    ['{"s":"x\\\\","n":12345678901234567}', { s: 'x\\', n: L('12345678901234567') }],
  ])('reads %s exactly', (text, value) => expect(parseJson(text)).toStrictEqual(value));

  it.each(['[1,]', '{"a" 1}', '"open', '[1] x', '[01234567890123456789]', '[-012345678901234567]', '[12345678901234567'])('refuses %s', (bad) => {
    expect(() => parseJson(bad + ' 1234567890123456789')).toThrow();
  });
});

describe('statement splitting', () => {
  const sql = "select ';' as a; -- c;\nupdate t set x = $$;$$ where y = \"q;\";\n\n/* tail; */";
  it('cuts at semicolons outside quotes and comments', () => {
    expect(splitStatements(sql).map((s) => s.text)).toEqual([
      "select ';' as a",
      '-- c;\nupdate t set x = $$;$$ where y = "q;"',
    ]);
  });
  it('finds the statement under the cursor', () => {
    expect(statementAt(sql, 3)?.text).toBe("select ';' as a");
    expect(statementAt(sql, sql.indexOf('update') + 2)?.text).toMatch(/^-- c;\nupdate/);
    expect(statementAt(sql, sql.length)?.text).toMatch(/update/);
  });
});

describe('cells', () => {
  it.each([
    [null, false, 'null', 'NULL', ''],
    [true, false, 'bool', 'true', 'true'],
    [new LosslessNumber('9223372036854775807'), false, 'number', '9223372036854775807', '9223372036854775807'],
    ['a\nb', false, 'text', 'a ↵ b', 'a\nb'],
    [[0, 127, 255], true, 'bytes', '0x007fff', '0x007fff'],
    [[0, 127, 255], false, 'json', '[0,127,255]', '[0,127,255]'],
    [{ k: 'v' }, false, 'json', '{"k":"v"}', '{"k":"v"}'],
  ])('%o (binary %s) is %s', (v, bin, kind, shown, copied) => {
    const k = cellKind(v, bin);
    expect(k).toBe(kind);
    expect(displayCell(v, k)).toBe(shown);
    expect(cellText(v, k)).toBe(copied);
  });

  it('quotes tab-separated fields that hold tabs, quotes or line breaks', () => {
    expect(toTsv(['a', 'b'], [['x\ty', 'say "hi"'], ['', 'z']])).toBe('a\tb\n"x\ty"\t"say ""hi"""\n\tz');
  });
});

describe('polls one at a time', () => {
  it('shares the call in flight and starts a new one only after it settled, also after a failure', async () => {
    const pending: Array<{ ok: (v: number) => void; fail: (e: Error) => void }> = [];
    let calls = 0;
    const poll = oneAtATime(() => {
      calls += 1;
      return new Promise<number>((ok, fail) => pending.push({ ok, fail }));
    });
    const a = poll();
    const b = poll();
    expect(calls).toBe(1);
    expect(b).toBe(a);
    pending[0].ok(7);
    await expect(a).resolves.toBe(7);
    const c = poll();
    expect(calls).toBe(2);
    pending[1].fail(new Error('down'));
    await expect(c).rejects.toThrow('down');
    void poll();
    expect(calls).toBe(3);
  });

  it('runs once more after the call in flight for fresh calls, and shares that run', async () => {
    const pending: Array<(v: number) => void> = [];
    let calls = 0;
    const poll = oneAtATime(() => {
      calls += 1;
      return new Promise<number>((ok) => pending.push(ok));
    });
    const tick = poll();
    const after = poll(true);
    const again = poll(true);
    expect(again).toBe(after);
    expect(poll()).toBe(tick);
    expect(calls).toBe(1);
    pending[0](1);
    await expect(tick).resolves.toBe(1);
    await new Promise((done) => setTimeout(done, 0));
    expect(calls).toBe(2);
    pending[1](2);
    await expect(after).resolves.toBe(2);
  });
});
