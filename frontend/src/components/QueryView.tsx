import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { query as queryApi, state as stateApi } from '../api';
import { ApiError } from '../api/client';
import type { DatabaseType, QueryHistoryEntry, QueryTab, StatementResult, TypeDefinition } from '../api/types';
import { ResultGrid } from './ResultGrid';
import { ConfirmDangerDialog, ResultExportDialog } from './Dialogs';
import { countOf, Elapsed, ErrorAlert, formatCount, Icon, toastError } from './ui';
import { truncationText } from '../lib/resultCap';
import { RunQueue, runStatements, type ExecOutcome, type Step } from '../lib/runPlan';
import { splitStatements, type StatementSpan } from '../lib/sql';
import { effectiveQueryTimeout } from '../lib/settings';
import type { EditorMark } from './SqlEditor';

const SqlEditor = lazy(() => import('./SqlEditor'));

type Outcome = StatementResult;

interface RunState {
  status: 'waiting' | 'running' | 'done';
  // The tab whose run this one waits for.
  waitingFor?: string;
  steps: Step<Outcome>[];
  current: number;
  // performance.now() when the run was asked for, and when its first statement went out.
  queuedAt?: number;
  startedAt?: number;
  // The statement shown below the editor.
  shown: number;
  clientMs?: number;
}

interface PendingConfirm {
  sql: string;
  operations: string[];
  tabId: string;
  resolve: (ok: boolean) => void;
}

