// Rules of the settings screen that do not need the page: the choices, the
// patches each control sends, and how stored values map onto the controls.
import type { ProfileSettings } from '../api/types';

export const IDLE_CHOICES = [1, 5, 10, 15, 30, 60, 120, 240, 480, 1440] as const;
export const PRESETS = ['violet', 'ocean', 'forest', 'ember'] as const;
export const THEMES = ['system', 'dark', 'light'] as const;
export const FONT_SIZES = ['small', 'medium', 'large'] as const;
export const SPACINGS = ['compact', 'comfortable', 'spacious'] as const;
export const RADII = ['none', 'small', 'medium', 'large'] as const;
export const PAGE_SIZE_MIN = 10;
export const PAGE_SIZE_MAX = 500;
export const MAX_TABLES_MIN = 1;
export const MAX_TABLES_MAX = 1000;

// A stored idle time-out on the control: 0 is "Never", anything else is
// clamped to 1..1440 and shown as the nearest choice (the smaller on a tie).
export function idleChoice(minutes: unknown): number {
  const n = typeof minutes === 'number' && Number.isFinite(minutes) ? Math.round(minutes) : 10;
  if (n <= 0) return 0;
  const m = Math.min(1440, n);
  let best: number = IDLE_CHOICES[0];
  for (const c of IDLE_CHOICES) if (Math.abs(c - m) < Math.abs(best - m)) best = c;
  return best;
}

export type Parsed<T> = { ok: true; value: T } | { ok: false; message: string };

function wholeNumber(text: string): number | null {
  const t = text.trim();
  return /^\d+$/.test(t) ? Number(t) : null;
}

export function parsePageSize(text: string): Parsed<number> {
  const n = wholeNumber(text);
  if (n === null || n < PAGE_SIZE_MIN || n > PAGE_SIZE_MAX) return { ok: false, message: `Rows per page must be a whole number from ${PAGE_SIZE_MIN} to ${PAGE_SIZE_MAX}` };
  return { ok: true, value: n };
}

// The statement time-out the engine applies: a stored value outside this range is moved
// to its nearer end, so the field takes only what will really hold.
export const QUERY_TIMEOUT_MIN = 5;
export const QUERY_TIMEOUT_MAX = 3600;

export function parseQueryTimeout(text: string): Parsed<number> {
  const n = wholeNumber(text);
  if (n === null || n < QUERY_TIMEOUT_MIN || n > QUERY_TIMEOUT_MAX)
    return { ok: false, message: `The time-out must be a whole number of seconds from ${QUERY_TIMEOUT_MIN} to ${QUERY_TIMEOUT_MAX}` };
  return { ok: true, value: n };
}

// What a stored time-out means to the engine.
export function effectiveQueryTimeout(stored: number): number {
  return Math.min(QUERY_TIMEOUT_MAX, Math.max(QUERY_TIMEOUT_MIN, Number.isFinite(stored) ? Math.trunc(stored) : QUERY_TIMEOUT_MIN));
}

export function parseSelectLimit(text: string): Parsed<number> {
  const n = wholeNumber(text);
  if (n === null || n < 1 || n > 1_000_000) return { ok: false, message: 'The select limit must be a whole number from 1 to 1,000,000' };
  return { ok: true, value: n };
}

// The AI table limit: empty means no limit (null), else 1..1000.
export function parseMaxTables(text: string): Parsed<number | null> {
  if (!text.trim()) return { ok: true, value: null };
  const n = wholeNumber(text);
  if (n === null || n < MAX_TABLES_MIN || n > MAX_TABLES_MAX) return { ok: false, message: `Max tables must be empty (no limit) or a whole number from ${MAX_TABLES_MIN} to ${MAX_TABLES_MAX}` };
  return { ok: true, value: n };
}

// The theme control always sends theme and preset together.
export function themePatch(theme: string, preset: string | null): Pick<ProfileSettings, 'theme' | 'preset'> {
  return { theme, preset };
}

// Only the members that differ from what is stored.
export function changedMembers(stored: ProfileSettings, edited: ProfileSettings): Partial<ProfileSettings> {
  const out: Partial<ProfileSettings> = {};
  for (const k of Object.keys(edited) as (keyof ProfileSettings)[]) {
    if (edited[k] !== stored[k]) (out as Record<string, unknown>)[k] = edited[k];
  }
  if ('theme' in out || 'preset' in out) Object.assign(out, themePatch(edited.theme, edited.preset));
  return out;
}

export { cssVariables, themeMode } from './display';

// Bedrock takes its two AWS keys as one text in the key field, sent when
// either is filled; with both empty the server keeps its standard AWS chain.
export function bedrockKeyText(accessKeyId: string, secretAccessKey: string): string | null {
  const id = accessKeyId.trim();
  const secret = secretAccessKey.trim();
  if (!id && !secret) return null;
  return JSON.stringify({ access_key_id: id, secret_access_key: secret });
}
