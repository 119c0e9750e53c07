// Browser storage: every value is kept as JSON text under its key.

export const Keys = {
  user: 'user',
  accessToken: 'access_token',
  refreshToken: 'refresh_token',
  theme: 'theme',
  language: 'language',
  onboardingCompleted: 'onboarding_completed',
  hubName: 'hub_name',
} as const;

export function load<T>(key: string): T | null {
  try {
    const text = localStorage.getItem(key);
    return text === null ? null : (JSON.parse(text) as T);
  } catch {
    return null;
  }
}

export function save(key: string, value: unknown): void {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Storage full or disabled: the interface keeps working for this visit.
  }
}

export function remove(key: string): void {
  try {
    localStorage.removeItem(key);
  } catch {
    // Nothing to do.
  }
}

export function accessToken(): string | null {
  const token = load<string>(Keys.accessToken);
  return typeof token === 'string' && token !== '' ? token : null;
}

// Signing out clears the browser storage (the look and language go back to their defaults).
export function clearSession(): void {
  try {
    localStorage.clear();
  } catch {
    // Storage disabled: nothing was kept.
  }
}
