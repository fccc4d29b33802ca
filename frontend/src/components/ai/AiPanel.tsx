import { useCallback, useEffect, useReducer, useRef, useState } from 'react';
import { ai as aiApi } from '../../api';
import type { ProviderInfo } from '../../api/types';
import { chatReducer, conversation, initialChat, parseFrame, type ChatEntry } from '../../lib/chat';
import { reconnectDelayMs, stopsReconnecting } from '../../lib/backoff';
import { dangerText } from '../../lib/dangers';
import { countOf, formatCount, Icon } from '../ui';
import Markdown from '../notebook/Markdown';

const STOP_RECONNECT_MS = 500;

function socketUrl(): string {
  return `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}/api/ws/ai-chat`;
}

export default function AiPanel(props: {
  schema: string | null;
  database: string | null;
  databases: string[];
  onClose: () => void;
  onUseSql: (sql: string, run: boolean) => void;
}) {
  const [state, dispatch] = useReducer(chatReducer, initialChat);
  const [link, setLink] = useState<'connecting' | 'open' | 'closed'>('connecting');
  const [providers, setProviders] = useState<ProviderInfo[] | null>(null);
  const [aiOff, setAiOff] = useState<string | null>(null);
  const [text, setText] = useState('');
  const [agent, setAgent] = useState(false);
  const [reviewAll, setReviewAll] = useState(false);
  const ws = useRef<WebSocket | null>(null);
  const attempt = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const fatal = useRef(false);
  const closing = useRef(false);
  const opened = useRef(false);
  const stateRef = useRef(state);
  stateRef.current = state;

  const connect = useCallback(() => {
    clearTimeout(timer.current);
    const sock = new WebSocket(socketUrl());
    ws.current = sock;
    setLink('connecting');
    sock.onopen = () => {
      if (opened.current) dispatch({ type: 'reconnected' });
      opened.current = true;
      attempt.current = 0;
      setLink('open');
    };
    sock.onmessage = (ev) => {
      if (typeof ev.data !== 'string') return;
      const f = parseFrame(ev.data);
      if (!f) return;
      if (f.type === 'error' && stopsReconnecting(String(f.reason ?? ''))) fatal.current = true;
      // A statement of the assistant changed rows: an open table shows them again.
      if (f.type === 'query_affected') window.dispatchEvent(new Event('lumvexdb-data-changed'));
      dispatch({ type: 'frame', frame: f });
    };
    sock.onclose = () => {
      if (ws.current !== sock) return;
      ws.current = null;
      setLink('closed');
      if (closing.current || fatal.current) return;
      // A question the old socket asked cannot be answered on the next one.
      if (stateRef.current.confirm || stateRef.current.busy) dispatch({ type: 'reconnected' });
      const wait = reconnectDelayMs(attempt.current++);
      timer.current = setTimeout(connect, wait);
    };
  }, []);

  const loadProviders = useCallback(() => {
    aiApi.providers().then(
      (p) => {
        setProviders(p.providers ?? []);
        setAiOff(p.enabled ? null : p.locked ? 'Unlock LumvexDB to use the stored AI key.' : p.error ?? 'No AI provider is set up.');
      },
      () => setProviders([]),
    );
  }, []);

  useEffect(() => {
    closing.current = false;
    loadProviders();
    connect();
    const changed = () => {
      // New AI settings: a fresh socket picks them up.
      fatal.current = false;
      loadProviders();
      const old = ws.current;
      ws.current = null;
      old?.close();
      connect();
    };
    window.addEventListener('lumvexdb-ai-changed', changed);
    return () => {
      window.removeEventListener('lumvexdb-ai-changed', changed);
      closing.current = true;
      clearTimeout(timer.current);
      const sock = ws.current;
      // Closing the panel refuses whatever is waiting for approval.
      const asked = stateRef.current.confirm;
      if (sock && sock.readyState === WebSocket.OPEN && asked) sock.send(JSON.stringify({ type: 'confirm_response', approved: false, request_id: asked.requestId }));
      ws.current = null;
      sock?.close();
    };
  }, [connect, loadProviders]);

  const send = () => {
    const content = text.trim();
    const sock = ws.current;
    if (!content || !sock || sock.readyState !== WebSocket.OPEN || state.busy) return;
    const messages = [...conversation(state.entries), { role: 'user' as const, content }];
    const req: Record<string, unknown> = {
      messages,
      schema: props.schema ?? 'public',
      available_databases: props.databases,
    };
    if (props.database) req.database = props.database;
    if (agent) {
      req.mode = 'autonomous';
      if (reviewAll) req.review_all = true;
    }
    sock.send(JSON.stringify(req));
    dispatch({ type: 'send', content, agent });
    setText('');
  };

  // The answer carries the id of the question it answers: the server takes no other.
  const answer = (approved: boolean) => {
    const asked = state.confirm;
    if (!asked) return;
    ws.current?.send(JSON.stringify({ type: 'confirm_response', approved, request_id: asked.requestId }));
    dispatch({ type: 'answered', approved });
  };

  const providerName = (id: string | undefined) => providers?.find((p) => p.provider_type === id)?.display_name ?? id;

  const stop = () => {
    const sock = ws.current;
    ws.current = null;
    sock?.close();
    dispatch({ type: 'stopped' });
    setLink('closed');
    clearTimeout(timer.current);
    timer.current = setTimeout(connect, STOP_RECONNECT_MS);
  };

  const setReview = (v: boolean) => {
    setReviewAll(v);
    if (state.busy) ws.current?.send(JSON.stringify({ type: 'set_review_all', value: v }));
  };

  const close = () => {
    if (state.confirm) answer(false);
    props.onClose();
  };

  return (
    <aside className="ai-panel" data-testid="ai-panel" aria-label="AI assistant">
      <div className="drawer-head">
        <Icon name="info" small />
        <b>Assistant</b>
        <span className={`badge ${link === 'open' ? 'accent' : ''}`} data-testid="ai-link">{link === 'open' ? providers?.[0]?.display_name ?? 'ready' : link === 'connecting' ? 'connecting…' : 'offline'}</span>
        <span className="spacer" />
        <button className="btn ghost sm" onClick={() => dispatch({ type: 'clear' })} disabled={state.busy}>Clear</button>
        <button className="btn ghost icon-only sm" onClick={close} aria-label="Close assistant"><Icon name="close" small /></button>
      </div>
      {aiOff && (
        <div className="alert info" data-testid="ai-off">
          <div>{aiOff} <button className="btn ghost sm" onClick={() => window.dispatchEvent(new CustomEvent('lumvexdb-open-settings', { detail: { section: 'ai' } }))}>Open AI settings</button></div>
        </div>
      )}
      <div className="ai-log" data-testid="ai-log">
        {state.entries.map((e, i) => <Entry key={i} e={e} onUseSql={props.onUseSql} providerName={providerName} />)}
        {state.busy && <div className="muted" data-testid="ai-busy">{state.phase ?? 'Working…'}{state.percent !== null ? ` ${state.percent}%` : ''}</div>}
      </div>
      {state.confirm && (
        <div className="ai-confirm" role="alertdialog" aria-label="Approve this statement?" data-testid="ai-confirm">
          <b>The assistant wants to run:</b>
          <pre className="sql-preview">{state.confirm.sql}</pre>
          {state.confirm.dangers.length > 0 && <ul className="danger-list">{state.confirm.dangers.map((d) => <li key={d}>{dangerText(d)}</li>)}</ul>}
          <div className="form-row">
            <button className="btn" onClick={() => answer(false)} data-testid="ai-deny">Deny</button>
            <button className="btn danger" onClick={() => answer(true)} data-testid="ai-approve">Run it</button>
          </div>
        </div>
      )}
      <div className="ai-input">
        <textarea className="textarea" rows={3} value={text} placeholder="Ask about your data…" onChange={(e) => setText(e.target.value)} data-testid="ai-input"
          onKeyDown={(e) => { if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); send(); } }} />
        <div className="form-row">
          <label className="check"><input type="checkbox" checked={agent} onChange={(e) => setAgent(e.target.checked)} data-testid="ai-agent" /> Let it run queries</label>
          {agent && <label className="check"><input type="checkbox" checked={reviewAll} onChange={(e) => setReview(e.target.checked)} data-testid="ai-review-all" /> Ask before each</label>}
          <span className="spacer" />
          {state.busy ? (
            <button className="btn" onClick={stop} data-testid="ai-stop">Stop</button>
          ) : (
            <button className="btn primary" onClick={send} disabled={!text.trim() || link !== 'open'} data-testid="ai-send">Send</button>
          )}
        </div>
      </div>
    </aside>
  );
}

