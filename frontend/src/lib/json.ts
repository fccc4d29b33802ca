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

// A run of 16+ digits may hold an unsafe integer; only then do we pay for
// the slower hand-written parse.
const LONG_DIGITS = /\d{16,}/;

export function parseJson(text: string): unknown {
  if (!LONG_DIGITS.test(text)) return JSON.parse(text);
  return new LosslessParser(text).parseDocument();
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
