import { useEffect, useState } from 'react';
import { debug, reset, session } from '../api';
import type { Health, LogLevel } from '../api/types';
import { Dialog, ErrorAlert, toast, toastError, logoSrc } from './ui';

function newer(latest: string, current: string): boolean {
  const a = latest.split('.').map(Number);
  const b = current.split('.').map(Number);
  for (let i = 0; i < 3; i++) {
    if ((a[i] || 0) !== (b[i] || 0)) return (a[i] || 0) > (b[i] || 0);
  }
  return false;
}

export function AboutDialog(props: { health: Health | null; onClose: () => void }) {
  const [fresh, setFresh] = useState<Health | null>(props.health);
  const [latest, setLatest] = useState<string | null>(null);
  useEffect(() => {
    session.health().then(setFresh).catch(() => undefined);
    session.versionCheck().then((v) => setLatest(v.latest)).catch(() => undefined);
  }, []);
  const h = fresh;
  return (
    <Dialog title="About LumvexDB" onClose={props.onClose} testId="about"
      footer={<button className="btn primary" onClick={props.onClose}>Close</button>}>
      <img src={logoSrc()} alt="LumvexDB" style={{ width: 200, alignSelf: 'center', margin: '6px 0 4px' }} />
      {h ? (
        <dl className="kv">
          <dt>Version</dt><dd>{h.version}</dd>
          <dt>Commit</dt><dd>{h.commit}</dd>
          <dt>Built</dt><dd>{h.built_at}</dd>
          <dt>Mode</dt><dd>{h.desktop ? 'Desktop' : h.standalone ? 'Local server' : 'Gateway'}</dd>
          <dt>Storage</dt><dd>{h.storage}{h.storage_location ? ` — ${h.storage_location}` : ''}</dd>
        </dl>
      ) : (
        <div className="muted">Build information is not available.</div>
      )}
      {h && latest && newer(latest, h.version) && (
        <div className="alert info">A newer version, {latest}, is available.</div>
      )}
    </Dialog>
  );
}

const LEVELS = ['error', 'warn', 'info', 'debug', 'trace'];

// Only the diagnostics part of the settings lives here for now; the
// preference sections join it later.
export function SettingsDialog(props: { onClose: () => void; connected: boolean }) {
  const [log, setLog] = useState<LogLevel | null>(null);
  const [level, setLevel] = useState('');
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    if (!props.connected) return;
    debug.getLogLevel().then((l) => { setLog(l); setLevel(l.level); }).catch(setError);
  }, [props.connected]);
  const apply = async () => {
    try {
      const r = await debug.setLogLevel(level);
      setLog((l) => (l ? { ...l, level: r.level } : l));
      toast('ok', 'Log level changed', r.level);
    } catch (e) {
      setError(e);
    }
  };
  return (
    <Dialog title="Settings" icon="settings" onClose={props.onClose}
      footer={<button className="btn primary" onClick={props.onClose}>Done</button>}>
      <h3 style={{ margin: 0, fontSize: 12, textTransform: 'uppercase', letterSpacing: '.06em', color: 'var(--muted)' }}>Diagnostics</h3>
      {!props.connected && <div className="muted">Connect to a database to change diagnostics.</div>}
      {error !== null && <ErrorAlert error={error} />}
      {log && (
        <>
          <div className="form-row">
            <label className="field">
              <span>Log filter</span>
              <input className="input mono" list="log-levels" value={level} onChange={(e) => setLevel(e.target.value)} />
              <datalist id="log-levels">{LEVELS.map((l) => <option key={l} value={l} />)}</datalist>
            </label>
            <button className="btn" onClick={apply} disabled={!level.trim() || level === log.level}>Apply</button>
          </div>
          <div className="form-row">
            <div className="note" style={{ flex: 1 }}>{log.file_logging ? <>Log files: <span className="mono">{log.log_dir}</span></> : 'File logging is off.'}</div>
            {log.file_logging && (
              <button className="btn" onClick={() => debug.openLogDir().catch((e) => toastError('Could not open the log folder', e))}>Open folder</button>
            )}
          </div>
        </>
      )}
    </Dialog>
  );
}

export function ResetDialog(props: { onClose: () => void }) {
  const [typed, setTyped] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const run = async () => {
    setBusy(true);
    try {
      await reset.factory();
      await reset.quit().catch(() => undefined);
      toast('ok', 'Reset complete', 'LumvexDB is closing. Start it again to begin afresh.');
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title="Factory reset" icon="warning" onClose={props.onClose}
      footer={<>
        <button className="btn" onClick={props.onClose}>Cancel</button>
        <button className="btn danger" disabled={typed !== 'RESET' || busy} onClick={run}>Erase everything</button>
      </>}>
      <p style={{ margin: 0 }}>This removes the master key, every saved connection and password, attached vaults, AI keys and all local data of LumvexDB, then closes the program.</p>
      {error !== null && <ErrorAlert error={error} />}
      <label className="field">
        <span>Type RESET to confirm</span>
        <input className="input mono" value={typed} onChange={(e) => setTyped(e.target.value)} />
      </label>
    </Dialog>
  );
}
