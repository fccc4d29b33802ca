// Wire records of the server's routes. Members keep their wire names.
import type { LosslessNumber } from '../lib/json';

export type DatabaseType = 'postgres' | 'mysql' | 'sqlite' | 'mssql' | 'oracle' | 'redshift';

export interface Health {
  status: string;
  version: string;
  commit: string;
  built_at: string;
  storage: string;
  standalone: boolean;
  desktop: boolean;
  demo_available: boolean;
  storage_location?: string;
  // Stored documents the server could not read and kept aside (only with a live session).
  unreadable_documents?: { key: string; kept_as: string | null }[];
}

// ---- connection -------------------------------------------------------
export type SslModeChoice = 'disable' | 'prefer' | 'require';
export type TargetSessionAttrs = 'any' | 'read-write' | 'read-only' | 'primary' | 'standby' | 'prefer-standby';
export type LoadBalanceHosts = 'disable' | 'random';
export type MssqlAuthMode = 'sql_server' | 'aad_token' | 'windows';
export type OracleDriverMode = 'auto' | 'thin' | 'thick';
export type ProxyTlsVerify = 'none' | 'self-signed' | 'ca-file';

export interface HostEntry {
  host: string;
  port?: number | null;
}

export type AdvancedOptions =
  | { driver: 'postgres'; target_session_attrs?: TargetSessionAttrs; load_balance_hosts?: LoadBalanceHosts; connect_timeout_secs?: number }
  | { driver: 'mysql'; load_balance_hosts?: LoadBalanceHosts; connect_timeout_secs?: number }
  | {
      driver: 'mssql';
      failover_partner?: string;
      connect_timeout_secs?: number;
      multi_subnet_failover?: boolean;
      trust_server_certificate?: boolean;
      encrypt?: boolean;
      auth_mode?: MssqlAuthMode;
    }
  | {
      driver: 'oracle';
      load_balance?: boolean;
      connect_timeout_secs?: number;
      connection_string_override?: string;
      driver_mode?: OracleDriverMode;
      use_proxy_auth?: boolean;
      proxy_tls_verify?: ProxyTlsVerify;
      proxy_tls_ca_path?: string;
    };

export interface ConnectRequest {
  type: DatabaseType;
  host: string;
  port?: number | null;
  username?: string | null;
  password?: string | null;
  database?: string | null;
  ssl_mode?: string | null;
  hosts?: HostEntry[] | null;
  advanced_options?: AdvancedOptions | null;
  // SQLite: make the file when it does not exist (the answer to DATABASE_NOT_FOUND).
  create_if_missing?: boolean;
}

export interface SessionStarted {
  token: string;
  database_type: DatabaseType;
}

export interface SessionInfo {
  connected: true;
  database_type: DatabaseType | null;
  host: string | null;
  database: string | null;
  schemas: string[];
  metadata: DatabaseMetadata;
  aad_upn: string | null;
}

export interface EntraStart {
  flow_id: string;
  auth_url: string;
  opened: boolean;
}

export type EntraPoll =
  | { status: 'pending' }
  | { status: 'ready'; token: string; upn: string | null; expires_in_secs: number | null }
  | { status: 'failed'; error: string };

// ---- metadata and catalogue ------------------------------------------
export type TypeCategory = 'numeric' | 'text' | 'binary' | 'datetime' | 'boolean' | 'json' | 'other';

export interface TypeDefinition {
  id: string;
  label: string;
  category: TypeCategory;
  has_length: boolean;
  has_precision: boolean;
}

export interface Capabilities {
  supports_schemas: boolean;
  supports_database_switch: boolean;
  supports_create_table: boolean;
  supports_foreign_keys: boolean;
  has_separate_databases_and_schemas: boolean;
}

export interface DatabaseMetadata {
  database_type: DatabaseType;
  type_definitions: TypeDefinition[];
  operators: string[];
  capabilities: Capabilities;
}

export interface Table {
  name: string;
  table_type: 'table' | 'view';
  row_count_estimate: number | null;
  size_bytes?: number;
}

export interface Column {
  name: string;
  data_type: string;
  nullable: boolean;
  default_value: string | null;
  is_primary_key: boolean;
}

