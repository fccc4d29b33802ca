import { lazy, Suspense, useCallback, useEffect, useRef, useState } from 'react';
import { apiEvents, lock as lockApi, session as sessionApi } from './api';
import type { Health, SessionInfo } from './api/types';
import { ApiError } from './api/client';
import { takeInitialCredentials } from './lib/credentials';
import { ConnectScreen } from './components/ConnectScreen';
import { LockScreen } from './components/LockScreen';
import { AboutDialog, ResetDialog, SettingsDialog } from './components/SystemDialogs';
import { Toasts, toast, logoSrc } from './components/ui';

const Workspace = lazy(() => import('./components/Workspace'));

const HEARTBEAT_MS = 30_000;
const LOCK_POLL_MS = 30_000;
const ZOOM_STEPS = [0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2];

type Phase = 'boot' | 'signed-out' | 'connected' | 'entra-done';

export interface LockState {
  locked: boolean;
  idleMinutes: number;
  hasBiometric: boolean;
}

function applyTheme() {
  const params = new URLSearchParams(location.search);
  let theme = params.get('theme');
  if (theme !== 'dark' && theme !== 'light') {
    try {
      const stored = JSON.parse(localStorage.getItem('lumvexdb-theme') ?? 'null') as { mode?: string } | null;
      theme = stored?.mode === 'light' ? 'light' : 'dark';
    } catch {
      theme = 'dark';
    }
  }
  document.documentElement.dataset.theme = theme;
  const preset = params.get('preset') ?? params.get('brand');
  if (preset) document.documentElement.dataset.preset = preset;
}

function readZoom(): number {
  const z = Number(localStorage.getItem('lumvexdb-zoom'));
  return ZOOM_STEPS.includes(z) ? z : 1;
}

