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

const pad = (n: number) => String(n).padStart(2, '0');

// "<camera name> YYYY-MM-DD HH.MM.SS.png" with the characters that file systems refuse replaced.
export function snapshotFileName(cameraName: string, at: Date): string {
  const clean = cameraName.replace(/[\\/:*?"<>|]/g, ' ').replace(/\s+/g, ' ').trim();
  const stamp = `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())} ${pad(at.getHours())}.${pad(at.getMinutes())}.${pad(at.getSeconds())}`;
  return `${clean === '' ? 'camera' : clean} ${stamp}.png`;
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

export function formatTime(ms: number, timeFormat: string, withSeconds = false): string {
  const d = new Date(ms);
  const opts: Intl.DateTimeFormatOptions = { hour: '2-digit', minute: '2-digit', hour12: timeFormat === '12h' };
  if (withSeconds) opts.second = '2-digit';
  return d.toLocaleTimeString(undefined, opts);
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
