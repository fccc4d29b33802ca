import { useEffect, useState } from 'react';
import { reset, session } from '../api';
import type { Health } from '../api/types';
import { Dialog, logoSrc } from './ui';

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

// The reset erases everything, so it asks for a word nobody types by accident.
export const RESET_WORD = 'ERASE';
export const RESET_DONE_TEXT = 'Reset complete. Please quit and relaunch LumvexDB manually.';

// The last screen after a reset: the workspace behind it no longer exists.
export function ResetDoneScreen() {
  return (
    <div className="boot" data-testid="reset-screen">
      <div className="lock-card" role="alert">
        <img src={logoSrc()} alt="LumvexDB" width={180} />
        <h2>Everything was erased</h2>
        <p data-testid="reset-done">{RESET_DONE_TEXT}</p>
      </div>
    </div>
  );
}

export function ResetDialog(props: { onClose: () => void; onStarted: () => void; onDone: () => void }) {
  const [typed, setTyped] = useState('');
  const [phase, setPhase] = useState<'ask' | 'busy'>('ask');
  const [error, setError] = useState<string | null>(null);
  const run = async () => {
    setPhase('busy');
    setError(null);
    // Lock polling would race the erased key store.
    props.onStarted();
    try {
      await reset.factory();
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : 'Reset failed');
      setPhase('ask');
      return;
    }
    await reset.quit().catch(() => undefined);
    // The program is closing; a browser that is still here shows the last screen.
    props.onDone();
  };
  return (
    <Dialog title="Factory reset" icon="warning" onClose={phase === 'busy' ? () => undefined : props.onClose} testId="reset-dialog"
      footer={<>
        <button className="btn" onClick={props.onClose} disabled={phase === 'busy'}>Cancel</button>
        <button className="btn danger" disabled={typed !== RESET_WORD || phase === 'busy'} onClick={run} data-testid="reset-run">
          {phase === 'busy' ? 'Erasing…' : 'Erase everything'}
        </button>
      </>}>
      <p style={{ margin: 0 }}>This removes the master key, every saved connection and password, attached vaults, AI keys and all local data of LumvexDB, then closes the program.</p>
      {error !== null && <div className="alert" role="alert" data-testid="reset-error"><div>{error}</div></div>}
      <label className="field">
        <span>Type {RESET_WORD} to confirm</span>
        <input className="input mono" value={typed} onChange={(e) => setTyped(e.target.value)} data-testid="reset-word" disabled={phase === 'busy'} />
      </label>
    </Dialog>
  );
}
