import type {
  AdvancedOptions, ConnectRequest, DatabaseType, HostEntry, LoadBalanceHosts, MssqlAuthMode, OracleDriverMode,
  ProxyTlsVerify, TargetSessionAttrs,
} from '../api/types';

// The connection form's state and its translation into the connect request.
const DEFAULT_TIMEOUT = 15;

export interface FormState {
  kind: DatabaseType;
  host: string;
  port: string;
  username: string;
  password: string;
  database: string;
  sslMode: 'disable' | 'prefer' | 'require';
  multiHost: boolean;
  hosts: { host: string; port: string }[];
  timeout: string;
  pgTarget: TargetSessionAttrs;
  loadBalance: LoadBalanceHosts;
  msAuth: MssqlAuthMode;
  msFailover: string;
  msMultiSubnet: boolean;
  msTrustCert: boolean;
  msEncrypt: boolean;
  oraMode: OracleDriverMode;
  oraOverride: string;
  oraLoadBalance: boolean;
  oraProxyAuth: boolean;
  oraTls: ProxyTlsVerify;
  oraCaPath: string;
  // TLS of a direct Oracle connection, kept apart from the other engines' choice.
  oraSslMode: 'disable' | 'prefer' | 'require';
  // Whether the proxy connection uses TLS at all; its certificate check applies only then.
  oraProxySsl: boolean;
}

function stored<T extends string>(key: string, fallback: T, allowed: readonly T[]): T {
  const v = localStorage.getItem(key) as T | null;
  return v && allowed.includes(v) ? v : fallback;
}

export function initialForm(): FormState {
  return {
    kind: 'postgres', host: 'localhost', port: '', username: '', password: '', database: '', sslMode: 'prefer',
    multiHost: false, hosts: [{ host: '', port: '' }, { host: '', port: '' }], timeout: String(DEFAULT_TIMEOUT),
    pgTarget: 'any', loadBalance: 'disable', msAuth: 'sql_server', msFailover: '', msMultiSubnet: false,
    msTrustCert: false, msEncrypt: true,
    oraMode: stored('lumvexdb.connect.oracleDriverMode', 'auto', ['auto', 'thin', 'thick'] as const),
    oraOverride: '', oraLoadBalance: false,
    oraProxyAuth: localStorage.getItem('lumvexdb.connect.oracleUseProxyAuth') === 'true',
    oraTls: stored('lumvexdb.connect.oracleProxyCertMode', 'none', ['none', 'self-signed', 'ca-file'] as const),
    oraCaPath: '',
    oraSslMode: stored('lumvexdb.connect.oracleDirectSslMode', 'prefer', ['disable', 'prefer', 'require'] as const),
    oraProxySsl: localStorage.getItem('lumvexdb.connect.oracleProxyUseSsl') !== 'false',
  };
}

function portOf(text: string): number | null {
  const t = text.trim();
  if (!t) return null;
  const n = Number(t);
  if (!Number.isInteger(n) || n < 0 || n > 65535) throw new Error(`"${text}" is not a port number (0–65535)`);
  return n;
}

// Options go out with the time-out always and everything else only when it
// differs from what the form starts with.
export function advancedOptions(f: FormState): AdvancedOptions | null {
  const t = Number(f.timeout.trim() || DEFAULT_TIMEOUT);
  if (!Number.isInteger(t) || t < 0) throw new Error('The connect time-out must be a whole number of seconds');
  switch (f.kind) {
    case 'postgres':
      return {
        driver: 'postgres', connect_timeout_secs: t,
        ...(f.pgTarget !== 'any' ? { target_session_attrs: f.pgTarget } : {}),
        ...(f.loadBalance !== 'disable' ? { load_balance_hosts: f.loadBalance } : {}),
      };
    case 'mysql':
      return { driver: 'mysql', connect_timeout_secs: t, ...(f.loadBalance !== 'disable' ? { load_balance_hosts: f.loadBalance } : {}) };
    case 'mssql':
      return {
        driver: 'mssql', connect_timeout_secs: t,
        ...(f.msFailover.trim() ? { failover_partner: f.msFailover.trim() } : {}),
        ...(f.msMultiSubnet ? { multi_subnet_failover: true } : {}),
        ...(f.msTrustCert ? { trust_server_certificate: true } : {}),
        ...(!f.msEncrypt ? { encrypt: false } : {}),
        ...(f.msAuth !== 'sql_server' ? { auth_mode: f.msAuth } : {}),
      };
    case 'oracle':
      return {
        driver: 'oracle', connect_timeout_secs: t,
        ...(f.oraLoadBalance ? { load_balance: true } : {}),
        ...(f.oraOverride.trim() ? { connection_string_override: f.oraOverride.trim() } : {}),
        ...(f.oraMode !== 'auto' ? { driver_mode: f.oraMode } : {}),
        ...(f.oraProxyAuth ? { use_proxy_auth: true } : {}),
        ...(f.oraProxySsl && f.oraTls !== 'none' ? { proxy_tls_verify: f.oraTls } : {}),
        ...(f.oraProxySsl && f.oraTls === 'ca-file' && f.oraCaPath.trim() ? { proxy_tls_ca_path: f.oraCaPath.trim() } : {}),
      };
    default:
      return null;
  }
}

export function buildConnectRequest(f: FormState, databaseOverride?: string): ConnectRequest {
  if (f.kind === 'sqlite') {
    if (!f.host.trim()) throw new Error('Enter the path of the SQLite database file');
    return { type: 'sqlite', host: f.host.trim() };
  }
  let hosts: HostEntry[] | null = null;
  let host = f.host.trim();
  if (f.multiHost) {
    hosts = f.hosts.filter((h) => h.host.trim()).map((h) => ({ host: h.host.trim(), port: portOf(h.port) }));
    if (!hosts.length) throw new Error('Add at least one host');
    host = hosts[0].host;
  }
  if (!host) throw new Error('Enter a host name or address');
  const database = (databaseOverride ?? f.database).trim();
  return {
    type: f.kind,
    host,
    port: portOf(f.port),
    username: f.username || null,
    password: f.password || null,
    database: database || null,
    ssl_mode: f.kind === 'oracle' ? f.oraSslMode : f.sslMode,
    hosts,
    advanced_options: advancedOptions(f),
  };
}

