import { useState } from 'react';
import { lock } from '../api';
import { ErrorAlert, Icon, logoSrc } from './ui';

export function LockScreen(props: { hasBiometric: boolean; onUnlocked: () => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const unlock = async () => {
    setBusy(true);
    setError(null);
    try {
      await lock.unlock();
      props.onUnlocked();
    } catch (e) {
      // Dismissing the system prompt is not an error worth showing.
      if (!(e instanceof Error && /cancelled/i.test(e.message))) setError(e);
    } finally {
      setBusy(false);
    }
  };
  // Tab cycles inside the lock screen; the page behind it is inert.
  const trap = (e: React.KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== 'Tab') return;
    const items = [...e.currentTarget.querySelectorAll<HTMLElement>('button:not([disabled]), a[href], input:not([disabled])')];
    e.preventDefault();
    if (!items.length) return;
    const i = items.indexOf(document.activeElement as HTMLElement);
    items[(i + (e.shiftKey ? -1 : 1) + items.length) % items.length].focus();
  };
  return (
    <div className="lock" data-testid="lock-screen" role="dialog" aria-modal="true" aria-label="LumvexDB is locked" onKeyDown={trap}>
      <div className="lock-card">
        <img src={logoSrc()} alt="LumvexDB" width={150} height={33} style={{ marginBottom: 6 }} />
        <div className="ring"><Icon name="lock" /></div>
        <h2>LumvexDB is locked</h2>
        <p>Saved passwords and keys are out of memory until you unlock.</p>
        {error !== null && <ErrorAlert error={error} />}
        <button className="btn primary lg" onClick={unlock} disabled={busy} autoFocus data-testid="unlock">
          {busy ? 'Waiting for verification…' : props.hasBiometric ? 'Unlock with Windows Hello' : 'Unlock'}
        </button>
      </div>
    </div>
  );
}
