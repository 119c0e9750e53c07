import type { Messages } from './locales/en';
import { load, save, Keys } from './storage';
import { Store } from './store';
import { pluralForm } from './util';

// Each translation is a chunk of its own, fetched when it is first needed.
export type Language = 'en' | 'sr';
export const languages: Language[] = ['en', 'sr'];

let dict: Messages | null = null;
let currentLanguage: Language = 'en';
// Watched by the application so that a change of language re-renders every page.
export const languageStore = new Store<Language>('en');

export function storedLanguage(): Language {
  const stored = load<string>(Keys.language);
  return stored === 'sr' ? 'sr' : 'en';
}

export async function loadLanguage(lang: Language): Promise<void> {
  const mod = lang === 'sr' ? await import('./locales/sr') : await import('./locales/en');
  dict = mod.default;
  currentLanguage = lang;
  document.documentElement.lang = lang;
  save(Keys.language, lang);
  languageStore.set(lang);
}

export function language(): Language {
  return currentLanguage;
}

export type MessageKey = keyof Messages;

export function t(key: MessageKey, params?: Record<string, string | number>): string {
  let text: string = dict ? dict[key] : key;
  if (params) for (const [name, value] of Object.entries(params)) text = text.split(`{${name}}`).join(String(value));
  return text;
}

// A text with a count, in the plural form the language gives the count.
export function tn(key: MessageKey, count: number, params: Record<string, string | number> = {}): string {
  return pluralForm(t(key, { ...params, count }), count, currentLanguage);
}
