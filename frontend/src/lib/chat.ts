// The AI panel's conversation, as a reducer over the socket's frames and the
// user's actions. Text from the assistant and from the database stays data:
// the panel renders it through React, never as HTML.
export type ChatRole = 'user' | 'assistant';

export type ChatEntry =
  | { kind: 'message'; role: ChatRole; content: string; sql?: string | null; model?: string; provider?: string; streaming?: boolean }
  | { kind: 'query'; sql: string; state: 'running' | 'rows' | 'affected' | 'error' | 'denied' | 'approved' | 'asked' | 'expired'; columns?: { name: string }[]; rows?: unknown[][]; totalRows?: number | null; affected?: number; error?: string; ms?: number; dangers?: string[] }
  | { kind: 'note'; tone: 'context' | 'warning' | 'error' | 'stopped'; text: string };

export interface ChatState {
  entries: ChatEntry[];
  busy: boolean;
  phase: string | null;
  percent: number | null;
  // The statement waiting for the user's answer, with the id the answer must carry; never
  // approved by default.
  confirm: { sql: string; dangers: string[]; requestId: string } | null;
  // The running turn lets the assistant run statements.
  agentTurn: boolean;
  // Set by an "error" frame whose reason means reconnecting is pointless.
  fatal: { reason: string; action: string } | null;
}

export const initialChat: ChatState = { entries: [], busy: false, phase: null, percent: null, confirm: null, fatal: null, agentTurn: false };

export type ChatAction =
  | { type: 'frame'; frame: Record<string, unknown> }
  | { type: 'send'; content: string; agent?: boolean }
  | { type: 'answered'; approved: boolean }
  | { type: 'reconnected' }
  | { type: 'stopped' }
  | { type: 'clear' };

const str = (v: unknown): string => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));

// The answer being written in this turn: notes and queries may come after its
// chunks ("context" arrives before "response_end").
function lastStreaming(entries: ChatEntry[]): number {
  for (let i = entries.length - 1; i >= 0; i--) {
    const e = entries[i];
    if (e.kind !== 'message') continue;
    return e.role === 'assistant' && e.streaming ? i : -1;
  }
  return -1;
}

