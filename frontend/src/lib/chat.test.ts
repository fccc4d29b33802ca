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
    ['confirm_request waits with its SQL, dangers and id', [{ type: 'confirm_request', request_id: 'r1', sql: 'DELETE FROM t', dangers: ['DELETE_WITHOUT_WHERE'] }], (s) => s.confirm, { sql: 'DELETE FROM t', dangers: ['DELETE_WITHOUT_WHERE'], requestId: 'r1' }],
    ['error ends the turn; a missing provider is fatal', [{ type: 'status', state: 'thinking' }, { type: 'error', reason: 'No AI provider configured', action: 'Open Settings' }], (s) => [s.busy, s.fatal?.reason], [false, 'No AI provider configured']],
    ['other errors are not fatal', [{ type: 'error', reason: 'rate limited', action: '' }], (s) => s.fatal, null],
    ['unknown frames change nothing', [{ type: 'mystery' }], (s) => s, sent],
  ])('%s', (_n, fs, pick, want) => expect(pick(frames(sent, ...fs))).toEqual(want));
});

describe('confirmations', () => {
  const asked = frames(sent, { type: 'confirm_request', request_id: 'r1', sql: 'DELETE FROM t', dangers: ['DELETE_WITHOUT_WHERE'] });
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

  it.each<[string, Record<string, unknown>, string[], boolean]>([
    ['its own id expires the prompt and the turn goes on', { type: 'error', request_id: 'r1', reason: 'This approval request has expired: the statement did not run', action: 'Ask the assistant again' }, ['expired'], true],
    ['another id leaves the prompt waiting', { type: 'error', request_id: 'old', reason: 'This approval request has expired: the statement did not run', action: '' }, ['asked'], false],
  ])('an unmatched answer: %s', (_n, frame, states, cleared) => {
    const s = frames(chatReducer(asked, { type: 'frame', frame: { type: 'status', state: 'thinking' } }), frame);
    expect(s.confirm === null).toBe(cleared);
    expect(state(s)).toEqual(states);
    expect(s.busy).toBe(true);
    expect(s.entries.at(-1)).toMatchObject({ kind: 'note', tone: 'warning', text: 'This approval request has expired: the statement did not run' });
  });

  it('stop says "Stopped." and ends the streaming answer', () => {
    const s = chatReducer(frames(sent, { type: 'chunk', content: 'part' }), { type: 'stopped' });
    expect(s.busy).toBe(false);
    expect(s.entries.at(-1)).toEqual({ kind: 'note', tone: 'stopped', text: 'Stopped.' });
    expect(s.entries[1]).toMatchObject({ streaming: false, content: 'part' });
  });
});

describe('agent turns', () => {
  const agentSent = chatReducer(initialChat, { type: 'send', content: 'Fix row 1', agent: true });
  const run = frames(agentSent,
    { type: 'status', state: 'thinking' },
    { type: 'chunk', content: 'Changing:' }, { type: 'chunk', content: '\n```sql\nUPDATE t SET a = 1\n```' },
    { type: 'query_execute', sql: 'UPDATE t SET a = 1' },
    { type: 'query_affected', sql: 'UPDATE t SET a = 1', affected_rows: 1, execution_time_ms: 2 },
    { type: 'chunk', content: 'The row ' }, { type: 'chunk', content: 'is updated.' },
    { type: 'response_end', content: 'The row is updated.', model: 'm', provider: 'p' });
  const answers = (s: ChatState) => s.entries.flatMap((e) => (e.kind === 'message' && e.role === 'assistant' ? [e.content] : []));

  it('keeps the first answer when the follow-up arrives', () => {
    expect(answers(run)).toEqual(['Changing:\n```sql\nUPDATE t SET a = 1\n```', 'The row is updated.']);
    expect(run.entries.map((e) => e.kind)).toEqual(['message', 'message', 'query', 'message']);
  });

  it('sends the answers of one turn as one assistant message', () => {
    expect(conversation(run.entries)).toEqual([
      { role: 'user', content: 'Fix row 1' },
      { role: 'assistant', content: 'Changing:\n```sql\nUPDATE t SET a = 1\n```\n\nThe row is updated.' },
    ]);
  });

  it.each<[string, boolean, string, string | null, boolean]>([
    ['a chat answer with a sql block offers what the server found', false, 'Use ```sql\nSELECT 1\n```', 'SELECT 1', false],
    ['a plain SQL chat answer is offered whole', false, 'SELECT count(*) FROM Genre', 'SELECT count(*) FROM Genre', false],
    ['a block tagged another way that reads as SQL is offered', false, 'Here:\n```postgresql\nSELECT 2\n```', 'SELECT 2', false],
    ['prose offers nothing', false, 'Select a table first, then ask again.', null, false],
    ['prose that names a clause offers nothing', false, 'Delete from the list what you do not need.', null, false],
    ['an agent answer of plain SQL is offered and said not to have run', true, 'UPDATE t SET a = 2 WHERE id = 1', 'UPDATE t SET a = 2 WHERE id = 1', true],
    ['an agent answer of prose says nothing more', true, 'All done.', null, false],
  ])('%s', (_n, agent, content, sql, note) => {
    const start = chatReducer(initialChat, { type: 'send', content: 'q', agent });
    const serverSql = !agent && content.includes('```sql') ? 'SELECT 1' : null;
    const s = frames(start, { type: 'response_end', content, ...(agent ? {} : { sql: serverSql }), model: 'm', provider: 'p' });
    expect(s.entries.find((e) => e.kind === 'message' && e.role === 'assistant')).toMatchObject({ sql });
    expect(s.entries.some((e) => e.kind === 'note' && e.text.startsWith('Not run:'))).toBe(note);
  });
});

describe('what the server gets', () => {
  it('sends user and assistant turns only', () => {
    const s = frames(sent, { type: 'context', summary: 'ctx' }, { type: 'query_execute', sql: 'SELECT 1' }, { type: 'response_end', content: 'Five', sql: null, model: 'm', provider: 'p' });
    expect(conversation(s.entries)).toEqual([{ role: 'user', content: 'How many albums?' }, { role: 'assistant', content: 'Five' }]);
  });

  it.each([['{"type":"chunk"}', { type: 'chunk' }], ['[1]', null], ['nope', null], ['null', null]])('parses %s', (t, v) => expect(parseFrame(t)).toEqual(v));
});
