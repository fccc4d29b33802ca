import { lazy, Suspense, useCallback, useEffect, useRef, useState } from 'react';
import { query as queryApi, state as stateApi } from '../api';
import { ApiError } from '../api/client';
import type { DatabaseType, QueryHistoryEntry, QueryTab, StatementResult, TypeDefinition } from '../api/types';
import { ResultGrid } from './ResultGrid';
import { ConfirmDangerDialog } from './Dialogs';
import { ErrorAlert, formatCount, Icon, toastError } from './ui';

const SqlEditor = lazy(() => import('./SqlEditor'));

interface RunState {
  status: 'running' | 'done' | 'error';
  sql: string;
  result?: StatementResult;
  error?: unknown;
  clientMs?: number;
}

interface PendingConfirm {
  sql: string;
  operations: string[];
  token: string;
  tabId: string;
}

let tabSeq = 0;
function newTab(n: number, content = ''): QueryTab {
  tabSeq++;
  return { id: `q-${Date.now().toString(36)}-${tabSeq}`, title: `Query ${n}`, content };
}

export function QueryView(props: {
  active: boolean;
  dbType: DatabaseType;
  schemaName: string | null;
  types: readonly TypeDefinition[];
  catalogue: Record<string, string[]>;
  onStatus: (text: string) => void;
  onQueryExecuted: (sql: string) => void;
}) {
  const [tabs, setTabs] = useState<QueryTab[]>([]);
  const [activeId, setActiveId] = useState<string>('');
  const [runs, setRuns] = useState<Record<string, RunState>>({});
  const [confirm, setConfirm] = useState<PendingConfirm | null>(null);
  const [showHistory, setShowHistory] = useState(false);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [editorH, setEditorH] = useState(() => Number(localStorage.getItem('lumvexdb.queryLayout')) || 42);
  const loaded = useRef(false);
  const splitRef = useRef<HTMLDivElement>(null);

  // Restore tabs, or fall back to the single editor text.
  useEffect(() => {
    (async () => {
      let restored: QueryTab[] = [];
      try {
        const r = await stateApi.getQueryTabs();
        restored = (r.tabs ?? []).filter((t) => t && typeof t.id === 'string');
        if (!restored.length) {
          const e = await stateApi.getQueryEditor();
          restored = [newTab(1, e.content ?? '')];
        }
      } catch {
        restored = [newTab(1)];
      }
      setTabs(restored);
      setActiveId(restored[0].id);
      loaded.current = true;
    })();
  }, []);

  // Persist a moment after the last change.
  useEffect(() => {
    if (!loaded.current) return;
    const t = setTimeout(() => {
      stateApi.saveQueryTabs(tabs).catch(() => undefined);
      const cur = tabs.find((x) => x.id === activeId);
      if (cur) stateApi.saveQueryEditor(cur.content).catch(() => undefined);
    }, 700);
    return () => clearTimeout(t);
  }, [tabs, activeId]);

  const active = tabs.find((t) => t.id === activeId) ?? tabs[0];
  const run = active ? runs[active.id] : undefined;

  const addTab = useCallback((content = '') => {
    setTabs((ts) => {
      const used = new Set(ts.map((t) => t.title));
      let n = ts.length + 1;
      while (used.has(`Query ${n}`)) n++;
      const t = newTab(n, content);
      setActiveId(t.id);
      return [...ts, t];
    });
  }, []);

  const closeTab = useCallback(
    (id: string) => {
      setTabs((ts) => {
        if (ts.length <= 1) {
          const t = newTab(1);
          setActiveId(t.id);
          return [t];
        }
        const i = ts.findIndex((t) => t.id === id);
        const next = ts.filter((t) => t.id !== id);
        if (id === activeId) setActiveId(next[Math.max(0, i - 1)].id);
        return next;
      });
    },
    [activeId],
  );

  const setContent = (content: string) => {
    setTabs((ts) => ts.map((t) => (t.id === activeId ? { ...t, content } : t)));
  };

  const finish = (tabId: string, sql: string, t0: number, result: StatementResult) => {
    performance.mark('lumvex-query-response');
    setRuns((r) => ({ ...r, [tabId]: { status: 'done', sql, result, clientMs: Math.round(performance.now() - t0) } }));
    window.dispatchEvent(new CustomEvent('lumvexdb-query-executed', { detail: { sql } }));
    props.onQueryExecuted(sql);
  };

  const execute = useCallback(
    async (sql: string) => {
      if (!active) return;
      const tabId = active.id;
      const t0 = performance.now();
      setRuns((r) => ({ ...r, [tabId]: { status: 'running', sql } }));
      try {
        finish(tabId, sql, t0, await queryApi.run(sql, props.schemaName));
      } catch (e) {
        if (e instanceof ApiError && e.code === 'CONFIRMATION_REQUIRED') {
          setRuns((r) => ({ ...r, [tabId]: { status: 'done', sql } }));
          setConfirm({
            sql,
            tabId,
            operations: Array.isArray(e.details.operations) ? (e.details.operations as string[]) : [],
            token: String(e.details.confirmation_token ?? ''),
          });
          return;
        }
        setRuns((r) => ({ ...r, [tabId]: { status: 'error', sql, error: e } }));
        window.dispatchEvent(new CustomEvent('lumvexdb-query-executed', { detail: { sql, error: true } }));
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [active, props.schemaName],
  );

  const confirmRun = async () => {
    if (!confirm) return;
    const { sql, token, tabId } = confirm;
    setConfirm(null);
    const t0 = performance.now();
    setRuns((r) => ({ ...r, [tabId]: { status: 'running', sql } }));
    try {
      finish(tabId, sql, t0, await queryApi.confirm(sql, token, props.schemaName));
    } catch (e) {
      setRuns((r) => ({ ...r, [tabId]: { status: 'error', sql, error: e } }));
      window.dispatchEvent(new CustomEvent('lumvexdb-query-executed', { detail: { sql, error: true } }));
    }
  };

  // Tab keys; only while this view is showing.
  useEffect(() => {
    if (!props.active) return;
    const onKey = (e: KeyboardEvent) => {
      if (!e.altKey || e.ctrlKey || e.metaKey) return;
      const i = tabs.findIndex((t) => t.id === activeId);
      if (e.code === 'KeyN') addTab();
      else if (e.code === 'KeyW' && active) closeTab(active.id);
      else if (e.code === 'BracketRight' && tabs.length) setActiveId(tabs[(i + 1) % tabs.length].id);
      else if (e.code === 'BracketLeft' && tabs.length) setActiveId(tabs[(i - 1 + tabs.length) % tabs.length].id);
      else if (/^Digit[1-9]$/.test(e.code)) {
        const t = tabs[Number(e.code.slice(5)) - 1];
        if (t) setActiveId(t.id);
        else return;
      } else return;
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [props.active, tabs, activeId, active, addTab, closeTab]);

  // Status line.
  useEffect(() => {
    if (!props.active) return;
    if (!run) props.onStatus('Ready');
    else if (run.status === 'running') props.onStatus('Running…');
    else if (run.status === 'error') props.onStatus('Query failed');
    else if (run.result?.type === 'rows') props.onStatus(`${formatCount(run.result.rows.length)} rows · ${run.result.execution_time_ms} ms`);
    else if (run.result?.type === 'affected') props.onStatus(`${formatCount(run.result.affected_rows)} rows affected · ${run.result.execution_time_ms} ms`);
    else props.onStatus(confirm ? 'Waiting for confirmation' : 'Cancelled');
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [run, props.active, confirm]);

  const startSplit = (e: React.MouseEvent) => {
    e.preventDefault();
    const box = splitRef.current!.getBoundingClientRect();
    const move = (ev: MouseEvent) => setEditorH(Math.max(12, Math.min(85, ((ev.clientY - box.top) / box.height) * 100)));
    const up = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
      setEditorH((h) => {
        localStorage.setItem('lumvexdb.queryLayout', String(Math.round(h)));
        return h;
      });
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };

  if (!props.active) return null;

  return (
    <div className="main" style={{ flexDirection: 'row' }}>
      <div className="main" style={{ flex: 1 }}>
        <div className="qtabs" role="tablist" aria-label="Query tabs">
          {tabs.map((t, i) => (
            <div key={t.id} className="qtab" role="tab" aria-selected={t.id === active?.id} onMouseDown={() => setActiveId(t.id)} title={`${t.title} (Alt+${i + 1}) — double-click to rename`}>
              <Icon name="code" small />
              {renaming === t.id ? (
                <input className="input sm" autoFocus defaultValue={t.title} aria-label="Tab name" style={{ height: 22, width: 110 }}
                  onMouseDown={(e) => e.stopPropagation()}
                  onBlur={(e) => { const v = e.target.value.trim(); if (v) setTabs((ts) => ts.map((x) => (x.id === t.id ? { ...x, title: v } : x))); setRenaming(null); }}
                  onKeyDown={(e) => { if (e.key === 'Enter') (e.target as HTMLInputElement).blur(); if (e.key === 'Escape') setRenaming(null); }} />
              ) : (
                <span className="t" onDoubleClick={() => setRenaming(t.id)}>{t.title}</span>
              )}
              {runs[t.id]?.status === 'running' && <span className="badge accent">…</span>}
              <button className="x" aria-label={`Close ${t.title}`} onMouseDown={(e) => e.stopPropagation()} onClick={() => closeTab(t.id)}>
                <Icon name="close" small />
              </button>
            </div>
          ))}
          <button className="qtab-add" onClick={() => addTab()} title="New tab (Alt+N)" aria-label="New query tab">
            <Icon name="plus" />
          </button>
        </div>
        <div className="qsplit" ref={splitRef} style={{ ['--editor-h' as string]: `${editorH}%` }}>
          <div className="editor-wrap">
            <div className="editor-bar">
              <button className="btn primary sm" onClick={() => document.dispatchEvent(new Event('lumvexdb:run-current'))} disabled={run?.status === 'running'} data-testid="run">
                <Icon name="play" small /> Run
              </button>
              <button className="btn sm" onClick={() => document.dispatchEvent(new Event('lumvexdb:run-all'))} disabled={run?.status === 'running'}>Run all</button>
              <span className="note"><kbd>Ctrl</kbd>+<kbd>Enter</kbd> statement · <kbd>Ctrl</kbd>+<kbd>Shift</kbd>+<kbd>Enter</kbd> all</span>
              <span className="spacer" />
              {props.schemaName && <span className="badge">schema: {props.schemaName}</span>}
              <button className={`btn sm${showHistory ? '' : ' ghost'}`} onClick={() => setShowHistory((v) => !v)} aria-pressed={showHistory} data-testid="history-toggle">
                <Icon name="history" small /> History
              </button>
            </div>
            {active && (
              <Suspense fallback={<textarea className="editor-fallback" value={active.content} readOnly />}>
                <SqlEditor value={active.content} dbType={props.dbType} schemaName={props.schemaName} catalogue={props.catalogue} onChange={setContent} onRun={execute} />
              </Suspense>
            )}
          </div>
          <div className="hsplit" onMouseDown={startSplit} role="separator" aria-orientation="horizontal" />
          <ResultsPane run={run} types={props.types} />
        </div>
      </div>
      {showHistory && (
        <HistoryPanel
          onClose={() => setShowHistory(false)}
          onPick={(sql) => addTab(sql)}
          refreshKey={Object.values(runs).filter((r) => r.status !== 'running').length}
        />
      )}
      {confirm && <ConfirmDangerDialog sql={confirm.sql} operations={confirm.operations} onCancel={() => setConfirm(null)} onConfirm={confirmRun} />}
    </div>
  );
}

function ResultsPane({ run, types }: { run?: RunState; types: readonly TypeDefinition[] }) {
  let bar: React.ReactNode = <span className="muted">Results appear here.</span>;
  let body: React.ReactNode = (
    <div className="placeholder">
      <div>
        <div className="big">Run a statement to see its result</div>
        <div><kbd>Ctrl</kbd>+<kbd>Enter</kbd> runs the statement under the cursor or the selection.</div>
      </div>
    </div>
  );
  if (run?.status === 'running') {
    bar = <span>Running…</span>;
    body = <div className="placeholder"><div className="big">Running…</div></div>;
  } else if (run?.status === 'error') {
    bar = <span style={{ color: 'var(--danger)' }}>Failed</span>;
    body = <div className="error-panel" data-testid="query-error"><ErrorAlert error={run.error} /></div>;
  } else if (run?.result?.type === 'rows') {
    const r = run.result;
    bar = (
      <>
        <span data-testid="result-summary"><b>{formatCount(r.rows.length)}</b> row{r.rows.length === 1 ? '' : 's'}</span>
        <span>{r.execution_time_ms} ms on the server</span>
        {r.truncated && r.notice && <span className="badge warn" data-testid="truncated">{r.notice}</span>}
        {r.truncated && !r.notice && <span className="badge warn" data-testid="truncated">Truncated at {formatCount(r.rows.length)} rows{r.total_rows !== null && r.total_rows > r.rows.length ? ` of ${formatCount(r.total_rows)}` : ''} — narrow the query to see the rest</span>}
        <span className="spacer" />
        <span className="note"><kbd>Ctrl</kbd>+<kbd>C</kbd> copy · <kbd>Space</kbd> viewer</span>
      </>
    );
    body = <ResultGrid columns={r.columns} rows={r.rows} types={types} testId="result-grid" />;
  } else if (run?.result?.type === 'affected') {
    const r = run.result;
    bar = <span>{r.execution_time_ms} ms on the server</span>;
    body = (
      <div className="affected" data-testid="affected">
        <div>
          <div className="n">{formatCount(r.affected_rows)}</div>
          <div className="muted">row{r.affected_rows === 1 ? '' : 's'} affected</div>
        </div>
      </div>
    );
  }
  return (
    <div className="results">
      <div className="results-bar">{bar}</div>
      <div className="results-body">{body}</div>
    </div>
  );
}

function HistoryPanel(props: { onClose: () => void; onPick: (sql: string) => void; refreshKey: number }) {
  const [items, setItems] = useState<QueryHistoryEntry[] | null>(null);
  useEffect(() => {
    queryApi.history().then((h) => setItems(h.queries)).catch((e) => toastError('Could not load the history', e));
  }, [props.refreshKey]);
  const clear = async () => {
    try {
      await queryApi.clearHistory();
      setItems([]);
    } catch (e) {
      toastError('Could not clear the history', e);
    }
  };
  return (
    <aside className="side-panel" data-testid="history">
      <div className="drawer-head">
        <Icon name="history" small />
        <b>History</b>
        <span className="spacer" />
        <button className="btn ghost sm" onClick={clear} disabled={!items?.length}>Clear</button>
        <button className="btn ghost icon-only sm" onClick={props.onClose} aria-label="Close history"><Icon name="close" small /></button>
      </div>
      <div className="list">
        {items === null && <div className="tree empty">Loading…</div>}
        {items?.length === 0 && <div className="placeholder">No statements yet.</div>}
        {items?.map((h, i) => (
          <div key={i} className="hist" onClick={() => props.onPick(h.sql)} title="Open in a new tab">
            <pre>{h.sql}</pre>
            <div className="m">
              <span>{new Date(h.executed_at).toLocaleString()}</span>
              <span>{h.duration_ms} ms</span>
              {h.row_count !== null && <span>{formatCount(h.row_count)} rows</span>}
              {!h.success && <span className="bad">failed</span>}
            </div>
          </div>
        ))}
      </div>
    </aside>
  );
}
