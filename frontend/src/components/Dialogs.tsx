import { useState } from 'react';
import { data as dataApi } from '../api';
import { ApiError } from '../api/client';
import type { Column, DatabaseType, ExportFormat, ImportResult, Row, TypeDefinition } from '../api/types';
import { columnCategory, typedValue } from '../lib/filters';
import { saveTextFile } from '../desktop/save';
import { desktopBridge } from '../desktop/bridge';
import { countOf, Dialog, ErrorAlert, formatCount, Icon, toast } from './ui';
import { exportCutText } from '../lib/resultCap';
import { dangerText } from '../lib/dangers';
import { exportResult } from '../lib/resultExport';
import { isBinaryColumn } from '../lib/cells';

export function ConfirmDangerDialog(props: { sql: string; operations: string[]; onCancel: () => void; onConfirm: () => void }) {
  return (
    <Dialog title="Run this statement?" icon="warning" onClose={props.onCancel} testId="confirm-dialog"
      footer={<>
        <span className="hint">Cancel keeps the previous result.</span>
        <button className="btn" onClick={props.onCancel} data-testid="confirm-cancel" data-cancel="">Cancel</button>
        <button className="btn danger" onClick={props.onConfirm} data-testid="confirm-run">Run it</button>
      </>}>
      {props.operations.length > 0 && (
        <ul className="danger-list" data-testid="danger-list">
          {props.operations.map((op, i) => (
            <li key={i} title={op}><Icon name="warning" small /> {dangerText(op)}</li>
          ))}
        </ul>
      )}
      <pre className="sql-preview danger-stmt" data-testid="danger-statement">{props.sql}</pre>
    </Dialog>
  );
}

export function ConfirmDialog(props: {
  title: string;
  children: React.ReactNode;
  action: string;
  danger?: boolean;
  busy?: boolean;
  error?: unknown;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  return (
    <Dialog title={props.title} icon={props.danger ? 'warning' : 'edit'} onClose={props.onCancel} testId="confirm-dialog"
      footer={<>
        <button className="btn" onClick={props.onCancel} data-testid="confirm-cancel" data-cancel="">Cancel</button>
        <button className={`btn ${props.danger ? 'danger' : 'primary'}`} onClick={props.onConfirm} disabled={props.busy} data-testid="confirm-ok">
          {props.busy ? 'Working…' : props.action}
        </button>
      </>}>
      {props.children}
      {props.error !== null && props.error !== undefined && <ErrorAlert error={props.error} />}
    </Dialog>
  );
}

// The text the user typed becomes a value of the column's kind.
export function valueForColumn(text: string, isNull: boolean, column: Column, types: readonly TypeDefinition[]): unknown {
  if (isNull) return null;
  const cat = columnCategory(column, types);
  if (cat === 'json') {
    try {
      return JSON.parse(text);
    } catch {
      return text;
    }
  }
  return typedValue(text, cat);
}

export function CellEditDialog(props: {
  column: Column;
  initial: string;
  initialNull: boolean;
  onCancel: () => void;
  onSave: (text: string, isNull: boolean) => void;
}) {
  const [text, setText] = useState(props.initial);
  const [isNull, setNull] = useState(props.initialNull);
  const multiline = text.length > 60 || text.includes('\n');
  return (
    <Dialog title={<>Edit <span className="mono">{props.column.name}</span></>} icon="edit" onClose={props.onCancel} testId="cell-edit"
      footer={<>
        <span className="hint"><kbd>Ctrl</kbd>+<kbd>Enter</kbd> to save</span>
        <button className="btn" onClick={props.onCancel}>Cancel</button>
        <button className="btn primary" onClick={() => props.onSave(text, isNull)} data-testid="cell-save">Save…</button>
      </>}>
      <div className="drawer-meta">
        <span className="badge">{props.column.data_type}</span>
        {props.column.is_primary_key && <span className="badge warn">primary key</span>}
        {!props.column.nullable && <span className="badge">not null</span>}
      </div>
      <textarea
        className="textarea"
        rows={multiline ? 8 : 2}
        value={isNull ? '' : text}
        disabled={isNull}
        autoFocus
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) props.onSave(text, isNull);
        }}
        data-testid="cell-input"
      />
      {props.column.nullable && (
        <label className="check"><input type="checkbox" checked={isNull} onChange={(e) => setNull(e.target.checked)} /> Set to NULL</label>
      )}
    </Dialog>
  );
}

