// The interface's own rules that need no browser: tables of cases.
import { test, expect } from '@playwright/test';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { analysisFields, keyWords } from '../src/analysis';
import { codecName, mp4VideoCodec } from '../src/clip';
import { codeForAnswer, firstVideoCodec, retryDelays } from '../src/live/whep';
import {
  addZone, alreadyAdded, filterTime, formatBytes, formatClock, formatTime, isEmail, isStreamAddress, naturalCompare, pageName,
  clipFileName, leavesPasswordBehind, placeOf, pluralForm, rebase, snapshotFileName,
} from '../src/util';

test('WHEP error answers map to live view codes', () => {
  const cases: [number, unknown, string][] = [
    [503, undefined, 'too_many_viewers'],
    [503, 'camera_offline', 'camera_offline'],
    [404, undefined, 'camera_not_found'],
    [409, undefined, 'camera_offline'],
    [502, undefined, 'source_failed'],
    [500, 'source_failed', 'source_failed'],
    [400, 'invalid_offer', 'network'],
    [500, undefined, 'network'],
    // The hub's own word that the offer lacks the camera's codec.
    [422, 'unsupported_codec', 'unsupported_codec'],
    [422, undefined, 'network'],
  ];
  for (const [status, code, want] of cases) expect(codeForAnswer(status, code), `${status} ${code}`).toBe(want);
  expect(retryDelays('too_many_viewers')).toEqual([2000]);
  expect(retryDelays('network')).toEqual([2000, 4000, 8000]);
  expect(retryDelays('source_failed')).toEqual([2000, 4000, 8000]);
  expect(retryDelays('unreachable')).toEqual([2000, 4000, 8000]);
  expect(retryDelays('camera_offline')).toEqual([]);
  expect(retryDelays('unsupported_codec')).toEqual([]);
});

test('the first video format of an answer', () => {
  const sdp = (video: string, maps: string[]) =>
    ['v=0', 'm=audio 9 UDP/TLS/RTP/SAVPF 0', 'a=rtpmap:0 PCMU/8000', video, ...maps].join('\r\n');
  expect(firstVideoCodec(sdp('m=video 9 UDP/TLS/RTP/SAVPF 98 96', ['a=rtpmap:96 H264/90000', 'a=rtpmap:98 H265/90000']))).toBe('H265');
  expect(firstVideoCodec(sdp('m=video 9 UDP/TLS/RTP/SAVPF 96 98', ['a=rtpmap:96 H264/90000', 'a=rtpmap:98 H265/90000']))).toBe('H264');
  expect(firstVideoCodec(sdp('m=video 9 UDP/TLS/RTP/SAVPF 102', ['a=rtpmap:102 h265/90000']))).toBe('H265');
  expect(firstVideoCodec('v=0\nm=audio 9 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n')).toBe('');
  // A payload type of the same number in a later section does not count.
  expect(firstVideoCodec('m=video 9 RTP/AVP 96\r\nm=audio 9 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\n')).toBe('');
});

test('snapshot and clip file names', () => {
  const at = new Date(2026, 0, 5, 7, 8, 9);
  expect(snapshotFileName('Front door', at)).toBe('Front door 2026-01-05 07.08.09.png');
  expect(snapshotFileName('a/b\\c:d*e?f"g<h>i|j', at)).toBe('a b c d e f g h i j 2026-01-05 07.08.09.png');
  expect(snapshotFileName('  Yard  ::  cam ', at)).toBe('Yard cam 2026-01-05 07.08.09.png');
  // Two clips of one day have two names.
  expect(clipFileName('Front door', at)).toBe('Front door 2026-01-05 07.08.09.mp4');
  expect(clipFileName('Front door', new Date(2026, 0, 5, 7, 8, 10))).toBe('Front door 2026-01-05 07.08.10.mp4');
  expect(clipFileName('Yard/cam', at)).toBe('Yard cam 2026-01-05 07.08.09.mp4');
  expect(clipFileName('', at)).toBe('event 2026-01-05 07.08.09.mp4');
});