export type ReferentialAction = 'NO ACTION' | 'RESTRICT' | 'CASCADE' | 'SET NULL' | 'SET DEFAULT';

export interface ForeignKey {
  name: string;
  column: string;
  referenced_table: string;
  referenced_column: string;
  referenced_schema: string | null;
  on_delete?: ReferentialAction;
  on_update?: ReferentialAction;
}

export interface Index {
  name: string;
  columns: string[];
  is_unique: boolean;
}

export interface AutocompleteSuggestions {
  tables: string[];
  columns: string[];
}

// ---- results ----------------------------------------------------------
// null, bool, number, text, a JSON value, or bytes (an array of 0..255).
export type CellValue = null | boolean | number | string | LosslessNumber | unknown[] | Record<string, unknown>;
export type Row = CellValue[];

export interface QueryResult {
  columns: Column[];
  rows: Row[];
  total_rows: number | null;
  truncated: boolean;
  execution_time_ms: number;
  // Present only when the server cut the rows by their size rather than their count.
  notice?: string;
}

export type StatementResult =
  | ({ type: 'rows' } & QueryResult)
  | { type: 'affected'; affected_rows: number; execution_time_ms: number };

export interface QueryHistoryEntry {
  sql: string;
  executed_at: string;
  duration_ms: number;
  success: boolean;
  row_count: number | null;
}

export const FILTER_OPERATORS = [
  '=', '!=', '<', '>', '<=', '>=', 'LIKE', 'NOT LIKE', 'ILIKE', 'IN', 'NOT IN', 'IS NULL', 'IS NOT NULL', 'BETWEEN',
] as const;
export type FilterOperator = (typeof FILTER_OPERATORS)[number];

export interface Filter {
  column: string;
  operator: FilterOperator;
  value: unknown;
}

export type ExportFormat = 'csv' | 'json' | 'sql';

export interface ImportResult {
  rows_imported: number;
  errors: string[];
}

// ---- saved state ------------------------------------------------------
export interface SelectedTable {
  schema: string;
  table: string;
}

export interface UiState {
  current_schema: string | null;
  selected_table: SelectedTable | null;
  sidebar_open: boolean;
  active_tab: string;
}

export interface QueryTab {
  id: string;
  title: string;
  content: string;
  filePath?: string;
}

// ---- lock and diagnostics --------------------------------------------
export interface LockStatus {
  locked: boolean;
  has_biometric: boolean;
  idle_timeout_minutes: number;
}

export interface LogLevel {
  level: string;
  file_logging: boolean;
  log_dir: string | null;
}

// ---- settings ----------------------------------------------------------
export interface ProfileSettings {
  theme: string;
  font_size: string;
  spacing: string;
  border_radius: string;
  page_size: number;
  query_timeout: number;
  read_only: boolean;
  default_select_limit: number;
  disable_animations: boolean;
  preset: string | null;
  idle_timeout_minutes: number;
}

export const DEFAULT_SETTINGS: ProfileSettings = {
  theme: 'system',
  font_size: 'medium',
  spacing: 'comfortable',
  border_radius: 'medium',
  page_size: 50,
  query_timeout: 30,
  read_only: false,
  default_select_limit: 1000,
  disable_animations: false,
  preset: null,
  idle_timeout_minutes: 10,
};

// ---- AI -----------------------------------------------------------------
export interface AiSettings {
  provider: string | null;
  model: string | null;
  base_url: string | null;
  region: string | null;
  has_api_key: boolean;
  has_secret_store: boolean;
  autonomous_default: boolean;
  approve_every_query_default: boolean;
  max_tables: number | null;
}

// Absent members are cleared, except api_key: absent leaves the stored key alone.
export interface SaveAiSettings {
  provider: string | null;
  model: string | null;
  base_url: string | null;
  region: string | null;
  api_key?: string;
}

export interface AiPreferences {
  autonomous_default: boolean;
  approve_every_query_default: boolean;
  max_tables: number | null;
}

export interface ProviderInfo {
  provider_type: string;
  display_name: string;
  models: string[];
}

