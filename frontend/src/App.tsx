import { lazy, Suspense, useCallback, useEffect, useRef, useState } from 'react';
import { apiEvents, lock as lockApi, session as sessionApi } from './api';
import type { Health, SessionInfo } from './api/types';
import { ApiError } from './api/client';
import { takeInitialCredentials } from './lib/credentials';
import { linkText, LOST_ADVICE_MS, lostForLong, mayReloadAfterRestart, nextLink, unreadableText, type LinkOutcome, type LinkState } from './lib/link';
import { reconnectDelayMs } from './lib/backoff';
import { loadSettings, settingsServed, useSettings } from './lib/settingsStore';
import { cssVariables, themeMode } from './lib/display';
import type { ProfileSettings } from './api/types';
import { Toasts, toast, logoSrc } from './components/ui';
import { catalogue, newConnectionKey } from './lib/catalogueStore';
import { tellShellReady } from './desktop/bridge';

const Workspace = lazy(() => import('./components/Workspace'));
const LockScreen = lazy(() => import('./components/LockScreen').then((m) => ({ default: m.LockScreen })));
const ConnectScreen = lazy(() => import('./components/ConnectScreen').then((m) => ({ default: m.ConnectScreen })));
const AboutDialog = lazy(() => import('./components/SystemDialogs').then((m) => ({ default: m.AboutDialog })));
const ResetDialog = lazy(() => import('./components/SystemDialogs').then((m) => ({ default: m.ResetDialog })));
const ResetDoneScreen = lazy(() => import('./components/SystemDialogs').then((m) => ({ default: m.ResetDoneScreen })));
const SettingsDialog = lazy(() => import('./components/settings/SettingsDialog'));

const HEARTBEAT_MS = 30_000;
const LOCK_POLL_MS = 30_000;
const ZOOM_STEPS = [0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2];

type Phase = 'boot' | 'signed-out' | 'connected' | 'entra-done' | 'reset-done';

export interface LockState {
  locked: boolean;
  idleMinutes: number;
  hasBiometric: boolean;
}

// The look: the address's theme first, then the stored settings, then the
// copy kept in local storage from the last visit.
function applyTheme(settings?: Pick<ProfileSettings, 'theme' | 'preset'>) {
  const params = new URLSearchParams(location.search);
  let theme = params.get('theme');
  let preset = params.get('preset') ?? params.get('brand');
  if (theme !== 'dark' && theme !== 'light') {
    let stored: { theme?: string; mode?: string; preset?: string | null } | null = null;
    try {
      stored = JSON.parse(localStorage.getItem('lumvexdb-theme') ?? 'null');
    } catch {
      stored = null;
    }
    const chosen = settings?.theme ?? stored?.theme ?? stored?.mode ?? 'system';
    theme = themeMode(chosen, typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: light)').matches);
    if (!preset) preset = settings ? settings.preset : stored?.preset ?? null;
  }
  document.documentElement.dataset.theme = theme;
  if (preset) document.documentElement.dataset.preset = preset;
  else delete document.documentElement.dataset.preset;
}