test('names sort without case and with numbers in numeric order', () => {
  expect(['Cam 10', 'cam 2', 'Cam 1', 'Attic'].sort(naturalCompare)).toEqual(['Attic', 'Cam 1', 'cam 2', 'Cam 10']);
});

test('addresses for the password reset', () => {
  for (const ok of ['a@b.co', 'first.last@example.org']) expect(isEmail(ok), ok).toBe(true);
  for (const bad of ['', '@b.co', 'a@', 'a@b', 'a@.b', 'a@b.', 'a b@c.d']) expect(isEmail(bad), bad).toBe(false);
});

test('page names of the usage events', () => {
  const cases: [string, string][] = [
    ['/login', 'login'], ['/onboarding/step', 'onboarding'], ['/settings', 'settings'], ['/live/abc', 'live'],
    ['/groups/x', 'groups'], ['/events', 'events'], ['/cameras', 'cameras'], ['/cameras/configure', 'camera_detail'], ['/', 'other'],
  ];
  for (const [path, want] of cases) expect(pageName(path), path).toBe(want);
});

test('day bounds in the forms the results filter reads', () => {
  const t = Date.UTC(2024, 4, 1, 21, 5, 0);
  expect(filterTime(t, '24h')).toBe('2024-05-01 21:05:00');
  expect(filterTime(t, '12h')).toBe('2024-05-01 09:05:00 PM');
  expect(filterTime(Date.UTC(2024, 4, 1, 0, 0, 0), '12h')).toBe('2024-05-01 12:00:00 AM');
  expect(filterTime(Date.UTC(2024, 4, 1, 12, 30, 0), '12h')).toBe('2024-05-01 12:30:00 PM');
  expect(formatBytes(1536)).toBe('1.5 KB');
  expect(formatBytes(1024 * 1024 * 300)).toBe('300 MB');
});

test('plural forms by language', () => {
  const cases: [string, number, string, string][] = [
    ['one|other', 1, 'en', 'one'], ['one|other', 0, 'en', 'other'], ['one|other', 2, 'en', 'other'],
    ['one|few|other', 1, 'sr', 'one'], ['one|few|other', 21, 'sr', 'one'], ['one|few|other', 3, 'sr', 'few'],
    ['one|few|other', 11, 'sr', 'other'], ['one|few|other', 5, 'sr', 'other'],
    ['only', 7, 'sr', 'only'], ['one|other', 3, 'sr', 'other'],
  ];
  for (const [text, n, lang, want] of cases) expect(pluralForm(text, n, lang), `${text} ${n} ${lang}`).toBe(want);
});

test('times in the chosen clock', () => {
  const at = new Date(2026, 0, 5, 0, 7, 9).getTime();
  expect(formatTime(at, '24h', false, 'en-US')).toBe('00:07');
  expect(formatTime(at + 15 * 3600_000, '24h', true, 'en-US')).toBe('15:07:09');
  expect(formatTime(at, '12h', false, 'en-US')).toBe('12:07 AM');
  const cases: [string, string, string][] = [
    ['03:00', '24h', '03:00'], ['03:00', '12h', '03:00 AM'], ['15:30', '12h', '03:30 PM'], ['00:05', '12h', '12:05 AM'],
    ['12:00', '12h', '12:00 PM'], ['7:05', '24h', '07:05'],
  ];
  for (const [hhmm, format, want] of cases) expect(formatClock(hhmm, format), `${hhmm} ${format}`).toBe(want);
});

