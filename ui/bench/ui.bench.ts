// Figures of the web interface: the size of the built tree, gzipped, and the
// time from navigation to the first decoded frame of a live page in Chromium
// (median of 10 page loads on a 1080p25 camera with a key frame every second).
import { test } from '@playwright/test';
import { gzipSync } from 'node:zlib';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { startCloud, startCameras, startHub, readyHub, stopAll, env } from '../tests/support/stack';

function walk(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? walk(p) : [p];
  });
}

const kb = (n: number) => `${(n / 1024).toFixed(1)} KiB`;
const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor((v.length - 1) / 2)];

test('size of the built tree', async () => {
  const dist = env('BRISOL_UI_DIST_DIR');
  let raw = 0, gz = 0, appRaw = 0, appGz = 0;
  const sizes = new Map<string, number>();
  for (const file of walk(dist)) {
    const data = readFileSync(file);
    const z = gzipSync(data, { level: 9 }).length;
    const rel = relative(dist, file);
    sizes.set(rel, z);
    raw += data.length;
    gz += z;
    if (!rel.startsWith('swagger/')) {
      appRaw += data.length;
      appGz += z;
    }
  }
  // What the first visit loads: the shell, the module and style it names, and the English chunk.
  const index = readFileSync(join(dist, 'index.html'), 'utf8');
  const named = [...index.matchAll(/(?:src|href)="\/(assets\/[^"]+)"/g)].map((m) => m[1]);
  const en = [...sizes.keys()].filter((k) => /^assets\/en-.*\.js$/.test(k));
  const first = ['index.html', ...named, ...en].reduce((n, k) => n + (sizes.get(k) ?? 0), 0);
  console.log(`dist: ${kb(raw)} raw, ${kb(gz)} gzipped; the interface without the API page: ${kb(appRaw)} raw, ${kb(appGz)} gzipped; first visit (shell, module, style, English): ${kb(first)} gzipped`);
});

test('navigation to the first decoded frame', async ({ browser }) => {
  const runs = Number(process.env.BRISOL_BENCH_RUNS ?? 10);
  const cloud = await startCloud();
  const cams = await startCameras(['/bench/main'], ['--width', '1920', '--height', '1080', '--fps', '25', '--gop', '25', '--bitrate', '4000', '--cbr']).catch(async (e) => {
    await stopAll(cloud.child);
    throw e;
  });
  const hub = await startHub(cams.urls, cloud);
  try {
    const { api, user } = await readyHub(hub);
    const channel = (await api.call<any[]>('GET', '/cameras/account')).find((c) => c.kind === 'hub').channelId;
    const times: number[] = [];
    for (let i = 0; i < runs; i++) {
      const context = await browser.newContext();
      await context.addInitScript(
        ([t, u]) => {
          localStorage.setItem('access_token', JSON.stringify(t));
          localStorage.setItem('user', JSON.stringify(u));
          // The first frame any video element presents, in ms since navigation began.
          (window as any).__firstFrame = new Promise<number>((resolve) => {
            const watch = (v: HTMLVideoElement) => v.requestVideoFrameCallback((now) => resolve(now));
            new MutationObserver(() => document.querySelectorAll('video').forEach((v) => {
              if (!(v as any).__watched) {
                (v as any).__watched = true;
                watch(v);
              }
            })).observe(document, { childList: true, subtree: true });
          });
        },
        [api.token, user] as const,
      );
      const page = await context.newPage();
      await page.goto(`${hub.base}/live/${channel}`);
      const ms = await page.evaluate(() => Promise.race([(window as any).__firstFrame, new Promise((r) => setTimeout(() => r(-1), 30000))]));
      await context.close();
      if (ms < 0) throw new Error(`run ${i + 1}: no frame within 30 s`);
      times.push(ms as number);
    }
    console.log(`navigation to first decoded frame, 1080p25, key frame every 1 s: median ${median(times).toFixed(0)} ms over ${runs} loads (each: ${times.map((t) => t.toFixed(0)).join(', ')} ms)`);
  } finally {
    await hub.stop();
    await stopAll(cams.child, cloud.child);
  }
});
