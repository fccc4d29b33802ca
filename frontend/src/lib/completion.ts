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

// ---- aliases ------------------------------------------------------------
// "… FROM customers c WHERE c." asks for the columns of customers: the names a
// statement gives its tables are read from its FROM, JOIN, UPDATE and INTO clauses.
export interface TableRef {
  schema: string | null;
  table: string;
}

type Tok = { kind: 'ident' | 'quoted' | 'punct'; text: string };

// Identifiers and punctuation, with strings and comments skipped; one pass over the text.
function tokens(sql: string): Tok[] {
  const out: Tok[] = [];
  let i = 0;
  const n = sql.length;
  while (i < n) {
    const ch = sql[i];
    if (ch === '-' && sql[i + 1] === '-') {
      const e = sql.indexOf('\n', i);
      i = e < 0 ? n : e + 1;
    } else if (ch === '/' && sql[i + 1] === '*') {
      const e = sql.indexOf('*/', i + 2);
      i = e < 0 ? n : e + 2;
    } else if (ch === "'") {
      let j = i + 1;
      while (j < n && !(sql[j] === "'" && sql[j + 1] !== "'")) j += sql[j] === "'" ? 2 : 1;
      i = j + 1;
    } else if (ch === '"' || ch === '`' || ch === '[') {
      const close = ch === '[' ? ']' : ch;
      let j = i + 1;
      let text = '';
      while (j < n) {
        if (sql[j] === close) {
          if (close === '"' && sql[j + 1] === '"') {
            text += '"';
            j += 2;
            continue;
          }
          break;
        }
        text += sql[j++];
      }
      out.push({ kind: 'quoted', text });
      i = j + 1;
    } else if (/[\w$]/.test(ch)) {
      let j = i + 1;
      while (j < n && /[\w$]/.test(sql[j])) j++;
      out.push({ kind: 'ident', text: sql.slice(i, j) });
      i = j;
    } else if (/\s/.test(ch)) {
      i++;
    } else {
      out.push({ kind: 'punct', text: ch });
      i++;
    }
  }
  return out;
}

const STARTS_TABLES = new Set(['from', 'join', 'update', 'into']);
// Words that can follow a table where an alias could stand: they end the table's reference.
const NOT_ALIAS = new Set([
  'where', 'join', 'inner', 'left', 'right', 'full', 'outer', 'cross', 'natural', 'on', 'using', 'group', 'order',
  'having', 'limit', 'offset', 'union', 'except', 'intersect', 'set', 'values', 'select', 'returning', 'window',
  'fetch', 'for', 'lateral', 'as', 'with', 'default', 'from', 'into', 'update', 'delete', 'and', 'or', 'straight_join',
]);

// Every table the statement names, under its alias and under its own name.
export function statementTables(sql: string): Map<string, TableRef> {
  const toks = tokens(sql);
  const found = new Map<string, TableRef>();
  const word = (t: Tok | undefined) => (t && t.kind === 'ident' ? t.text.toLowerCase() : null);
  const isName = (t: Tok | undefined) => !!t && (t.kind === 'quoted' || (t.kind === 'ident' && !NOT_ALIAS.has(t.text.toLowerCase())));
  let i = 0;
  while (i < toks.length) {
    const w = word(toks[i]);
    i++;
    if (!w || !STARTS_TABLES.has(w)) continue;
    // One reference, then more after commas (FROM a x, b y).
    for (;;) {
      if (!isName(toks[i])) break;
      const parts = [toks[i].text];
      i++;
      while (toks[i]?.text === '.' && isName(toks[i + 1])) {
        parts.push(toks[i + 1].text);
        i += 2;
      }
      const ref: TableRef = parts.length >= 2 ? { schema: parts[parts.length - 2], table: parts[parts.length - 1] } : { schema: null, table: parts[0] };
      found.set(ref.table.toLowerCase(), ref);
      if (word(toks[i]) === 'as') i++;
      if (isName(toks[i]) && toks[i + 1]?.text !== '.' && toks[i + 1]?.text !== '(') {
        found.set(toks[i].text.toLowerCase(), ref);
        i++;
      }
      if (toks[i]?.text !== ',') break;
      i++;
    }
  }
  return found;
}

// The table an alias (or a table's own name) stands for in the statement, if any.
export function resolveQualifier(sql: string, qualifier: string): TableRef | null {
  return statementTables(sql).get(qualifier.toLowerCase()) ?? null;
}
