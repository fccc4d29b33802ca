import type { Column, Filter, FilterOperator, TypeCategory, TypeDefinition } from '../api/types';
import { FILTER_OPERATORS } from '../api/types';
import { LosslessNumber } from './json';

// One line of the filter builder as the user edits it.
export interface FilterDraft {
  column: string;
  operator: FilterOperator;
  value: string;
  value2: string; // upper bound of BETWEEN
}

export const NO_VALUE_OPERATORS: ReadonlySet<FilterOperator> = new Set(['IS NULL', 'IS NOT NULL']);
export const LIST_OPERATORS: ReadonlySet<FilterOperator> = new Set(['IN', 'NOT IN']);
const PATTERN_OPERATORS: ReadonlySet<FilterOperator> = new Set(['LIKE', 'NOT LIKE', 'ILIKE']);

// The engine lists its operators in its metadata; only those the server's
// filter reader accepts can be offered (e.g. SQLite's GLOB is not).
export function offeredOperators(engineOperators: readonly string[]): FilterOperator[] {
  const known = new Set<string>(FILTER_OPERATORS);
  const fromEngine = engineOperators.filter((op): op is FilterOperator => known.has(op));
  return fromEngine.length ? fromEngine : [...FILTER_OPERATORS];
}

export function columnCategory(column: Column | undefined, types: readonly TypeDefinition[]): TypeCategory {
  if (!column) return 'other';
  const base = column.data_type.toLowerCase().replace(/\(.*$/, '').trim();
  const hit = types.find((t) => t.id.toLowerCase() === base);
  if (hit) return hit.category;
  if (/int|serial|numeric|decimal|real|double|float|money|number/.test(base)) return 'numeric';
  if (/bool|^bit$/.test(base)) return 'boolean';
  if (/json/.test(base)) return 'json';
  if (/bytea|blob|binary|raw|image/.test(base)) return 'binary';
  if (/date|time/.test(base)) return 'datetime';
  if (/char|text|string|clob/.test(base)) return 'text';
  return 'other';
}

// Numbers and booleans go out typed when the column is of that kind, so the
// driver compares like with like; everything else stays text.
export function typedValue(text: string, category: TypeCategory): unknown {
  const t = text.trim();
  if (category === 'numeric' && /^-?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/.test(t)) {
    const n = Number(t);
    // Integers past 2^53 keep their digits.
    if (/^-?\d+$/.test(t) && !Number.isSafeInteger(n)) return new LosslessNumber(t.replace(/^(-?)0+(?=\d)/, '$1'));
    if (Number.isFinite(n)) return n;
  }
  if (category === 'boolean') {
    if (/^(true|t|yes|1)$/i.test(t)) return true;
    if (/^(false|f|no|0)$/i.test(t)) return false;
  }
  return text;
}

// Splits "a, 'b,c', d" into its items; single or double quotes protect commas.
export function splitList(text: string): string[] {
  const out: string[] = [];
  let cur = '';
  let quote: string | null = null;
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quote) {
      if (c === quote) {
        if (text[i + 1] === quote) {
          cur += c;
          i++;
        } else quote = null;
      } else cur += c;
    } else if (c === "'" || c === '"') {
      quote = c;
      quoted = true;
    } else if (c === ',') {
      out.push(quoted ? cur : cur.trim());
      cur = '';
      quoted = false;
    } else if (!(quoted && /\s/.test(c))) {
      cur += c;
    }
  }
  if (quote) throw new Error('A quote in the list is not closed');
  if (cur.trim() !== '' || quoted) out.push(quoted ? cur : cur.trim());
  return out;
}

export type BuildResult = { ok: true; filters: Filter[] } | { ok: false; index: number; message: string };

export function buildFilters(
  drafts: readonly FilterDraft[],
  columns: readonly Column[],
  types: readonly TypeDefinition[],
): BuildResult {
  const filters: Filter[] = [];
  for (let i = 0; i < drafts.length; i++) {
    const d = drafts[i];
    if (!d.column) continue;
    const col = columns.find((c) => c.name === d.column);
    if (!col) return { ok: false, index: i, message: `Column "${d.column}" is not in this table` };
    const cat = columnCategory(col, types);
    const op = d.operator;
    if (NO_VALUE_OPERATORS.has(op)) {
      filters.push({ column: d.column, operator: op, value: null });
    } else if (LIST_OPERATORS.has(op)) {
      let items: string[];
      try {
        items = splitList(d.value);
      } catch (e) {
        return { ok: false, index: i, message: (e as Error).message };
      }
      if (!items.length) return { ok: false, index: i, message: `${op} needs at least one value` };
      filters.push({ column: d.column, operator: op, value: items.map((v) => typedValue(v, cat)) });
    } else if (op === 'BETWEEN') {
      if (d.value.trim() === '' || d.value2.trim() === '')
        return { ok: false, index: i, message: 'BETWEEN needs a lower and an upper bound' };
      filters.push({ column: d.column, operator: op, value: [typedValue(d.value, cat), typedValue(d.value2, cat)] });
    } else if (PATTERN_OPERATORS.has(op)) {
      filters.push({ column: d.column, operator: op, value: d.value });
    } else {
      if (d.value === '') return { ok: false, index: i, message: `${op} needs a value` };
      filters.push({ column: d.column, operator: op, value: typedValue(d.value, cat) });
    }
  }
  return { ok: true, filters };
}
