// Wire JSON keeps 64-bit integers exact; JS numbers do not, so integers past
// 2^53 are held as their text instead of being silently rounded.
export class LosslessNumber {
  constructor(readonly text: string) {}
  toString(): string {
    return this.text;
  }
}

export type Json =
  | null
  | boolean
  | number
  | string
  | LosslessNumber
  | Json[]
  | { [key: string]: Json };

// A run of 16+ digits may hold an unsafe integer; only then is the text searched for them.
export function hasLongDigitRun(text: string): boolean {
  // One pass over the text: a regular expression tries again at every digit of a run, which
  // took three times as long as the native parse of a 10,000-row answer.
  let run = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c >= 48 && c <= 57) {
      if (++run >= 16) return true;
    } else run = 0;
  }
  return false;
}

export function parseJson(text: string): unknown {
  if (!hasLongDigitRun(text)) return JSON.parse(text);
  // A NUL in the data could pass for one of the stand-ins below: such text takes the
  // hand-written reader, which is several times slower than the native one.
  if (text.includes('\\u0000')) return new LosslessParser(text).parseDocument();
  // Otherwise the native parser reads the text with each unsafe integer swapped for a string
  // that no data can hold (NUL and its number), and those strings become the exact numbers.
  const wide = unsafeIntegers(text);
  if (!wide.length) return JSON.parse(text);
  let swapped = '';
  let at = 0;
  wide.forEach(([from, to], k) => {
    swapped += text.slice(at, from) + '"\\u0000' + k + '"';
    at = to;
  });
  swapped += text.slice(at);
  return restore(JSON.parse(swapped), wide.map(([from, to]) => text.slice(from, to)));
}

// Where the integers past 2^53 are, outside strings: [start, end) of each.
function unsafeIntegers(s: string): [number, number][] {
  const out: [number, number][] = [];
  const n = s.length;
  let i = 0;
  while (i < n) {
    const c = s.charCodeAt(i);
    if (c === 34) {
      i++;
      while (i < n) {
        const d = s.charCodeAt(i);
        if (d === 92) i += 2;
        else if (d === 34) break;
        else i++;
      }
      i++;
    } else if (c === 45 || (c >= 48 && c <= 57)) {
      const from = i;
      if (c === 45) i++;
      const first = i;
      while (i < n && s.charCodeAt(i) >= 48 && s.charCodeAt(i) <= 57) i++;
      const next = i < n ? s.charCodeAt(i) : 0;
      // A fraction or exponent makes it a double anyway; a leading zero is no JSON (the
      // native parser refuses it where it stands).
      if (next === 46 || next === 101 || next === 69) {
        while (i < n && inNumber(s.charCodeAt(i))) i++;
      } else if (i - first >= 16 && s.charCodeAt(first) !== 48 && isUnsafeInteger(s.slice(from, i))) {
        out.push([from, i]);
      }
      if (i === from) i++;
    } else i++;
  }
  return out;
}

// Digits, point, exponent and its sign.
function inNumber(c: number): boolean {
  return (c >= 48 && c <= 57) || c === 46 || c === 101 || c === 69 || c === 43 || c === 45;
}

// Puts the exact numbers in place of their stand-ins, in place.
function restore(v: unknown, exact: readonly string[]): unknown {
  if (typeof v === 'string') return v.charCodeAt(0) === 0 ? new LosslessNumber(exact[Number(v.slice(1))]) : v;
  if (Array.isArray(v)) {
    for (let i = 0; i < v.length; i++) if (standsIn(v[i])) v[i] = restore(v[i], exact);
  } else if (v !== null && typeof v === 'object') {
    const o = v as Record<string, unknown>;
    for (const k of Object.keys(o)) if (standsIn(o[k])) o[k] = restore(o[k], exact);
  }
  return v;
}

// A stand-in, or something that may hold one.
function standsIn(x: unknown): boolean {
  return typeof x === 'string' ? x.charCodeAt(0) === 0 : x !== null && typeof x === 'object';
}

function isUnsafeInteger(token: string): boolean {
  if (/[.eE]/.test(token)) return false;
  const n = Number(token);
  return !Number.isSafeInteger(n);
}

