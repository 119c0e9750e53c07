// Whether this browser can play a clip, asked before the player loads it.
// The hub renders clips as MP4 with the movie header in front, so the first
// bytes of the file name the video codec; a browser that says it cannot
// play that codec is not handed the clip (it would only stay at 0:00).

const containers = new Set(['moov', 'trak', 'mdia', 'minf', 'stbl']);
const videoEntries = new Set(['avc1', 'avc3', 'hvc1', 'hev1']);
// Header (8) and the fixed fields of a visual sample entry (78) before its boxes.
const visualEntryFields = 86;

function fourCC(b: Uint8Array, at: number): string {
  return String.fromCharCode(b[at], b[at + 1], b[at + 2], b[at + 3]);
}

function u32(b: Uint8Array, at: number): number {
  return ((b[at] << 24) >>> 0) + (b[at + 1] << 16) + (b[at + 2] << 8) + b[at + 3];
}

const hex = (n: number) => n.toString(16).toUpperCase();
const hex2 = (n: number) => n.toString(16).toUpperCase().padStart(2, '0');

// The boxes between `from` and `to`: [type, payload start, end]. A box that
// runs past `to` (the file was cut short) ends the list.
function boxes(b: Uint8Array, from: number, to: number): [string, number, number][] {
  const out: [string, number, number][] = [];
  let at = from;
  while (at + 8 <= to) {
    let size = u32(b, at);
    let header = 8;
    if (size === 1) {
      if (at + 16 > to) break;
      const high = u32(b, at + 8);
      if (high !== 0) break; // a box over 4 GiB does not fit in what was read
      size = u32(b, at + 12);
      header = 16;
    } else if (size === 0) {
      size = to - at;
    }
    if (size < header || at + size > to) break;
    out.push([fourCC(b, at + 4), at + header, at + size]);
    at += size;
  }
  return out;
}

// "avc1.64001F" from an avcC payload.
function avcCodec(entry: string, b: Uint8Array, at: number, end: number): string {
  if (end - at < 4) return entry;
  return `${entry}.${hex2(b[at + 1])}${hex2(b[at + 2])}${hex2(b[at + 3])}`;
}

// "hvc1.1.6.L93.B0" from an hvcC payload: profile space and profile, the
// compatibility flags in reverse bit order, tier and level, then the
// constraint bytes without the trailing zero ones.
function hevcCodec(entry: string, b: Uint8Array, at: number, end: number): string {
  if (end - at < 13) return entry;
  const space = b[at + 1] >> 6;
  const tier = (b[at + 1] >> 5) & 1;
  const profile = b[at + 1] & 0x1f;
  const flags = u32(b, at + 2);
  let reversed = 0;
  for (let i = 0; i < 32; i++) if (flags & (1 << i)) reversed |= 1 << (31 - i);
  const constraints = Array.from(b.slice(at + 6, at + 12));
  while (constraints.length > 0 && constraints[constraints.length - 1] === 0) constraints.pop();
  const parts = [entry, `${['', 'A', 'B', 'C'][space]}${profile}`, hex(reversed >>> 0), `${tier ? 'H' : 'L'}${b[at + 12]}`];
  for (const c of constraints) parts.push(hex2(c));
  return parts.join('.');
}

// The codecs parameter of the first H.264 or H.265 track of an MP4 file
// ("hvc1.1.6.L93.B0", "avc1.64001F"), from its first bytes; '' when they
// hold no such track (another codec, or the movie header comes later).
export function mp4VideoCodec(b: Uint8Array): string {
  // The sample descriptions sit five boxes deep; a file that nests deeper
  // is not one to play.
  const walk = (from: number, to: number, depth = 0): string => {
    if (depth > 8) return '';
    for (const [type, start, end] of boxes(b, from, to)) {
      if (containers.has(type)) {
        const found = walk(start, end, depth + 1);
        if (found) return found;
      } else if (type === 'stsd' && end - start >= 8) {
        // Version and flags, the entry count, then the entries.
        for (const [entry, eStart, eEnd] of boxes(b, start + 8, end)) {
          if (!videoEntries.has(entry)) continue;
          const inner = eStart - 8 + visualEntryFields;
          for (const [box, cStart, cEnd] of boxes(b, inner, eEnd)) {
            if (box === 'avcC' && entry.startsWith('avc')) return avcCodec(entry, b, cStart, cEnd);
            if (box === 'hvcC' && entry.startsWith('h')) return hevcCodec(entry, b, cStart, cEnd);
          }
          return entry;
        }
      }
    }
    return '';
  };
  return walk(0, b.length);
}

// What people call a codec: "H.265" for "hvc1.1.6.L93.B0".
export function codecName(codec: string): string {
  if (/^(hvc1|hev1)/.test(codec)) return 'H.265';
  if (/^(avc1|avc3)/.test(codec)) return 'H.264';
  return codec;
}

// "no" only when the browser says it cannot play the codec at all; ''
// (nothing known) leaves it to the player's own error.
export function clipPlayable(codec: string): 'yes' | 'no' | 'unknown' {
  if (!codec) return 'unknown';
  const type = `video/mp4; codecs="${codec}"`;
  const byElement = document.createElement('video').canPlayType(type) !== '';
  const bySource = typeof MediaSource !== 'undefined' && MediaSource.isTypeSupported(type);
  return byElement || bySource ? 'yes' : 'no';
}

// The first `limit` bytes of a clip (less when it is shorter); throws when
// they cannot be read (the store does not let this page read it, no
// connection). Only what is needed is read: the rest is left unfetched.
export async function clipHead(url: string, limit: number, signal: AbortSignal): Promise<Uint8Array> {
  const ctl = new AbortController();
  const stop = () => ctl.abort();
  signal.addEventListener('abort', stop);
  try {
    const res = await fetch(url, { signal: ctl.signal });
    if (!res.ok || !res.body) throw new Error(String(res.status));
    const reader = res.body.getReader();
    const out = new Uint8Array(limit);
    let have = 0;
    while (have < limit) {
      const { done, value } = await reader.read();
      if (done) break;
      const take = Math.min(value.length, limit - have);
      out.set(value.subarray(0, take), have);
      have += take;
    }
    return out.slice(0, have);
  } finally {
    signal.removeEventListener('abort', stop);
    ctl.abort();
  }
}
