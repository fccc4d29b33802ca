// Sorting a result by one column, on the page: header click cycles ascending,
// descending, unsorted. NULLs go last either way; numbers (and numeric text of a
// numeric column) compare by value, everything else by its text.
import type { CellValue, Row } from '../api/types';
import { LosslessNumber } from './json';

export type SortDir = 'asc' | 'desc';
export interface SortState {
  column: number;
  dir: SortDir;
}

export function nextSort(prev: SortState | null, column: number): SortState | null {
  if (!prev || prev.column !== column) return { column, dir: 'asc' };
  return prev.dir === 'asc' ? { column, dir: 'desc' } : null;
}

const NUMERIC_TEXT = /^\s*[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?\s*$/;

// Type rank first (false < true < numbers < text < anything else), then the value.
function keyOf(v: CellValue, numericColumn: boolean): [number, number | string] | null {
  if (v === null || v === undefined) return null;
  if (typeof v === 'boolean') return [0, v ? 1 : 0];
  if (typeof v === 'number') return [1, v];
  if (v instanceof LosslessNumber) return [1, Number(v.toString())];
  if (typeof v === 'string') {
    if (numericColumn && NUMERIC_TEXT.test(v)) return [1, Number(v)];
    return [2, v];
  }
  return [3, JSON.stringify(v)];
}

// The row order for a sort: indices into `rows`. Stable, so equal values keep their order.
export function sortOrder(rows: readonly Row[], sort: SortState, numericColumn: boolean): number[] {
  const c = sort.column;
  const keys = rows.map((r) => keyOf(r[c], numericColumn));
  const sign = sort.dir === 'asc' ? 1 : -1;
  const order = rows.map((_, i) => i);
  order.sort((a, b) => {
    const ka = keys[a];
    const kb = keys[b];
    if (ka === null || kb === null) return ka === kb ? a - b : ka === null ? 1 : -1;
    let d = ka[0] - kb[0];
    if (d === 0) d = ka[1] < kb[1] ? -1 : ka[1] > kb[1] ? 1 : 0;
    return d === 0 ? a - b : d * sign;
  });
  return order;
}