class LosslessParser {
  private pos = 0;
  constructor(private readonly src: string) {}

  parseDocument(): unknown {
    const value = this.value();
    this.ws();
    if (this.pos !== this.src.length) this.fail('Unexpected data after JSON value');
    return value;
  }

  private fail(msg: string): never {
    throw new SyntaxError(`${msg} at position ${this.pos}`);
  }

  private ws(): void {
    const s = this.src;
    while (this.pos < s.length) {
      const c = s.charCodeAt(this.pos);
      if (c === 32 || c === 9 || c === 10 || c === 13) this.pos++;
      else break;
    }
  }

  private value(): unknown {
    this.ws();
    const c = this.src[this.pos];
    switch (c) {
      case '{':
        return this.object();
      case '[':
        return this.array();
      case '"':
        return this.string();
      case 't':
        return this.literal('true', true);
      case 'f':
        return this.literal('false', false);
      case 'n':
        return this.literal('null', null);
      default:
        if (c === '-' || (c >= '0' && c <= '9')) return this.number();
        return this.fail('Unexpected token');
    }
  }

  private literal<T>(word: string, v: T): T {
    if (this.src.startsWith(word, this.pos)) {
      this.pos += word.length;
      return v;
    }
    return this.fail('Unexpected token');
  }

  private number(): number | LosslessNumber {
    const m = /-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/y;
    m.lastIndex = this.pos;
    const hit = m.exec(this.src);
    if (!hit) return this.fail('Bad number');
    this.pos += hit[0].length;
    const token = hit[0];
    return isUnsafeInteger(token) ? new LosslessNumber(token) : Number(token);
  }

  private string(): string {
    // Find the closing quote, then let the native parser handle escapes.
    const s = this.src;
    let i = this.pos + 1;
    let escaped = false;
    while (i < s.length) {
      const c = s.charCodeAt(i);
      if (c === 92) {
        escaped = true;
        i += 2;
        continue;
      }
      if (c === 34) break;
      i++;
    }
    if (i >= s.length) this.fail('Unterminated string');
    const raw = s.slice(this.pos, i + 1);
    this.pos = i + 1;
    return escaped ? (JSON.parse(raw) as string) : raw.slice(1, -1);
  }

  private array(): unknown[] {
    this.pos++;
    const out: unknown[] = [];
    this.ws();
    if (this.src[this.pos] === ']') {
      this.pos++;
      return out;
    }
    for (;;) {
      out.push(this.value());
      this.ws();
      const c = this.src[this.pos++];
      if (c === ']') return out;
      if (c !== ',') this.fail('Expected , or ]');
    }
  }

  private object(): Record<string, unknown> {
    this.pos++;
    const out: Record<string, unknown> = {};
    this.ws();
    if (this.src[this.pos] === '}') {
      this.pos++;
      return out;
    }
    for (;;) {
      this.ws();
      if (this.src[this.pos] !== '"') this.fail('Expected member name');
      const key = this.string();
      this.ws();
      if (this.src[this.pos++] !== ':') this.fail('Expected :');
      out[key] = this.value();
      this.ws();
      const c = this.src[this.pos++];
      if (c === '}') return out;
      if (c !== ',') this.fail('Expected , or }');
    }
  }
}

// JSON.stringify, except that LosslessNumber goes out as the bare number.
export function stringifyJson(value: unknown): string {
  if (!containsLossless(value)) return JSON.stringify(value);
  return write(value);
}

function containsLossless(v: unknown): boolean {
  if (v instanceof LosslessNumber) return true;
  if (Array.isArray(v)) return v.some(containsLossless);
  if (v && typeof v === 'object') return Object.values(v).some(containsLossless);
  return false;
}

function write(v: unknown): string {
  if (v instanceof LosslessNumber) return v.text;
  if (Array.isArray(v)) return '[' + v.map((x) => (x === undefined ? 'null' : write(x))).join(',') + ']';
  if (v && typeof v === 'object') {
    const parts: string[] = [];
    for (const [k, x] of Object.entries(v)) {
      if (x === undefined) continue;
      parts.push(JSON.stringify(k) + ':' + write(x));
    }
    return '{' + parts.join(',') + '}';
  }
  return JSON.stringify(v) ?? 'null';
}
