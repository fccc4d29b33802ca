// The page's view of its link to the server, driven by the heartbeat and by
// the outcome of ordinary calls.
export type LinkState =
  | { kind: 'ok' }
  // `since`: when the first call failed; `long`: the retries have failed for LOST_ADVICE_MS,
  // so the server is likely gone for good or listening elsewhere (restarted on another port).
  | { kind: 'lost'; attempt: number; since: number; long: boolean; desktop: boolean }
  // The server answers but no longer knows this page (it was restarted with a new launch secret).
  // "reloading" while the window is about to load the page again; false once that was tried.
  | { kind: 'reopen'; desktop: boolean; reloading?: boolean };

export type LinkOutcome = 'ok' | 'unreachable' | 'launch-refused' | 'session-gone';

export const LOST_ADVICE_MS = 30_000;

export function nextLink(prev: LinkState, outcome: LinkOutcome, desktop: boolean, now: number): LinkState {
  switch (outcome) {
    case 'ok':
      // The same object while nothing changes, so a call that went well re-renders nothing.
      return prev.kind === 'lost' ? { kind: 'ok' } : prev;
    case 'unreachable':
      if (prev.kind === 'reopen') return prev;
      if (prev.kind !== 'lost') return { kind: 'lost', attempt: 0, since: now, long: false, desktop };
      return { kind: 'lost', attempt: prev.attempt + 1, since: prev.since, long: now - prev.since >= LOST_ADVICE_MS, desktop };
    case 'launch-refused':
      return prev.kind === 'reopen' ? prev : { kind: 'reopen', desktop };
    case 'session-gone':
      // The connect screen takes over; the link itself is fine.
      return prev.kind === 'ok' ? prev : { kind: 'ok' };
  }
}

// The same state, told it has been lost for long once LOST_ADVICE_MS have passed (the
// retries back off, so the page does not wait for the next one to say so).
export function lostForLong(s: LinkState, now: number): LinkState {
  return s.kind === 'lost' && !s.long && now - s.since >= LOST_ADVICE_MS ? { ...s, long: true } : s;
}

export function linkText(s: LinkState): string {
  if (s.kind === 'ok') return 'Connected';
  if (s.kind === 'lost' && !s.long) return 'Connection lost — retrying';
  if (s.kind === 'lost') {
    return s.desktop
      ? 'Connection lost — still retrying. If LumvexDB was restarted, close this window and start LumvexDB again.'
      : 'Connection lost — still retrying. If LumvexDB was restarted, open the new launch address it printed (or start it again) to continue.';
  }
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

// The status bar's few words; the banner says what to do.
export function linkStatusText(s: LinkState): string {
  return s.kind === 'lost' ? 'Connection lost — retrying' : linkText(s);
}