test('edits of a page after a save, zones, places and addresses', () => {
  // The user's unsaved edit stays; what the hub changed comes in.
  const before = { name: 'A', motion: true, recording: true };
  const draft = { name: 'A', motion: true, recording: false };
  expect(rebase(draft, before, { name: 'A', motion: false, recording: true })).toEqual({ name: 'A', motion: false, recording: false });
  // Nested settings member by member: the user's frame rate on top of a
  // threshold someone else set.
  const cfg = { capture: { rate: 2, width: 320 }, motion: { threshold: 16, history: 500 } };
  expect(rebase({ ...cfg, capture: { rate: 5, width: 320 } }, cfg, { ...cfg, capture: { rate: 2, width: 640 }, motion: { threshold: 17, history: 500 } }))
    .toEqual({ capture: { rate: 5, width: 640 }, motion: { threshold: 17, history: 500 } });

  const z = { x: 1, y: 2, width: 3, height: 4 };
  expect(addZone([z], { ...z })).toEqual([z]);
  expect(addZone([z], { ...z, width: 2 })).toHaveLength(2);

  for (const [scope, want] of [['country/test', 'test'], ['city/New York', 'New York'], ['Lobby', 'Lobby'], [undefined, '']] as const) {
    expect(placeOf(scope)).toBe(want);
  }
  const found = { hostname: '10.0.0.7', port: 80, path: '/onvif/device_service', urn: 'urn:uuid:1' };
  const device = (d: object) => ({ id: 'd', name: 'n', url: '', deviceType: 'onvif', isOnline: false, channels: null, createdAt: 0, updatedAt: 0, ...d });
  expect(alreadyAdded(found, [device({ urn: 'urn:uuid:1' })])).toBe(true);
  expect(alreadyAdded(found, [device({ host: '10.0.0.7' })])).toBe(true);
  expect(alreadyAdded(found, [device({ host: '10.0.0.7', deleted: true })])).toBe(false);
  expect(alreadyAdded({ ...found, urn: '' }, [device({ urn: '' })])).toBe(false);

  for (const ok of ['rtsp://10.0.0.5:554/x', ' RTSPS://cam/live ']) expect(isStreamAddress(ok), ok).toBe(true);
  for (const host of ['10.0.0.5', 'camera.local', '10.0.0.5:554/x']) expect(isStreamAddress(host), host).toBe(false);
});

// The hub keeps a stored password only for the scheme, host, port and user
// name it was saved with; the page says when an edit leaves it behind.
test('an address edit that leaves the stored password behind', () => {
  const before = 'rtsp://admin:******@10.0.0.5/live';
  const cases: [string, boolean][] = [
    [before, false],
    ['rtsp://admin:******@10.0.0.5:554/other', false],
    ['RTSP://admin:******@10.0.0.5/live', false],
    ['rtsp://admin:******@10.0.0.6/live', true],
    ['rtsp://10.0.0.6/live', true],
    ['rtsp://admin:******@10.0.0.5:8554/live', true],
    ['rtsps://admin:******@10.0.0.5/live', true],
    ['rtsp://viewer:******@10.0.0.5/live', true],
    ['rtsp://admin:Qx/zv@7Kp@10.0.0.6/live', false],
    ['', false],
  ];
  for (const [after, left] of cases) expect(leavesPasswordBehind(before, after), after).toBe(left);
  expect(leavesPasswordBehind('http://10.0.0.5:80/onvif', 'http://10.0.0.5/x')).toBe(false);
});

test('an analysis result in words', () => {
  const keys: [string, string][] = [
    ['detected', 'Detected'], ['motionDetected', 'Motion detected'], ['motion_detected', 'Motion detected'],
    ['bounding-boxes', 'Bounding boxes'], ['personID', 'Person ID'], ['HTTPStatus', 'HTTP status'], ['x', 'X'],
  ];
  for (const [key, want] of keys) expect(keyWords(key), key).toBe(want);

  const yesNo = (b: boolean) => (b ? 'Yes' : 'No');
  const result = {
    detected: true, parcel_left: false, description: 'A person at the gate', confidence: 0.92345, count: 2,
    objects: ['person', 'bicycle'], nothing: null, empty: '', none: [],
    where: { zone: 'Porch', box: [0.1, 0.25] },
    people: [{ name: 'courier', carrying: true }],
  };
  expect(analysisFields(JSON.stringify(result), yesNo)).toEqual({
    fields: [
      { label: 'Detected', value: 'Yes' },
      { label: 'Parcel left', value: 'No' },
      { label: 'Description', value: 'A person at the gate' },
      { label: 'Confidence', value: '0.923' },
      { label: 'Count', value: '2' },
      { label: 'Objects', value: 'person, bicycle' },
      { label: 'Where', value: '', fields: [{ label: 'Zone', value: 'Porch' }, { label: 'Box', value: '0.1, 0.25' }] },
      { label: 'People', value: '', fields: [{ label: 'People 1', value: '', fields: [{ label: 'Name', value: 'courier' }, { label: 'Carrying', value: 'Yes' }] }] },
    ],
  });
  // Not a record: a value alone in words, anything else as it came.
  const texts: [string, string][] = [['true', 'Yes'], ['"all clear"', 'all clear'], ['[1, 2]', '1, 2'], ['not json {', 'not json {'], ['null', 'null']];
  for (const [json, want] of texts) expect(analysisFields(json, yesNo), json).toEqual({ text: want });
});