// One statement at a time for the whole page: the session has one connection.
const queue = new RunQueue();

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
  schemas: string[];
  // The server's statement time-out, in seconds; the page gives up waiting a while after it.
  queryTimeoutSecs: number;
  autosuggest: boolean;
  desktop: boolean;
  onStatus: (text: string) => void;
  onQueryExecuted: (sql: string) => void;
}) {
  const [tabs, setTabs] = useState<QueryTab[]>([]);
  const [activeId, setActiveId] = useState<string>('');
  const [runs, setRuns] = useState<Record<string, RunState>>({});
  const [confirm, setConfirm] = useState<PendingConfirm | null>(null);
  const [exporting, setExporting] = useState(false);
  const [runWhenActive, setRunWhenActive] = useState<string | null>(null);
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

  // One statement on the wire, with a deadline past the server's own time-out so
  // a lost answer ends as an error instead of an endless "Running…".
  const send = async (sql: string, token?: string): Promise<ExecOutcome<Outcome>> => {
    const ctl = new AbortController();
    const timeoutSecs = effectiveQueryTimeout(props.queryTimeoutSecs);
    const graceSecs = timeoutSecs + 30;
    const timer = setTimeout(() => ctl.abort(), graceSecs * 1000);
    try {
      const result = token
        ? await queryApi.confirm(sql, token, props.schemaName, ctl.signal)
        : await queryApi.run(sql, props.schemaName, ctl.signal);
      return { kind: 'done', result };
    } catch (e) {
      if (e instanceof ApiError && e.code === 'CONFIRMATION_REQUIRED') {
        return {
          kind: 'confirm',
          operations: Array.isArray(e.details.operations) ? (e.details.operations as string[]) : [],
          token: String(e.details.confirmation_token ?? ''),
        };
      }
      if ((e as Error).name === 'AbortError') {
        return { kind: 'error', error: new Error(`No answer within ${graceSecs} s, well past the ${timeoutSecs} s time-out. The server may still be working on it.`) };
      }
      return { kind: 'error', error: e };
    } finally {
      clearTimeout(timer);
    }
  };

  const execute = useCallback(
    async (spans: StatementSpan[]) => {
      if (!active || !spans.length) return;
      const tabId = active.id;
      const title = active.title;
      if (runs[tabId] && runs[tabId].status !== 'done') return;
      const before = runs[tabId];
      performance.mark('lumvex-run-start');
      const blocker = queue.blocker();
      const pendingSteps = spans.map((span) => ({ span, state: 'pending' as const }));
      const t0 = performance.now();
      setRuns((r) => ({ ...r, [tabId]: { status: blocker ? 'waiting' : 'running', waitingFor: blocker ?? undefined, steps: pendingSteps, current: 0, shown: 0, queuedAt: t0, startedAt: blocker ? undefined : t0 } }));
      let cancelledAlone = false;
      let startedAt: number | undefined;
      const steps = await queue.run(ownerLabel(title, spans), () =>
        runStatements<Outcome>(spans, {
          exec: (sql) => send(sql),
          execConfirmed: (sql, token) => send(sql, token),
          askConfirm: (i, operations) =>
            new Promise<boolean>((resolve) => setConfirm({ sql: spans[i].text, operations, tabId, resolve })),
          onChange: (st, i) => {
            if (st[i].state === 'done') performance.mark('lumvex-query-response');
            startedAt ??= performance.now();
            setRuns((r) => ({ ...r, [tabId]: { status: 'running', steps: st, current: i, shown: i, queuedAt: t0, startedAt } }));
          },
        }),
      );
      const last = steps.length - 1;
      cancelledAlone = steps.length === 1 && steps[0].state === 'cancelled';
      // A refused confirmation of a lone statement leaves the earlier result in place.
      if (cancelledAlone && before) {
        setRuns((r) => ({ ...r, [tabId]: before }));
      } else {
        const failed = steps.findIndex((x) => x.state === 'error' || x.state === 'cancelled');
        const shown = failed >= 0 ? failed : lastWithRows(steps) ?? last;
        setRuns((r) => ({ ...r, [tabId]: { status: 'done', steps, current: failed >= 0 ? failed : last, shown, clientMs: Math.round(performance.now() - t0) } }));
      }
      const sqlText = spans.map((x) => x.text).join(';\n');
      const error = steps.some((x) => x.state === 'error');
      window.dispatchEvent(new CustomEvent('lumvexdb-query-executed', { detail: error ? { sql: sqlText, error: true } : { sql: sqlText } }));
      if (steps.some((x) => x.state === 'done')) props.onQueryExecuted(sqlText);
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [active, runs, props.schemaName, props.queryTimeoutSecs],
  );

  const answerConfirm = (ok: boolean) => {
    confirm?.resolve(ok);
    setConfirm(null);
  };

  // SQL handed over by the assistant: a new tab, run at once when asked.
  useEffect(() => {
    const on = (e: Event) => {
      const d = (e as CustomEvent<{ sql?: unknown; run?: unknown }>).detail;
      if (!d || typeof d.sql !== 'string' || !d.sql.trim()) return;
      addTab(d.sql);
      if (d.run === true) setRunWhenActive(d.sql);
    };
    window.addEventListener('lumvexdb:use-sql', on);
    return () => window.removeEventListener('lumvexdb:use-sql', on);
  }, [addTab]);
  useEffect(() => {
    if (runWhenActive === null || !active || active.content !== runWhenActive) return;
    setRunWhenActive(null);
    const spans = splitStatements(runWhenActive);
    if (spans.length) void execute(spans);
  }, [runWhenActive, active, execute]);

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
    props.onStatus(statusText(run, !!confirm));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [run, props.active, confirm]);

  const busy = !!run && run.status !== 'done';
  const mark: EditorMark | null = useMemo(() => {
    if (!run) return null;
    const st = run.steps[run.current];
    if (!st) return null;
    const kind = st.state === 'error' ? 'error' : confirm && confirm.tabId === active?.id ? 'danger' : 'ran';
    return { from: st.span.from, to: st.span.to, kind };
  }, [run, confirm, active?.id]);
  const shownStep = run?.steps[run.shown];
  const shownRows = shownStep?.state === 'done' && shownStep.result?.type === 'rows' ? shownStep.result : null;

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
              <button className="btn primary sm" onClick={() => document.dispatchEvent(new Event('lumvexdb:run-current'))} disabled={busy} data-testid="run">
                <Icon name="play" small /> Run
              </button>
              <button className="btn sm" onClick={() => document.dispatchEvent(new Event('lumvexdb:run-all'))} disabled={busy} data-testid="run-all">Run all</button>
              <span className="note"><kbd>Ctrl</kbd>+<kbd>Enter</kbd> statement · <kbd>Ctrl</kbd>+<kbd>Shift</kbd>+<kbd>Enter</kbd> all</span>
              <span className="spacer" />
              {props.schemaName && <span className="badge">schema: {props.schemaName}</span>}
              <button className={`btn sm${showHistory ? '' : ' ghost'}`} onClick={() => setShowHistory((v) => !v)} aria-pressed={showHistory} data-testid="history-toggle">
                <Icon name="history" small /> History
              </button>
            </div>
            {active && (
              <Suspense fallback={<textarea className="editor-fallback" value={active.content} readOnly />}>
                <SqlEditor value={active.content} dbType={props.dbType} schemaName={props.schemaName} schemas={props.schemas}
                  mark={mark} autosuggest={props.autosuggest} onChange={setContent} onRun={execute} />
              </Suspense>
            )}
          </div>
          <div className="hsplit" onMouseDown={startSplit} role="separator" aria-orientation="horizontal" />
          <ResultsPane run={run} types={props.types} onShow={(i) => active && setRuns((r) => (r[active.id] ? { ...r, [active.id]: { ...r[active.id], shown: i } } : r))}
            onExport={shownRows ? () => setExporting(true) : undefined} />
        </div>
      </div>
      {showHistory && (
        <HistoryPanel
          onClose={() => setShowHistory(false)}
          onPick={(sql) => addTab(sql)}
          refreshKey={Object.values(runs).filter((r) => r.status === 'done').length}
        />
      )}
      {confirm && <ConfirmDangerDialog sql={confirm.sql} operations={confirm.operations} onCancel={() => answerConfirm(false)} onConfirm={() => answerConfirm(true)} />}
      {exporting && shownRows && (
        <ResultExportDialog columns={shownRows.columns} rows={shownRows.rows} truncated={shownRows.truncated} totalRows={shownRows.total_rows}
          types={props.types} dbType={props.dbType} desktop={props.desktop} onClose={() => setExporting(false)} />
      )}
    </div>
  );
}

