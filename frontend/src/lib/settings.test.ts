import { describe, expect, it } from 'vitest';
import {
  bedrockKeyText, changedMembers, cssVariables, effectiveQueryTimeout, idleChoice, parseMaxTables, parsePageSize, parseQueryTimeout,
  themeMode, themePatch,
} from './settings';
import { DEFAULT_SETTINGS } from '../api/types';

describe('idle lock control', () => {
  it.each<[unknown, number]>([
    [0, 0], [-5, 0], [1, 1], [3, 1], [4, 5], [7, 5], [8, 10], [12, 10], [13, 15], [45, 30], [46, 60],
    [1440, 1440], [5000, 1440], [1000, 1440], [700, 480], ['10', 10], [Number.NaN, 10],
  ])('stored %s shows as %i', (stored, shown) => expect(idleChoice(stored)).toBe(shown));
});

describe('number fields', () => {
  it.each<[string, number | null]>([
    ['10', 10], ['500', 500], [' 50 ', 50], ['9', null], ['501', null], ['2.5', null], ['-10', null], ['', null], ['1e2', null],
  ])('rows per page %j', (text, value) => {
    const r = parsePageSize(text);
    expect(r.ok ? r.value : null).toBe(value);
  });

  // The engine holds a statement 5 to 3600 s, so the field takes exactly that range.
  it.each<[string, number | null]>([
    ['5', 5], ['30', 30], ['3600', 3600], [' 60 ', 60], ['0', null], ['4', null], ['3601', null], ['86400', null], ['', null], ['1.5', null],
  ])('statement time-out %j', (text, value) => {
    const r = parseQueryTimeout(text);
    expect(r.ok ? r.value : null).toBe(value);
  });

  it.each<[number, number]>([[0, 5], [3, 5], [5, 5], [6, 6], [3600, 3600], [86400, 3600], [Number.NaN, 5]])(
    'a stored time-out of %s holds for %s s', (stored, held) => expect(effectiveQueryTimeout(stored)).toBe(held));

  it.each<[string, number | null | 'bad']>([
    ['', null], ['  ', null], ['1', 1], ['1000', 1000], ['0', 'bad'], ['1001', 'bad'], ['abc', 'bad'], ['12.5', 'bad'],
  ])('max tables %j', (text, value) => {
    const r = parseMaxTables(text);
    expect(r.ok ? r.value : 'bad').toBe(value);
  });
});

describe('settings patches', () => {
  it('the theme control always sends theme and preset together', () => {
    expect(themePatch('light', null)).toEqual({ theme: 'light', preset: null });
    expect(changedMembers(DEFAULT_SETTINGS, { ...DEFAULT_SETTINGS, preset: 'ocean' })).toEqual({ theme: 'system', preset: 'ocean' });
  });

  it.each<[string, Partial<typeof DEFAULT_SETTINGS>, Record<string, unknown>]>([
    ['nothing changed sends nothing', {}, {}],
    ['one number', { page_size: 100 }, { page_size: 100 }],
    ['a flag and the idle time', { read_only: true, idle_timeout_minutes: 0 }, { read_only: true, idle_timeout_minutes: 0 }],
  ])('%s', (_n, edit, patch) => expect(changedMembers(DEFAULT_SETTINGS, { ...DEFAULT_SETTINGS, ...edit })).toEqual(patch));

  it('maps display settings onto CSS variables, unknown words onto the defaults', () => {
    expect(cssVariables({ font_size: 'large', spacing: 'compact', border_radius: 'none', disable_animations: true }))
      .toEqual({ '--font-size': '15px', '--space': '0.8', '--radius': '0px', '--anim': '0s' });
    expect(cssVariables({ font_size: 'huge', spacing: '?', border_radius: '', disable_animations: false }))
      .toEqual({ '--font-size': '13px', '--space': '1', '--radius': '6px', '--anim': '1' });
  });

  it.each<[string, boolean, string]>([['system', true, 'light'], ['system', false, 'dark'], ['dark', true, 'dark'], ['light', false, 'light'], ['bogus', false, 'dark']])(
    'theme %s (OS light: %s) looks %s', (t, light, mode) => expect(themeMode(t, light)).toBe(mode));
});

describe('Bedrock key text', () => {
  it.each<[string, string, string | null]>([
    ['AKIAEXAMPLE', 'wJalr/secret', '{"access_key_id":"AKIAEXAMPLE","secret_access_key":"wJalr/secret"}'],
    [' AKIAEXAMPLE\n', 'wJalr/secret ', '{"access_key_id":"AKIAEXAMPLE","secret_access_key":"wJalr/secret"}'],
    ['AKIAONLY', '', '{"access_key_id":"AKIAONLY","secret_access_key":""}'],
    ['', '', null],
    ['a"b', 'c\\d', '{"access_key_id":"a\\"b","secret_access_key":"c\\\\d"}'],
  ])('%j + %j', (id, secret, text) => {
    expect(bedrockKeyText(id, secret)).toBe(text);
    if (text) expect(JSON.parse(text)).toEqual({ access_key_id: id.trim(), secret_access_key: secret.trim() });
  });
});
