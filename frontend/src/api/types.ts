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
