import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { data as dataApi, schema as schemaApi, type PageSort } from '../api';
import type { Column, DatabaseMetadata, Filter, ForeignKey, Index, QueryResult, Table } from '../api/types';
import { buildFilters, LIST_OPERATORS, NO_VALUE_OPERATORS, offeredOperators, type FilterDraft } from '../lib/filters';
import { cellKind, cellText, isBinaryColumn } from '../lib/cells';
import { ResultGrid } from './ResultGrid';
import { CellEditDialog, ConfirmDialog, ExportDialog, ImportDialog, RowInsertDialog, valueForColumn } from './Dialogs';
import { countOf, ErrorAlert, formatBytes, Icon, toast } from './ui';
import { catalogue } from '../lib/catalogueStore';
import { currentSettings } from '../lib/settingsStore';
import { keyCondition, lastPage, pageHolding, rowKey, rowsBeforeFilters, sqlLiteral, updatePreview, type RowKey } from '../lib/rowEdit';

const PAGE_SIZES = [10, 25, 50, 100, 200, 500];

type Pending =
  | { kind: 'update'; key: RowKey; column: Column; value: unknown }
  | { kind: 'delete'; keys: RowKey[] };

function highlightSql(sql: string): React.ReactNode[] {
  const re = /(--[^\n]*|\/\*[\s\S]*?\*\/)|('(?:[^']|'')*')|\b(\d+(?:\.\d+)?)\b|\b(CREATE|TABLE|VIEW|PRIMARY|KEY|FOREIGN|REFERENCES|NOT|NULL|DEFAULT|UNIQUE|INDEX|ON|AS|SELECT|FROM|WHERE|JOIN|LEFT|INNER|AND|OR|CHECK|CONSTRAINT|CASCADE|DELETE|UPDATE|INTEGER|TEXT|REAL|VARCHAR|BOOLEAN|TIMESTAMP|AUTOINCREMENT|IF|EXISTS|GROUP|BY|ORDER)\b/gi;
  const out: React.ReactNode[] = [];
  let last = 0;
  let m: RegExpExecArray | null;
  let i = 0;
  while ((m = re.exec(sql))) {
    if (m.index > last) out.push(sql.slice(last, m.index));
    const cls = m[1] ? 'cm' : m[2] ? 'st' : m[3] ? 'nu' : 'kw';
    out.push(<span key={i++} className={cls}>{m[0]}</span>);
    last = m.index + m[0].length;
  }
  out.push(sql.slice(last));
  return out;
}

