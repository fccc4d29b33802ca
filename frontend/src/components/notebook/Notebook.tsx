import { useEffect, useMemo, useRef, useState } from 'react';
import { query as queryApi, scratchpads } from '../../api';
import { ApiError } from '../../api/client';
import type { StatementResult, TypeDefinition } from '../../api/types';
import { debouncedSaver, newCellId, NOTEBOOK_ID, scratchpadBody, storedCells, type NotebookCell } from '../../lib/notebook';
import { ResultGrid } from '../ResultGrid';
import { countOf, ErrorAlert, Icon, toastError } from '../ui';
import Markdown from './Markdown';
import { dangerText } from '../../lib/dangers';

interface CellRun {
  busy: boolean;
  result?: StatementResult;
  error?: unknown;
  needsConfirm?: { token: string; operations: string[] };
}

const START: NotebookCell[] = [
  { id: 'intro', cell_type: 'markdown', content: '# Notebook\nNotes and SQL side by side. Cells are saved as you type.' },
  { id: 'first', cell_type: 'sql', content: 'SELECT 1;' },
];

export default function Notebook(props: { schemaName: string | null; types: readonly TypeDefinition[] }) {
  const [cells, setCells] = useState<NotebookCell[] | null>(null);
  const [runs, setRuns] = useState<Record<string, CellRun>>({});
  const [editing, setEditing] = useState<string | null>(null);
  const [saveState, setSaveState] = useState<'saved' | 'waiting' | 'failed'>('saved');
  const saver = useMemo(
    () =>
      debouncedSaver<NotebookCell[]>((cs) => {
        scratchpads
          .save(NOTEBOOK_ID, scratchpadBody('Notebook', cs))
          .then(() => setSaveState('saved'), (e) => { setSaveState('failed'); toastError('Could not save the notebook', e); });
      }),
    [],
  );
  const loaded = useRef(false);

  useEffect(() => {
    scratchpads
      .get(NOTEBOOK_ID)
      .then((s) => {
        const cs = storedCells(s);
        setCells(cs.length ? cs : START);
      })
      .catch((e) => {
        if (!(e instanceof ApiError && e.status === 404)) toastError('Could not read the notebook', e);
        setCells(START);
      })
      .finally(() => { loaded.current = true; });
    return () => saver.flush();
  }, [saver]);

  const change = (next: NotebookCell[]) => {
    setCells(next);
    if (!loaded.current) return;
    setSaveState('waiting');
    saver.change(next);
  };

  const run = async (c: NotebookCell, confirmToken?: string) => {
    setRuns((r) => ({ ...r, [c.id]: { busy: true } }));
    try {
      const result = confirmToken ? await queryApi.confirm(c.content, confirmToken, props.schemaName) : await queryApi.run(c.content, props.schemaName);
      setRuns((r) => ({ ...r, [c.id]: { busy: false, result } }));
    } catch (e) {
      if (e instanceof ApiError && e.code === 'CONFIRMATION_REQUIRED') {
        setRuns((r) => ({ ...r, [c.id]: { busy: false, needsConfirm: { token: String(e.details.confirmation_token ?? ''), operations: (e.details.operations as string[]) ?? [] } } }));
      } else setRuns((r) => ({ ...r, [c.id]: { busy: false, error: e } }));
    }
  };

  if (!cells) return <div className="placeholder">Loading…</div>;
  const add = (at: number, cell_type: NotebookCell['cell_type']) => {
    const c: NotebookCell = { id: newCellId(), cell_type, content: '' };
    change([...cells.slice(0, at), c, ...cells.slice(at)]);
    setEditing(c.id);
  };
  const move = (i: number, d: number) => {
    const j = i + d;
    if (j < 0 || j >= cells.length) return;
    const n = [...cells];
    [n[i], n[j]] = [n[j], n[i]];
    change(n);
  };

  return (
    <div className="notebook" data-testid="notebook">
      <div className="toolbar">
        <b>Notebook</b>
        <span className="spacer" />
        <span className="note" data-testid="notebook-save-state">{saveState === 'saved' ? 'Saved' : saveState === 'waiting' ? 'Saving…' : 'Not saved'}</span>
        <button className="btn sm" onClick={() => add(cells.length, 'sql')} data-testid="add-sql-cell"><Icon name="plus" small /> SQL</button>
        <button className="btn sm" onClick={() => add(cells.length, 'markdown')} data-testid="add-md-cell"><Icon name="plus" small /> Text</button>
      </div>
      <div className="nb-cells">
        {cells.map((c, i) => {
          const r = runs[c.id];
          const upd = (content: string) => change(cells.map((x) => (x.id === c.id ? { ...x, content } : x)));
          return (
            <section key={c.id} className={`nb-cell ${c.cell_type}`} data-testid="nb-cell" data-cell-type={c.cell_type}>
              <div className="nb-head">
                <span className="badge">{c.cell_type === 'sql' ? 'SQL' : 'Text'}</span>
                <span className="spacer" />
                {c.cell_type === 'sql' && (
                  <button className="btn primary sm" onClick={() => void run(c)} disabled={r?.busy || !c.content.trim()} data-testid="nb-run"><Icon name="play" small /> Run</button>
                )}
                {c.cell_type === 'markdown' && editing !== c.id && <button className="btn ghost sm" onClick={() => setEditing(c.id)}>Edit</button>}
                <button className="btn ghost icon-only sm" aria-label="Move up" onClick={() => move(i, -1)} disabled={i === 0}>↑</button>
                <button className="btn ghost icon-only sm" aria-label="Move down" onClick={() => move(i, 1)} disabled={i === cells.length - 1}>↓</button>
                <button className="btn ghost icon-only sm" aria-label="Delete cell" onClick={() => change(cells.filter((x) => x.id !== c.id))}><Icon name="close" small /></button>
              </div>
              {c.cell_type === 'markdown' && editing !== c.id ? (
                <div onDoubleClick={() => setEditing(c.id)} data-testid="nb-markdown"><Markdown text={c.content || '*Empty text cell*'} /></div>
              ) : (
                <textarea className="textarea mono nb-input" value={c.content} rows={Math.min(14, Math.max(2, c.content.split('\n').length + 1))}
                  autoFocus={editing === c.id} onChange={(e) => upd(e.target.value)} data-testid="nb-input" aria-label={c.cell_type === 'sql' ? 'SQL' : 'Text'}
                  onBlur={() => c.cell_type === 'markdown' && setEditing(null)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey) && c.cell_type === 'sql') { e.preventDefault(); void run(c); }
                    if (e.key === 'Escape' && c.cell_type === 'markdown') setEditing(null);
                  }} />
              )}
              {r && <CellResult run={r} types={props.types} onConfirm={() => r.needsConfirm && void run(c, r.needsConfirm.token)} />}
            </section>
          );
        })}
      </div>
    </div>
  );
}

