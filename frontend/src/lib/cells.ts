import type { CellValue, Column, TypeDefinition } from '../api/types';
import { LosslessNumber, stringifyJson } from './json';
import { columnCategory } from './filters';

export type CellKind = 'null' | 'bool' | 'number' | 'text' | 'json' | 'bytes';

// Bytes and JSON arrays look alike on the wire; the column type tells them apart.
export function isBinaryColumn(column: Column | undefined, types: readonly TypeDefinition[]): boolean {
  return columnCategory(column, types) === 'binary';
}

export function cellKind(v: CellValue, binary: boolean): CellKind {
  if (v === null || v === undefined) return 'null';
  if (typeof v === 'boolean') return 'bool';
  if (typeof v === 'number' || v instanceof LosslessNumber) return 'number';
  if (typeof v === 'string') return 'text';
  if (binary && Array.isArray(v) && v.every((b) => typeof b === 'number')) return 'bytes';
  return 'json';
}

export function bytesToHex(bytes: readonly number[], limit = Infinity): string {
  let s = '';
  const n = Math.min(bytes.length, limit);
  for (let i = 0; i < n; i++) s += (bytes[i] & 0xff).toString(16).padStart(2, '0');
  return s;
}

export function bytesToBase64(bytes: readonly number[]): string {
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b & 0xff);
  return btoa(bin);
}

export function bytesToText(bytes: readonly number[]): string | null {
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(new Uint8Array(bytes));
  } catch {
    return null;
  }
}

// Single-line text for a grid cell.
export function displayCell(v: CellValue, kind: CellKind): string {
  switch (kind) {
    case 'null':
      return 'NULL';
    case 'bool':
      return v ? 'true' : 'false';
    case 'number':
      return String(v);
    case 'text': {
      const s = v as string;
      const short = s.length > 500 ? s.slice(0, 500) + '…' : s;
      return short.replace(/\r?\n/g, ' ↵ ');
    }
    case 'bytes': {
      const b = v as number[];
      return `0x${bytesToHex(b, 24)}${b.length > 24 ? '…' : ''}`;
    }
    case 'json': {
      const s = stringifyJson(v);
      return s.length > 500 ? s.slice(0, 500) + '…' : s;
    }
  }
}

// Full text used for copying and the cell viewer.
export function cellText(v: CellValue, kind: CellKind, pretty = false): string {
  switch (kind) {
    case 'null':
      return '';
    case 'text':
      return v as string;
    case 'bytes':
      return '0x' + bytesToHex(v as number[]);
    case 'json':
      return pretty ? JSON.stringify(v, (_k, x) => (x instanceof LosslessNumber ? Number(x.text) : x), 2) : stringifyJson(v);
    default:
      return String(v);
  }
}

// Tab-separated text that spreadsheets paste back into the same cells.
function tsvField(s: string): string {
  return /[\t\n\r"]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
}

export function toTsv(header: readonly string[] | null, rows: readonly (readonly string[])[]): string {
  const lines = rows.map((r) => r.map(tsvField).join('\t'));
  if (header) lines.unshift(header.map(tsvField).join('\t'));
  return lines.join('\n');
}