export function DataView(props: {
  schema: string;
  table: Table;
  metadata: DatabaseMetadata;
  desktop: boolean;
  onStatus: (s: string) => void;
  // The table's exact row count, whenever a page without filters tells it.
  onRowCount: (rows: number) => void;
}) {
  const { schema, metadata } = props;
  const name = props.table.name;
  const isView = props.table.table_type === 'view';
  const [tab, setTab] = useState<'rows' | 'structure' | 'ddl'>('rows');
  // The table's own columns: null while being read, an error when the read failed.
  const [colState, setColState] = useState<Column[] | null | { error: unknown }>(null);
  const [colTry, setColTry] = useState(0);
  const columns = useMemo(() => (Array.isArray(colState) ? colState : []), [colState]);
  const columnsKnown = Array.isArray(colState);
  const [page, setPage] = useState(1);
  // The settings' rows per page, 10 to 500.
  const [pageSize, setPageSize] = useState(() => {
    const n = currentSettings().page_size;
    return Number.isInteger(n) && n >= 10 && n <= 500 ? n : 50;
  });
  const pageSizes = useMemo(() => [...new Set([...PAGE_SIZES, pageSize])].sort((a, b) => a - b), [pageSize]);
  const [result, setResult] = useState<QueryResult | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [drafts, setDrafts] = useState<FilterDraft[]>([]);
  const [applied, setApplied] = useState<Filter[]>([]);
  const [filterError, setFilterError] = useState<{ index: number; message: string } | null>(null);
  const [showFilters, setShowFilters] = useState(false);
  const [editing, setEditing] = useState<{ r: number; c: number } | null>(null);
  const [pending, setPending] = useState<Pending | null>(null);
  const [pendingBusy, setPendingBusy] = useState(false);
  const [pendingError, setPendingError] = useState<unknown>(null);
  const [dialog, setDialog] = useState<null | 'insert' | 'export' | 'import'>(null);
  const abort = useRef<AbortController | null>(null);
  // The whole table is sorted by the server, one column at a time.
  const [sort, setSort] = useState<PageSort | null>(null);
  // Read the page again though nothing else changed (after an insert).
  const [refresh, setRefresh] = useState(0);

  const operators = useMemo(() => offeredOperators(metadata.operators), [metadata.operators]);

  // The view is keyed by table, so only the columns need fetching here. A failed
  // read is shown as such and never taken for "no columns, no key".
  useEffect(() => {
    let live = true;
    setColState(catalogue.peekColumns(schema, name) ?? null);
    catalogue.columns(schema, name).then(
      (c) => live && setColState(c),
      (e) => live && setColState({ error: e }),
    );
    return () => {
      live = false;
    };
  }, [schema, name, colTry]);
  useEffect(() => catalogue.onClear(() => setColTry((n) => n + 1)), []);

  const load = useCallback(async () => {
    abort.current?.abort();
    const ctl = new AbortController();
    abort.current = ctl;
    setLoading(true);
    setError(null);
    try {
      const r = await dataApi.page(schema, name, { page, page_size: pageSize, filters: applied, sort: sort ? [sort] : [] }, ctl.signal);
      if (!ctl.signal.aborted) {
        setResult(r);
        if (!applied.length && r.total_rows !== null) props.onRowCount(r.total_rows);
      }
    } catch (e) {
      if ((e as Error).name !== 'AbortError') setError(e);
    } finally {
      if (!ctl.signal.aborted) setLoading(false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [schema, name, page, pageSize, applied, sort, refresh]);

  useEffect(() => {
    void load();
  }, [load]);

  // A write elsewhere (the assistant's approved statement) may have changed these rows.
  const loadRef = useRef(load);
  loadRef.current = load;
  useEffect(() => {
    const on = () => void loadRef.current();
    window.addEventListener('lumvexdb-data-changed', on);
    return () => window.removeEventListener('lumvexdb-data-changed', on);
  }, []);

  const total = result?.total_rows ?? null;
  const pages = total !== null ? Math.max(1, Math.ceil(total / pageSize)) : null;

  // The grid's arrow for the server's sort, by the column's place in this page.
  const gridSort = useMemo(() => {
    const c = sort && result ? result.columns.findIndex((x) => x.name === sort.column) : -1;
    return c >= 0 ? { column: c, dir: sort!.direction } : null;
  }, [sort, result]);

  // After an insert: the page that holds the new row in key order (any sort is dropped, as
  // the row's place under it is not known), found by counting the rows before it.
  const showInserted = async (row: Record<string, unknown>) => {
    const count = (filters: typeof applied) => dataApi.page(schema, name, { page: 1, page_size: 1, filters }).then((r) => r.total_rows);
    let target: number | null = null;
    try {
      const before = rowsBeforeFilters(pkNames, row, applied);
      if (before) {
        const counts = await Promise.all(before.map(count));
        if (counts.every((n) => n !== null)) target = pageHolding(counts.reduce((a, b) => a + b!, 0), pageSize);
      } else {
        const total = await count(applied);
        if (total !== null) target = lastPage(total, pageSize);
      }
    } catch {
      /* the page is read again where it is */
    }
    setSort(null);
    if (target !== null) setPage(target);
    setRefresh((n) => n + 1);
    return target;
  };

  useEffect(() => {
    if (!result) return;
    props.onStatus(`${name}: ${total !== null ? countOf(total, 'row') : countOf(result.rows.length, 'row') + ' on this page'} · ${result.execution_time_ms} ms`);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [result]);

  const pkNames = columns.filter((c) => c.is_primary_key).map((c) => c.name);
  const resultCols = result?.columns ?? [];

  const keyOf = (r: number): RowKey | null => rowKey(pkNames, resultCols, result!.rows[r]);
  const unnamed = () => toast('error', 'This row cannot be named', 'Its key columns are not in the result; reload the table and try again.');

  const applyFilters = () => {
    const r = buildFilters(drafts, columns.length ? columns : resultCols, metadata.type_definitions);
    if (!r.ok) {
      setFilterError({ index: r.index, message: r.message });
      return;
    }
    setFilterError(null);
    setPage(1);
    setApplied(r.filters);
  };

  const runPending = async () => {
    if (!pending) return;
    setPendingBusy(true);
    setPendingError(null);
    try {
      if (pending.kind === 'update') {
        await dataApi.update(schema, name, pending.key, { [pending.column.name]: pending.value });
        toast('ok', 'Row updated', `${pending.column.name} = ${sqlLiteral(pending.value)}`);
      } else {
        for (const key of pending.keys) await dataApi.remove(schema, name, key);
        toast('ok', pending.keys.length === 1 ? 'Row deleted' : `${pending.keys.length} rows deleted`);
      }
      setPending(null);
      void load();
    } catch (e) {
      setPendingError(e);
    } finally {
      setPendingBusy(false);
    }
  };

  const editCol = editing ? resultCols[editing.c] : null;
  const editVal = editing && result ? result.rows[editing.r][editing.c] : null;
  // Rows are matched by their key, which is known only once the columns are.
  const editable = !isView && !!result && columnsKnown;

  return (
    <div className="main" data-testid="data-view">
      <div className="dv-head">
        <Icon name={isView ? 'view' : 'table'} />
        <h2><span className="sch">{schema}.</span>{name}</h2>
        {isView && <span className="badge">view</span>}
        {total !== null && !applied.length ? (
          <span className="badge" data-testid="row-count">{countOf(total, 'row')}</span>
        ) : props.table.row_count_estimate !== null && !applied.length && (
          <span className="badge" data-testid="row-count" title="The engine's estimate">about {countOf(props.table.row_count_estimate, 'row')}</span>
        )}
        {props.table.size_bytes !== undefined && <span className="badge">{formatBytes(props.table.size_bytes)}</span>}
        <span className="spacer" />
        <div className="seg" role="tablist">
          {(['rows', 'structure', 'ddl'] as const).map((t) => (
            <button key={t} role="tab" aria-pressed={tab === t} aria-selected={tab === t} onClick={() => setTab(t)}>
              {t === 'rows' ? 'Rows' : t === 'structure' ? 'Structure' : isView ? 'Definition' : 'DDL'}
            </button>
          ))}
        </div>
      </div>

      {tab === 'rows' && (
        <>
          <div className="toolbar">
            <button className={`btn sm${showFilters || applied.length ? '' : ' ghost'}`} onClick={() => {
              setShowFilters((v) => !v);
              if (!drafts.length) setDrafts([{ column: columns[0]?.name ?? '', operator: operators[0], value: '', value2: '' }]);
            }} data-testid="filter-toggle">
              <Icon name="filter" small /> Filter{applied.length ? ` (${applied.length})` : ''}
            </button>
            <button className="btn ghost sm" onClick={() => void load()} title="Reload this page of rows"><Icon name="refresh" small /> Reload</button>
            <span className="sep" />
            {!isView && (
              <>
                <button className="btn ghost sm" onClick={() => setDialog('insert')} disabled={!columns.length} data-testid="add-row"><Icon name="plus" small /> Row</button>
                <button className="btn ghost sm" onClick={() => setDialog('import')} data-testid="import"><Icon name="upload" small /> Import</button>
              </>
            )}
            <button className="btn ghost sm" onClick={() => setDialog('export')} data-testid="export"><Icon name="download" small /> Export</button>
            <span className="spacer" />
            {!isView && columnsKnown && <span className="note hide-narrow" data-testid="key-note">{pkNames.length ? <>Key: <span className="mono">{pkNames.join(', ')}</span></> : 'No primary key — rows are matched on every column'} · <kbd>F2</kbd> edit · <kbd>Del</kbd> delete</span>}
            {!isView && colState === null && <span className="note" data-testid="key-note">Reading the columns…</span>}
            {!isView && colState !== null && !columnsKnown && (
              <span className="note" data-testid="key-note" style={{ color: 'var(--danger)' }}>
                Could not read the columns; editing is off. <button className="btn ghost sm" onClick={() => setColTry((n) => n + 1)} data-testid="columns-retry">Retry</button>
              </span>
            )}
            <span className="sep" />
            <div className="pager">
              <button className="btn ghost icon-only sm" disabled={page <= 1 || loading} onClick={() => setPage(page - 1)} aria-label="Previous page" style={{ transform: 'rotate(180deg)' }}><Icon name="chevron-right" small /></button>
              <span>Page</span>
              <input className="input sm" value={page} aria-label="Page" onChange={(e) => {
                const n = Number(e.target.value);
                if (Number.isInteger(n) && n >= 1) setPage(pages ? Math.min(n, pages) : n);
              }} />
              <span>of {pages ?? '?'}</span>
              <button className="btn ghost icon-only sm" disabled={loading || (pages !== null ? page >= pages : (result?.rows.length ?? 0) < pageSize)} onClick={() => setPage(page + 1)} aria-label="Next page"><Icon name="chevron-right" small /></button>
              <select className="select sm" value={pageSize} aria-label="Rows per page" onChange={(e) => { setPageSize(Number(e.target.value)); setPage(1); }}>
                {pageSizes.map((s) => <option key={s} value={s}>{s} / page</option>)}
              </select>
            </div>
          </div>
          {showFilters && (
            <div className="filters" data-testid="filters">
              {drafts.map((d, i) => {
                const noValue = NO_VALUE_OPERATORS.has(d.operator);
                const between = d.operator === 'BETWEEN';
                const upd = (p: Partial<FilterDraft>) => setDrafts(drafts.map((x, j) => (j === i ? { ...x, ...p } : x)));
                return (
                  <div key={i} className={`filter-line${between ? ' between' : ''}${filterError?.index === i ? ' bad' : ''}`}>
                    <span className="and">{i === 0 ? 'WHERE' : 'AND'}</span>
                    <select className="select sm" value={d.column} onChange={(e) => upd({ column: e.target.value })} aria-label="Column">
                      {(columns.length ? columns : resultCols).map((c) => <option key={c.name}>{c.name}</option>)}
                    </select>
                    <select className="select sm" value={d.operator} onChange={(e) => upd({ operator: e.target.value as FilterDraft['operator'] })} aria-label="Operator">
                      {operators.map((o) => <option key={o}>{o}</option>)}
                    </select>
                    <input className="input sm mono" value={d.value} disabled={noValue} aria-label="Value"
                      placeholder={noValue ? '' : LIST_OPERATORS.has(d.operator) ? "a, 'b c', 3" : between ? 'from' : 'value'}
                      onChange={(e) => upd({ value: e.target.value })} onKeyDown={(e) => e.key === 'Enter' && applyFilters()} />
                    {between && <input className="input sm mono" value={d.value2} placeholder="to" aria-label="Upper bound" onChange={(e) => upd({ value2: e.target.value })} onKeyDown={(e) => e.key === 'Enter' && applyFilters()} />}
                    <button className="btn ghost icon-only sm" aria-label="Remove condition" onClick={() => setDrafts(drafts.filter((_, j) => j !== i))}><Icon name="close" small /></button>
                  </div>
                );
              })}
              <div style={{ display: 'flex', gap: 6, alignItems: 'center' }}>
                <button className="btn sm" onClick={() => setDrafts([...drafts, { column: columns[0]?.name ?? '', operator: operators[0], value: '', value2: '' }])}><Icon name="plus" small /> Condition</button>
                <button className="btn primary sm" onClick={applyFilters} data-testid="apply-filters">Apply</button>
                {applied.length > 0 && <button className="btn ghost sm" onClick={() => { setApplied([]); setDrafts([]); setPage(1); }}>Clear</button>}
                {filterError && <span style={{ color: 'var(--danger)', fontSize: 12 }}>{filterError.message}</span>}
              </div>
            </div>
          )}
          <div className="results-body">
            {error !== null && error !== undefined ? (
              <div className="error-panel"><ErrorAlert error={error} /></div>
            ) : result ? (
              <ResultGrid
                columns={result.columns}
                rows={result.rows}
                types={metadata.type_definitions}
                rowOffset={(page - 1) * pageSize}
                sort={gridSort}
                onSortChange={(s) => {
                  setSort(s && result.columns[s.column] ? { column: result.columns[s.column].name, direction: s.dir } : null);
                  setPage(1);
                }}
                editable={editable}
                onEditCell={(r, c) => {
                  // Bytes would round-trip through text and come back changed.
                  if (isBinaryColumn(result.columns[c], metadata.type_definitions)) toast('info', 'Binary values are read-only here', 'Open the value viewer with Space to inspect it.');
                  else setEditing({ r, c });
                }}
                onDeleteRows={(rs) => {
                  const keys = rs.map(keyOf);
                  if (keys.some((k) => k === null)) return unnamed();
                  setPendingError(null);
                  setPending({ kind: 'delete', keys: keys as RowKey[] });
                }}
                testId="data-grid"
              />
            ) : (
              <div className="placeholder">{loading ? 'Loading…' : ''}</div>
            )}
          </div>
        </>
      )}

      {tab === 'structure' && <Structure schema={schema} table={name} columns={columns} fkSupported={metadata.capabilities.supports_foreign_keys} />}
      {tab === 'ddl' && <Ddl schema={schema} table={name} isView={isView} />}

      {editing && editCol && (
        <CellEditDialog
          column={columns.find((c) => c.name === editCol.name) ?? editCol}
          initial={cellText(editVal, cellKind(editVal, isBinaryColumn(editCol, metadata.type_definitions)))}
          initialNull={editVal === null}
          onCancel={() => setEditing(null)}
          onSave={(text, isNull) => {
            const col = columns.find((c) => c.name === editCol.name) ?? editCol;
            const value = valueForColumn(text, isNull, col, metadata.type_definitions);
            const key = keyOf(editing.r);
            setEditing(null);
            if (!key) return unnamed();
            setPendingError(null);
            setPending({ kind: 'update', key, column: col, value });
          }}
        />
      )}
      {pending && (
        <ConfirmDialog
          title={pending.kind === 'update' ? 'Save this change?' : pending.keys.length === 1 ? 'Delete this row?' : `Delete ${pending.keys.length} rows?`}
          action={pending.kind === 'update' ? 'Update row' : 'Delete'}
          danger={pending.kind === 'delete'}
          busy={pendingBusy}
          error={pendingError}
          onCancel={() => setPending(null)}
          onConfirm={runPending}
        >
          <pre className="sql-preview">
            {pending.kind === 'update'
              ? updatePreview(name, pending.column.name, pending.value, pending.key)
              : pending.keys.slice(0, 20).map((k) => `DELETE FROM ${name} WHERE ${keyCondition(k)}`).join('\n') + (pending.keys.length > 20 ? `\n… and ${pending.keys.length - 20} more` : '')}
          </pre>
        </ConfirmDialog>
      )}
      {dialog === 'insert' && (
        <RowInsertDialog table={name} columns={columns} types={metadata.type_definitions} onCancel={() => setDialog(null)}
          onInsert={async (row) => {
            await dataApi.insert(schema, name, row);
            setDialog(null);
            const at = await showInserted(row);
            toast('ok', 'Row inserted', at !== null ? `Shown on page ${at}` : undefined);
          }} />
      )}
      {dialog === 'export' && <ExportDialog schema={schema} table={name} desktop={props.desktop} totalRows={applied.length ? null : total ?? props.table.row_count_estimate} filtered={applied.length > 0} onClose={() => setDialog(null)} />}
      {dialog === 'import' && <ImportDialog schema={schema} table={name} onClose={() => setDialog(null)} onImported={() => void load()} />}
    </div>
  );
}

function Structure(props: { schema: string; table: string; columns: Column[]; fkSupported: boolean }) {
  const [indexes, setIndexes] = useState<Index[] | null>(null);
  const [fks, setFks] = useState<ForeignKey[] | null>(null);
  useEffect(() => {
    schemaApi.indexes(props.schema, props.table).then((r) => setIndexes(r.indexes)).catch(() => setIndexes([]));
    if (props.fkSupported) schemaApi.foreignKeys(props.schema, props.table).then((r) => setFks(r.foreign_keys)).catch(() => setFks([]));
  }, [props.schema, props.table, props.fkSupported]);
  return (
    <div className="structure" data-testid="structure">
      <section>
        <h3>Columns</h3>
        <table className="plain">
          <thead><tr><th>Name</th><th>Type</th><th>Null</th><th>Default</th><th>Key</th></tr></thead>
          <tbody>
            {props.columns.map((c) => (
              <tr key={c.name}>
                <td>{c.name}</td><td className="mono">{c.data_type}</td><td>{c.nullable ? 'yes' : 'no'}</td>
                <td className="mono">{c.default_value ?? <span className="muted">—</span>}</td>
                <td>{c.is_primary_key && <span className="badge warn">PK</span>}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </section>
      <section>
        <h3>Indexes</h3>
        {indexes?.length ? (
          <table className="plain">
            <thead><tr><th>Name</th><th>Columns</th><th>Unique</th></tr></thead>
            <tbody>{indexes.map((i) => <tr key={i.name}><td>{i.name}</td><td className="mono">{i.columns.join(', ')}</td><td>{i.is_unique ? 'yes' : 'no'}</td></tr>)}</tbody>
          </table>
        ) : <div className="muted">{indexes ? 'No indexes' : 'Loading…'}</div>}
      </section>
      {props.fkSupported && (
        <section>
          <h3>Foreign keys</h3>
          {fks?.length ? (
            <table className="plain">
              <thead><tr><th>Name</th><th>Column</th><th>References</th><th>On delete</th><th>On update</th></tr></thead>
              <tbody>
                {fks.map((f, i) => (
                  <tr key={i}>
                    <td>{f.name}</td><td className="mono">{f.column}</td>
                    <td className="mono">{f.referenced_schema ? `${f.referenced_schema}.` : ''}{f.referenced_table}.{f.referenced_column}</td>
                    <td>{f.on_delete ?? '—'}</td><td>{f.on_update ?? '—'}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          ) : <div className="muted">{fks ? 'No foreign keys' : 'Loading…'}</div>}
        </section>
      )}
    </div>
  );
}

function Ddl(props: { schema: string; table: string; isView: boolean }) {
  const [text, setText] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    setText(null);
    setError(null);
    const p = props.isView
      ? schemaApi.viewDefinition(props.schema, props.table).then((r) => r.definition ?? '-- No definition available')
      : schemaApi.ddl(props.schema, props.table).then((r) => r.ddl);
    p.then(setText).catch(setError);
  }, [props.schema, props.table, props.isView]);
  return (
    <div className="structure" data-testid="ddl">
      {error !== null && <ErrorAlert error={error} />}
      {text !== null && (
        <div style={{ position: 'relative' }}>
          <button className="btn sm" style={{ position: 'absolute', right: 8, top: 8 }} onClick={() => void navigator.clipboard.writeText(text).then(() => toast('ok', 'Copied'))}>
            <Icon name="copy" small /> Copy
          </button>
          <pre className="code-block">{highlightSql(text)}</pre>
        </div>
      )}
    </div>
  );
}