// Text with `quoted` names shown as code, the rest as plain text (never as HTML).
// What a statement the assistant ran gave: "1 row", "20 rows of 1,000 · 12 ms", "1 row affected".
export function queryOutcomeText(e: Extract<ChatEntry, { kind: 'query' }>): string {
  if (e.state === 'affected') return `${countOf(e.affected ?? 0, 'row')} affected`;
  const shown = e.rows?.length ?? 0;
  const total = e.totalRows != null && e.totalRows > shown ? ` of ${formatCount(e.totalRows)}` : '';
  return `${countOf(shown, 'row')}${total}${e.ms !== undefined ? ` · ${e.ms} ms` : ''}`;
}

function WithCode({ text }: { text: string }) {
  const parts = text.split(/`([^`\n]+)`/);
  return <>{parts.map((p, i) => (i % 2 ? <code key={i}>{p}</code> : p))}</>;
}

function Entry({ e, onUseSql, providerName }: { e: ChatEntry; onUseSql: (sql: string, run: boolean) => void; providerName: (id: string | undefined) => string | undefined }) {
  if (e.kind === 'note') return <div className={`ai-note ${e.tone}`} data-testid={`ai-note-${e.tone}`}><WithCode text={e.text} /></div>;
  if (e.kind === 'query') {
    return (
      <div className={`ai-query ${e.state}`} data-testid="ai-query" data-state={e.state}>
        <pre className="sql-preview">{e.sql}</pre>
        <div className="muted">
          {e.state === 'running' && 'Running…'}
          {e.state === 'asked' && 'Waiting for your answer'}
          {e.state === 'approved' && 'Approved'}
          {e.state === 'denied' && 'Denied'}
          {e.state === 'expired' && 'Not run: the approval request expired'}
          {(e.state === 'rows' || e.state === 'affected') && queryOutcomeText(e)}
          {e.state === 'error' && <span style={{ color: 'var(--danger)' }}><WithCode text={e.error ?? ''} /></span>}
        </div>
        {e.state === 'rows' && e.columns && e.rows && e.rows.length > 0 && (
          <table className="plain ai-rows">
            <thead><tr>{e.columns.map((c) => <th key={c.name}>{c.name}</th>)}</tr></thead>
            <tbody>{e.rows.slice(0, 20).map((r, i) => <tr key={i}>{r.map((v, j) => <td key={j}>{v === null ? 'NULL' : typeof v === 'object' ? JSON.stringify(v) : String(v)}</td>)}</tr>)}</tbody>
          </table>
        )}
      </div>
    );
  }
  return (
    <div className={`ai-msg ${e.role}`} data-testid={`ai-msg-${e.role}`}>
      {e.role === 'assistant' ? <Markdown text={e.content} /> : <div className="ai-user-text">{e.content}</div>}
      {e.role === 'assistant' && e.sql && !e.streaming && (
        <div className="form-row">
          <button className="btn sm" onClick={() => onUseSql(e.sql!, false)} data-testid="ai-insert">Insert into editor</button>
          <button className="btn sm" onClick={() => onUseSql(e.sql!, true)} data-testid="ai-run">Run</button>
        </div>
      )}
      {e.role === 'assistant' && e.model && <div className="muted ai-meta" data-testid="ai-meta">{providerName(e.provider)} · {e.model}</div>}
    </div>
  );
}
