import { groupThousands as n } from './count';

// What the page says when a result was cut. The server returns at most this many rows
// of one statement whatever the SQL or the settings say; below that, the profile's
// select limit is what cut it, and only then does raising that limit help.
export const RESULT_ROW_CAP = 10_000;

export function truncationText(rows: number, totalRows: number | null, notice?: string): string {
  if (notice) return notice;
  const of = totalRows !== null && totalRows > rows ? ` of ${n(totalRows)}` : '';
  if (rows >= RESULT_ROW_CAP) return `Results stop at ${n(RESULT_ROW_CAP)} rows${of} — narrow the query to see the rest`;
  return `Cut at ${n(rows)} rows${of} by the select limit — raise it in the settings (up to ${n(RESULT_ROW_CAP)})`;
}

// The export dialog's note on a cut result.
export function exportCutText(rows: number, totalRows: number | null): string {
  const of = totalRows !== null && totalRows > rows ? ` (${n(rows)} of ${n(totalRows)})` : '';
  if (rows >= RESULT_ROW_CAP) return ` Results stop at ${n(RESULT_ROW_CAP)} rows${of}: narrow the query to export the rest in parts.`;
  return ` The select limit cut the result${of}; raise it in the settings (up to ${n(RESULT_ROW_CAP)}) to export more.`;
}
