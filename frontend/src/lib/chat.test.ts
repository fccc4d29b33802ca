import { describe, expect, it } from 'vitest';
import { chatReducer, conversation, initialChat, parseFrame, type ChatAction, type ChatState } from './chat';

const frames = (s: ChatState, ...fs: Record<string, unknown>[]) => fs.reduce((st, frame) => chatReducer(st, { type: 'frame', frame }), s);
const sent = chatReducer(initialChat, { type: 'send', content: 'How many albums?' });

describe('chat frames', () => {
  it.each<[string, Record<string, unknown>[], (s: ChatState) => unknown, unknown]>([
    ['thinking shows the busy line', [{ type: 'status', state: 'thinking' }], (s) => [s.busy, s.phase], [true, 'Thinking…']],
    ['loading_schema carries percent and phase', [{ type: 'status', state: 'loading_schema', percent: 40, phase: 'Reading columns' }], (s) => [s.phase, s.percent], ['Reading columns', 40]],
    ['ready ends the turn', [{ type: 'status', state: 'thinking' }, { type: 'status', state: 'ready' }], (s) => [s.busy, s.phase], [false, null]],
    ['chunks append to one answer', [{ type: 'chunk', content: 'Hé' }, { type: 'chunk', content: 'llo' }], (s) => s.entries.slice(1), [{ kind: 'message', role: 'assistant', content: 'Héllo', streaming: true }]],
    ['response_end closes the streamed answer with its SQL', [{ type: 'chunk', content: 'x' }, { type: 'response_end', content: 'Use ```sql\nSELECT 1\n```', sql: 'SELECT 1', model: 'm', provider: 'p' }],
      (s) => s.entries[1], { kind: 'message', role: 'assistant', content: 'Use ```sql\nSELECT 1\n```', sql: 'SELECT 1', model: 'm', provider: 'p' }],
    ['context between the chunks and response_end leaves one answer', [{ type: 'chunk', content: 'Hi' }, { type: 'context', summary: '3 tables' }, { type: 'response_end', content: 'Hi', sql: null, model: 'm', provider: 'p' }],
      (s) => s.entries.map((e) => e.kind), ['message', 'message', 'note']],
    ['a complete response stands alone', [{ type: 'response', content: 'Done', sql: null, model: 'm', provider: 'p' }], (s) => s.entries.length, 2],
    ['context and warning become notes', [{ type: 'context', summary: '11 tables' }, { type: 'warning', message: 'Only 5 sent' }], (s) => s.entries.slice(1).map((e) => e.kind === 'note' && [e.tone, e.text]), [['context', '11 tables'], ['warning', 'Only 5 sent']]],
    ['query_execute then query_result fill one entry', [{ type: 'query_execute', sql: 'SELECT 1' }, { type: 'query_result', sql: 'SELECT 1', columns: [{ name: 'a' }], rows: [[1]], execution_time_ms: 2, total_rows: 1 }],
      (s) => s.entries.slice(1), [{ kind: 'query', sql: 'SELECT 1', state: 'rows', columns: [{ name: 'a' }], rows: [[1]], totalRows: 1, ms: 2 }]],
    ['query_affected', [{ type: 'query_execute', sql: 'UPDATE t SET a=1' }, { type: 'query_affected', sql: 'UPDATE t SET a=1', affected_rows: 3, execution_time_ms: 1 }], (s) => s.entries[1].kind === 'query' && s.entries[1].affected, 3],
    ['query_error keeps the error text as text', [{ type: 'query_error', sql: 'SELECT x', error: '<b>no such column</b>' }], (s) => s.entries[1].kind === 'query' && [s.entries[1].state, s.entries[1].error], ['error', '<b>no such column</b>']],
    ['confirm_request waits with its SQL and dangers', [{ type: 'confirm_request', sql: 'DELETE FROM t', dangers: ['DELETE_WITHOUT_WHERE'] }], (s) => s.confirm, { sql: 'DELETE FROM t', dangers: ['DELETE_WITHOUT_WHERE'] }],
    ['error ends the turn; a missing provider is fatal', [{ type: 'status', state: 'thinking' }, { type: 'error', reason: 'No AI provider configured', action: 'Open Settings' }], (s) => [s.busy, s.fatal?.reason], [false, 'No AI provider configured']],
    ['other errors are not fatal', [{ type: 'error', reason: 'rate limited', action: '' }], (s) => s.fatal, null],
    ['unknown frames change nothing', [{ type: 'mystery' }], (s) => s, sent],
  ])('%s', (_n, fs, pick, want) => expect(pick(frames(sent, ...fs))).toEqual(want));
});

describe('confirmations', () => {
  const asked = frames(sent, { type: 'confirm_request', sql: 'DELETE FROM t', dangers: ['DELETE_WITHOUT_WHERE'] });
  const state = (s: ChatState) => s.entries.flatMap((e) => (e.kind === 'query' ? [e.state] : []));

  it.each<[string, ChatAction, string[]]>([
    ['approve', { type: 'answered', approved: true }, ['approved']],
    ['deny', { type: 'answered', approved: false }, ['denied']],
    ['a reconnect counts as denied', { type: 'reconnected' }, ['denied']],
    ['stop counts as denied', { type: 'stopped' }, ['denied']],
  ])('%s', (_n, action, states) => {
    const s = chatReducer(asked, action);
    expect(s.confirm).toBeNull();
    expect(state(s)).toEqual(states);
  });

  it('is never answered by itself: later frames leave it waiting', () => {
    const s = frames(asked, { type: 'status', state: 'loading_schema', percent: 1, phase: 'x' }, { type: 'chunk', content: 'hm' });
    expect(s.confirm).not.toBeNull();
  });

  it('stop says "Stopped." and ends the streaming answer', () => {
    const s = chatReducer(frames(sent, { type: 'chunk', content: 'part' }), { type: 'stopped' });
    expect(s.busy).toBe(false);
    expect(s.entries.at(-1)).toEqual({ kind: 'note', tone: 'stopped', text: 'Stopped.' });
    expect(s.entries[1]).toMatchObject({ streaming: false, content: 'part' });
  });
});

describe('what the server gets', () => {
  it('sends user and assistant turns only', () => {
    const s = frames(sent, { type: 'context', summary: 'ctx' }, { type: 'query_execute', sql: 'SELECT 1' }, { type: 'response_end', content: 'Five', sql: null, model: 'm', provider: 'p' });
    expect(conversation(s.entries)).toEqual([{ role: 'user', content: 'How many albums?' }, { role: 'assistant', content: 'Five' }]);
  });

  it.each([['{"type":"chunk"}', { type: 'chunk' }], ['[1]', null], ['nope', null], ['null', null]])('parses %s', (t, v) => expect(parseFrame(t)).toEqual(v));
});
