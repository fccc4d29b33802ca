import { useCallback, useEffect, useState } from 'react';
import { connections, needsAccessToken } from '../../api';
import { ApiError, missingDatabaseDetail } from '../../api/client';
import type { SavedConnection } from '../../api/types';
import { Dialog, ErrorAlert, Icon, KIND_INFO } from '../ui';

export function useSavedConnections(load: () => Promise<SavedConnection[]>) {
  const [list, setList] = useState<SavedConnection[] | null>(null);
  const [unserved, setUnserved] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const refresh = useCallback(async () => {
    try {
      setList(await load());
      setError(null);
    } catch (e) {
      // Server mode (404) and a server still without the routes (501) have no list.
      if (e instanceof ApiError && (e.status === 404 || e.status === 501)) setUnserved(true);
      else setError(e);
    }
  }, [load]);
  useEffect(() => {
    void refresh();
    const on = () => void refresh();
    window.addEventListener('lumvexdb:connections-changed', on);
    return () => window.removeEventListener('lumvexdb:connections-changed', on);
  }, [refresh]);
  return { list, unserved, error, refresh };
}

export function describe(c: SavedConnection): string {
  if (c.database_type.toLowerCase() === 'sqlite') return c.database || c.host;
  const host = c.hosts?.length ? c.hosts.map((h) => h.host).join(', ') : c.host;
  return `${c.username ? c.username + '@' : ''}${host}${c.port ? ':' + c.port : ''}${c.database ? ' / ' + c.database : ''}`;
}

// The connect screen's list: connects through the public route, which sets the
// session cookie; the page then reads the new session.
export default function SavedList(props: { onConnected: () => Promise<boolean> }) {
  const { list, unserved, error } = useSavedConnections(connections.listPublic);
  const [busy, setBusy] = useState<string | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [tokenFor, setTokenFor] = useState<SavedConnection | null>(null);
  const [missing, setMissing] = useState<ReturnType<typeof missingDatabaseDetail> | null>(null);

  if (unserved || (list && list.length === 0 && !error)) return null;

  const connect = async (c: SavedConnection, accessToken?: string) => {
    setBusy(c.id);
    setFailure(null);
    try {
      await connections.connectPublic(c.id, accessToken);
      setTokenFor(null);
      await props.onConnected();
    } catch (e) {
      if (e instanceof ApiError && e.code === 'MISSING_DATABASE') setMissing(missingDatabaseDetail(e));
      else setFailure(e);
    } finally {
      setBusy(null);
    }
  };

  return (
    <div className="saved-list" data-testid="saved-connections">
      <h2>Saved connections</h2>
      {error !== null && <ErrorAlert error={error} />}
      {failure !== null && <ErrorAlert error={failure} />}
      {list === null && !error && <div className="muted">Loading…</div>}
      {list?.map((c) => {
        const kind = KIND_INFO[c.database_type.toLowerCase()] ?? KIND_INFO.postgres;
        return (
          <button type="button" key={c.id} className="saved-item" disabled={busy !== null} data-testid="saved-item"
            onClick={() => (needsAccessToken(c) ? setTokenFor(c) : void connect(c))}>
            <span className="dot" style={{ background: kind.color }}>{kind.short}</span>
            <span className="saved-text">
              <b>{c.name}</b>
              <small>{describe(c)}</small>
            </span>
            {c.id.startsWith('vault:') && <span className="badge">vault</span>}
            {busy === c.id ? <span className="muted">Connecting…</span> : <Icon name="chevron-right" small />}
          </button>
        );
      })}
      {tokenFor && <AccessTokenDialog entry={tokenFor} busy={busy !== null} onCancel={() => setTokenFor(null)} onSubmit={(t) => void connect(tokenFor, t)} />}
      {missing && (
        <Dialog title="No database named" icon="database" onClose={() => setMissing(null)}
          footer={<button className="btn primary" onClick={() => setMissing(null)}>Close</button>}>
          <div className="alert info"><Icon name="info" /><div>{missing.message}</div></div>
          {(missing.recordTitle || missing.vaultName) && (
            <p style={{ margin: 0 }}>Add the database name to {missing.recordTitle ? `“${String(missing.recordTitle)}”` : 'the record'}{missing.vaultName ? ` in the vault ${String(missing.vaultName)}` : ''}, then connect again.</p>
          )}
        </Dialog>
      )}
    </div>
  );
}

function AccessTokenDialog(props: { entry: SavedConnection; busy: boolean; onCancel: () => void; onSubmit: (token: string) => void }) {
  // The token lives here only until the one connect call that sends it.
  const [token, setToken] = useState('');
  return (
    <Dialog title={<>Sign in to <span className="mono">{props.entry.name}</span></>} icon="lock" onClose={props.onCancel}
      footer={<>
        <button className="btn" onClick={props.onCancel}>Cancel</button>
        <button className="btn primary" disabled={!token || props.busy} onClick={() => props.onSubmit(token)}>Connect</button>
      </>}>
      <p style={{ margin: 0 }}>This connection was saved without its Microsoft Entra token. Paste an access token to connect.</p>
      <label className="field">
        <span>Access token</span>
        <input className="input mono" type="password" autoComplete="off" value={token} onChange={(e) => setToken(e.target.value)} />
      </label>
    </Dialog>
  );
}
