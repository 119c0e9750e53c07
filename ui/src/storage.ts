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

// Signing out forgets the session; the look and language stay as the user chose.
export function clearSession(): void {
  for (const key of [Keys.user, Keys.accessToken, Keys.refreshToken, Keys.onboardingCompleted, Keys.hubName]) remove(key);
}
