// Which row an edit or a delete names, and how the confirmation shows it.
import type { CellValue, Column, Filter } from '../api/types';
import { LosslessNumber, stringifyJson } from './json';

export type RowKey = Record<string, CellValue>;

// The row's primary-key values, or every column's value when the table has no key.
// null when the result does not hold every key column (a stale column list, a
// result of another shape): such a row cannot be named, so it is not edited.
export function rowKey(pkNames: readonly string[], resultCols: readonly Column[], row: readonly CellValue[]): RowKey | null {
  const names = pkNames.length ? pkNames : resultCols.map((c) => c.name);
  if (!names.length) return null;
  const key: RowKey = {};
  for (const n of names) {
    const i = resultCols.findIndex((c) => c.name === n);
    if (i < 0) return null;
    key[n] = row[i];
  }
  return key;
}

// A value as it would read in SQL: text quoted, NULL bare.
export function sqlLiteral(v: unknown): string {
  if (v === null || v === undefined) return 'NULL';
  if (typeof v === 'boolean') return v ? 'TRUE' : 'FALSE';
  if (typeof v === 'number' || v instanceof LosslessNumber) return String(v);
  if (typeof v === 'string') return `'${v.replace(/'/g, "''")}'`;
  return `'${stringifyJson(v).replace(/'/g, "''")}'`;
}

export function keyCondition(k: RowKey): string {
  return Object.entries(k)
    .map(([n, v]) => (v === null ? `${n} IS NULL` : `${n} = ${sqlLiteral(v)}`))
    .join(' AND ');
}

export function updatePreview(table: string, column: string, value: unknown, key: RowKey): string {
  return `UPDATE ${table}\n   SET ${column} = ${sqlLiteral(value)}\n WHERE ${keyCondition(key)}`;
}

// Where a new row lands in key order: the rows before it are those of a smaller first key
// value, then those of the same first and a smaller second, and so on; the sum of the counts
// of these filter sets (each after the view's own filters) is its place. null when the row
// leaves a key value to the database, or the table has no key: then it is the last (a key
// the database makes grows, a row without one is appended).
export function rowsBeforeFilters(keyNames: readonly string[], row: Record<string, unknown>, applied: readonly Filter[]): Filter[][] | null {
  if (!keyNames.length || keyNames.some((k) => row[k] === undefined || row[k] === null)) return null;
  return keyNames.map((k, i) => [
    ...applied,
    ...keyNames.slice(0, i).map((e): Filter => ({ column: e, operator: '=', value: row[e] })),
    { column: k, operator: '<', value: row[k] },
  ]);
}

// The page (from 1) that holds the row with `before` rows ahead of it; the last page of `total` rows.
export function pageHolding(before: number, pageSize: number): number {
  return Math.floor(before / pageSize) + 1;
}
export function lastPage(total: number, pageSize: number): number {
  return Math.max(1, Math.ceil(total / pageSize));
}