// The engine's catalogue names array columns only "ARRAY": say how a value is written.
export function insertTypeText(dataType: string): string {
  return dataType.toUpperCase() === 'ARRAY' ? 'array, written as {a,b,c}' : dataType;
}

export function RowInsertDialog(props: {
  table: string;
  columns: Column[];
  types: readonly TypeDefinition[];
  onCancel: () => void;
  onInsert: (row: Record<string, unknown>) => Promise<void>;
}) {
  const [values, setValues] = useState<Record<string, { text: string; mode: 'default' | 'value' | 'null' }>>(() =>
    Object.fromEntries(props.columns.map((c) => [c.name, { text: '', mode: 'default' as const }])),
  );
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const row = () => {
    const out: Record<string, unknown> = {};
    for (const c of props.columns) {
      const v = values[c.name];
      if (v.mode === 'null') out[c.name] = null;
      else if (v.mode === 'value') out[c.name] = valueForColumn(v.text, false, c, props.types);
    }
    return out;
  };
  const submit = async () => {
    setBusy(true);
    setError(null);
    try {
      await props.onInsert(row());
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title={<>Insert a row into <span className="mono">{props.table}</span></>} icon="plus" wide onClose={props.onCancel} testId="row-insert"
      footer={<>
        <span className="hint">Columns left on “default” are not sent.</span>
        <button className="btn" onClick={props.onCancel}>Cancel</button>
        <button className="btn primary" onClick={submit} disabled={busy} data-testid="insert-ok">{busy ? 'Inserting…' : 'Insert row'}</button>
      </>}>
      <div className="row-form">
        {props.columns.map((c) => {
          const v = values[c.name];
          const binary = columnCategory(c, props.types) === 'binary';
          return (
            <div className="rf" key={c.name}>
              <label htmlFor={`rf-${c.name}`}>
                {c.is_primary_key && <Icon name="key" small className="pk" />} {c.name}
                {!c.nullable && <span className="badge" data-testid="not-null">not null</span>}
                <small>{insertTypeText(c.data_type)}{c.default_value ? ` = ${c.default_value}` : ''}</small>
              </label>
              <input id={`rf-${c.name}`} className="input mono" value={v.mode === 'null' ? '' : v.text} disabled={v.mode === 'null' || binary}
                placeholder={binary ? 'binary — set it with SQL' : v.mode === 'null' ? 'NULL' : c.default_value ?? ''}
                onChange={(e) => setValues((s) => ({ ...s, [c.name]: { text: e.target.value, mode: 'value' } }))} />
              <select className="select sm" value={v.mode} aria-label={`${c.name} mode`}
                onChange={(e) => setValues((s) => ({ ...s, [c.name]: { ...s[c.name], mode: e.target.value as 'default' | 'value' | 'null' } }))}>
                <option value="default">default</option>
                {!binary && <option value="value">value</option>}
                {c.nullable && <option value="null">NULL</option>}
              </select>
            </div>
          );
        })}
      </div>
      {error !== null && <ErrorAlert error={error} />}
    </Dialog>
  );
}

const FORMATS: { id: ExportFormat; label: string; hint: string }[] = [
  { id: 'csv', label: 'CSV', hint: 'Spreadsheets and most tools' },
  { id: 'json', label: 'JSON', hint: 'One object per row' },
  { id: 'sql', label: 'SQL', hint: 'INSERT statements' },
];

// The table export route takes no filter and stops at its row limit: both are said.
export const TABLE_EXPORT_ROWS = 10000;

export function tableExportNote(totalRows: number | null, filtered: boolean): string {
  const parts: string[] = [];
  if (filtered) parts.push('The filter is not applied: the export reads the whole table.');
  if (totalRows !== null && totalRows > TABLE_EXPORT_ROWS) parts.push(`Only the first ${formatCount(TABLE_EXPORT_ROWS)} of ${formatCount(totalRows)} rows are exported.`);
  else if (totalRows === null) parts.push(`At most ${formatCount(TABLE_EXPORT_ROWS)} rows are exported.`);
  return parts.join(' ');
}

function FormatPicker(props: { format: ExportFormat; onChange: (f: ExportFormat) => void }) {
  return (
    <div className="kinds" role="radiogroup" aria-label="Format">
      {FORMATS.map((f) => (
        <button key={f.id} className="kind" role="radio" aria-checked={props.format === f.id} aria-pressed={props.format === f.id} onClick={() => props.onChange(f.id)}>
          <span><b>{f.label}</b><small>{f.hint}</small></span>
        </button>
      ))}
    </div>
  );
}

export function ExportDialog(props: { schema: string; table: string; desktop: boolean; totalRows: number | null; filtered: boolean; onClose: () => void }) {
  const [format, setFormat] = useState<ExportFormat>('csv');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const note = tableExportNote(props.totalRows, props.filtered);
  const cut = props.totalRows !== null && props.totalRows > TABLE_EXPORT_ROWS;
  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      const text = await dataApi.exportText(props.schema, props.table, format);
      const outcome = await saveTextFile(`${props.table}.${format}`, text, props.desktop);
      if (outcome !== 'cancelled') {
        toast('ok', 'Export ready', cut ? `${props.table}.${format} — ${formatCount(TABLE_EXPORT_ROWS)} of ${formatCount(props.totalRows)} rows` : `${props.table}.${format}`);
      }
      props.onClose();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title={<>Export <span className="mono">{props.table}</span></>} icon="download" onClose={props.onClose} testId="export-dialog"
      footer={<>
        <button className="btn" onClick={props.onClose}>Cancel</button>
        <button className="btn primary" onClick={run} disabled={busy} data-testid="export-ok">{busy ? 'Exporting…' : 'Export'}</button>
      </>}>
      <FormatPicker format={format} onChange={setFormat} />
      {note && <div className={`alert ${cut || props.filtered ? '' : 'info'}`} data-testid="export-note"><Icon name="info" /><div>{note}</div></div>}
      {error !== null && <ErrorAlert error={error} />}
    </Dialog>
  );
}

