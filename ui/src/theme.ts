import { Keys, load, save } from './storage';

export type Theme = 'light' | 'dark' | 'system';

export function storedTheme(): Theme {
  const v = load<string>(Keys.theme);
  return v === 'light' || v === 'system' ? v : 'dark';
}

// The same rule as the page shell's inline script: dark unless the user chose otherwise.
export function applyTheme(theme: Theme): void {
  save(Keys.theme, theme);
  const dark = theme === 'dark' || (theme === 'system' && window.matchMedia?.('(prefers-color-scheme: dark)').matches);
  document.documentElement.classList.toggle('dark', !!dark);
}
