import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { contrastRatio, over, SYNTAX_TOKENS } from './syntaxPalette';
import { KIND_INFO } from '../components/ui';

const here = import.meta.dirname;
const css = readFileSync(join(here, '..', 'styles.css'), 'utf8');
const editorSource = readFileSync(join(here, '..', 'components', 'SqlEditor.tsx'), 'utf8');
const workspaceSource = readFileSync(join(here, '..', 'components', 'Workspace.tsx'), 'utf8');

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

// The declarations of one rule of the style sheet, by its exact selector.
function rule(selector: string): string {
  const at = css.indexOf(`\n${selector} {`);
  if (at < 0) throw new Error(`no rule ${selector}`);
  return css.slice(css.indexOf('{', at) + 1, css.indexOf('}', at));
}

describe('small text of the workspace per theme', () => {
  // What shows the text, the colour it takes, and the backgrounds it is read on.
  const cases: [string, string, string[]][] = [
    ...Object.keys(KIND_INFO).map((k): [string, string, string[]] => [`the engine label (${k}) in the top bar`, `engine-${k}`, ['bg-1', 'bg-2']]),
    ['"● Connected" in the status bar', 'ok', ['bg-1']],
    ['"● Connection lost" in the status bar', 'warn', ['bg-1']],
    ['a column type label in the grid header, also of a selected column', 'muted', ['bg-2', 'bg-3']],
  ];
  for (const [name, vars] of themes) {
    const value = (v: string) => vars[v] ?? themes[0][1][v];
    it.each(cases)(`${name}: %s reads at 4.5:1 or better`, (_what, fg, bgs) => {
      expect(value(fg), `--${fg} is not set for the ${name} theme`).toMatch(/^#[0-9a-f]{6}$/i);
      for (const bg of bgs) expect(contrastRatio(value(fg), value(bg)), `--${fg} on --${bg}`).toBeGreaterThanOrEqual(4.5);
    });
  }

  it('those texts take the colours checked above', () => {
    expect(rule('.statusbar .ok')).toMatch(/color:\s*var\(--ok\)/);
    expect(rule('.statusbar .bad')).toMatch(/color:\s*var\(--warn\)/);
    expect(rule('.gh .ty')).toMatch(/color:\s*var\(--muted\)/);
    expect(workspaceSource).toContain('color: `var(--engine-${kindKey})`');
  });
});