// The result on screen, written by the page itself: exactly the rows the grid holds.
export function ResultExportDialog(props: {
  columns: Column[];
  rows: Row[];
  truncated: boolean;
  totalRows: number | null;
  types: readonly TypeDefinition[];
  dbType: DatabaseType;
  desktop: boolean;
  onClose: () => void;
}) {
  const [format, setFormat] = useState<ExportFormat>('csv');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      const binary = props.columns.map((c) => isBinaryColumn(c, props.types));
      const text = exportResult(format, props.columns, props.rows, binary, props.dbType);
      const outcome = await saveTextFile(`query_result.${format}`, text, props.desktop);
      if (outcome !== 'cancelled') toast('ok', 'Export ready', `query_result.${format} — ${countOf(props.rows.length, 'row')}`);
      props.onClose();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title="Export the result" icon="download" onClose={props.onClose} testId="export-dialog"
      footer={<>
        <button className="btn" onClick={props.onClose}>Cancel</button>
        <button className="btn primary" onClick={run} disabled={busy} data-testid="export-ok">{busy ? 'Exporting…' : 'Export'}</button>
      </>}>
      <FormatPicker format={format} onChange={setFormat} />
      <div className={`alert ${props.truncated ? '' : 'info'}`} data-testid="export-note">
        <Icon name="info" />
        <div>
          {countOf(props.rows.length, 'row')}, as shown.
          {props.truncated && exportCutText(props.rows.length, props.totalRows)}
        </div>
      </div>
      {error !== null && <ErrorAlert error={error} />}
    </Dialog>
  );
}