export function App() {
  const [phase, setPhase] = useState<Phase>('boot');
  const [health, setHealth] = useState<Health | null>(null);
  const [info, setInfo] = useState<SessionInfo | null>(null);
  const [bootError, setBootError] = useState<unknown>(null);
  const [lockState, setLockState] = useState<LockState>({ locked: false, idleMinutes: 10, hasBiometric: false });
  const [dialog, setDialog] = useState<null | 'about' | 'settings' | 'reset'>(null);
  const [zoom, setZoom] = useState(readZoom);
  const [entraError, setEntraError] = useState<string | null>(null);
  const phaseRef = useRef(phase);
  phaseRef.current = phase;

  const loadSession = useCallback(async () => {
    try {
      const s = await sessionApi.current();
      setInfo(s);
      setPhase('connected');
      return true;
    } catch (e) {
      setInfo(null);
      setPhase('signed-out');
      if (e instanceof ApiError && e.status !== 401 && e.status !== 423) setBootError(e);
      return false;
    }
  }, []);

  // Start-up: health, then an Entra callback, a URL login, or an existing session.
  useEffect(() => {
    applyTheme();
    localStorage.removeItem('lumvexdb-sessions');
    (async () => {
      try {
        setHealth(await sessionApi.health());
      } catch (e) {
        setBootError(e);
      }
      const params = new URLSearchParams(location.search);
      const credentials = takeInitialCredentials(window);
      if (!credentials && params.has('state') && (params.has('code') || params.has('error') || params.has('error_description'))) {
        setEntraError(await finishEntraCallback(params));
        setPhase('entra-done');
        return;
      }
      if (credentials) {
        sessionStorage.setItem('lumvexdb.pamMode', '1');
        const force = params.has('force');
        if (!force && (await loadSession())) return;
        try {
          await sessionApi.urlLogin(credentials);
        } catch (e) {
          setBootError(e);
          setPhase('signed-out');
          return;
        }
      }
      await loadSession();
    })();
  }, [loadSession]);

  // Session end and lock reported by any call.
  useEffect(() => {
    const ended = () => {
      if (phaseRef.current === 'connected') toast('info', 'Session ended', 'Connect again to continue.');
      setInfo(null);
      setPhase((p) => (p === 'boot' ? p : 'signed-out'));
    };
    const locked = () => setLockState((s) => ({ ...s, locked: true }));
    apiEvents.addEventListener('session-ended', ended);
    apiEvents.addEventListener('locked', locked);
    return () => {
      apiEvents.removeEventListener('session-ended', ended);
      apiEvents.removeEventListener('locked', locked);
    };
  }, []);

  // Lock state: read at start and every 30 s; the first answer sets everything.
  useEffect(() => {
    let first = true;
    let stopped = false;
    const poll = async () => {
      try {
        const s = await lockApi.status();
        if (first) setLockState({ locked: s.locked, idleMinutes: s.idle_timeout_minutes, hasBiometric: s.has_biometric });
        else setLockState((p) => ({ ...p, locked: s.locked }));
        first = false;
      } catch (e) {
        // Server mode has no lock routes.
        if (e instanceof ApiError && e.status === 404) stopped = true;
      }
    };
    void poll();
    const t = setInterval(() => !stopped && void poll(), LOCK_POLL_MS);
    return () => clearInterval(t);
  }, []);

  // Heartbeat while a session exists; its outcome is ignored.
  useEffect(() => {
    if (phase !== 'connected') return;
    const t = setInterval(() => void sessionApi.heartbeat().catch(() => undefined), HEARTBEAT_MS);
    return () => clearInterval(t);
  }, [phase]);

  // Idle lock, only for the local (standalone) server.
  useEffect(() => {
    if (!health?.standalone || lockState.locked || lockState.idleMinutes <= 0) return;
    let timer: ReturnType<typeof setTimeout>;
    const arm = () => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        void lockApi.lockNow().catch(() => undefined);
        setLockState((s) => ({ ...s, locked: true }));
      }, lockState.idleMinutes * 60_000);
    };
    const events = ['mousemove', 'keydown', 'wheel', 'touchstart'] as const;
    events.forEach((e) => window.addEventListener(e, arm, { passive: true }));
    arm();
    return () => {
      clearTimeout(timer);
      events.forEach((e) => window.removeEventListener(e, arm));
    };
  }, [health?.standalone, lockState.locked, lockState.idleMinutes]);

  // Page events from the desktop menu (and from the page itself).
  useEffect(() => {
    const step = (dir: number) =>
      setZoom((z) => {
        const i = ZOOM_STEPS.indexOf(z);
        const next = ZOOM_STEPS[Math.max(0, Math.min(ZOOM_STEPS.length - 1, (i < 0 ? 4 : i) + dir))];
        localStorage.setItem('lumvexdb-zoom', String(next));
        return next;
      });
    const handlers: Record<string, () => void> = {
      'lumvexdb-open-about': () => setDialog('about'),
      'lumvexdb-open-settings': () => setDialog('settings'),
      'lumvexdb-open-reset': () => setDialog('reset'),
      'lumvexdb-zoom-in': () => step(1),
      'lumvexdb-zoom-out': () => step(-1),
    };
    Object.entries(handlers).forEach(([k, h]) => window.addEventListener(k, h));
    return () => Object.entries(handlers).forEach(([k, h]) => window.removeEventListener(k, h));
  }, []);

  useEffect(() => {
    (document.documentElement.style as CSSStyleDeclaration & { zoom: string }).zoom = zoom === 1 ? '' : String(zoom);
  }, [zoom]);

  const onUnlocked = useCallback(async () => {
    setLockState((s) => ({ ...s, locked: false }));
    if (phaseRef.current === 'connected') await loadSession();
  }, [loadSession]);

  const lockNow = useCallback(async () => {
    try {
      await lockApi.lockNow();
    } catch {
      /* the lock screen still covers the page */
    }
    setLockState((s) => ({ ...s, locked: true }));
  }, []);

  const onDisconnected = useCallback(() => {
    setInfo(null);
    setPhase('signed-out');
  }, []);

  let content;
  if (phase === 'boot') {
    content = (
      <div className="boot">
        <img src={logoSrc()} alt="LumvexDB" />
      </div>
    );
  } else if (phase === 'entra-done') {
    content = (
      <div className="boot">
        <div className="lock-card">
          <img src={logoSrc()} alt="LumvexDB" width={180} />
          <h2>{entraError ? 'Sign-in failed' : 'Sign-in complete'}</h2>
          <p>{entraError ?? 'You can close this window and return to LumvexDB.'}</p>
        </div>
      </div>
    );
  } else if (phase === 'signed-out' || !info) {
    content = <ConnectScreen health={health} initialError={bootError} onConnected={loadSession} />;
  } else {
    content = (
      <Suspense fallback={<div className="boot"><img src={logoSrc()} alt="LumvexDB" /></div>}>
        <Workspace
          info={info}
          health={health}
          onSessionChanged={setInfo}
          onDisconnected={onDisconnected}
          onLock={health?.standalone ? lockNow : undefined}
        />
      </Suspense>
    );
  }

  return (
    <>
      {content}
      {lockState.locked && <LockScreen hasBiometric={lockState.hasBiometric} onUnlocked={onUnlocked} />}
      {dialog === 'about' && <AboutDialog health={health} onClose={() => setDialog(null)} />}
      {dialog === 'settings' && <SettingsDialog onClose={() => setDialog(null)} connected={phase === 'connected'} />}
      {dialog === 'reset' && <ResetDialog onClose={() => setDialog(null)} />}
      <Toasts />
    </>
  );
}

// Returns the failure text, or null when the code reached the server.
async function finishEntraCallback(params: URLSearchParams): Promise<string | null> {
  const state = params.get('state') ?? '';
  const code = params.get('code');
  history.replaceState(null, '', location.pathname);
  if (!code) return params.get('error_description') ?? params.get('error') ?? 'Microsoft did not return a sign-in code.';
  try {
    await sessionApi.entraCallback(state, code);
    return null;
  } catch (e) {
    return e instanceof Error ? e.message : String(e);
  }
}
