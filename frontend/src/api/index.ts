// Every server call of the interface, grouped by area. Later areas
// (settings, AI, scratchpads, graph, saved connections, vaults and storage,
// monitoring) get their own group here.
import { call, seg } from './client';
import { stringifyJson } from '../lib/json';
import type {
  AutocompleteSuggestions, Column, ConnectRequest, DatabaseMetadata, EntraPoll, EntraStart, ExportFormat,
  Filter, ForeignKey, Health, ImportResult, Index, LockStatus, LogLevel, QueryHistoryEntry, QueryResult,
  QueryTab, SessionInfo, SessionStarted, StatementResult, Table, UiState,
} from './types';

export { ApiError, apiEvents } from './client';
export type * from './types';

type Obj = Record<string, unknown>;

export const session = {
  health: () => call<Health>('GET', '/health', undefined, { envelope: false }),
  connect: (req: ConnectRequest) => call<SessionStarted>('POST', '/connect', req),
  urlLogin: (credentials: string) => call<SessionStarted>('POST', '/auth/url-login', { credentials }),
  demoConnect: () => call<SessionStarted>('POST', '/demo/connect'),
  entraStart: (open_browser: boolean) => call<EntraStart>('POST', '/auth/entra/start', { open_browser }),
  entraCallback: (state: string, code: string) => call<{ ok: true }>('POST', '/auth/entra/callback', { state, code }),
  entraPoll: (flow_id: string) => call<EntraPoll>('POST', '/auth/entra/poll', { flow_id }),
  disconnect: () => call<{ disconnected: true }>('DELETE', '/disconnect'),
  heartbeat: () => call<{ ok: true; idle_ttl_secs: number }>('POST', '/heartbeat'),
  current: () => call<SessionInfo>('GET', '/session'),
  oracleClientStatus: () => call<{ found: boolean }>('GET', '/oracle/client-status'),
  versionCheck: () => call<{ latest: string | null }>('GET', '/version-check'),
};

export const schema = {
  metadata: () => call<DatabaseMetadata>('GET', '/metadata'),
  databases: () => call<{ databases: string[] }>('GET', '/databases'),
  switchDatabase: (database: string) =>
    call<{ database: string; schemas: string[] }>('POST', '/switch-database', { database }),
  schemas: () => call<{ schemas: string[] }>('GET', '/schemas'),
  useSchema: (name: string) => call<{ schema: string }>('PUT', `/schemas/${seg(name)}/use`),
  tables: (s: string) => call<{ tables: Table[] }>('GET', `/schemas/${seg(s)}/tables`),
  columns: (s: string, t: string) => call<{ columns: Column[] }>('GET', `${tablePath(s, t)}/columns`),
  foreignKeys: (s: string, t: string) => call<{ foreign_keys: ForeignKey[] }>('GET', `${tablePath(s, t)}/foreign-keys`),
  indexes: (s: string, t: string) => call<{ indexes: Index[] }>('GET', `${tablePath(s, t)}/indexes`),
  viewDefinition: (s: string, t: string) =>
    call<{ definition: string | null }>('GET', `${tablePath(s, t)}/view-definition`),
  ddl: (s: string, t: string) => call<{ ddl: string }>('GET', `${tablePath(s, t)}/ddl`),
  autocomplete: (s: string | null, prefix: string) =>
    call<AutocompleteSuggestions>('POST', '/autocomplete', { schema: s, prefix }),
};

function tablePath(s: string, t: string): string {
  return `/schemas/${seg(s)}/tables/${seg(t)}`;
}

export const query = {
  run: (sql: string, s?: string | null) => call<StatementResult>('POST', '/query', s ? { sql, schema: s } : { sql }),
  confirm: (sql: string, confirmation_token: string, s?: string | null) =>
    call<StatementResult>('POST', '/query/confirm', { sql, confirm: true, confirmation_token, ...(s ? { schema: s } : {}) }),
  history: () => call<{ queries: QueryHistoryEntry[] }>('GET', '/query/history'),
  clearHistory: () => call<{ cleared: true }>('DELETE', '/query/history'),
};

export interface PageRequest {
  page: number;
  page_size: number;
  filters: Filter[];
}

export function pageQueryString(p: PageRequest): string {
  const q = new URLSearchParams({ page: String(p.page), page_size: String(p.page_size) });
  if (p.filters.length) q.set('filters', stringifyJson(p.filters));
  return q.toString();
}

function dataPath(s: string, t: string): string {
  return `/data/${seg(s)}/${seg(t)}`;
}

export const data = {
  page: (s: string, t: string, p: PageRequest, signal?: AbortSignal) =>
    call<QueryResult>('GET', `${dataPath(s, t)}?${pageQueryString(p)}`, undefined, { signal }),
  insert: (s: string, t: string, row: Obj) => call<{ inserted: true }>('POST', dataPath(s, t), { row }),
  update: (s: string, t: string, primary_key: Obj, changes: Obj) =>
    call<{ updated: true }>('PUT', `${dataPath(s, t)}/update`, { primary_key, changes }),
  remove: (s: string, t: string, primary_key: Obj) =>
    call<{ deleted: true }>('POST', `${dataPath(s, t)}/delete`, { primary_key, confirm: true }),
  exportText: (s: string, t: string, format: ExportFormat) => {
    const q = new URLSearchParams({ schema: s, table: t, format, max_rows: '10000' });
    return call<string>('GET', `/export/download?${q}`, undefined, { text: true });
  },
  importData: (s: string, t: string, format: ExportFormat, content: string, mode: 'append' | 'overwrite', confirm: boolean) =>
    call<ImportResult>('POST', '/import', { schema: s, table: t, format, data: content, mode, confirm }),
  stash: (filename: string, content: string) =>
    call<{ id: string }>('POST', '/download', { filename, content }, { envelope: false }),
  downloadUrl: (id: string) => `/api/download/${seg(id)}`,
};

export const state = {
  getUi: () => call<UiState>('GET', '/state/ui'),
  saveUi: (ui: UiState) => call<{ saved: true }>('POST', '/state/ui', ui),
  getQueryTabs: () => call<{ tabs: QueryTab[] | null }>('GET', '/state/query-tabs'),
  saveQueryTabs: (tabs: QueryTab[]) => call<{ saved: true }>('POST', '/state/query-tabs', { tabs }),
  getQueryEditor: () => call<{ content: string | null }>('GET', '/state/query-editor'),
  saveQueryEditor: (content: string) => call<{ saved: true }>('POST', '/state/query-editor', { content }),
};

export const lock = {
  status: () => call<LockStatus>('GET', '/lock'),
  lockNow: () => call<{ locked: true }>('POST', '/lock'),
  unlock: () => call<{ unlocked: true }>('POST', '/lock/unlock'),
};

export const debug = {
  getLogLevel: () => call<LogLevel>('GET', '/debug/log-level'),
  setLogLevel: (level: string) => call<{ level: string }>('POST', '/debug/log-level', { level }),
  openLogDir: () => call<{ opened: true }>('POST', '/debug/open-log-dir'),
  openUrl: (url: string) => call<{ opened: true }>('POST', '/debug/open-url', { url }),
};

export const reset = {
  factory: () => call<Record<string, unknown>>('POST', '/reset/factory'),
  quit: () => call<Record<string, unknown>>('POST', '/quit'),
};
