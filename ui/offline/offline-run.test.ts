// The newcomer's road: `scripts/run --test-camera` on an empty machine (a
// loopback-only network namespace and a fresh home folder), the printed
// address opened in the browser, the printed account signed in, the hub
// named, the printed camera added and seen live, its motion clip found on
// the Events page; Ctrl-C leaves nothing listening, and the next run knows
// the account and the camera.
import { spawn, execFileSync, type ChildProcess } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import type { Page } from '@playwright/test';
import { test, expect } from '../tests/support/fixtures';
import { env, expectValidRequests, sourceDir, type Cloud } from '../tests/support/stack';

interface Run {
  child: ChildProcess;
  lines: string[];
  open: string;
  email: string;
  password: string;
  camera: string;
}

// Starts scripts/run and reads its block; the build is the one under test.
async function startRun(home: string): Promise<Run> {
  const child = spawn(join(sourceDir(), 'scripts/run'), ['--test-camera'], {
    env: {
      ...process.env,
      BRISOL_EXE: env('BRISOL_EXE'),
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_STATE_HOME: join(home, 'state'),
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_CACHE_HOME: join(home, 'cache'),
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const lines: string[] = [];
  const field = (name: string) => lines.find((l) => l.startsWith(`  ${name} `))?.slice(name.length + 3).trim() ?? '';
  await new Promise<void>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`scripts/run printed no block within 90 s:\n${lines.join('\n')}`)), 90_000);
    const onLine = (line: string) => {
      lines.push(line);
      if (line.startsWith('  Stop ')) {
        clearTimeout(timer);
        resolve();
      }
    };
    createInterface({ input: child.stdout! }).on('line', onLine);
    createInterface({ input: child.stderr! }).on('line', (l) => lines.push(l));
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`scripts/run exited with ${code}:\n${lines.join('\n')}`));
    });
  });
  return { child, lines, open: field('Open'), email: field('Sign in'), password: field('Password'), camera: field('Camera').split(' ')[0] };
}

// Ctrl-C, as a terminal sends it; scripts/run stops all it started.
async function interrupt(run: Run): Promise<number | null> {
  if (run.child.exitCode !== null) return run.child.exitCode;
  const exited = new Promise<number | null>((r) => run.child.once('exit', (code) => r(code)));
  run.child.kill('SIGINT');
  const timer = setTimeout(() => run.child.kill('SIGKILL'), 90_000);
  const code = await exited;
  clearTimeout(timer);
  return code;
}

// Sockets left listening in this namespace (only the test's own peers live here).
function listening(): string {
  return execFileSync('ss', ['-H', '-l', '-t', '-u', '-n'], { encoding: 'utf8' }).trim();
}

