// The page's view of its link to the server, driven by the heartbeat and by
// the outcome of ordinary calls.
export type LinkState =
  | { kind: 'ok' }
  | { kind: 'lost'; attempt: number }
  // The server answers but no longer knows this page (it was restarted with a new launch secret).
  | { kind: 'reopen'; desktop: boolean };

export type LinkOutcome = 'ok' | 'unreachable' | 'launch-refused' | 'session-gone';

export function nextLink(prev: LinkState, outcome: LinkOutcome, desktop: boolean): LinkState {
  switch (outcome) {
    case 'ok':
      // The same object while nothing changes, so a call that went well re-renders nothing.
      return prev.kind === 'lost' ? { kind: 'ok' } : prev;
    case 'unreachable':
      if (prev.kind === 'reopen') return prev;
      return { kind: 'lost', attempt: prev.kind === 'lost' ? prev.attempt + 1 : 0 };
    case 'launch-refused':
      return { kind: 'reopen', desktop };
    case 'session-gone':
      // The connect screen takes over; the link itself is fine.
      return prev.kind === 'ok' ? prev : { kind: 'ok' };
  }
}

export function linkText(s: LinkState): string {
  if (s.kind === 'ok') return 'Connected';
  if (s.kind === 'lost') return 'Connection lost — retrying';
  return s.desktop
    ? 'LumvexDB was restarted — reloading'
    : 'LumvexDB was restarted. Open the new launch address it printed (or start it again) to continue.';
}

// How a failed call reads: unreachable (no answer, or a gateway in between
// answering for a server that is gone), refused by the launch check, or fine.
export function outcomeOfFailure(status: number, message: string): LinkOutcome {
  if (status === 0 || status === 502 || status === 503 || status === 504) return 'unreachable';
  if (status === 401 && /launch secret/i.test(message)) return 'launch-refused';
  if (status === 401) return 'session-gone';
  return 'ok';
}

// One stored document the server could not read; it sends no copy name when it could not keep the bytes aside.
export function unreadableText(d: { key: string; kept_as: string | null }): string {
  return d.kept_as ? `${d.key} (copy: ${d.kept_as})` : `${d.key} (no copy could be kept)`;
}
