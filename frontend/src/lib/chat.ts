// The AI panel's conversation, as a reducer over the socket's frames and the
// user's actions. Text from the assistant and from the database stays data:
// the panel renders it through React, never as HTML.
export type ChatRole = 'user' | 'assistant';

export type ChatEntry =
  | { kind: 'message'; role: ChatRole; content: string; sql?: string | null; model?: string; provider?: string; streaming?: boolean }
  | { kind: 'query'; sql: string; state: 'running' | 'rows' | 'affected' | 'error' | 'denied' | 'approved' | 'asked'; columns?: { name: string }[]; rows?: unknown[][]; totalRows?: number | null; affected?: number; error?: string; ms?: number; dangers?: string[] }
  | { kind: 'note'; tone: 'context' | 'warning' | 'error' | 'stopped'; text: string };

export interface ChatState {
  entries: ChatEntry[];
  busy: boolean;
  phase: string | null;
  percent: number | null;
  // The statement waiting for the user's answer; never approved by default.
  confirm: { sql: string; dangers: string[] } | null;
  // Set by an "error" frame whose reason means reconnecting is pointless.
  fatal: { reason: string; action: string } | null;
}

export const initialChat: ChatState = { entries: [], busy: false, phase: null, percent: null, confirm: null, fatal: null };

export type ChatAction =
  | { type: 'frame'; frame: Record<string, unknown> }
  | { type: 'send'; content: string }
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

function finishAnswer(s: ChatState, f: Record<string, unknown>): ChatState {
  const entries = [...s.entries];
  const i = lastStreaming(entries);
  const content = typeof f.content === 'string' ? f.content : i >= 0 ? (entries[i] as { content: string }).content : '';
  const msg: ChatEntry = {
    kind: 'message', role: 'assistant', content,
    sql: typeof f.sql === 'string' ? f.sql : null,
    model: str(f.model) || undefined, provider: str(f.provider) || undefined,
  };
  if (i >= 0) entries[i] = msg;
  else entries.push(msg);
  return { ...s, entries };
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
  const entries = [...s.entries];
  const i = openQuery(entries, sql);
  if (i >= 0) entries[i] = { ...(entries[i] as Extract<ChatEntry, { kind: 'query' }>), ...patch };
  else entries.push({ kind: 'query', sql, state: 'running', ...patch });
  return { ...s, entries };
}

export function chatReducer(s: ChatState, a: ChatAction): ChatState {
  switch (a.type) {
    case 'send':
      return { ...s, busy: true, fatal: null, entries: [...s.entries, { kind: 'message', role: 'user', content: a.content }] };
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
      return { ...next, confirm: { sql: str(f.sql), dangers } };
    }
    case 'error': {
      const reason = str(f.reason) || 'The assistant failed';
      const action = str(f.action);
      const entries: ChatEntry[] = [...s.entries, { kind: 'note', tone: 'error', text: action ? `${reason} — ${action}` : reason }];
      return { ...s, entries, busy: false, phase: null, percent: null, fatal: reason.includes('No AI provider configured') ? { reason, action } : s.fatal };
    }
    default:
      return s;
  }
}

// The conversation the server gets: user and assistant turns only.
export function conversation(entries: readonly ChatEntry[]): { role: ChatRole; content: string }[] {
  return entries.flatMap((e) => (e.kind === 'message' && e.content ? [{ role: e.role, content: e.content }] : []));
}

export function parseFrame(text: string): Record<string, unknown> | null {
  try {
    const v: unknown = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}
