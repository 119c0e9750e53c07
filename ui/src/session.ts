import { Store } from './store';
import { Keys, load, clearSession } from './storage';
import type { ConfigDTO, UpdateInfoDTO, UserDTO } from './types';
import { navigate, current } from './router';

export const userStore = new Store<UserDTO | null>(load<UserDTO>(Keys.user));
export const configStore = new Store<ConfigDTO | null>(null);
export const updateStatusStore = new Store<UpdateInfoDTO | null>(null);
// Counts the statuses pushed by the hub, so that a slower read never replaces a newer push.
let pushedStatuses = 0;
export function pushUpdateStatus(status: UpdateInfoDTO): void {
  pushedStatuses++;
  updateStatusStore.set(status);
}
export function pushedStatusCount(): number {
  return pushedStatuses;
}

// The page asked for before the sign-in page took over.
let wanted: string | null = null;

export function rememberWanted(path: string): void {
  wanted = path;
}

export function takeWanted(): string | null {
  const w = wanted;
  wanted = null;
  return w;
}

// Why the last session ended, for the sign-in page: "replaced" when another
// sign-in took the hub's one session, "ended" when the hub refused the
// token for another reason; null after a sign-out of the user's own.
export type SessionEnd = 'replaced' | 'ended';
export const sessionEndStore = new Store<SessionEnd | null>(null);

export function signOut(end: SessionEnd | null = null): void {
  // Later refusals of requests still under way keep the first reason.
  if (userStore.get()) sessionEndStore.set(end);
  clearSession();
  userStore.set(null);
  configStore.set(null);
  const loc = current();
  if (loc.path !== '/login') navigate('/login', { force: true });
}

export function timeFormat(): string {
  return configStore.get()?.timeFormat ?? '24h';
}
