import { useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { ApiError } from '../api/client';
import { groupThousands } from '../lib/count';

export function Icon({ name, small, className }: { name: string; small?: boolean; className?: string }) {
  return (
    <svg className={`icon${small ? ' sm' : ''}${className ? ' ' + className : ''}`} aria-hidden="true">
      <use href={`/icons.svg#${name}`} />
    </svg>
  );
}

export function Dialog(props: {
  title: ReactNode;
  icon?: string;
  wide?: boolean;
  onClose: () => void;
  children: ReactNode;
  footer?: ReactNode;
  testId?: string;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const closeRef = useRef(props.onClose);
  closeRef.current = props.onClose;
  // Taken while rendering, before a field inside can take the focus with autoFocus.
  const opener = useRef<HTMLElement | null>(typeof document !== 'undefined' ? (document.activeElement as HTMLElement | null) : null);
  useEffect(() => {
    const box = ref.current;
    if (box && !box.contains(document.activeElement)) firstFocusable(box)?.focus();
    // An editor's completion list closes: it stays on the page behind the dialog otherwise.
    document.dispatchEvent(new Event('lumvexdb:dialog-open'));
    const prev = opener.current;
    // A button that disables itself while it works drops the focus to the body, where the
    // scrim never sees Escape: the topmost dialog takes it from there.
    const onBodyKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || (document.activeElement && document.activeElement !== document.body)) return;
      const scrims = document.querySelectorAll('.scrim');
      if (box && scrims[scrims.length - 1] === box.parentElement) closeRef.current();
    };
    document.addEventListener('keydown', onBodyKey);
    return () => {
      document.removeEventListener('keydown', onBodyKey);
      // Back to where the user was, if that is still on the page.
      if (prev && prev !== document.body && prev.isConnected) prev.focus();
    };
  }, []);
  return (
    <div
      className="scrim"
      onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.stopPropagation();
          props.onClose();
        }
      }}
    >
      <div className={`dialog${props.wide ? ' wide' : ''}`} role="dialog" aria-modal="true" ref={ref} data-testid={props.testId}>
        <div className="dialog-head">
          {props.icon && <Icon name={props.icon} />}
          <h2>{props.title}</h2>
          <button className="btn ghost icon-only" onClick={props.onClose} aria-label="Close">
            <Icon name="close" />
          </button>
        </div>
        <div className="dialog-body">{props.children}</div>
        {props.footer && <div className="dialog-foot">{props.footer}</div>}
      </div>
    </div>
  );
}

// The first field of the body, else the footer's main button, else any button. A
// destructive button never takes the first focus: where the footer has one, Cancel
// does, so an Enter pressed as the dialog opens can only back out.
export function firstFocusable(box: HTMLElement): HTMLElement | null {
  const field = 'input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [contenteditable="true"]';
  const safeFooter = () => {
    const buttons = [...box.querySelectorAll<HTMLButtonElement>('.dialog-foot button:not([disabled])')];
    return buttons.find((b) => b.dataset.cancel !== undefined) ?? buttons.find((b) => !b.classList.contains('danger')) ?? null;
  };
  const hasDanger = !!box.querySelector('.dialog-foot button.danger');
  return (
    box.querySelector<HTMLElement>(`.dialog-body :is(${field})`) ??
    (hasDanger ? safeFooter() : box.querySelector<HTMLElement>('.dialog-foot button.primary:not([disabled])')) ??
    box.querySelector<HTMLElement>('.dialog-body button:not([disabled]), .dialog-foot button:not([disabled]):not(.danger)') ??
    box.querySelector<HTMLElement>('button[aria-label="Close"]') ??
    box.querySelector<HTMLElement>('button')
  );
}

export function ErrorAlert({ error }: { error: unknown }) {
  if (!error) return null;
  const code = error instanceof ApiError ? error.code : null;
  const message = error instanceof Error ? error.message : String(error);
  return (
    <div className="alert" role="alert">
      <Icon name="warning" />
      <div>
        {code && !code.startsWith('HTTP_') && <span className="code">{code}</span>}
        {message}
      </div>
    </div>
  );
}

// ---- toasts -------------------------------------------------------------
export interface Toast {
  id: number;
  kind: 'ok' | 'error' | 'info';
  title: string;
  text?: string;
}

let toasts: Toast[] = [];
let nextId = 1;
const listeners = new Set<() => void>();
const emit = () => listeners.forEach((l) => l());

export function toast(kind: Toast['kind'], title: string, text?: string) {
  const t = { id: nextId++, kind, title, text };
  toasts = [...toasts.slice(-3), t];
  emit();
  setTimeout(() => dismiss(t.id), kind === 'error' ? 7000 : 3500);
}

export function toastError(title: string, e: unknown) {
  toast('error', title, e instanceof Error ? e.message : String(e));
}

function dismiss(id: number) {
  toasts = toasts.filter((t) => t.id !== id);
  emit();
}

export function Toasts() {
  const list = useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => toasts,
  );
  return (
    <div className="toasts" aria-live="polite">
      {list.map((t) => (
        <div key={t.id} className={`toast ${t.kind}`} role={t.kind === 'error' ? 'alert' : 'status'}>
          <Icon name={t.kind === 'error' ? 'warning' : t.kind === 'ok' ? 'check' : 'info'} />
          <div className="msg">
            <b>{t.title}</b>
            {t.text && <span>{t.text}</span>}
          </div>
          <button className="btn ghost icon-only sm" onClick={() => dismiss(t.id)} aria-label="Dismiss">
            <Icon name="close" small />
          </button>
        </div>
      ))}
    </div>
  );
}

export const KIND_INFO: Record<string, { label: string; short: string; color: string; port: number | null }> = {
  postgres: { label: 'PostgreSQL', short: 'PG', color: '#7aa2ff', port: 5432 },
  mysql: { label: 'MySQL', short: 'MY', color: '#f2b55c', port: 3306 },
  sqlite: { label: 'SQLite', short: 'SQ', color: '#8fd3ff', port: null },
  mssql: { label: 'SQL Server', short: 'MS', color: '#ff8a8a', port: 1433 },
  oracle: { label: 'Oracle', short: 'OR', color: '#ff9f5a', port: 1521 },
  redshift: { label: 'Amazon Redshift', short: 'RS', color: '#b58cff', port: 5439 },
};

export function formatCount(n: number | null | undefined): string {
  if (n === null || n === undefined) return '—';
  return groupThousands(n);
}

export function formatBytes(n: number | undefined): string {
  if (n === undefined) return '';
  const u = ['B', 'kB', 'MB', 'GB', 'TB'];
  let i = 0;
  let v = n;
  while (v >= 1024 && i < u.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v < 10 && i ? v.toFixed(1) : Math.round(v)} ${u[i]}`;
}

export function logoSrc(): string {
  return document.documentElement.dataset.theme === 'light' ? '/lumvex-db-light.svg' : '/lumvex-db.svg';
}

// "1 row", "3 rows".
export function countOf(n: number, one: string, many = `${one}s`): string {
  return `${formatCount(n)} ${n === 1 ? one : many}`;
}

// Whole seconds since `since` (a performance.now() time), ticking once a second.
export function Elapsed({ since }: { since: number }) {
  const [now, setNow] = useState(() => performance.now());
  useEffect(() => {
    const t = setInterval(() => setNow(performance.now()), 1000);
    return () => clearInterval(t);
  }, []);
  return <span className="elapsed" data-testid="elapsed">{Math.max(0, Math.floor((now - since) / 1000))} s</span>;
}
