// How a finished storage push reads to the user.
import type { SyncReport } from '../api/types';

export const SYNC_POLL_MS = 300;

export function syncOutcome(r: { report: SyncReport } | { error: { status?: number; message: string } }, cancelRequested: boolean): { tone: 'ok' | 'info' | 'error'; text: string } {
  if ('report' in r) {
    const { pushed, updated, deleted, errors } = r.report;
    const text = `${pushed} added, ${updated} updated, ${deleted} removed${errors.length ? ` · ${errors.length} failed` : ''}`;
    return { tone: errors.length ? 'error' : 'ok', text };
  }
  // The server answers the user's own cancel as a 500 "Internal error".
  if (cancelRequested && r.error.status === 500) return { tone: 'info', text: 'Sync cancelled' };
  return { tone: 'error', text: r.error.message || 'Sync failed' };
}

export function progressText(p: { total: number; completed: number } | null): string {
  if (!p || p.total <= 0) return 'Starting…';
  return `${Math.min(p.completed, p.total)} of ${p.total}`;
}
