// The one transport every call goes through: "/api" + path, JSON in and out,
// the session cookie riding along, success under "data", failure under "error".
import { parseJson, stringifyJson } from '../lib/json';
import { outcomeOfFailure, type LinkOutcome } from '../lib/link';

export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
    // The extra members some codes carry ("confirmation_token", "operations",
    // "db_type", "record_title", "vault_name", "record_type", "reason", "action").
    readonly details: Record<string, unknown> = {},
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

export type ApiEventName = 'session-ended' | 'locked' | 'link';

// "link" carries a LinkOutcome ('ok', 'unreachable', 'launch-refused') in its detail.
function reportLink(outcome: LinkOutcome) {
  apiEvents.dispatchEvent(new CustomEvent('link', { detail: outcome }));
}

// Session-level reactions (sign-out on 401, lock screen on 423) are
// broadcast so the transport needs no knowledge of the UI.
export const apiEvents = new EventTarget();

// A 401 on these means "wrong credentials", not "your session is gone".
// The unlock call answers 401 when the user dismisses the OS prompt, which
// must not sign the user out either.
const NO_SIGN_OUT_ON_401 = [
  /^\/connect$/,
  /^\/auth\/url-login$/,
  /^\/connections\/saved\/[^/]+\/connect$/,
  /^\/connections\/saved-public\/[^/]+\/connect$/,
  /^\/lock\/unlock$/,
];

export function endsSessionOn401(path: string): boolean {
  const bare = path.split('?')[0];
  return !NO_SIGN_OUT_ON_401.some((re) => re.test(bare));
}

// Turns a failed reply into an ApiError. Bodies that are not the error
// envelope (the plain-text request rejections) keep their text as message.
export function readFailure(status: number, text: string): ApiError {
  let body: unknown;
  try {
    body = text ? parseJson(text) : undefined;
  } catch {
    body = undefined;
  }
  const err = body && typeof body === 'object' ? (body as { error?: unknown }).error : undefined;
  if (err && typeof err === 'object') {
    const { code, message, status: _s, ...rest } = err as Record<string, unknown>;
    void _s;
    const codeText = typeof code === 'string' ? code : 'ERROR';
    let msg = typeof message === 'string' ? message : '';
    if (!msg && typeof rest.reason === 'string') {
      msg = rest.action ? `${rest.reason} — ${String(rest.action)}` : rest.reason;
    }
    return new ApiError(status, codeText, msg || `Request failed (${status})`, rest);
  }
  const plain = text.trim();
  return new ApiError(status, status === 0 ? 'NETWORK' : 'HTTP_' + status, plain || `Request failed (${status})`);
}

// A failure the program itself answered with its error record (not a proxy's page, not no answer).
export function isServerRecord(e: ApiError): boolean {
  return e.code !== 'NETWORK' && !e.code.startsWith('HTTP_');
}

export function missingDatabaseDetail(e: ApiError) {
  return {
    dbType: e.details.db_type ?? null,
    recordTitle: e.details.record_title ?? null,
    vaultName: e.details.vault_name ?? null,
    recordType: e.details.record_type ?? null,
    message: e.message,
  };
}

export interface CallOptions {
  // "data" wraps every reply except health and the download stash.
  envelope?: boolean;
  // Return the body as text (file downloads).
  text?: boolean;
  signal?: AbortSignal;
}

export function seg(part: string): string {
  return encodeURIComponent(part);
}

export async function call<T>(method: string, path: string, body?: unknown, opts: CallOptions = {}): Promise<T> {
  const init: RequestInit = {
    method,
    headers: { 'Content-Type': 'application/json' },
    credentials: 'same-origin',
    signal: opts.signal,
  };
  if (body !== undefined) init.body = stringifyJson(body);
  let res: Response;
  try {
    res = await fetch('/api' + path, init);
  } catch (e) {
    if ((e as Error).name === 'AbortError') throw e;
    reportLink('unreachable');
    throw new ApiError(0, 'NETWORK', 'The server could not be reached. Is LumvexDB still running?');
  }
  const text = await res.text();
  if (!res.ok) {
    const err = readFailure(res.status, text);
    const outcome = outcomeOfFailure(res.status, err.message, isServerRecord(err));
    reportLink(outcome === 'session-gone' ? 'ok' : outcome);
    if (outcome === 'launch-refused') throw err;
    if (res.status === 401 && endsSessionOn401(path)) apiEvents.dispatchEvent(new Event('session-ended'));
    if (res.status === 423) apiEvents.dispatchEvent(new Event('locked'));
    if (err.code === 'MISSING_DATABASE' && typeof window !== 'undefined') {
      window.dispatchEvent(new CustomEvent('lumvexdb-missing-database', { detail: missingDatabaseDetail(err) }));
    }
    throw err;
  }
  reportLink('ok');
  if (opts.text) return text as T;
  const parsed = text ? parseJson(text) : null;
  if (opts.envelope === false) return parsed as T;
  if (parsed && typeof parsed === 'object' && 'data' in parsed) return (parsed as { data: T }).data;
  throw new ApiError(res.status, 'BAD_REPLY', 'The server sent a reply this page does not understand.');
}