function CellResult({ run, types, onConfirm }: { run: CellRun; types: readonly TypeDefinition[]; onConfirm: () => void }) {
  if (run.busy) return <div className="nb-out muted">Running…</div>;
  if (run.needsConfirm) {
    return (
      <div className="nb-out alert">
        <ul className="danger-list">{run.needsConfirm.operations.map((o) => <li key={o}>{dangerText(o)}</li>)}</ul>
        <button className="btn danger sm" onClick={onConfirm}>Run it</button>
      </div>
    );
  }
  if (run.error) return <div className="nb-out"><ErrorAlert error={run.error} /></div>;
  const r = run.result;
  if (r?.type === 'affected') return <div className="nb-out muted" data-testid="nb-affected">{cellOutcomeText(r)}</div>;
  if (r?.type === 'rows') {
    return (
      <div className="nb-out" data-testid="nb-result">
        <div className="muted">{cellOutcomeText(r)}</div>
        <div className="nb-grid" style={{ height: Math.min(300, 34 + r.rows.length * 24) }}><ResultGrid columns={r.columns} rows={r.rows} types={types} testId="nb-grid" /></div>
      </div>
    );
  }
  return null;
}

// The line above a cell's result: "1 row · 4 ms", "3 rows affected · 9 ms".
export function cellOutcomeText(r: StatementResult): string {
  if (r.type === 'affected') return `${countOf(r.affected_rows, 'row')} affected · ${r.execution_time_ms} ms`;
  return `${countOf(r.rows.length, 'row')} · ${r.execution_time_ms} ms`;
}
