// The page's view of its link to the server, driven by the heartbeat and by
// the outcome of ordinary calls.
export type LinkState =
  | { kind: 'ok' }
  | { kind: 'lost'; attempt: number }
  // The server answers but no longer knows this page (it was restarted with a new launch secret).
  // "reloading" while the window is about to load the page again; false once that was tried.
  | { kind: 'reopen'; desktop: boolean; reloading?: boolean };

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
      return prev.kind === 'reopen' ? prev : { kind: 'reopen', desktop };
    case 'session-gone':
      // The connect screen takes over; the link itself is fine.
      return prev.kind === 'ok' ? prev : { kind: 'ok' };
  }
}

export function linkText(s: LinkState): string {
  if (s.kind === 'ok') return 'Connected';
  if (s.kind === 'lost') return 'Connection lost — retrying';
  if (s.reloading) return 'LumvexDB was restarted — reloading';
  return s.desktop
    ? 'LumvexDB was restarted and this window could not reconnect. Close it and start LumvexDB again.'
    : 'LumvexDB was restarted. Open the new launch address it printed (or start it again) to continue.';
}

// How a failed call reads: unreachable (no answer, or a gateway in between answering
// for a server that is gone), refused by the launch check, or fine. `fromServer` says
// the reply is the program's own error record: a database that cannot be reached or
// timed out answers 502 or 504 that way, and that is an error of the call, not of the link.
export function outcomeOfFailure(status: number, message: string, fromServer = false): LinkOutcome {
  if (status === 0) return 'unreachable';
  if (!fromServer && (status === 502 || status === 503 || status === 504)) return 'unreachable';
  if (status === 401 && /launch secret/i.test(message)) return 'launch-refused';
  if (status === 401) return 'session-gone';
  return 'ok';
}

// Whether a restarted server's page may reload itself now: once a minute at most, so a
// reload that lands on the same refusal ends in words instead of a loop.
export function mayReloadAfterRestart(lastReload: number, now: number): boolean {
  return !(now - lastReload < 60_000);
}

// One stored document the server could not read; it sends no copy name when it could not keep the bytes aside.
export function unreadableText(d: { key: string; kept_as: string | null }): string {
  return d.kept_as ? `${d.key} (copy: ${d.kept_as})` : `${d.key} (no copy could be kept)`;
}
