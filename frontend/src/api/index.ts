// Every server call of the interface, grouped by area.
import { call, seg } from './client';
import { stringifyJson } from '../lib/json';
import type {
  AutocompleteSuggestions, Column, ConnectRequest, DatabaseMetadata, EntraPoll, EntraStart, ExportFormat,
  Filter, ForeignKey, Health, ImportResult, Index, LockStatus, LogLevel, QueryHistoryEntry, QueryResult,
  AiPreferences, AiProviders, AiReload, AiSettings, ProfileSettings, QueryTab, SaveAiSettings, SavedConnection, GraphData, GraphState, KillResult, PerfSnapshot, QuerySample, RecordType, SavedConnection as Saved, SharedFolderInfo, StorageVaultSummary, SyncProgress, SyncReport, VaultDescriptor, SessionInfo, SessionStarted, StatementResult, Table, UiState,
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
  run: (sql: string, s?: string | null, signal?: AbortSignal) =>
    call<StatementResult>('POST', '/query', s ? { sql, schema: s } : { sql }, { signal }),
  confirm: (sql: string, confirmation_token: string, s?: string | null, signal?: AbortSignal) =>
    call<StatementResult>('POST', '/query/confirm', { sql, confirm: true, confirmation_token, ...(s ? { schema: s } : {}) }, { signal }),
  history: () => call<{ queries: QueryHistoryEntry[] }>('GET', '/query/history'),
  clearHistory: () => call<{ cleared: true }>('DELETE', '/query/history'),
};

// The whole table is sorted by these columns before it is paged; rows that tie keep the key's order.
export interface PageSort {
  column: string;
  direction: 'asc' | 'desc';
}

export interface PageRequest {
  page: number;
  page_size: number;
  filters: Filter[];
  sort?: PageSort[];
}

export function pageQueryString(p: PageRequest): string {
  const q = new URLSearchParams({ page: String(p.page), page_size: String(p.page_size) });
  if (p.filters.length) q.set('filters', stringifyJson(p.filters));
  if (p.sort?.length) q.set('sort', stringifyJson(p.sort));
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

export const settings = {
  get: () => call<ProfileSettings>('GET', '/settings'),
  getPublic: () => call<ProfileSettings>('GET', '/settings-public'),
  // Partial objects: each member set, a null member back to its default.
  save: (patch: Partial<Record<keyof ProfileSettings, unknown>>) => call<{ saved: true }>('POST', '/settings', patch),
};

export const ai = {
  settings: () => call<AiSettings>('GET', '/settings/ai'),
  settingsPublic: () => call<AiSettings>('GET', '/settings/ai-public'),
  save: (body: SaveAiSettings) => call<Record<string, unknown>>('POST', '/settings/ai', body),
  clear: () => call<Record<string, unknown>>('DELETE', '/settings/ai'),
  savePreferences: (p: AiPreferences) => call<Record<string, unknown>>('POST', '/settings/ai/preferences', p),
  providers: () => call<AiProviders>('GET', '/ai/providers'),
  reload: () => call<AiReload>('POST', '/ai/reload'),
};

export const connections = {
  list: () => call<SavedConnection[]>('GET', '/connections/saved'),
  listPublic: () => call<SavedConnection[]>('GET', '/connections/saved-public'),
  remove: (id: string) => call<{ deleted: true }>('DELETE', `/connections/saved/${seg(id)}`),
  // The trimmed name, left out when empty (the server then names it itself).
  saveFromSession: (name: string) => call<{ saved: true; id: string }>('POST', '/connections/saved/from-session', fromSessionBody(name)),
  // The access token goes only with an entry saved without its Entra token.
  connectPublic: (id: string, accessToken?: string) =>
    call<{ token: string }>('POST', `/connections/saved-public/${seg(id)}/connect`, accessToken ? { access_token: accessToken } : {}),
};

export function fromSessionBody(name: string): { name?: string } {
  const n = name.trim();
  return n ? { name: n } : {};
}

// Entries whose stored secret is missing and that sign in with an Entra access token.
export function needsAccessToken(c: SavedConnection): boolean {
  const o = c.advanced_options;
  return !c.has_password && c.database_type.toLowerCase() === 'mssql' && !!o && o.driver === 'mssql' && o.auth_mode === 'aad_token';
}

export const scratchpads = {
  list: () => call<{ scratchpads: { id: string; title: string; cell_count: number; updated_at: string }[] }>('GET', '/scratchpads'),
  get: (id: string) => call<Record<string, unknown>>('GET', `/scratchpads/${seg(id)}`),
  save: (id: string, body: { title: string; cells: { id: string; cell_type: string; content: string }[] }) =>
    call<{ saved: true; id: string }>('PUT', `/scratchpads/${seg(id)}`, body),
  remove: (id: string) => call<{ deleted: true }>('DELETE', `/scratchpads/${seg(id)}`),
};

export const graph = {
  // The limit goes only when the user set a positive one.
  get: (s: string, limit: number | null) =>
    call<GraphData>('GET', `/graph/${seg(s)}${limit && limit > 0 ? `?limit=${limit}` : ''}`),
  state: (s: string) => call<GraphState | null>('GET', `/state/graph/${seg(s)}`),
  saveState: (s: string, st: GraphState) => call<{ saved: true }>('POST', `/state/graph/${seg(s)}`, st),
};

// The monitor takes its process list from the snapshot (not /perf/processes).
export const perf = {
  snapshot: () => call<PerfSnapshot>('GET', '/perf/snapshot'),
  kill: (pid: string) => call<KillResult>('POST', '/perf/kill', { pid }),
  killBatch: (pids: string[]) => call<KillResult[]>('POST', '/perf/kill-batch', { pids }),
  querySample: (digest: string) => call<QuerySample>('GET', `/perf/query-sample?${new URLSearchParams({ digest })}`),
};

// Vaults of the session's namespace when signed in, of "shared" before that.
export function vaults(signedIn: boolean) {
  const base = signedIn ? '/lumvex-vault' : '/lumvex-vault-public';
  return {
    list: () => call<VaultDescriptor[]>('GET', base),
    // The one-time token goes in this call only.
    attach: (name: string, token: string) => call<VaultDescriptor>('POST', base, { name, token }),
    detach: (id: string) => call<{ deleted: true }>('DELETE', `${base}/${seg(id)}`),
    refresh: (id: string) => call<Saved[]>('POST', `${base}/${seg(id)}/refresh`),
  };
}

export const storage = {
  vault: () => call<StorageVaultSummary | null>('GET', '/storage/vault'),
  setVault: (vault_id: string, parent_folder_uid: string, record_type_default: RecordType) =>
    call<StorageVaultSummary>('POST', '/storage/vault', { vault_id, parent_folder_uid, record_type_default }),
  clearVault: () => call<{ cleared: true }>('DELETE', '/storage/vault'),
  folders: (vault_id: string) => call<SharedFolderInfo[]>('GET', `/storage/vault/folders?${new URLSearchParams({ vault_id })}`),
  setRecordType: (record_type_default: RecordType) => call<StorageVaultSummary>('PATCH', '/storage/vault/record-type', { record_type_default }),
  sync: () => call<SyncReport>('POST', '/storage/sync'),
  cancelSync: () => call<{ cancelled: true }>('POST', '/storage/sync/cancel'),
  progress: () => call<SyncProgress>('GET', '/storage/sync/progress'),
  clearLocal: () => call<{ deleted: true }>('DELETE', '/storage/local'),
};
