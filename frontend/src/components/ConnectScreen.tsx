import { lazy, Suspense, useEffect, useState, type FormEvent } from 'react';
import { session as sessionApi } from '../api';
import { ApiError } from '../api/client';
import type {
  ConnectRequest, DatabaseType, Health, LoadBalanceHosts, OracleDriverMode, ProxyTlsVerify, TargetSessionAttrs,
} from '../api/types';
import { buildConnectRequest, initialForm, type FormState } from '../lib/connectForm';
import { Dialog, ErrorAlert, Icon, KIND_INFO } from './ui';

const SavedList = lazy(() => import('./connections/SavedList'));

const KINDS: { kind: DatabaseType; hint: string }[] = [
  { kind: 'postgres', hint: 'Multi-host, SSL' },
  { kind: 'mysql', hint: 'MySQL & MariaDB' },
  { kind: 'sqlite', hint: 'Local file' },
  { kind: 'mssql', hint: 'SQL, Windows, Entra' },
  { kind: 'oracle', hint: 'Thin or thick' },
  { kind: 'redshift', hint: 'Data warehouse' },
];

export function ConnectScreen(props: { health: Health | null; initialError: unknown; onConnected: () => Promise<boolean> }) {
  const [f, setF] = useState<FormState>(initialForm);
  const [busy, setBusy] = useState<null | 'connect' | 'demo' | 'entra'>(null);
  const [error, setError] = useState<unknown>(props.initialError);
  // The SQLite file named does not exist: the form offers to make it.
  const [missingFile, setMissingFile] = useState<string | null>(null);
  const [missingDb, setMissingDb] = useState<string | null>(null);
  const [oracleClient, setOracleClient] = useState<boolean | null>(null);
  const set = <K extends keyof FormState>(k: K, v: FormState[K]) => setF((p) => ({ ...p, [k]: v }));

  useEffect(() => setError(props.initialError), [props.initialError]);

  useEffect(() => {
    localStorage.setItem('lumvexdb.connect.oracleDriverMode', f.oraMode);
    localStorage.setItem('lumvexdb.connect.oracleUseProxyAuth', String(f.oraProxyAuth));
    localStorage.setItem('lumvexdb.connect.oracleProxyCertMode', f.oraTls);
    localStorage.setItem('lumvexdb.connect.oracleDirectSslMode', f.oraSslMode);
    localStorage.setItem('lumvexdb.connect.oracleProxyUseSsl', String(f.oraProxySsl));
  }, [f.oraMode, f.oraProxyAuth, f.oraTls, f.oraSslMode, f.oraProxySsl]);

  useEffect(() => {
    if (f.kind !== 'oracle' || oracleClient !== null) return;
    sessionApi
      .oracleClientStatus()
      .then((s) => setOracleClient(s.found))
      .catch(() => setOracleClient(false));
  }, [f.kind, oracleClient]);

  const connect = async (databaseOverride?: string, createFile = false) => {
    setError(null);
    setMissingFile(null);
    let req: ConnectRequest;
    try {
      req = buildConnectRequest(f, databaseOverride);
    } catch (e) {
      setError(e);
      return;
    }
    if (createFile) req.create_if_missing = true;
    setBusy('connect');
    try {
      await sessionApi.connect(req);
      setMissingDb(null);
      await props.onConnected();
    } catch (e) {
      if (e instanceof ApiError && e.code === 'MISSING_DATABASE') setMissingDb(e.message);
      else if (e instanceof ApiError && e.code === 'DATABASE_NOT_FOUND' && f.kind === 'sqlite') setMissingFile(e.message);
      else setError(e);
    } finally {
      setBusy(null);
    }
  };

  const demo = async () => {
    setError(null);
    setBusy('demo');
    try {
      await sessionApi.demoConnect();
      await props.onConnected();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(null);
    }
  };

  const entraSignIn = async () => {
    setError(null);
    setBusy('entra');
    try {
      const start = await sessionApi.entraStart(false);
      if (!start.opened) window.open(start.auth_url, '_blank', 'noopener');
      for (let i = 0; i < 150; i++) {
        await new Promise((r) => setTimeout(r, 2000));
        const p = await sessionApi.entraPoll(start.flow_id);
        if (p.status === 'ready') {
          setF((s) => ({ ...s, password: p.token, username: p.upn ?? s.username }));
          return;
        }
        if (p.status === 'failed') throw new Error(p.error);
      }
      throw new Error('Sign-in timed out');
    } catch (e) {
      setError(e);
    } finally {
      setBusy(null);
    }
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    void connect();
  };

  const info = KIND_INFO[f.kind];
  const isSqlite = f.kind === 'sqlite';
  const multiHostKinds: DatabaseType[] = ['postgres', 'mysql', 'oracle'];

  return (
    <div className="login">
      <div className="login-art">
        <div className="pitch">
          <img src="/lumvex-db.svg" alt="LumvexDB" />
          <p>Browse, query and edit PostgreSQL, MySQL, SQLite, SQL Server, Oracle and Redshift from one fast workspace.</p>
        </div>
      </div>
      <form className="login-panel" onSubmit={submit} data-testid="connect-form">
        <Suspense fallback={null}><SavedList onConnected={props.onConnected} /></Suspense>
        <h1>Connect to a database</h1>
        <div className="sub">Pick an engine and enter its address. Nothing leaves this machine except the connection itself.</div>

        <div className="kinds" role="group" aria-label="Database engine">
          {KINDS.map(({ kind, hint }) => (
            <button
              type="button"
              key={kind}
              className="kind"
              aria-pressed={f.kind === kind}
              onClick={() => {
                // Another engine: what the last one answered no longer applies.
                if (kind !== f.kind) {
                  setError(null);
                  setMissingFile(null);
                }
                setF((p) => ({ ...p, kind, host: kind === 'sqlite' ? '' : p.host || 'localhost', port: '' }));
              }}
            >
              <span className="dot" style={{ background: KIND_INFO[kind].color }}>{KIND_INFO[kind].short}</span>
              <span>
                <b>{KIND_INFO[kind].label}</b>
                <small>{hint}</small>
              </span>
            </button>
          ))}
        </div>

        {isSqlite ? (
          <label className="field">
            <span>Database file</span>
            <input className="input mono" value={f.host} onChange={(e) => set('host', e.target.value)} placeholder="/home/me/data/app.db" autoFocus />
          </label>
        ) : (
          <>
            {multiHostKinds.includes(f.kind) && (
              <label className="check">
                <input type="checkbox" checked={f.multiHost} onChange={(e) => set('multiHost', e.target.checked)} />
                Several hosts (failover / load balancing)
              </label>
            )}
            {f.multiHost && multiHostKinds.includes(f.kind) ? (
              <div className="field">
                <span>Hosts, in order of preference</span>
                <div className="hosts">
                  {f.hosts.map((h, i) => (
                    <div className="host-line" key={i}>
                      <input className="input" placeholder={`host ${i + 1}`} value={h.host} aria-label={`Host ${i + 1}`}
                        onChange={(e) => set('hosts', f.hosts.map((x, j) => (j === i ? { ...x, host: e.target.value } : x)))} />
                      <input className="input" placeholder={String(info.port ?? '')} value={h.port} aria-label={`Port ${i + 1}`}
                        onChange={(e) => set('hosts', f.hosts.map((x, j) => (j === i ? { ...x, port: e.target.value } : x)))} />
                      <button type="button" className="btn ghost icon-only" aria-label="Remove host" disabled={f.hosts.length <= 1}
                        onClick={() => set('hosts', f.hosts.filter((_, j) => j !== i))}>
                        <Icon name="close" />
                      </button>
                    </div>
                  ))}
                  <button type="button" className="btn sm" style={{ alignSelf: 'flex-start' }} onClick={() => set('hosts', [...f.hosts, { host: '', port: '' }])}>
                    <Icon name="plus" small /> Add host
                  </button>
                </div>
              </div>
            ) : (
              <div className="form-grid">
                <label className="field">
                  <span>Host</span>
                  <input className="input" value={f.host} onChange={(e) => set('host', e.target.value)} placeholder="db.example.internal" autoFocus />
                </label>
                <label className="field">
                  <span>Port</span>
                  <input className="input" value={f.port} onChange={(e) => set('port', e.target.value)} placeholder={String(info.port ?? '')} inputMode="numeric" />
                </label>
              </div>
            )}
            {f.kind === 'mssql' && (
              <div className="field">
                <span>Authentication</span>
                <div className="seg" role="group">
                  {([['sql_server', 'SQL Server login'], ['windows', 'Windows'], ['aad_token', 'Microsoft Entra ID']] as const).map(([v, l]) => (
                    <button type="button" key={v} aria-pressed={f.msAuth === v} onClick={() => set('msAuth', v)}>{l}</button>
                  ))}
                </div>
              </div>
            )}
            <div className="form-grid" style={{ gridTemplateColumns: '1fr 1fr' }}>
              <label className="field">
                <span>{f.kind === 'mssql' && f.msAuth === 'windows' ? 'User (DOMAIN\\name)' : 'User'}</span>
                <input className="input" value={f.username} onChange={(e) => set('username', e.target.value)} autoComplete="username" />
              </label>
              <label className="field">
                <span>{f.kind === 'mssql' && f.msAuth === 'aad_token' ? 'Access token' : 'Password'}</span>
                <input className="input" type="password" value={f.password} onChange={(e) => set('password', e.target.value)} autoComplete="current-password" />
              </label>
            </div>
            {f.kind === 'mssql' && f.msAuth === 'aad_token' && (
              <button type="button" className="btn" onClick={entraSignIn} disabled={busy !== null} style={{ alignSelf: 'flex-start' }}>
                {busy === 'entra' ? 'Waiting for Microsoft sign-in…' : 'Sign in with Microsoft'}
              </button>
            )}
            <div className="form-row">
              <label className="field">
                <span>{f.kind === 'oracle' ? 'Service name' : 'Database'}</span>
                <input className="input" value={f.database} onChange={(e) => set('database', e.target.value)} placeholder={f.kind === 'oracle' ? 'ORCLPDB1' : 'optional'} />
              </label>
              <label className="field" style={{ flex: '0 0 150px' }}>
                <span>SSL</span>
                <select className="select" value={f.kind === 'oracle' ? f.oraSslMode : f.sslMode} aria-label="SSL"
                  onChange={(e) => (f.kind === 'oracle' ? set('oraSslMode', e.target.value as FormState['oraSslMode']) : set('sslMode', e.target.value as FormState['sslMode']))}>
                  <option value="prefer">Prefer</option>
                  <option value="require">Require</option>
                  <option value="disable">Disable</option>
                </select>
              </label>
            </div>
            {f.kind !== 'redshift' && (
              <details className="adv">
                <summary><Icon name="chevron-right" small /> Advanced options</summary>
                <div className="adv-body">
                  <label className="field">
                    <span>Connect time-out (s)</span>
                    <input className="input" value={f.timeout} onChange={(e) => set('timeout', e.target.value)} inputMode="numeric" />
                  </label>
                  {f.kind === 'postgres' && (
                    <label className="field">
                      <span>Target session</span>
                      <select className="select" value={f.pgTarget} onChange={(e) => set('pgTarget', e.target.value as TargetSessionAttrs)}>
                        {(['any', 'read-write', 'read-only', 'primary', 'standby', 'prefer-standby'] as const).map((v) => <option key={v}>{v}</option>)}
                      </select>
                    </label>
                  )}
                  {(f.kind === 'postgres' || f.kind === 'mysql') && (
                    <label className="field">
                      <span>Host order</span>
                      <select className="select" value={f.loadBalance} onChange={(e) => set('loadBalance', e.target.value as LoadBalanceHosts)}>
                        <option value="disable">As listed</option>
                        <option value="random">Random (load balance)</option>
                      </select>
                    </label>
                  )}
                  {f.kind === 'mssql' && (
                    <>
                      <label className="field">
                        <span>Failover partner</span>
                        <input className="input" value={f.msFailover} onChange={(e) => set('msFailover', e.target.value)} />
                      </label>
                      <label className="check"><input type="checkbox" checked={f.msEncrypt} onChange={(e) => set('msEncrypt', e.target.checked)} /> Encrypt</label>
                      <label className="check"><input type="checkbox" checked={f.msTrustCert} onChange={(e) => set('msTrustCert', e.target.checked)} /> Trust server certificate</label>
                      <label className="check"><input type="checkbox" checked={f.msMultiSubnet} onChange={(e) => set('msMultiSubnet', e.target.checked)} /> Multi-subnet failover</label>
                    </>
                  )}
                  {f.kind === 'oracle' && (
                    <>
                      <label className="field">
                        <span>Driver</span>
                        <select className="select" value={f.oraMode} onChange={(e) => set('oraMode', e.target.value as OracleDriverMode)}>
                          <option value="auto">Automatic</option>
                          <option value="thin">Thin (built in)</option>
                          <option value="thick">Thick (Instant Client)</option>
                        </select>
                      </label>
                      <label className="field wide" style={{ gridColumn: '1 / -1' }}>
                        <span>Connect descriptor (overrides host, port and service)</span>
                        <input className="input mono" value={f.oraOverride} onChange={(e) => set('oraOverride', e.target.value)} placeholder="(DESCRIPTION=(ADDRESS=…))" />
                      </label>
                      <label className="check"><input type="checkbox" checked={f.oraLoadBalance} onChange={(e) => set('oraLoadBalance', e.target.checked)} /> Load balance</label>
                      <label className="check"><input type="checkbox" checked={f.oraProxyAuth} onChange={(e) => set('oraProxyAuth', e.target.checked)} /> Proxy authentication</label>
                      <label className="check"><input type="checkbox" checked={f.oraProxySsl} onChange={(e) => set('oraProxySsl', e.target.checked)} data-testid="ora-proxy-ssl" /> TLS to the proxy</label>
                      {f.oraProxySsl && <label className="field">
                        <span>Proxy TLS check</span>
                        <select className="select" value={f.oraTls} onChange={(e) => set('oraTls', e.target.value as ProxyTlsVerify)}>
                          <option value="none">None</option>
                          <option value="self-signed">Self-signed</option>
                          <option value="ca-file">CA file</option>
                        </select>
                      </label>}
                      {f.oraProxySsl && f.oraTls === 'ca-file' && (
                        <label className="field">
                          <span>CA file</span>
                          <input className="input mono" value={f.oraCaPath} onChange={(e) => set('oraCaPath', e.target.value)} />
                        </label>
                      )}
                      {oracleClient === false && f.oraMode === 'thick' && (
                        <div className="note" style={{ gridColumn: '1 / -1' }}>Oracle Instant Client was not found on this machine; thick mode will not connect.</div>
                      )}
                    </>
                  )}
                </div>
              </details>
            )}
          </>
        )}

        {error !== null && error !== undefined && <ErrorAlert error={error} />}
        {missingFile !== null && (
          <div className="note" role="alert" data-testid="sqlite-missing-file">
            {missingFile}. Check the path, or{' '}
            <button type="button" className="btn" onClick={() => void connect(undefined, true)} disabled={busy !== null} data-testid="sqlite-create-file">
              Create it
            </button>
          </div>
        )}

        <div className="login-actions">
          <button className="btn primary lg" type="submit" disabled={busy !== null} data-testid="connect">
            {busy === 'connect' ? 'Connecting…' : 'Connect'}
          </button>
          <span className="note"><kbd>Enter</kbd> to connect</span>
        </div>

        {props.health?.demo_available && (
          <>
            <div className="or">or</div>
            <div className="demo-card">
              <Icon name="database" />
              <div>
                <b>Try the demo database</b>
                <small>A small SQLite sample, created fresh on this machine.</small>
              </div>
              <button type="button" className="btn" onClick={demo} disabled={busy !== null} data-testid="demo">
                {busy === 'demo' ? 'Opening…' : 'Open demo'}
              </button>
            </div>
          </>
        )}
      </form>

      {missingDb !== null && (
        <MissingDatabaseDialog message={missingDb} onCancel={() => setMissingDb(null)} onSubmit={(db) => { set('database', db); void connect(db); }} busy={busy === 'connect'} />
      )}
    </div>
  );
}

function MissingDatabaseDialog(props: { message: string; busy: boolean; onCancel: () => void; onSubmit: (db: string) => void }) {
  const [db, setDb] = useState('');
  return (
    <Dialog title="Which database?" icon="database" onClose={props.onCancel}
      footer={<>
        <button className="btn" onClick={props.onCancel}>Cancel</button>
        <button className="btn primary" disabled={!db.trim() || props.busy} onClick={() => props.onSubmit(db.trim())}>Connect</button>
      </>}>
      <div className="alert info"><Icon name="info" /><div>{props.message}</div></div>
      <label className="field">
        <span>Database name</span>
        <input className="input" value={db} autoFocus onChange={(e) => setDb(e.target.value)}
          onKeyDown={(e) => e.key === 'Enter' && db.trim() && props.onSubmit(db.trim())} />
      </label>
    </Dialog>
  );
}