async function hubCall(page: Page, base: string, method: string, path: string, body?: unknown) {
  const token = await page.evaluate(() => JSON.parse(localStorage.getItem('access_token') ?? '""'));
  const res = await fetch(new URL(`api/v1${path}`, base), {
    method,
    headers: { Authorization: `Bearer ${token}`, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : undefined;
}

// A fingerprint of the live tile's current picture.
async function pictureHash(page: Page): Promise<string> {
  return page.getByTestId('live-tile').locator('video').evaluate((v: HTMLVideoElement) => {
    if (v.videoWidth === 0) return '';
    const c = document.createElement('canvas');
    c.width = 64;
    c.height = 36;
    const g = c.getContext('2d')!;
    g.drawImage(v, 0, 0, c.width, c.height);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let h = 0;
    for (let i = 0; i < d.length; i += 4) h = (h * 31 + d[i] + d[i + 1] + d[i + 2]) >>> 0;
    return String(h);
  });
}

let home = '';
let run: Run | undefined;

test.beforeAll(() => {
  home = mkdtempSync(join(tmpdir(), 'brisol-offline-'));
});
// A failed run shows what the hub said of the road to a clip (the run's
// folder goes with the test).
test.afterEach(async ({}, testInfo) => {
  if (testInfo.status === testInfo.expectedStatus) return;
  const log = join(home, 'state/BrisolHub/logs/app.log');
  let lines: string[] = [];
  try {
    lines = readFileSync(log, 'utf8').split('\n');
  } catch {
    return;
  }
  const told = lines.filter(
    (l) => /\]\[(INFO|WARN|ERROR)\]\[/.test(l) && /motion|event_|frame_capturer|media_service|upload|render|WARN|ERROR/.test(l),
  );
  console.log(`--- ${log}: ${told.length} of ${lines.length} lines\n${told.slice(-300).join('\n')}`);
});
test.afterAll(async () => {
  if (run) await interrupt(run);
  rmSync(home, { recursive: true, force: true });
});

test('scripts/run --test-camera works offline from the first sign-in to a clip on the Events page', async ({ page }) => {
  // Generous: most of it is waiting for the camera's next motion episode and its clip,
  // and a loaded machine stretches every step.
  test.setTimeout(480_000);
  run = await startRun(home);
  expect(run.open).toMatch(/^http:\/\/localhost(:\d+)?\/$/);
  expect(run.email).toMatch(/@/);
  expect(run.camera).toMatch(/^rtsp:\/\/127\.0\.0\.1:\d+\/main$/);

  // Sign in with the printed account and name the hub.
  await page.goto(run.open);
  await expect(page).toHaveURL(/\/login$/);
  await page.locator('input[name=email]').fill(run.email);
  await page.locator('input[name=password]').fill(run.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page).toHaveURL(/\/onboarding/, { timeout: 20_000 });
  await page.locator('input[name=hubName]').fill('Offline hub');
  await page.getByRole('button', { name: 'Continue' }).click();
  await expect(page).toHaveURL(/\/cameras$/, { timeout: 20_000 });

  // Add the printed camera by its address.
  await page.getByRole('button', { name: 'Add camera' }).first().click();
  await page.getByRole('button', { name: /Type the camera/ }).click();
  const dialog = page.getByRole('dialog');
  await dialog.locator('input').nth(0).fill('Test camera');
  await dialog.locator('input').nth(1).fill(run.camera);
  await dialog.getByRole('button', { name: 'Add', exact: true }).click();
  await expect(page.getByRole('dialog')).toHaveCount(0, { timeout: 20_000 });
  const added = page.locator('section[data-section=hub]').getByTestId('camera-row');
  await expect(added).toHaveCount(1, { timeout: 20_000 });
  // The open page follows the hub: online once the hub pulls the camera,
  // without a reload.
  await expect(added.locator('.status')).toHaveText(/Online/, { timeout: 60_000 });

  // Short clips, and recording on for the camera: its next motion episode
  // becomes a clip.
  const cameras = await hubCall(page, run.open, 'GET', '/cameras/account');
  const camera = cameras.find((c: any) => c.kind === 'hub');
  const clipSettings = await hubCall(page, run.open, 'GET', '/config/event-recording');
  await hubCall(page, run.open, 'PUT', '/config/event-recording', {
    ...clipSettings, preBufferDurationSeconds: 1, postBufferDurationSeconds: 1, debounceTimeoutSeconds: 1, minClipDurationSeconds: 1,
  });
  const channel = await hubCall(page, run.open, 'GET', `/hub-channels/${camera.hubChannelId}`);
  await hubCall(page, run.open, 'PUT', `/hub-channels/${camera.hubChannelId}`, { ...channel, isDeviceRecordingEnabled: true });

  // The live wall shows a decoded picture that moves. Turning recording on
  // restarted the camera's pull: a tile opened before it is back says the
  // camera is offline, and tries again when the hub tells the page that the
  // camera is back.
  await page.getByRole('link', { name: 'Live' }).click();
  const tile = page.getByTestId('live-tile');
  await expect(tile).toHaveAttribute('data-state', 'live', { timeout: 90_000 });
  await expect.poll(() => pictureHash(page), { timeout: 20_000 }).not.toBe('');
  const seen = new Set<string>();
  await expect.poll(async () => seen.add(await pictureHash(page)).size, { timeout: 40_000, intervals: [500] }).toBeGreaterThan(2);

  // The clip of a motion episode shows on the open Events page once the
  // hub has stored it, without a reload. Its analysis finishes in the cloud,
  // which tells the hub nothing of it: that one is seen by reading again.
  await page.getByRole('link', { name: 'Events' }).click();
  const row = page.getByTestId('event-row');
  await expect(page.getByRole('heading', { name: 'Events' })).toBeVisible();
  await page.evaluate(() => ((window as any).__sameDocument = true));
  await expect(row.first()).toBeVisible({ timeout: 180_000 });
  expect(await page.evaluate(() => (window as any).__sameDocument)).toBe(true);
  await expect(async () => {
    await page.reload();
    await expect(row.first()).toContainText('Event', { timeout: 2_000 });
  }).toPass({ timeout: 30_000, intervals: [2_000] });
  await expect(row.first()).toContainText('Test camera');

  // It plays (or the player says this browser cannot play the hub's H.265
  // clips and offers the file), downloads and deletes.
  await row.first().getByRole('button', { name: 'Play' }).first().click();
  const playsH265 = await page.evaluate(() => {
    const type = 'video/mp4; codecs="hvc1.1.6.L93.B0"';
    return document.createElement('video').canPlayType(type) !== '' || MediaSource.isTypeSupported(type);
  });
  if (playsH265) {
    await expect
      .poll(() => dialog.locator('video').evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 20_000 })
      .toBeGreaterThan(0.2);
  } else {
    const unplayable = dialog.getByTestId('clip-unplayable');
    await expect(unplayable).toContainText('This browser cannot play this clip (H.265 video).', { timeout: 20_000 });
    const saving = page.waitForEvent('download');
    await unplayable.getByRole('button', { name: 'Download the clip' }).click();
    expect((await saving).suggestedFilename()).toMatch(/\.mp4$/);
  }
  await page.keyboard.press('Escape');
  const download = page.waitForEvent('download');
  await row.first().getByRole('button', { name: 'Download' }).click();
  expect((await download).suggestedFilename()).toMatch(/\.mp4$/);
  // (Named by its result: the camera's next motion episode may add a row,
  // even one of the same second.)
  const id = await row.first().getAttribute('data-result-id');
  expect(id).toBeTruthy();
  await row.first().getByRole('button', { name: 'Delete' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
  await expect(page.locator(`[data-result-id="${id}"]`)).toHaveCount(0, { timeout: 15_000 });

  // The hub sent the cloud nothing its API documents refuse.
  const control = readFileSync(join(home, 'data/BrisolHub-local/cloud.log'), 'utf8').match(/^READY .* control=(\S+)/m);
  expect(control).not.toBeNull();
  await expectValidRequests({ control: control![1] } as Cloud);

  // Ctrl-C stops everything; nothing listens afterwards.
  await page.close();
  expect(await interrupt(run)).toBe(130);
  expect(listening()).toBe('');

  // The next run knows the account and its camera.
  const first = run;
  const again = await startRun(home);
  run = again;
  expect([again.email, again.password]).toEqual([first.email, first.password]);
  const login = await fetch(new URL('api/v1/auth/login', again.open), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: again.email, password: again.password }),
  });
  expect(login.status, await login.clone().text()).toBe(200);
  const token = (await login.json()).accessToken;
  const listed = await fetch(new URL('api/v1/cameras/account', again.open), { headers: { Authorization: `Bearer ${token}` } });
  expect((await listed.json()).map((c: any) => c.name)).toContain('Test camera');
  expect(await interrupt(again)).toBe(130);
  run = undefined;
  expect(listening()).toBe('');
});
