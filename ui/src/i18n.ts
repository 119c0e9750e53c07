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

// One pass over the text: a value that holds "{name}" is shown as it is.
export function t(key: MessageKey, params?: Record<string, string | number>): string {
  const text: string = dict ? dict[key] : key;
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in params ? String(params[name]) : whole));
}

// A refusal of the hub's in the page's language, from its code and the
// values it names; null for a code the page has no words for (the hub's
// own text is shown then). The kind of address gives what to type and why,
// a host's problem its own words.
export function refusalText(code: string | undefined, values: Record<string, string>): string | null {
  if (!code || !dict) return null;
  const known = (key: string): key is MessageKey => key in dict!;
  const key = `refusal_${code}`;
  if (!known(key)) return null;
  const part = (prefix: string, name: string | undefined) => {
    const k = `${prefix}${name ?? ''}`;
    return name && known(k) ? t(k, values) : '';
  };
  return t(key, {
    ...values,
    give: part('refusalGive_', values.kind),
    why: part('refusalWhy_', values.kind),
    problem: part('refusalProblem_', values.problem),
  });
}

// A text with a count, in the plural form the language gives the count.
export function tn(key: MessageKey, count: number, params: Record<string, string | number> = {}): string {
  return pluralForm(t(key, { ...params, count }), count, currentLanguage);
}
