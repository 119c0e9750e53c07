import type { DeviceDTO, MaskZone, OnvifRecord } from './types';

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

// Names sorted without regard to case, numbers in numeric order ("Cam 2" before "Cam 10").
export function naturalCompare(a: string, b: string): number {
  return collator.compare(a, b);
}

// Sizes in steps of 1024.
export function formatBytes(bytes: number): string {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return unit === 0 ? `${value} ${units[0]}` : `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

// A span of time in whole units: "45 s", "12 min", "3 h 5 min".
export function formatSpan(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  const m = Math.floor((s % 3600) / 60);
  return m === 0 ? `${Math.floor(s / 3600)} h` : `${Math.floor(s / 3600)} h ${m} min`;
}

const pad = (n: number) => String(n).padStart(2, '0');

// "<name> YYYY-MM-DD HH.MM.SS.<extension>" in local time, with the
// characters that file systems refuse replaced.
function mediaFileName(name: string, fallback: string, at: Date, extension: string): string {
  const clean = name.replace(/[\\/:*?"<>|]/g, ' ').replace(/\s+/g, ' ').trim();
  const stamp = `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())} ${pad(at.getHours())}.${pad(at.getMinutes())}.${pad(at.getSeconds())}`;
  return `${clean === '' ? fallback : clean} ${stamp}.${extension}`;
}

// A frame of a live tile, named after the camera and the moment it was taken.
export function snapshotFileName(cameraName: string, at: Date): string {
  return mediaFileName(cameraName, 'camera', at, 'png');
}

// An event's clip, named after the event and its time.
export function clipFileName(eventName: string, at: Date): string {
  return mediaFileName(eventName, 'event', at, 'mp4');
}

// Text before an at sign, and a dot with text on both sides after it.
export function isEmail(text: string): boolean {
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(text.trim());
}

export function pageName(path: string): string {
  if (path.startsWith('/login')) return 'login';
  if (path.startsWith('/onboarding')) return 'onboarding';
  if (path.startsWith('/settings')) return 'settings';
  if (path.startsWith('/live')) return 'live';
  if (path.startsWith('/groups')) return 'groups';
  if (path.startsWith('/events')) return 'events';
  if (path === '/cameras') return 'cameras';
  if (path.startsWith('/cameras/')) return 'camera_detail';
  return 'other';
}

// A time of day in the user's 12- or 24-hour format ("15:04", "03:04 PM").
// The hour cycle is named: `hour12: false` alone lets some locales count
// midnight as 24.
export function formatTime(ms: number, timeFormat: string, withSeconds = false, locale?: string): string {
  const d = new Date(ms);
  const opts: Intl.DateTimeFormatOptions = { hour: '2-digit', minute: '2-digit', hourCycle: timeFormat === '12h' ? 'h12' : 'h23' };
  if (withSeconds) opts.second = '2-digit';
  return d.toLocaleTimeString(locale, opts);
}

// "HH:MM" of a 24-hour clock as the user reads times.
export function formatClock(hhmm: string, timeFormat: string): string {
  const m = /^(\d{1,2}):(\d{2})$/.exec(hhmm);
  if (!m) return hhmm;
  const h = Number(m[1]);
  if (timeFormat !== '12h') return `${pad(h)}:${m[2]}`;
  return `${pad(h % 12 === 0 ? 12 : h % 12)}:${m[2]} ${h < 12 ? 'AM' : 'PM'}`;
}

export function dayStart(d: Date): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate());
}

export function isoDate(d: Date): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function classes(...names: (string | false | null | undefined)[]): string {
  return names.filter(Boolean).join(' ');
}

// A bound of the results filter: the hub reads it as UTC in its own time format.
export function filterTime(ms: number, format: string): string {
  const d = new Date(ms);
  const date = `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
  if (format === '12h') {
    const h = d.getUTCHours() % 12 === 0 ? 12 : d.getUTCHours() % 12;
    return `${date} ${pad(h)}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())} ${d.getUTCHours() < 12 ? 'AM' : 'PM'}`;
  }
  return `${date} ${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
}

// One of a text's plural forms, separated by "|" in the order of the
// language's categories (English "one|other", Serbian "one|few|other"); a
// text with fewer forms uses its last one for the remaining categories.
const pluralOrder: Record<string, Intl.LDMLPluralRule[]> = { en: ['one', 'other'], sr: ['one', 'few', 'other'] };
export function pluralForm(text: string, count: number, lang: string): string {
  const forms = text.split('|');
  const index = (pluralOrder[lang] ?? pluralOrder.en).indexOf(new Intl.PluralRules(lang).select(count));
  return forms[Math.min(index < 0 ? forms.length - 1 : index, forms.length - 1)];
}

const sameValue = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

// A record read again after a save, with the user's unsaved edits of the
// other members kept: a member the user changed keeps the draft's value,
// every other member takes the fresh one. Nested records are taken member
// by member, so that a changed motion setting does not bring back its
// neighbours as the page first read them.
export function rebase<T extends object>(draft: T, before: T, fresh: T): T {
  const out = { ...fresh } as Record<string, unknown>;
  const d = draft as Record<string, unknown>;
  const b = before as Record<string, unknown>;
  for (const key of new Set([...Object.keys(d), ...Object.keys(b)])) {
    if (sameValue(d[key], b[key])) continue;
    const [dv, bv, fv] = [d[key], b[key], out[key]];
    out[key] = isRecord(dv) && isRecord(bv) && isRecord(fv) ? rebase(dv, bv, fv) : dv;
  }
  return out as T;
}

// A settings form that is written whole: what the user changed since the
// page read `before` goes on top of the record as the hub holds it now, so
// a value someone else saved meanwhile is not written back as it was.
export async function onFresh<T extends object>(read: () => Promise<T>, before: T, draft: T): Promise<T> {
  return rebase(draft, before, await read());
}

// Zones with a drawn one added; a zone already there is not added twice.
export function addZone(zones: MaskZone[], z: MaskZone): MaskZone[] {
  const same = (a: MaskZone) => a.x === z.x && a.y === z.y && a.width === z.width && a.height === z.height;
  return zones.some(same) ? zones : [...zones, z];
}

// A discovery scope's value as a place: "country/test" is "test",
// "city/New York" is "New York".
export function placeOf(location: string | undefined): string {
  if (!location) return '';
  const parts = location.split('/').filter((p) => p !== '');
  return (parts.length > 1 ? parts.slice(1) : parts).join(' ');
}

// Whether a camera the search found is one of the account's devices already
// (same ONVIF address, or same host).
export function alreadyAdded(cam: OnvifRecord, devices: DeviceDTO[]): boolean {
  return devices.some((d) => !d.deleted && ((cam.urn !== '' && d.urn === cam.urn) || (!!d.host && d.host === cam.hostname)));
}

// A full stream address ("rtsp://...") rather than a host name.
export function isStreamAddress(text: string): boolean {
  return /^[a-z][a-z0-9+.-]*:\/\//i.test(text.trim());
}

// The parts of an address as the hub reads them: for camera and web
// addresses the user information runs to the last "@" while its user name
// holds no "/", "?" or "#" (a password pasted unencoded is read whole); the
// host ends at its first ":" outside brackets. Null for text that is no
// "scheme://" address.
export function addressParts(url: string): { scheme: string; user: string; password: string | null; host: string; port: string } | null {
  const m = /^([a-z][a-z0-9+.-]*):\/\//i.exec(url);
  if (!m) return null;
  const scheme = m[1].toLowerCase();
  const after = url.slice(m[0].length);
  let userinfo: string | null = null;
  let hostPort: string;
  const at = after.lastIndexOf('@');
  if (at >= 0 && scheme in defaultPorts && !/[/?#]/.test(after.slice(0, at).split(':')[0])) {
    userinfo = after.slice(0, at);
    hostPort = after.slice(at + 1).split(/[/?#]/)[0];
  } else {
    const authority = after.split(/[/?#]/)[0];
    const inner = authority.lastIndexOf('@');
    if (inner >= 0) userinfo = authority.slice(0, inner);
    hostPort = authority.slice(inner + 1);
  }
  const sep = userinfo === null ? -1 : userinfo.indexOf(':');
  const user = userinfo === null ? '' : sep >= 0 ? userinfo.slice(0, sep) : userinfo;
  const password = userinfo !== null && sep >= 0 ? userinfo.slice(sep + 1) : null;
  const close = hostPort.startsWith('[') ? hostPort.indexOf(']') : -1;
  const colon = hostPort.indexOf(':', Math.max(close, 0));
  const host = colon >= 0 ? hostPort.slice(0, colon) : hostPort;
  return { scheme, user, password, host: host.toLowerCase(), port: colon >= 0 ? hostPort.slice(colon + 1) : '' };
}

const defaultPorts: Record<string, string> = { rtsp: '554', rtsps: '322', http: '80', https: '443' };

// Whether a login kept for address `a` may go to address `b`: the same
// scheme, host and port (the scheme's own where none is written).
export function sameEndpoint(a: string, b: string): boolean {
  const x = addressParts(a);
  const y = addressParts(b);
  if (!x || !y || x.host === '') return false;
  return x.scheme === y.scheme && x.host === y.host && (x.port || defaultPorts[x.scheme]) === (y.port || defaultPorts[y.scheme]);
}

// How the hub shows a stored password in an address.
export const maskedPassword = '******';

// Whether saving the address `after` over `before` (as read, its password
// masked) leaves the stored password behind: the hub keeps it only for the
// scheme, host, port and user name it was saved with, and `after` brings no
// password of its own.
export function leavesPasswordBehind(before: string, after: string): boolean {
  if (after === before || after.trim() === '') return false;
  const next = addressParts(after);
  if (next?.password && next.password !== maskedPassword) return false;
  if (!sameEndpoint(before, after)) return true;
  return next?.password === maskedPassword && addressParts(before)?.user !== next.user;
}
