// Writes a query result the page already holds as CSV, JSON or SQL INSERT
// text: the export of exactly what the grid shows.
import type { Column, DatabaseType, ExportFormat, Row } from '../api/types';
import { bytesToHex, cellKind, cellText } from './cells';
import { LosslessNumber, stringifyJson } from './json';

function csvField(s: string): string {
  return /[",\r\n]/.test(s) || /^\s|\s$/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
}

function quoteIdent(name: string, db: DatabaseType): string {
  if (db === 'mysql') return '`' + name.replace(/`/g, '``') + '`';
  if (db === 'mssql') return '[' + name.replace(/]/g, ']]') + ']';
  return '"' + name.replace(/"/g, '""') + '"';
}

function sqlLiteral(v: Row[number], binary: boolean, db: DatabaseType): string {
  const kind = cellKind(v, binary);
  switch (kind) {
    case 'null':
      return 'NULL';
    case 'bool':
      return db === 'mssql' || db === 'oracle' ? (v ? '1' : '0') : v ? 'TRUE' : 'FALSE';
    case 'number':
      return v instanceof LosslessNumber ? v.text : String(v);
    case 'bytes': {
      const hex = bytesToHex(v as number[]);
      if (db === 'postgres' || db === 'redshift') return `'\\x${hex}'`;
      if (db === 'mssql') return `0x${hex}`;
      if (db === 'oracle') return `HEXTORAW('${hex}')`;
      return `X'${hex}'`;
    }
    default: {
      let s = cellText(v, kind).replace(/'/g, "''");
      if (db === 'mysql') s = s.replace(/\\/g, '\\\\');
      return `'${s}'`;
    }
  }
}

export function exportResult(
  format: ExportFormat,
  columns: readonly Column[],
  rows: readonly Row[],
  binary: readonly boolean[],
  db: DatabaseType,
  table = 'query_result',
): string {
  if (format === 'csv') {
    const lines = [columns.map((c) => csvField(c.name)).join(',')];
    for (const r of rows) lines.push(r.map((v, i) => csvField(cellText(v, cellKind(v, binary[i])))).join(','));
    return lines.join('\r\n') + '\r\n';
  }
  if (format === 'json') {
    const objs = rows.map((r) => {
      const o: Record<string, unknown> = {};
      columns.forEach((c, i) => {
        const v = r[i];
        o[c.name] = cellKind(v, binary[i]) === 'bytes' ? '0x' + bytesToHex(v as number[]) : v;
      });
      return o;
    });
    return stringifyJson(objs);
  }
  const head = `INSERT INTO ${quoteIdent(table, db)} (${columns.map((c) => quoteIdent(c.name, db)).join(', ')}) VALUES `;
  return rows.map((r) => `${head}(${r.map((v, i) => sqlLiteral(v, binary[i], db)).join(', ')});`).join('\n') + (rows.length ? '\n' : '');
}
