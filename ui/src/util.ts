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

// A record read again after a save, with the user's unsaved edits of the
// other members kept: a member the user changed keeps the draft's value,
// every other member takes the fresh one.
export function rebase<T extends object>(draft: T, before: T, fresh: T): T {
  const out = { ...fresh } as Record<string, unknown>;
  const d = draft as Record<string, unknown>;
  const b = before as Record<string, unknown>;
  for (const key of Object.keys(d)) if (!sameValue(d[key], b[key])) out[key] = d[key];
  return out as T;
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
