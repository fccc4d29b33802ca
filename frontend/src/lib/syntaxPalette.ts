// The SQL colours, one custom property per token kind; each theme of the style
// sheet gives every one of them a value that reads on the editor's background.
export const SYNTAX_TOKENS = ['keyword', 'string', 'number', 'comment', 'operator', 'type', 'name', 'special', 'gutter'] as const;
export type SyntaxToken = (typeof SYNTAX_TOKENS)[number];

export const syntaxVar = (t: SyntaxToken) => `var(--syn-${t})`;

// WCAG relative luminance and contrast ratio of two #rrggbb colours.
function channel(c: number): number {
  const s = c / 255;
  return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
}

export function parseHex(hex: string): [number, number, number] {
  const m = /^#([0-9a-f]{6})$/i.exec(hex.trim());
  if (!m) throw new Error(`not a #rrggbb colour: ${hex}`);
  const n = parseInt(m[1], 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

export function luminance(hex: string): number {
  const [r, g, b] = parseHex(hex);
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}

export function contrastRatio(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// A translucent layer (r, g, b, alpha) over an opaque colour.
export function over(base: string, layer: [number, number, number, number]): string {
  const [r, g, b] = parseHex(base);
  const [lr, lg, lb, a] = layer;
  const mix = (x: number, y: number) => Math.round(x * (1 - a) + y * a);
  return '#' + [mix(r, lr), mix(g, lg), mix(b, lb)].map((v) => v.toString(16).padStart(2, '0')).join('');
}