export type AiProviders =
  | { enabled: true; providers: ProviderInfo[] }
  | { enabled: false; providers?: ProviderInfo[]; locked?: boolean; error?: string };

export type AiReload = { enabled: true; provider: string } | { enabled: false; locked?: boolean; error?: string };

// ---- saved connections ----------------------------------------------------
export interface SavedConnection {
  // "vault:{vault_id}:{record_uid}" for an entry of an attached vault.
  id: string;
  name: string;
  database_type: string;
  host: string;
  port?: number | null;
  database: string;
  username: string;
  hosts?: HostEntry[] | null;
  ssl_mode?: string | null;
  advanced_options?: AdvancedOptions | null;
  created_at?: string;
  updated_at?: string;
  has_password: boolean;
  source?: string;
  vault?: unknown;
}

// ---- schema graph -----------------------------------------------------------
export interface GraphColumn {
  name: string;
  data_type: string;
  is_primary_key: boolean;
  is_foreign_key: boolean;
}

export interface GraphNode {
  id: string;
  name: string;
  columns: GraphColumn[];
  row_count: number | null;
}

export interface GraphEdge {
  id: string;
  source: string;
  target: string;
  source_column: string;
  target_column: string;
  label: string;
}

export interface GraphData {
  nodes: GraphNode[];
  edges: GraphEdge[];
}

export interface NodePosition {
  x: number;
  y: number;
}

export interface GraphState {
  node_positions: Record<string, NodePosition>;
  viewport: { x: number; y: number; zoom: number } | null;
}

// ---- monitoring ---------------------------------------------------------------
export interface ActiveProcess {
  pid: string;
  user: string;
  database: string | null;
  host: string | null;
  command: string;
  state: string;
  time_seconds: number;
  sql: string | null;
  wait_type: string | null;
  blocked_by: string | null;
  info: string | null;
  // One of LumvexDB's own connections (present only when true).
  own?: boolean;
}

export interface LockInfo {
  pid: string;
  lock_type: string;
  lock_mode: string;
  object: string | null;
  status: string;
  blocked_by: string | null;
}

export interface BlockingChain {
  blocker_pid: string;
  blocker_sql: string | null;
  blocked_pids: string[];
  blocked_sqls: (string | null)[];
  wait_time_seconds: number;
}

export interface ServerParam {
  name: string;
  value: string;
  description: string | null;
  category: string;
}

export interface ConnectionStats {
  max_connections: number;
  current_connections: number;
  active_queries: number;
  idle_connections: number;
  waiting_on_locks: number;
}

export interface PermissionError {
  area: string;
  message: string;
  required_privilege: string;
  grant_sql: string;
}

export interface TopQuery {
  digest: string;
  sql_text: string;
  call_count: number;
  total_exec_ms: number;
  avg_exec_ms: number;
  max_exec_ms: number;
  rows_examined: number;
  rows_sent: number;
  no_index_used: number;
  no_good_index_used: number;
}

export interface PerfSnapshot {
  processes: ActiveProcess[];
  locks: LockInfo[];
  blocking_chains: BlockingChain[];
  server_params: ServerParam[];
  connection_stats: ConnectionStats;
  permission_errors: PermissionError[];
  top_queries: TopQuery[];
}

export interface KillResult {
  pid: string;
  success: boolean;
  message: string;
}

export interface QuerySample {
  sql: string | null;
  reason: string | null;
}

// ---- vaults and storage -------------------------------------------------------
export interface VaultDescriptor {
  vault_id: string;
  name: string;
  hostname?: string;
  device_id?: string;
  created_at: string;
}

export type RecordType = 'pam_database' | 'database_credentials';

export interface SyncReport {
  pushed: number;
  updated: number;
  deleted: number;
  errors: string[];
}

export interface StorageVaultSummary {
  vault_id: string;
  vault_name: string;
  folder_uid: string;
  record_type_default: RecordType;
  last_sync_report?: SyncReport;
}

export interface SharedFolderInfo {
  folder_uid: string;
  name: string;
  is_lumvex_drive: boolean;
}

export interface SyncProgress {
  total: number;
  completed: number;
  in_progress: boolean;
}