// A text that reads as one statement rather than a sentence that starts with a SQL word:
// the clause that makes each kind a statement, and no full stop at the end.
const STATEMENT = [
  /^select\s(?:[\s\S]*\bfrom\b|\s*[^\s]+\s*;?$)/i,
  /^with\s+(?:recursive\s+)?[\w"]+(?:\s*\([^)]*\))?\s+as\s*(?:not\s+)?(?:materialized\s*)?\(/i,
  /^insert\s+into\s/i,
  /^update\s+[\w".]+\s+set\s/i,
  /^delete\s+from\s/i,
  /^(?:create|drop|alter)\s+(?:or\s+replace\s+)?(?:unique\s+|temp(?:orary)?\s+|materialized\s+)?(?:table|view|index|schema|database|function|procedure|trigger|sequence|type|role|user)\b/i,
  /^(?:show|explain|describe)\s+\S/i,
  /^truncate\s+(?:table\s+)?[\w".]+\s*;?$/i,
];

function readsAsStatement(text: string): boolean {
  return !/\.\s*$/.test(text) && STATEMENT.some((re) => re.test(text));
}

// SQL the page can offer from an answer whose text the server found no ```sql block in: the
// first fenced block (of any tag) that reads as a statement, else the whole answer when it
// is nothing but a statement.
export function sqlOfAnswer(content: string): string | null {
  const fence = /```[^\n`]*\n([\s\S]*?)```/g;
  for (let m = fence.exec(content); m; m = fence.exec(content)) {
    const body = m[1].trim();
    if (readsAsStatement(body)) return body;
  }
  const whole = content.trim();
  return !whole.includes('```') && readsAsStatement(whole) ? whole : null;
}

function finishAnswer(s: ChatState, f: Record<string, unknown>): ChatState {
  const entries = [...s.entries];
  const i = lastStreaming(entries);
  const content = typeof f.content === 'string' ? f.content : i >= 0 ? (entries[i] as { content: string }).content : '';
  const found = typeof f.sql === 'string' ? f.sql : null;
  const offered = found ?? sqlOfAnswer(content);
  const msg: ChatEntry = {
    kind: 'message', role: 'assistant', content,
    sql: offered,
    model: str(f.model) || undefined, provider: str(f.provider) || undefined,
  };
  if (i >= 0) entries[i] = msg;
  else entries.push(msg);
  // The agent runs only a statement in a ```sql block, and none from its closing answer.
  if (s.agentTurn && offered) {
    entries.push({ kind: 'note', tone: 'warning', text: 'Not run: the assistant runs only SQL in a fenced block tagged sql, one statement per step. Use Insert or Run to run this one yourself.' });
  }
  return { ...s, entries };
}

// A streamed answer ends where the agent turns to a statement: what follows is a new answer.
function closeStreaming(entries: ChatEntry[]): ChatEntry[] {
  return entries.map((e) => (e.kind === 'message' && e.streaming ? { ...e, streaming: false } : e));
}

// The last query entry for this statement that is still open.
function openQuery(entries: ChatEntry[], sql: string): number {
  for (let i = entries.length - 1; i >= 0; i--) {
    const e = entries[i];
    if (e.kind === 'query' && e.sql === sql && (e.state === 'running' || e.state === 'asked' || e.state === 'approved')) return i;
  }
  return -1;
}

function settleQuery(s: ChatState, sql: string, patch: Partial<Extract<ChatEntry, { kind: 'query' }>>): ChatState {
  const entries = closeStreaming(s.entries);
  const i = openQuery(entries, sql);
  if (i >= 0) entries[i] = { ...(entries[i] as Extract<ChatEntry, { kind: 'query' }>), ...patch };
  else entries.push({ kind: 'query', sql, state: 'running', ...patch });
  return { ...s, entries };
}

export function chatReducer(s: ChatState, a: ChatAction): ChatState {
  switch (a.type) {
    case 'send':
      return { ...s, busy: true, fatal: null, agentTurn: !!a.agent, entries: [...s.entries, { kind: 'message', role: 'user', content: a.content }] };
    case 'clear':
      return { ...initialChat };
    case 'answered': {
      if (!s.confirm) return s;
      const next = settleQuery(s, s.confirm.sql, { state: a.approved ? 'approved' : 'denied' });
      return { ...next, confirm: null };
    }
    case 'reconnected':
    case 'stopped': {
      // The server forgot the question with the old socket: it counts as denied.
      let next = s;
      if (s.confirm) next = { ...settleQuery(s, s.confirm.sql, { state: 'denied' }), confirm: null };
      const entries = next.entries.map((e) => (e.kind === 'message' && e.streaming ? { ...e, streaming: false } : e));
      if (a.type === 'stopped') entries.push({ kind: 'note', tone: 'stopped', text: 'Stopped.' });
      return { ...next, entries, busy: false, phase: null, percent: null };
    }
    case 'frame':
      return applyFrame(s, a.frame);
  }
}

function applyFrame(s: ChatState, f: Record<string, unknown>): ChatState {
  switch (f.type) {
    case 'status': {
      const state = str(f.state);
      if (state === 'loading_schema') return { ...s, busy: true, phase: str(f.phase) || 'Reading the schema', percent: typeof f.percent === 'number' ? f.percent : null };
      if (state === 'thinking') return { ...s, busy: true, phase: 'Thinking…', percent: null };
      // "ready" or any other state ends the thinking display.
      const entries = s.entries.map((e) => (e.kind === 'message' && e.streaming ? { ...e, streaming: false } : e));
      return { ...s, entries, busy: state === 'ready' ? false : s.busy, phase: null, percent: null };
    }
    case 'context':
      return { ...s, entries: [...s.entries, { kind: 'note', tone: 'context', text: str(f.summary) }] };
    case 'warning':
      return { ...s, entries: [...s.entries, { kind: 'note', tone: 'warning', text: str(f.message) }] };
    case 'chunk': {
      const entries = [...s.entries];
      const i = lastStreaming(entries);
      if (i >= 0) {
        const e = entries[i] as Extract<ChatEntry, { kind: 'message' }>;
        entries[i] = { ...e, content: e.content + str(f.content) };
      } else entries.push({ kind: 'message', role: 'assistant', content: str(f.content), streaming: true });
      return { ...s, entries, phase: null, percent: null };
    }
    case 'response_end':
    case 'response':
      return finishAnswer(s, f);
    case 'query_execute':
      return settleQuery(s, str(f.sql), { state: 'running' });
    case 'query_result':
      return settleQuery(s, str(f.sql), {
        state: 'rows',
        columns: Array.isArray(f.columns) ? (f.columns as { name: string }[]) : [],
        rows: Array.isArray(f.rows) ? (f.rows as unknown[][]) : [],
        totalRows: typeof f.total_rows === 'number' ? f.total_rows : null,
        ms: typeof f.execution_time_ms === 'number' ? f.execution_time_ms : undefined,
      });
    case 'query_affected':
      return settleQuery(s, str(f.sql), { state: 'affected', affected: typeof f.affected_rows === 'number' ? f.affected_rows : 0, ms: typeof f.execution_time_ms === 'number' ? f.execution_time_ms : undefined });
    case 'query_error':
      return settleQuery(s, str(f.sql), { state: 'error', error: str(f.error) });
    case 'confirm_request': {
      const dangers = Array.isArray(f.dangers) ? f.dangers.map(str) : [];
      const next = settleQuery(s, str(f.sql), { state: 'asked', dangers });
      return { ...next, confirm: { sql: str(f.sql), dangers, requestId: str(f.request_id) } };
    }
    case 'error': {
      // An answer the server could not match to a waiting question: the turn goes on.
      if (typeof f.request_id === 'string') {
        let next = s;
        if (s.confirm && s.confirm.requestId === f.request_id) next = { ...settleQuery(s, s.confirm.sql, { state: 'expired' }), confirm: null };
        return { ...next, entries: [...next.entries, { kind: 'note', tone: 'warning', text: str(f.reason) || 'The approval request has expired' }] };
      }
      const reason = str(f.reason) || 'The assistant failed';
      const action = str(f.action);
      const entries: ChatEntry[] = [...s.entries, { kind: 'note', tone: 'error', text: action ? `${reason} — ${action}` : reason }];
      return { ...s, entries, busy: false, phase: null, percent: null, fatal: reason.includes('No AI provider configured') ? { reason, action } : s.fatal };
    }
    default:
      return s;
  }
}

// The conversation the server gets: user and assistant turns only, the answers of one agent
// turn joined, so the roles keep taking turns.
export function conversation(entries: readonly ChatEntry[]): { role: ChatRole; content: string }[] {
  const out: { role: ChatRole; content: string }[] = [];
  for (const e of entries) {
    if (e.kind !== 'message' || !e.content) continue;
    const last = out[out.length - 1];
    if (last && last.role === e.role && e.role === 'assistant') last.content += `\n\n${e.content}`;
    else out.push({ role: e.role, content: e.content });
  }
  return out;
}

export function parseFrame(text: string): Record<string, unknown> | null {
  try {
    const v: unknown = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}