// Who holds the connection, as a waiting tab names it: the tab and its statement.
function ownerLabel(title: string, spans: StatementSpan[]): string {
  const first = spans[0]?.text.replace(/\s+/g, ' ').trim() ?? '';
  const short = first.length > 48 ? `${first.slice(0, 47)}…` : first;
  return spans.length > 1 ? `${title} (${short} and ${spans.length - 1} more)` : `${title} (${short})`;
}

function lastWithRows(steps: Step<Outcome>[]): number | null {
  for (let i = steps.length - 1; i >= 0; i--) if (steps[i].result?.type === 'rows') return i;
  return null;
}

function statusText(run: RunState | undefined, confirming: boolean): string {
  if (!run) return 'Ready';
  if (confirming) return 'Waiting for confirmation';
  if (run.status === 'waiting') return `Waiting for ${run.waitingFor ?? 'another query'} to finish…`;
  const n = run.steps.length;
  const st = run.steps[run.current];
  if (run.status === 'running') return n > 1 ? `Running statement ${run.current + 1} of ${n}…` : 'Running…';
  if (!st) return 'Ready';
  if (st.state === 'error') return n > 1 ? `Statement ${run.current + 1} of ${n} failed` : 'Query failed';
  if (st.state === 'cancelled') return 'Cancelled';
  const shown = run.steps[run.shown]?.result;
  const prefix = n > 1 ? `${n} statements · ` : '';
  if (shown?.type === 'rows') return `${prefix}${countOf(shown.rows.length, 'row')} · ${shown.execution_time_ms} ms`;
  if (shown?.type === 'affected') return `${prefix}${countOf(shown.affected_rows, 'row')} affected · ${shown.execution_time_ms} ms`;
  return 'Ready';
}

function stepLabel(st: Step<Outcome>, i: number): string {
  const n = `${i + 1}`;
  if (st.state === 'error') return `${n} · failed`;
  if (st.state === 'cancelled') return `${n} · cancelled`;
  if (st.state === 'skipped') return `${n} · not run`;
  if (st.state === 'running') return `${n} · running`;
  if (st.state === 'pending') return `${n} · waiting`;
  if (st.result?.type === 'rows') return `${n} · ${countOf(st.result.rows.length, 'row')}`;
  if (st.result?.type === 'affected') return `${n} · ${formatCount(st.result.affected_rows)} affected`;
  return n;
}

