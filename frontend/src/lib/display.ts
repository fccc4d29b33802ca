// How the display settings reach the page: CSS variables and the dark or light look.
import type { ProfileSettings } from '../api/types';

// Display settings as CSS variables on the page root.
export function cssVariables(s: Pick<ProfileSettings, 'font_size' | 'spacing' | 'border_radius' | 'disable_animations'>): Record<string, string> {
  const font = { small: '12px', medium: '13px', large: '15px' }[s.font_size] ?? '13px';
  const pad = { compact: '0.8', comfortable: '1', spacious: '1.25' }[s.spacing] ?? '1';
  const radius = { none: '0px', small: '3px', medium: '6px', large: '10px' }[s.border_radius] ?? '6px';
  return {
    '--font-size': font,
    '--space': pad,
    '--radius': radius,
    '--anim': s.disable_animations ? '0s' : '1',
  };
}

// The dark or light look a theme setting gives, "system" following the OS.
export function themeMode(theme: string, prefersLight: boolean): 'dark' | 'light' {
  if (theme === 'light') return 'light';
  if (theme === 'dark') return 'dark';
  return prefersLight ? 'light' : 'dark';
}
