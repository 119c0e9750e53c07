import { accessToken } from './storage';
import { BASE } from './api';

// Usage events go to the hub while a session is open; failures are ignored.
export function track(event: string, properties: Record<string, string | number | boolean> = {}): void {
  const token = accessToken();
  if (!token) return;
  fetch(`${BASE}/analytics/events`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
    body: JSON.stringify({ event, properties }),
  }).catch(() => undefined);
}