function ResultsPane({ run, types, onShow, onExport }: { run?: RunState; types: readonly TypeDefinition[]; onShow: (i: number) => void; onExport?: () => void }) {
  let bar: React.ReactNode = <span className="muted">Results appear here.</span>;
  let body: React.ReactNode = (
    <div className="placeholder">
      <div>
        <div className="big">Run a statement to see its result</div>
        <div><kbd>Ctrl</kbd>+<kbd>Enter</kbd> runs the statement under the cursor or the selection.</div>
      </div>
    </div>
  );
  const st = run?.steps[run.shown];
  if (run?.status === 'waiting') {
    const since = run.queuedAt ?? performance.now();
    bar = <span>Waiting… <Elapsed since={since} /></span>;
    body = (
      <div className="placeholder" data-testid="query-waiting">
        <div>
          <div className="big">Waiting for {run.waitingFor ?? 'another query'} to finish…</div>
          <div>The connection runs one statement at a time; this one starts when that one ends. <Elapsed since={since} /></div>
        </div>
      </div>
    );
  } else if (st && (st.state === 'running' || st.state === 'pending')) {
    const since = run?.startedAt ?? run?.queuedAt ?? performance.now();
    bar = <span>Running… <Elapsed since={since} /></span>;
    body = <div className="placeholder" data-testid="query-running"><div className="big">Running… <Elapsed since={since} /></div></div>;
  } else if (st?.state === 'error') {
    bar = <span style={{ color: 'var(--danger)' }}>Failed</span>;
    body = (
      <div className="error-panel" data-testid="query-error">
        {run!.steps.length > 1 && <div className="muted">Statement {run!.shown + 1}:</div>}
        {run!.steps.length > 1 && <pre className="sql-preview">{st.span.text}</pre>}
        <ErrorAlert error={st.error} />
      </div>
    );
  } else if (st?.state === 'cancelled' || st?.state === 'skipped') {
    bar = <span className="muted">{st.state === 'cancelled' ? 'Cancelled' : 'Not run'}</span>;
    body = <div className="placeholder"><div className="big">{st.state === 'cancelled' ? 'Not run: the confirmation was refused' : 'Not run: an earlier statement stopped the run'}</div></div>;
  } else if (st?.result?.type === 'rows') {
    const r = st.result;
    bar = (
      <>
        <span data-testid="result-summary"><b>{formatCount(r.rows.length)}</b> row{r.rows.length === 1 ? '' : 's'}</span>
        <span>{r.execution_time_ms} ms on the server</span>
        {r.truncated && <span className="badge warn" data-testid="truncated">{truncationText(r.rows.length, r.total_rows, r.notice)}</span>}
        <span className="spacer" />
        {onExport && <button className="btn ghost sm" onClick={onExport} data-testid="export-result"><Icon name="download" small /> Export</button>}
        <span className="note hide-narrow"><kbd>Ctrl</kbd>+<kbd>C</kbd> copy · <kbd>Space</kbd> viewer</span>
      </>
    );
    // A statement that returns no rows may name no columns either: say so instead of an empty header.
    body = r.columns.length
      ? <ResultGrid columns={r.columns} rows={r.rows} types={types} testId="result-grid" />
      : <div className="placeholder" data-testid="no-rows"><div className="big">No rows returned</div></div>;
  } else if (st?.result?.type === 'affected') {
    const r = st.result;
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
      {run && run.steps.length > 1 && (
        <div className="stmt-tabs" role="tablist" aria-label="Statement results" data-testid="statement-results">
          {run.steps.map((x, i) => (
            <button key={i} role="tab" aria-selected={i === run.shown} className={`stmt-tab ${x.state}`} onClick={() => onShow(i)} title={x.span.text}>
              {stepLabel(x, i)}
            </button>
          ))}
        </div>
      )}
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
              {h.row_count !== null && <span>{countOf(h.row_count, 'row')}</span>}
              {!h.success && <span className="bad">failed</span>}
            </div>
          </div>
        ))}
      </div>
    </aside>
  );
}