test('the video codec named by the first bytes of an MP4 file', () => {
  const dir = mkdtempSync(join(tmpdir(), 'brisol-codec-'));
  try {
    // One frame each, made by ffmpeg as the renderer makes clips.
    const make = (name: string, args: string[]) => {
      const file = join(dir, name);
      execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=1', '-frames:v', '1', ...args, '-y', file], { timeout: 60_000 });
      return new Uint8Array(readFileSync(file));
    };
    const front = ['-movflags', '+faststart'];
    // "moov" inside "moov" inside ..., each box holding the rest.
    const nested = (levels: number) => {
      const b = new Uint8Array(levels * 8);
      const v = new DataView(b.buffer);
      for (let i = 0; i < levels; i++) {
        v.setUint32(i * 8, b.length - i * 8);
        b.set(new TextEncoder().encode('moov'), i * 8 + 4);
      }
      return b;
    };
    const h265 = make('h265.mp4', ['-c:v', 'libx265', '-x265-params', 'log-level=error', '-tag:v', 'hvc1', '-pix_fmt', 'yuv420p', ...front]);
    const hev1 = make('hev1.mp4', ['-c:v', 'libx265', '-x265-params', 'log-level=error', '-tag:v', 'hev1', '-pix_fmt', 'yuv420p', ...front]);
    const h264 = make('h264.mp4', ['-c:v', 'libx264', '-profile:v', 'high', '-level', '3.0', '-pix_fmt', 'yuv420p', ...front]);
    const behind = make('behind.mp4', ['-c:v', 'libx264', '-pix_fmt', 'yuv420p']); // movie header after the media
    expect(Buffer.from(behind).indexOf('moov')).toBeGreaterThan(64);
    const cases: [string, Uint8Array, RegExp | string][] = [
      // Main profile, its compatibility flag reversed, a level, the constraint bytes.
      ['H.265 as the hub renders it', h265, /^hvc1\.1\.6\.L\d+(\.[0-9A-F]{2})+$/],
      ['H.265 tagged hev1', hev1, /^hev1\.1\.6\.L\d+/],
      // High profile (0x64), no constraint flags, level 3.0 (0x1E).
      ['H.264', h264, 'avc1.64001E'],
      ['cut before the movie header', h265.slice(0, 40), ''],
      ['cut inside its codec box', h265.slice(0, Buffer.from(h265).indexOf('hvcC') + 8), ''],
      ['the movie header after the media, first bytes only', behind.slice(0, 64), ''],
      ['not an MP4 file', new TextEncoder().encode('<html>no</html>'), ''],
      ['boxes nested without end', nested(60_000), ''],
      ['nothing', new Uint8Array(0), ''],
    ];
    for (const [what, bytes, want] of cases) {
      const got = mp4VideoCodec(bytes);
      if (typeof want === 'string') expect(got, what).toBe(want);
      else expect(got, what).toMatch(want);
    }
    expect(codecName(mp4VideoCodec(h265))).toBe('H.265');
    expect(codecName('avc1.64001E')).toBe('H.264');
    expect(codecName('av01.0.04M.08')).toBe('av01.0.04M.08');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
