// Statement boundaries for "run the statement at the cursor". Semicolons
// inside quotes, quoted identifiers, comments and dollar-quoted bodies do
// not end a statement.
export interface StatementSpan {
  from: number;
  to: number;
  text: string;
}

export function splitStatements(sql: string): StatementSpan[] {
  const spans: StatementSpan[] = [];
  let start = 0;
  let i = 0;
  const n = sql.length;
  const push = (end: number) => {
    const raw = sql.slice(start, end);
    const text = raw.trim();
    if (text && !/^(?:--[^\n]*\n?|\/\*[\s\S]*?\*\/|\s)*$/.test(raw)) {
      const lead = raw.length - raw.trimStart().length;
      spans.push({ from: start + lead, to: start + lead + text.length, text });
    }
  };
  while (i < n) {
    const c = sql[i];
    if (c === "'" || c === '"' || c === '`') {
      i++;
      while (i < n) {
        if (sql[i] === c) {
          if (sql[i + 1] === c) i += 2;
          else break;
        } else if (sql[i] === '\\' && c === "'") i += 2;
        else i++;
      }
      i++;
    } else if (c === '-' && sql[i + 1] === '-') {
      const nl = sql.indexOf('\n', i);
      i = nl < 0 ? n : nl + 1;
    } else if (c === '/' && sql[i + 1] === '*') {
      const end = sql.indexOf('*/', i + 2);
      i = end < 0 ? n : end + 2;
    } else if (c === '$') {
      const m = /^\$([A-Za-z_][A-Za-z0-9_]*)?\$/.exec(sql.slice(i, i + 64));
      if (m) {
        const end = sql.indexOf(m[0], i + m[0].length);
        i = end < 0 ? n : end + m[0].length;
      } else i++;
    } else if (c === ';') {
      push(i);
      i++;
      start = i;
    } else i++;
  }
  push(n);
  return spans;
}

// The statement the cursor is in, or the one just before it when the cursor
// sits after a semicolon.
export function statementAt(sql: string, pos: number): StatementSpan | null {
  const spans = splitStatements(sql);
  if (!spans.length) return null;
  let best: StatementSpan | null = null;
  for (const s of spans) {
    if (pos >= s.from && pos <= s.to + 1) return s;
    if (s.to < pos) best = s;
  }
  return best ?? spans[0];
}

export function isSelectLike(sql: string): boolean {
  return /^\s*(?:select|with|show|explain|pragma|describe|values)\b/i.test(sql);
}
