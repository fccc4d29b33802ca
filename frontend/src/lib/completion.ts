// What the word before the cursor asks for: a bare prefix, or a member of a
// qualifier ("sales." lists the tables of schema sales, or the columns of a
// table sales in the current schema; "sales.orders." lists columns).
export type CompletionAsk =
  | { kind: 'word'; prefix: string; from: number }
  | { kind: 'member'; qualifiers: string[]; prefix: string; from: number };

const IDENT = String.raw`(?:"(?:[^"]|"")+"|\x60[^\x60]+\x60|\[[^\]]+\]|[\w$]+)`;
const BEFORE = new RegExp(String.raw`((?:${IDENT}\.){1,2})([\w$]*)$`);

export function unquoteIdent(s: string): string {
  if (s.startsWith('"') && s.endsWith('"')) return s.slice(1, -1).replace(/""/g, '"');
  if ((s.startsWith('`') && s.endsWith('`')) || (s.startsWith('[') && s.endsWith(']'))) return s.slice(1, -1);
  return s;
}

// `text` is the line up to the cursor, `lineFrom` its offset in the document.
export function completionAsk(text: string, lineFrom: number): CompletionAsk | null {
  const m = BEFORE.exec(text);
  if (m) {
    const quals = m[1].slice(0, -1).match(new RegExp(IDENT, 'g')) ?? [];
    return { kind: 'member', qualifiers: quals.map(unquoteIdent), prefix: m[2], from: lineFrom + text.length - m[2].length };
  }
  const w = /[\w$]+$/.exec(text);
  if (!w) return null;
  return { kind: 'word', prefix: w[0], from: lineFrom + text.length - w[0].length };
}

export interface Option {
  label: string;
  type: string;
  detail?: string;
  boost?: number;
}

// One entry per label and kind, first seen wins (tables before columns).
export function dedupeOptions(options: Option[]): Option[] {
  const seen = new Set<string>();
  const out: Option[] = [];
  for (const o of options) {
    const k = `${o.type}\u0000${o.label}`;
    if (seen.has(k)) continue;
    seen.add(k);
    out.push(o);
  }
  return out;
}

// The autocomplete route names columns "Table.Column"; the editor offers the
// column name with its table as detail.
export function serverOptions(tables: string[], columns: string[]): Option[] {
  const opts: Option[] = tables.map((label) => ({ label, type: 'class', boost: 2 }));
  for (const c of columns) {
    const dot = c.indexOf('.');
    opts.push(dot > 0 ? { label: c.slice(dot + 1), type: 'property', detail: c.slice(0, dot) } : { label: c, type: 'property' });
  }
  // A column in several tables is offered once, with the tables listed.
  const merged = new Map<string, Option>();
  const out: Option[] = [];
  for (const o of opts) {
    const k = `${o.type}\u0000${o.label}`;
    const prev = merged.get(k);
    if (prev) {
      if (o.detail && prev.detail && !prev.detail.split(', ').includes(o.detail)) prev.detail += `, ${o.detail}`;
      continue;
    }
    const copy = { ...o };
    merged.set(k, copy);
    out.push(copy);
  }
  return out;
}
