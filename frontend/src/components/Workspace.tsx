import { lazy, startTransition, Suspense, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { schema as schemaApi, session as sessionApi, state as stateApi } from '../api';
import type { Column, DatabaseType, Health, SessionInfo, Table, UiState } from '../api/types';
import { SchemaTree } from './SchemaTree';
import { QueryView } from './QueryView';
import { DataView } from './DataView';
import { Dialog, Icon, KIND_INFO, toastError, logoSrc } from './ui';
import { linkStatusText, type LinkState } from '../lib/link';
import { useSettings } from '../lib/settingsStore';
import { catalogue as catalogueStore, newConnectionKey } from '../lib/catalogueStore';
import { homeSchema } from '../lib/catalogue';

const ConnectionsDialog = lazy(() => import('./connections/ConnectionsDialog'));
const Notebook = lazy(() => import('./notebook/Notebook'));
const SchemaGraph = lazy(() => import('./graph/SchemaGraph'));
const Monitor = lazy(() => import('./monitor/Monitor'));
const AiPanel = lazy(() => import('./ai/AiPanel'));

type View = 'data' | 'query' | 'notebook' | 'graph' | 'perf';
const VIEWS: readonly View[] = ['data', 'query', 'notebook', 'graph', 'perf'];

// The first tab named in the address ("scratchpad" is the notebook's old name).
export function viewFromParam(t: string | null): View | null {
  if (t === 'scratchpad') return 'notebook';
  return VIEWS.includes(t as View) ? (t as View) : null;
}

const SHORTCUTS: [string, string][] = [
  ['Run statement under cursor / selection', 'Ctrl+Enter'],
  ['Run everything in the editor', 'Ctrl+Shift+Enter'],
  ['New query tab', 'Alt+N'],
  ['Close query tab', 'Alt+W'],
  ['Next / previous tab', 'Alt+] / Alt+['],
  ['Go to tab 1–9', 'Alt+1 … Alt+9'],
  ['Query view / Data view', 'Alt+Q / Alt+D'],
  ['Focus editor', 'Alt+E'],
  ['Focus results grid', 'Alt+G'],
  ['Focus schema tree', 'Alt+B'],
  ['Toggle sidebar', 'Alt+S'],
  ['Grid: copy cells (with headers)', 'Ctrl+C (Ctrl+Shift+C)'],
  ['Grid: open value viewer', 'Space'],
  ['Grid: edit cell / delete rows', 'F2 / Delete'],
  ['Lock LumvexDB', 'Alt+L'],
  ['This list', 'F1'],
];

function readLocalUi(): Partial<UiState> {
  try {
    return JSON.parse(localStorage.getItem('lumvexdb-ui-state') ?? '{}') as Partial<UiState>;
  } catch {
    return {};
  }
}

export default function Workspace(props: {
  info: SessionInfo;
  health: Health | null;
  onSessionChanged: (s: SessionInfo) => void;
  onDisconnected: () => void;
  onLock?: () => void;
  link: LinkState;
}) {
  const { info } = props;
  const meta = info.metadata;
  // The session document names the engine by its variant name ("Sqlite"), the metadata by
  // its wire name ("sqlite"): compare in lower case.
  const dbType = ((info.database_type ?? meta.database_type) ?? '').toLowerCase() as DatabaseType;
  const initialTab = useMemo(() => viewFromParam(new URLSearchParams(location.search).get('tab')), []);
  const local = useMemo(readLocalUi, []);
  const [view, setViewState] = useState<View>(initialTab ?? viewFromParam(local.active_tab ?? null) ?? 'data');
  // A choice made before the saved state arrived is not overridden by it.
  const viewChosen = useRef(false);
  const setView = useCallback((v: View) => {
    viewChosen.current = true;
    setViewState(v);
  }, []);
  const [sidebarOpen, setSidebarOpen] = useState(local.sidebar_open ?? true);
  const [currentSchema, setCurrentSchema] = useState<string | null>(() => homeSchema(info.database, info.schemas));
  const [selected, setSelected] = useState<{ schema: string; table: Table } | null>(null);
  const [status, setStatus] = useState('Ready');
  const [databases, setDatabases] = useState<string[] | null>(null);
  const [switching, setSwitching] = useState(false);
  const [showKeys, setShowKeys] = useState(false);
  const [showSaved, setShowSaved] = useState(false);
  const [aiOpen, setAiOpenState] = useState(() => localStorage.getItem('lumvexdb_ai_open') === 'true');
  const setAiOpen = useCallback((open: boolean) => {
    setAiOpenState(open);
    localStorage.setItem('lumvexdb_ai_open', String(open));
  }, []);
  useEffect(() => {
    const on = () => setAiOpen(true);
    window.addEventListener('lumvexdb-ai-help', on);
    return () => window.removeEventListener('lumvexdb-ai-help', on);
  }, [setAiOpen]);
  const [reloadKey, setReloadKey] = useState(0);
  const settings = useSettings();
  const [autosuggest, setAutosuggest] = useState(() => localStorage.getItem('lumvexdb_autosuggest') !== 'false');
  const [width, setWidth] = useState(() => Number(localStorage.getItem('lumvexdb-sidebar-width')) || 270);
  const uiLoaded = useRef(false);

  // Restore the saved UI state for this connection.
  useEffect(() => {
    (async () => {
      try {
        const ui = await stateApi.getUi();
        if (ui.current_schema && info.schemas.includes(ui.current_schema)) {
          setCurrentSchema(ui.current_schema);
          if (meta.capabilities.supports_schemas && ui.current_schema !== homeSchema(info.database, info.schemas)) await schemaApi.useSchema(ui.current_schema).catch(() => undefined);
        }
        const saved = viewFromParam(ui.active_tab);
        if (!initialTab && saved && !viewChosen.current) setViewState(saved);
        setSidebarOpen(ui.sidebar_open);
        const st = ui.selected_table;
        if (st && info.schemas.includes(st.schema)) {
          const r = await schemaApi.tables(st.schema).catch(() => ({ tables: [] as Table[] }));
          const t = r.tables.find((x) => x.name === st.table);
          if (t) setSelected({ schema: st.schema, table: t });
        }
      } catch {
        /* defaults stay */
      }
      uiLoaded.current = true;
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [info.host, info.database]);

  // Save the UI state a moment after it changes.
  useEffect(() => {
    const ui: UiState = {
      current_schema: currentSchema,
      selected_table: selected ? { schema: selected.schema, table: selected.table.name } : null,
      sidebar_open: sidebarOpen,
      active_tab: view,
    };
    localStorage.setItem('lumvexdb-ui-state', JSON.stringify(ui));
    if (!uiLoaded.current) return;
    const t = setTimeout(() => stateApi.saveUi(ui).catch(() => undefined), 600);
    return () => clearTimeout(t);
  }, [currentSchema, selected, sidebarOpen, view]);

  useEffect(() => {
    if (!meta.capabilities.supports_database_switch) return;
    schemaApi.databases().then((r) => setDatabases(r.databases)).catch(() => setDatabases(null));
  }, [meta.capabilities.supports_database_switch, info.database]);

  // The table view is rendered as a transition: the tree answers the click in the next frame
  // and the data view follows without holding that frame back.
  const openTable = useCallback((s: string, t: Table) => {
    startTransition(() => {
      setSelected({ schema: s, table: t });
      setView('data');
    });
  }, [setView]);

  const onTables = useCallback((_s: string, _tables: Table[]) => undefined, []);
  // Exact row counts the table view has read, shown in the tree over the engine's estimates
  // until the catalogue is read again.
  const [rowCounts, setRowCounts] = useState<Record<string, number>>({});
  useEffect(() => catalogueStore.onClear(() => setRowCounts({})), []);
  const selectedKey = selected ? `${selected.schema}\u0000${selected.table.name}` : '';
  const onRowCount = useCallback((n: number) => {
    if (selectedKey) setRowCounts((c) => (c[selectedKey] === n ? c : { ...c, [selectedKey]: n }));
  }, [selectedKey]);
  const onColumns = useCallback((_s: string, _t: string, _cols: Column[]) => undefined, []);

  useEffect(() => {
    const on = () => setAutosuggest(localStorage.getItem('lumvexdb_autosuggest') !== 'false');
    window.addEventListener('lumvexdb-autosuggest-changed', on);
    return () => window.removeEventListener('lumvexdb-autosuggest-changed', on);
  }, []);

  const useSchema = async (s: string) => {
    try {
      await schemaApi.useSchema(s);
      setCurrentSchema(s);
    } catch (e) {
      toastError(`Could not switch to ${s}`, e);
    }
  };

  const switchDatabase = async (db: string) => {
    if (db === info.database) return;
    setSwitching(true);
    try {
      const r = await schemaApi.switchDatabase(db);
      setSelected(null);
      catalogueStore.setConnection(newConnectionKey({ host: info.host, database: r.database }));
      setCurrentSchema(homeSchema(r.database, r.schemas));
      props.onSessionChanged({ ...info, database: r.database, schemas: r.schemas });
      setReloadKey((k) => k + 1);
    } catch (e) {
      toastError(`Could not open ${db}`, e);
    } finally {
      setSwitching(false);
    }
  };

  const disconnect = async () => {
    try {
      await sessionApi.disconnect();
    } catch {
      /* the session is gone either way */
    }
    props.onDisconnected();
  };

  // Workspace-wide keys.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'F1') {
        e.preventDefault();
        setShowKeys(true);
        return;
      }
      if (!e.altKey || e.ctrlKey || e.metaKey) return;
      const acts: Record<string, () => void> = {
        KeyQ: () => setView('query'),
        KeyD: () => setView('data'),
        KeyS: () => setSidebarOpen((o) => !o),
        KeyL: () => props.onLock?.(),
        KeyE: () => {
          setView('query');
          setTimeout(() => document.querySelector<HTMLElement>('.cm-content')?.focus(), 30);
        },
        KeyG: () => document.querySelector<HTMLElement>('[data-grid]')?.focus(),
        KeyB: () => {
          setSidebarOpen(true);
          setTimeout(() => document.querySelector<HTMLElement>('[data-testid="schema-tree"]')?.focus(), 30);
        },
      };
      const a = acts[e.code];
      if (a) {
        e.preventDefault();
        a();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [props]);

  const startResize = (e: React.MouseEvent) => {
    e.preventDefault();
    const x0 = e.clientX;
    const w0 = width;
    const move = (ev: MouseEvent) => setWidth(Math.max(180, Math.min(560, w0 + ev.clientX - x0)));
    const up = (ev: MouseEvent) => {
      localStorage.setItem('lumvexdb-sidebar-width', String(Math.max(180, Math.min(560, w0 + ev.clientX - x0))));
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };

  const kindKey = KIND_INFO[dbType] ? dbType : 'postgres';
  const kind = KIND_INFO[kindKey];
  const where = dbType === 'sqlite' ? (info.host ?? '').split('/').pop() : `${info.host ?? ''}${info.database ? ' / ' + info.database : ''}`;

  return (
    <div className="app" data-testid="workspace">
      <header className="topbar">
        <img className="brand" src={logoSrc()} alt="LumvexDB" />
        <div className="conn-pill" title={`${kind.label} · ${info.host ?? ''}${info.aad_upn ? ' · ' + info.aad_upn : ''}`} data-testid="connection">
          <span className="dot" />
          <b style={{ color: `var(--engine-${kindKey})` }}>{kind.label}</b>
          <span className="muted">{where}</span>
        </div>
        {databases && databases.length > 0 && (
          <label className="switcher">Database
            <select className="select" value={info.database ?? ''} disabled={switching} onChange={(e) => void switchDatabase(e.target.value)} aria-label="Database">
              {!databases.includes(info.database ?? '') && <option value={info.database ?? ''}>{info.database ?? '—'}</option>}
              {databases.map((d) => <option key={d}>{d}</option>)}
            </select>
          </label>
        )}
        {meta.capabilities.supports_schemas && info.schemas.length > 0 && (
          <label className="switcher">Schema
            <select className="select" value={currentSchema ?? ''} onChange={(e) => void useSchema(e.target.value)} aria-label="Schema" data-testid="schema-switcher">
              {info.schemas.map((s) => <option key={s}>{s}</option>)}
            </select>
          </label>
        )}
        <span className="spacer" />
        <button className={`btn sm${aiOpen ? '' : ' ghost'}`} title="AI assistant" aria-pressed={aiOpen} onClick={() => setAiOpen(!aiOpen)} data-testid="ai-toggle">Assistant</button>
        <button className="btn ghost icon-only" title="Saved connections" aria-label="Saved connections" onClick={() => setShowSaved(true)} data-testid="saved-connections-open"><Icon name="database" /></button>
        <button className="btn ghost icon-only" title="Keyboard shortcuts (F1)" aria-label="Keyboard shortcuts" onClick={() => setShowKeys(true)}><Icon name="keyboard" /></button>
        <button className="btn ghost icon-only" title="About" aria-label="About" onClick={() => window.dispatchEvent(new CustomEvent('lumvexdb-open-about'))}><Icon name="info" /></button>
        <button className="btn ghost icon-only" title="Settings" aria-label="Settings" onClick={() => window.dispatchEvent(new CustomEvent('lumvexdb-open-settings'))}><Icon name="settings" /></button>
        {props.onLock && <button className="btn ghost icon-only" title="Lock (Alt+L)" aria-label="Lock" onClick={props.onLock} data-testid="lock"><Icon name="lock" /></button>}
        <button className="btn sm" onClick={disconnect} data-testid="disconnect"><Icon name="power" small /> Disconnect</button>
      </header>

      <div className={`body${sidebarOpen ? "" : " no-sidebar"}${aiOpen ? " with-ai" : ""}`} style={{ ['--sidebar-w' as string]: `${width}px` }}>
        <aside className="sidebar" aria-hidden={!sidebarOpen}>
          {sidebarOpen && (
            <SchemaTree
              schemas={info.schemas}
              currentSchema={currentSchema}
              selected={selected ? { schema: selected.schema, table: selected.table.name } : null}
              supportsForeignKeys={meta.capabilities.supports_foreign_keys}
              reloadKey={reloadKey}
              rowCounts={rowCounts}
              onOpenTable={openTable}
              onTables={onTables}
              onColumns={onColumns}
            />
          )}
        </aside>
        <div className="splitter" onMouseDown={startResize} role="separator" aria-orientation="vertical" />
        <main className="main">
          <nav className="viewtabs" role="tablist">
            <button className="viewtab" role="tab" aria-selected={view === 'data'} onClick={() => setView('data')} data-testid="tab-data">
              <Icon name="table" small /> Data {selected && <span className="muted">· {selected.table.name}</span>}
            </button>
            <button className="viewtab" role="tab" aria-selected={view === 'query'} onClick={() => setView('query')} data-testid="tab-query">
              <Icon name="code" small /> Query
            </button>
            <button className="viewtab" role="tab" aria-selected={view === 'notebook'} onClick={() => setView('notebook')} data-testid="tab-notebook">
              <Icon name="edit" small /> Notebook
            </button>
            <button className="viewtab" role="tab" aria-selected={view === 'graph'} onClick={() => setView('graph')} data-testid="tab-graph">
              <Icon name="link" small /> Graph
            </button>
            <button className="viewtab" role="tab" aria-selected={view === 'perf'} onClick={() => setView('perf')} data-testid="tab-perf">
              <Icon name="history" small /> Monitor
            </button>
            <span className="spacer" />
            <button className="btn ghost sm" style={{ alignSelf: 'center' }} onClick={() => setSidebarOpen((o) => !o)} title="Toggle sidebar (Alt+S)"><Icon name="panel" small /></button>
          </nav>
          <QueryView
            key={info.database ?? ''}
            active={view === 'query'}
            dbType={dbType}
            schemaName={currentSchema}
            types={meta.type_definitions}
            schemas={info.schemas}
            queryTimeoutSecs={settings.query_timeout}
            autosuggest={autosuggest}
            desktop={!!props.health?.desktop}
            onStatus={setStatus}
            onQueryExecuted={(sql) => /^\s*(create|drop|alter|rename)\b/im.test(sql) && setReloadKey((k) => k + 1)}
          />
          {(view === 'notebook' || view === 'graph' || view === 'perf') && (
            <Suspense fallback={<div className="placeholder">Loading…</div>}>
              {view === 'notebook' && <Notebook key={info.database ?? ''} schemaName={currentSchema} types={meta.type_definitions} />}
              {view === 'graph' && currentSchema && <SchemaGraph key={`${info.database ?? ''}.${currentSchema}`} schema={currentSchema} onOpenTable={(t) => openTable(currentSchema, t)} />}
              {view === 'perf' && <Monitor dbType={dbType} />}
            </Suspense>
          )}
          {view === 'data' &&
            (selected ? (
              <DataView key={`${selected.schema}.${selected.table.name}`} schema={selected.schema} table={selected.table} metadata={meta}
                desktop={!!props.health?.desktop} onStatus={setStatus} onRowCount={onRowCount} />
            ) : (
              <div className="placeholder">
                <div>
                  <div className="big">Pick a table in the sidebar</div>
                  <div>Or press <kbd>Alt</kbd>+<kbd>B</kbd> and use the arrow keys, <kbd>Enter</kbd> opens.</div>
                </div>
              </div>
            ))}
        </main>
        {aiOpen && (
          <Suspense fallback={null}>
            <AiPanel schema={currentSchema} database={info.database} databases={databases ?? []} onClose={() => setAiOpen(false)}
              onUseSql={(sql, run) => {
                setView('query');
                // The query view is mounted; it opens a tab for the statement.
                setTimeout(() => window.dispatchEvent(new CustomEvent('lumvexdb:use-sql', { detail: { sql, run } })), 0);
              }} />
          </Suspense>
        )}
      </div>

      <footer className="statusbar" data-testid="status">
        <span className={props.link.kind === 'ok' ? 'ok' : 'bad'} data-testid="link-status">● {linkStatusText(props.link)}</span>
        <span>{status}</span>
        <span className="spacer" />
        {info.aad_upn && <span>{info.aad_upn}</span>}
        <span>{props.health ? `LumvexDB ${props.health.version}` : ''}</span>
        <span>F1 shortcuts</span>
      </footer>

      {showSaved && <Suspense fallback={null}><ConnectionsDialog onClose={() => setShowSaved(false)} /></Suspense>}
      {showKeys && (
        <Dialog title="Keyboard shortcuts" icon="keyboard" onClose={() => setShowKeys(false)}>
          <div className="shortcuts">
            {SHORTCUTS.flatMap(([what, keys]) => [<div key={what}>{what}</div>, <div key={what + 'k'}><kbd>{keys}</kbd></div>])}
          </div>
        </Dialog>
      )}
    </div>
  );
}
