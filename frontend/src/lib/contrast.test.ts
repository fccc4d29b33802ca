import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { contrastRatio, over, SYNTAX_TOKENS } from './syntaxPalette';

const here = import.meta.dirname;
const css = readFileSync(join(here, '..', 'styles.css'), 'utf8');
const editorSource = readFileSync(join(here, '..', 'components', 'SqlEditor.tsx'), 'utf8');

// The custom properties a theme block of the style sheet sets.
function themeVars(selector: string): Record<string, string> {
  const start = css.indexOf(selector);
  if (start < 0) throw new Error(`no ${selector} block`);
  const body = css.slice(css.indexOf('{', start) + 1, css.indexOf('}', start));
  const out: Record<string, string> = {};
  for (const m of body.matchAll(/--([\w-]+)\s*:\s*([^;]+);/g)) out[m[1]] = m[2].trim();
  return out;
}

function rgba(text: string): [number, number, number, number] {
  const m = /^rgba\(\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)\s*\)$/.exec(text);
  if (!m) throw new Error(`not rgba(): ${text}`);
  return [Number(m[1]), Number(m[2]), Number(m[3]), Number(m[4])];
}

const themes: [string, Record<string, string>][] = [
  ['dark', themeVars(":root, [data-theme='dark'] {")],
  ['light', themeVars("[data-theme='light'] {")],
];

describe('SQL colours per theme', () => {
  for (const [name, vars] of themes) {
    const plain = vars['bg-1'];
    const activeLine = over(plain, rgba(vars['syn-active-line']));
    it.each(SYNTAX_TOKENS.map((t) => [t]))(`${name}: %s reads at 4.5:1 or better on the editor and its active line`, (token) => {
      const colour = vars[`syn-${token}`];
      expect(colour, `--syn-${token} is not set for the ${name} theme`).toMatch(/^#[0-9a-f]{6}$/i);
      expect(contrastRatio(colour, plain)).toBeGreaterThanOrEqual(4.5);
      expect(contrastRatio(colour, activeLine)).toBeGreaterThanOrEqual(4.5);
    });
  }

  it('the editor takes every colour from the theme', () => {
    expect(editorSource.match(/#[0-9a-f]{3,8}\b/gi) ?? []).toEqual([]);
  });

  it.each<[string, string, number]>([
    ['#000000', '#ffffff', 21],
    ['#dfe2e8', '#ffffff', 1.3],
    ['#777777', '#ffffff', 4.48],
  ])('contrast of %s on %s is %d', (a, b, r) => expect(contrastRatio(a, b)).toBeCloseTo(r, 1));
});