function applyDisplay(s: ProfileSettings) {
  applyTheme(s);
  const root = document.documentElement;
  for (const [k, v] of Object.entries(cssVariables(s))) root.style.setProperty(k, v);
  root.dataset.anim = s.disable_animations ? 'off' : 'on';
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
  const [settingsSection, setSettingsSection] = useState<string | undefined>(undefined);
  // The lock routes answer: only then is locking offered.
  const [lockServed, setLockServed] = useState(false);
  const [link, setLink] = useState<LinkState>({ kind: 'ok' });
  const lockPolling = useRef(true);
  const healthRef = useRef<Health | null>(null);
  healthRef.current = health;
  const [zoom, setZoom] = useState(readZoom);
  const [entraError, setEntraError] = useState<string | null>(null);
  const phaseRef = useRef(phase);
  phaseRef.current = phase;
  const settings = useSettings();
  const [unreadableSeen, setUnreadableSeen] = useState(false);

  // With a session the health answer also names stored documents the server could not read.
  useEffect(() => {
    if (phase !== 'connected') return;
    sessionApi.health().then(setHealth).catch(() => undefined);
  }, [phase]);
  const unreadable = phase === 'connected' && !unreadableSeen ? health?.unreadable_documents ?? [] : [];

  // Settings of the signed-in user, or the public copy before sign-in.
  useEffect(() => {
    if (phase === 'boot' || phase === 'entra-done') return;
    void loadSettings(phase === 'connected').then((s) => {
      if (phase === 'connected' && settingsServed()) setLockState((l) => ({ ...l, idleMinutes: s.idle_timeout_minutes }));
    });
  }, [phase]);
  useEffect(() => applyDisplay(settings), [settings]);
  useEffect(() => {
    if (phase !== 'boot') tellShellReady();
  }, [phase]);

  // A connect (fresh) starts a new catalogue; reading the session again after an unlock keeps it.
  const loadSession = useCallback(async (fresh = true) => {
    try {
      const s = await sessionApi.current();
      if (fresh || !catalogue.connection()) catalogue.setConnection(newConnectionKey(s));
      setInfo(s);
      setPhase('connected');
      return true;
    } catch (e) {
      catalogue.setConnection(newConnectionKey(null));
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
      catalogue.setConnection(newConnectionKey(null));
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
      if (!lockPolling.current) return;
      try {
        const s = await lockApi.status();
        if (first) setLockState({ locked: s.locked, idleMinutes: s.idle_timeout_minutes, hasBiometric: s.has_biometric });
        else setLockState((p) => ({ ...p, locked: s.locked }));
        setLockServed(true);
        first = false;
      } catch (e) {
        // Server mode has no lock routes, and a server still without them answers 501.
        if (e instanceof ApiError && (e.status === 404 || e.status === 501)) {
          stopped = true;
          setLockServed(false);
        }
      }
    };
    void poll();
    const t = setInterval(() => !stopped && void poll(), LOCK_POLL_MS);
    return () => clearInterval(t);
  }, []);

  // The link to the server, as every call reports it.
  useEffect(() => {
    const on = (e: Event) => {
      const outcome = (e as CustomEvent<LinkOutcome>).detail;
      setLink((prev) => nextLink(prev, outcome, !!healthRef.current?.desktop, Date.now()));
    };
    apiEvents.addEventListener('link', on);
    return () => apiEvents.removeEventListener('link', on);
  }, []);

  // Lost for half a minute: the banner says what to do, whenever the next retry comes.
  useEffect(() => {
    if (link.kind !== 'lost' || link.long) return;
    const t = setTimeout(() => setLink((prev) => lostForLong(prev, Date.now())), Math.max(0, link.since + LOST_ADVICE_MS - Date.now()));
    return () => clearTimeout(t);
  }, [link]);

  // A restarted desktop server: the window reloads itself once to pick up the new launch;
  // when that is not possible (or did not help) the banner says what to do instead.
  useEffect(() => {
    if (link.kind !== 'reopen' || !link.desktop || link.reloading !== undefined) return;
    const last = Number(sessionStorage.getItem('lumvexdb.relaunchReload') ?? 0);
    const reload = mayReloadAfterRestart(last, Date.now());
    setLink({ ...link, reloading: reload });
    if (!reload) return;
    sessionStorage.setItem('lumvexdb.relaunchReload', String(Date.now()));
    setTimeout(() => location.replace('/'), 1500);
  }, [link]);

  // Heartbeat while a session exists; while the server cannot be reached it is
  // retried with back-off, and its first success restores the page.
  const lost = link.kind === 'lost' ? link.attempt : -1;
  const [beats, setBeats] = useState(0);
  useEffect(() => {
    if (phase !== 'connected' || link.kind === 'reopen') return;
    const wait = lost >= 0 ? reconnectDelayMs(lost) : HEARTBEAT_MS;
    const t = setTimeout(() => void sessionApi.heartbeat().catch(() => undefined).finally(() => setBeats((b) => b + 1)), wait);
    return () => clearTimeout(t);
  }, [phase, lost, link.kind, beats]);

  const wasLost = useRef(false);
  useEffect(() => {
    if (link.kind === 'lost') wasLost.current = true;
    else if (link.kind === 'ok' && wasLost.current) {
      wasLost.current = false;
      toast('ok', 'Connection restored');
    }
  }, [link]);

  // Idle lock, only for the local (standalone) server.
  useEffect(() => {
    if (!health?.standalone || !lockServed || lockState.locked || lockState.idleMinutes <= 0) return;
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
  }, [health?.standalone, lockServed, lockState.locked, lockState.idleMinutes]);

  // Page events from the desktop menu (and from the page itself).
  useEffect(() => {
    const step = (dir: number) =>
      setZoom((z) => {
        const i = ZOOM_STEPS.indexOf(z);
        const next = ZOOM_STEPS[Math.max(0, Math.min(ZOOM_STEPS.length - 1, (i < 0 ? 4 : i) + dir))];
        localStorage.setItem('lumvexdb-zoom', String(next));
        return next;
      });
    const handlers: Record<string, (e?: Event) => void> = {
      'lumvexdb-open-about': () => setDialog('about'),
      'lumvexdb-open-settings': (e?: Event) => {
        const section = (e as CustomEvent<{ section?: string } | undefined> | undefined)?.detail?.section;
        setSettingsSection(typeof section === 'string' ? section : undefined);
        setDialog('settings');
      },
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
    if (phaseRef.current === 'connected') await loadSession(false);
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
    catalogue.setConnection(newConnectionKey(null));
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
  } else if (phase === 'reset-done') {
    content = <Suspense fallback={<div className="boot" />}><ResetDoneScreen /></Suspense>;
  } else if (phase === 'signed-out' || !info) {
    content = (
      <Suspense fallback={<div className="boot"><img src={logoSrc()} alt="LumvexDB" /></div>}>
        <ConnectScreen health={health} initialError={bootError} onConnected={() => loadSession(true)} />
      </Suspense>
    );
  } else {
    content = (
      <Suspense fallback={<div className="boot"><img src={logoSrc()} alt="LumvexDB" /></div>}>
        <Workspace
          info={info}
          health={health}
          onSessionChanged={setInfo}
          onDisconnected={onDisconnected}
          onLock={health?.standalone && lockServed ? lockNow : undefined}
          link={link}
        />
      </Suspense>
    );
  }

  const locked = lockState.locked && phase !== 'reset-done';
  return (
    <>
      {/* Behind the lock screen nothing can be reached, by mouse or by Tab. */}
      <div className="shell" inert={locked}>
      {content}

      {dialog === 'about' && <Suspense fallback={null}><AboutDialog health={health} onClose={() => setDialog(null)} /></Suspense>}
      {dialog === 'settings' && (
        <Suspense fallback={null}><SettingsDialog onClose={() => setDialog(null)} connected={phase === 'connected'} section={settingsSection}
          desktop={!!health?.desktop}
          onIdleChanged={(m: number) => setLockState((s) => ({ ...s, idleMinutes: m }))} /></Suspense>
      )}
      {dialog === 'reset' && phase !== 'reset-done' && (
        <Suspense fallback={null}>
          <ResetDialog onClose={() => setDialog(null)} onStarted={() => { lockPolling.current = false; }}
            onDone={() => { setDialog(null); setInfo(null); setPhase('reset-done'); }} />
        </Suspense>
      )}
      {unreadable.length > 0 && (
        <div className="link-banner reopen" role="alert" data-testid="unreadable-banner">
          Some stored data could not be read and was kept aside: {unreadable.map(unreadableText).join(', ')}. Settings or connections in it are back to their defaults.
          <button className="btn ghost sm" onClick={() => setUnreadableSeen(true)} aria-label="Dismiss">OK</button>
        </div>
      )}
      {link.kind !== 'ok' && phase !== 'reset-done' && (
        <div className={`link-banner ${link.kind}`} role="status" data-testid="link-banner">{linkText(link)}</div>
      )}
      </div>
      {locked && (
        <Suspense fallback={<div className="lock" />}>
          <LockScreen hasBiometric={lockState.hasBiometric} onUnlocked={onUnlocked} />
        </Suspense>
      )}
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