export function ImportDialog(props: { schema: string; table: string; onClose: () => void; onImported: () => void }) {
  const [format, setFormat] = useState<ExportFormat>('csv');
  const [mode, setMode] = useState<'append' | 'overwrite'>('append');
  const [content, setContent] = useState('');
  const [fileName, setFileName] = useState('');
  const [confirmed, setConfirmed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [result, setResult] = useState<ImportResult | null>(null);
  const needsConfirm = mode === 'overwrite' || format === 'sql';

  const pick = async (file: File | undefined) => {
    if (!file) return;
    setFileName(file.name);
    setContent(await file.text());
    const ext = file.name.split('.').pop()?.toLowerCase();
    if (ext === 'csv' || ext === 'json' || ext === 'sql') setFormat(ext);
  };
  const pickNative = async () => {
    try {
      const [{ openDialog }, { readTextFile }] = await Promise.all([import('../desktop/dialogs'), import('../desktop/files')]);
      const path = await openDialog([{ name: 'Data', extensions: ['csv', 'json', 'sql'] }]);
      if (!path) return;
      const text = await readTextFile(path);
      const name = path.split(/[\\/]/).pop() ?? path;
      setFileName(name);
      setContent(text);
      const ext = name.split('.').pop()?.toLowerCase();
      if (ext === 'csv' || ext === 'json' || ext === 'sql') setFormat(ext);
    } catch (e) {
      setError(e);
    }
  };
  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      const r = await dataApi.importData(props.schema, props.table, format, content, mode, needsConfirm && confirmed);
      setResult(r);
      props.onImported();
    } catch (e) {
      setError(e instanceof ApiError && e.code === 'CONFIRMATION_REQUIRED' ? new Error('Tick the confirmation box to allow this import.') : e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title={<>Import into <span className="mono">{props.table}</span></>} icon="upload" wide onClose={props.onClose} testId="import-dialog"
      footer={<>
        <button className="btn" onClick={props.onClose}>{result ? 'Close' : 'Cancel'}</button>
        <button className={`btn ${needsConfirm ? 'danger' : 'primary'}`} onClick={run} disabled={busy || !content || (needsConfirm && !confirmed)} data-testid="import-ok">
          {busy ? 'Importing…' : 'Import'}
        </button>
      </>}>
      <div className="form-row">
        <label className="field">
          <span>File</span>
          {desktopBridge() ? (
            <button className="btn" onClick={pickNative}>{fileName || 'Choose a file…'}</button>
          ) : (
            <input className="input" type="file" accept=".csv,.json,.sql,text/*" onChange={(e) => void pick(e.target.files?.[0])} />
          )}
        </label>
        <label className="field" style={{ flex: '0 0 110px' }}>
          <span>Format</span>
          <select className="select" value={format} onChange={(e) => setFormat(e.target.value as ExportFormat)}>
            <option value="csv">CSV</option><option value="json">JSON</option><option value="sql">SQL</option>
          </select>
        </label>
        <label className="field" style={{ flex: '0 0 170px' }}>
          <span>Mode</span>
          <select className="select" value={mode} onChange={(e) => setMode(e.target.value as 'append' | 'overwrite')}>
            <option value="append">Add to existing rows</option>
            <option value="overwrite">Replace all rows</option>
          </select>
        </label>
      </div>
      <label className="field">
        <span>{fileName ? `Content of ${fileName}` : 'Or paste the content'}</span>
        <textarea className="textarea" rows={8} value={content} onChange={(e) => setContent(e.target.value)} />
      </label>
      {needsConfirm && (
        <label className="check" style={{ color: 'var(--danger)' }}>
          <input type="checkbox" checked={confirmed} onChange={(e) => setConfirmed(e.target.checked)} />
          {mode === 'overwrite' ? `Delete every row of ${props.table} first` : 'Run the SQL statements of this file'}
        </label>
      )}
      {error !== null && <ErrorAlert error={error} />}
      {result && (
        <div className={`alert ${result.errors.length ? '' : 'info'}`}>
          <Icon name={result.errors.length ? 'warning' : 'check'} />
          <div>
            <b>{result.rows_imported} imported</b>
            {result.errors.length > 0 && (
              <ul style={{ margin: '6px 0 0', paddingLeft: 18, maxHeight: 120, overflow: 'auto' }}>
                {result.errors.slice(0, 50).map((e, i) => <li key={i}>{e}</li>)}
              </ul>
            )}
          </div>
        </div>
      )}
    </Dialog>
  );
}
