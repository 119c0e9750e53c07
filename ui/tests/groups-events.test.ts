// Groups (create, reorder, duplicate, delete) and the day's events (paging,
// play, download, delete) on one daemon with the two shared cameras, its
// events read from the fake cloud's platform.
import { execFileSync } from 'node:child_process';
import { createHash, randomUUID } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { test, expect, hubForFile } from './support/fixtures';
import { USER, cloudCall, cloudEndpoints, cloudHttps, env, sharedCameras, sharedCloud } from './support/stack';
import { clipFileName } from '../src/util';

const f = hubForFile({
  session: true,
  needs: ['GET /groups', 'POST /groups', 'PUT /groups/{id}', 'DELETE /groups/{id}', 'GET /results/paged',
    'GET /assets/download-url', 'DELETE /assets/{assetId}'],
});

test('a group is made, reordered, duplicated and deleted', async ({ page }) => {
  const cams = (await f.api.call<any[]>('GET', '/cameras/account')).filter((c) => c.kind === 'hub');
  expect(cams).toHaveLength(2);
  const [a, b] = cams.sort((x, y) => x.name.localeCompare(y.name));
  await page.goto(`${f.hub.base}/groups`);
  await page.getByRole('button', { name: 'New group' }).first().click();

  const editor = page.getByRole('dialog', { name: 'New group' });
  await expect(editor.getByRole('button', { name: 'Save' })).toBeDisabled();
  await editor.getByLabel('Name', { exact: true }).fill('  Yard  ');
  await editor.getByRole('button', { name: 'garage', exact: true }).click();
  await editor.getByRole('button', { name: 'iconRedDark' }).click();
  // This hub's cameras (the shared account holds the other test hubs' too).
  const mine = editor.locator('.pick-section').filter({ has: page.getByRole('heading', { name: 'This hub' }) });
  await mine.getByRole('checkbox', { name: a.name }).check();
  await mine.getByRole('checkbox', { name: b.name }).check();
  const order = editor.locator('.order-list li');
  await expect(order).toHaveText([a.name, b.name]);
  // By keyboard, then by dragging back and forth.
  await order.nth(1).focus();
  await page.keyboard.press('ArrowUp');
  await expect(order).toHaveText([b.name, a.name]);
  await order.nth(0).dragTo(order.nth(1));
  await expect(order).toHaveText([a.name, b.name]);
  await order.nth(1).dragTo(order.nth(0));
  await expect(order).toHaveText([b.name, a.name]);
  const created = page.waitForResponse((r) => r.url().endsWith('/api/v1/groups') && r.request().method() === 'POST');
  await editor.getByRole('button', { name: 'Save' }).click();
  expect((await created).status()).toBe(201);

  const rows = page.getByTestId('group-row').filter({ hasText: 'Yard' });
  await expect(rows).toHaveCount(1);
  await expect(rows.first()).toContainText('2 cameras');
  const group = (await f.api.call<any[]>('GET', '/groups')).find((g) => g.name === 'Yard');
  expect(group).toMatchObject({ name: 'Yard', icon: 'garage', color: 'iconRedDark', channelIds: [b.channelId, a.channelId] });

  // Its page shows its cameras in its order.
  await rows.first().getByRole('button', { name: /Yard/ }).click();
  await expect(page.getByRole('heading', { name: 'Yard' })).toBeVisible();
  await expect(page.getByTestId('live-tile')).toHaveCount(2);
  expect(await page.getByTestId('live-tile').evaluateAll((tiles) => tiles.map((t) => t.getAttribute('data-channel')))).toEqual([
    b.channelId,
    a.channelId,
  ]);

  await page.getByRole('link', { name: 'Groups' }).click();
  await rows.first().getByRole('button', { name: 'Duplicate' }).click();
  await expect(rows).toHaveCount(2);
  await expect(page.getByTestId('group-row').filter({ hasText: 'Yard (copy)' })).toHaveCount(1);
  const copy = (await f.api.call<any[]>('GET', '/groups')).find((g) => g.name === 'Yard (copy)');
  expect(copy.channelIds).toEqual(group.channelIds);

  // A single camera left in the copy, saved with PUT.
  await page.getByTestId('group-row').filter({ hasText: 'Yard (copy)' }).getByRole('button', { name: 'Edit' }).click();
  const edit = page.getByRole('dialog', { name: 'Edit group' });
  await edit
    .locator('.pick-section')
    .filter({ has: page.getByRole('heading', { name: 'This hub' }) })
    .getByRole('checkbox', { name: b.name })
    .uncheck();
  await edit.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByTestId('group-row').filter({ hasText: 'Yard (copy)' })).toContainText('1 camera');
  expect((await f.api.call<any[]>('GET', '/groups')).find((g) => g.id === copy.id).channelIds).toEqual([a.channelId]);

  await page.getByTestId('group-row').filter({ hasText: 'Yard (copy)' }).getByRole('button', { name: 'Delete' }).click();
  const deleted = page.waitForResponse((r) => r.url().endsWith(`/api/v1/groups/${copy.id}`) && r.request().method() === 'DELETE');
  await page.getByRole('dialog', { name: 'Delete group' }).getByRole('button', { name: 'Delete' }).click();
  expect((await deleted).status()).toBe(204);
  await expect(rows).toHaveCount(1);
  expect((await f.api.call<any[]>('GET', '/groups')).filter((g) => g.name.startsWith('Yard')).map((g) => g.name)).toEqual(['Yard']);
});

// A short clip as a camera's event, uploaded to the fake cloud's platform
// as an asset of the signed-in user.
async function uploadClip(clip: Buffer): Promise<string> {
  const { platform } = await cloudEndpoints();
  const { accessToken } = await cloudCall(sharedCloud(), 'POST', '/tokens', { email: USER.email });
  const asked = await cloudHttps(`${platform}/v1/api/assets/upload-url`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${accessToken}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ fileName: 'event.mp4', type: 'Video', expectedSizeBytes: clip.length }),
  });
  if (asked.status !== 200) throw new Error(`upload-url: ${asked.status} ${asked.body}`);
  const { assetId, uploadUrl } = JSON.parse(asked.body.toString());
  const put = await cloudHttps(uploadUrl, { method: 'PUT', headers: { 'Content-Type': 'video/mp4' }, body: clip });
  if (put.status !== 200) throw new Error(`upload: ${put.status} ${put.body}`);
  return assetId;
}

// The object store reached through the test, which checks its certificate
// with the fake cloud's CA file; the answer lets the page read it, as a
// store serving a web interface is set up to.
// With `readable` false the answer does not let this page read it (a store
// set up for another site): a media element still plays it.
async function storeThroughTest(page: Page, readable = true) {
  const { storage } = await cloudEndpoints();
  await page.route(`${storage}/**`, async (route) => {
    const r = await cloudHttps(route.request().url());
    // Not kept: a later answer of the other kind must not come from the cache.
    const headers: Record<string, string> = { 'content-type': r.headers['content-type'] ?? 'application/octet-stream', 'cache-control': 'no-store' };
    // (An answer without the header is let through by the browser's test
    // driver; one that names another origin is not.)
    headers['access-control-allow-origin'] = readable ? '*' : 'https://elsewhere.invalid';
    await route.fulfill({ status: r.status, headers, body: r.body });
  });
}

// An event clip made by the hub's own clip path (a shared camera recorded
// into segments, the clip rendered from them), as the hub uploads them.
function renderedClip(dir: string): Buffer {
  const out = execFileSync(
    env('BRISOL_HUBDEV'),
    ['clip', sharedCameras()[0], '--dir', dir, '--trigger-after', '2', '--pre', '1', '--post', '1', '--debounce', '1', '--segment', '1'],
    { encoding: 'utf8', timeout: 180_000 },
  );
  const made = out.match(/^clip ready: (\S+)/m);
  if (!made) throw new Error(`hubdev clip rendered no clip:\n${out}`);
  return readFileSync(made[1]);
}

test('the day\'s events page by day, play, download and delete', async ({ page }) => {
  const dir = mkdtempSync(join(tmpdir(), 'brisol-events-'));
  try {
    const file = join(dir, 'clip.mp4');
    execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10', '-t', '3', '-c:v', 'libx264',
      '-pix_fmt', 'yuv420p', '-movflags', '+faststart', '-y', file], { timeout: 60_000 });
    const clip = readFileSync(file);
    const cams = (await f.api.call<any[]>('GET', '/cameras/account')).filter((c) => c.kind === 'hub');
    const today = await uploadClip(clip);
    const yesterday = await uploadClip(clip);
    const midnight = new Date();
    midnight.setHours(0, 0, 0, 0);
    const record = (assetId: string, time: number, status: string, name: string, analysis: object | null = null) => {
      const id = randomUUID();
      return { id, resultId: id, assetIds: [assetId], status, name, time, duration: 3000, size: clip.length,
        metadata: JSON.stringify({ cameraId: cams[0].hubChannelId }), analysisResultJson: analysis && JSON.stringify(analysis),
        sessionId: null, workflowId: null, thumbnailUrl: null };
    };
    const found = { parcelLeft: true, description: 'A courier at the door', objects: ['person', 'box'] };
    await cloudCall(sharedCloud(), 'POST', '/platform/records', { kind: 'results', record: record(today, midnight.getTime() + 3_600_000, 'Completed', 'Front today', found) });
    await cloudCall(sharedCloud(), 'POST', '/platform/records', { kind: 'results', record: record(yesterday, midnight.getTime() - 12 * 3_600_000, 'Pending', 'Front yesterday') });
    await storeThroughTest(page);

    await page.goto(`${f.hub.base}/events`);
    // The shared account may hold other hubs' results too: the rows are told by name.
    const shown = page.getByTestId('event-row');
    const todays = shown.filter({ hasText: 'Front today' });
    const yesterdays = shown.filter({ hasText: 'Front yesterday' });
    await expect(todays).toHaveCount(1);
    await expect(yesterdays).toHaveCount(0);
    await expect(page.getByRole('button', { name: 'Next day' })).toBeDisabled();
    await page.getByRole('button', { name: 'Previous day' }).click();
    await expect(yesterdays).toHaveCount(1);
    await expect(yesterdays).toContainText('Awaiting analysis');
    await expect(todays).toHaveCount(0);
    await page.getByRole('button', { name: 'Next day' }).click();
    await expect(todays).toHaveCount(1);

    // Play: the clip's picture moves in the dialog, beside what it is in
    // words: the camera, and what the analysis found, not its JSON.
    await todays.getByRole('button', { name: 'Play' }).last().click();
    const video = page.getByRole('dialog').locator('video');
    await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 15_000 }).toBeGreaterThan(0.2);
    const details = page.getByRole('dialog').getByTestId('clip-details');
    await expect(details).toContainText(`Camera${cams[0].name}`);
    await expect(details).toContainText('Length3 s');
    const analysis = page.getByRole('dialog').getByTestId('clip-analysis');
    await expect(analysis).toContainText('Parcel leftYes');
    await expect(analysis).toContainText('DescriptionA courier at the door');
    await expect(analysis).toContainText('Objectsperson, box');
    await expect(page.getByRole('dialog')).not.toContainText('{');
    await page.getByRole('dialog').getByRole('button', { name: 'Close' }).click();

    // Download: the file saved is the clip, named after the event and its
    // time, so that the clips of a day have names of their own.
    const downloading = page.waitForEvent('download');
    await todays.getByRole('button', { name: 'Download' }).click();
    const download = await downloading;
    expect(download.suggestedFilename()).toBe(clipFileName('Front today', new Date(midnight.getTime() + 3_600_000)));
    const saved = readFileSync((await download.path())!);
    expect(createHash('sha256').update(saved).digest('hex')).toBe(createHash('sha256').update(clip).digest('hex'));

    // Delete: the recording leaves the cloud and the row the page.
    await todays.getByRole('button', { name: 'Delete' }).click();
    const removed = page.waitForResponse((r) => r.url().endsWith(`/api/v1/assets/${today}`) && r.request().method() === 'DELETE');
    await page.getByRole('dialog', { name: 'Delete event' }).getByRole('button', { name: 'Delete' }).click();
    expect((await removed).ok()).toBe(true);
    await expect(todays).toHaveCount(0);
    const platform = await cloudCall(sharedCloud(), 'GET', '/platform');
    expect(platform.assets.map((a: any) => a.assetId)).not.toContain(today);
    expect(platform.assets.map((a: any) => a.assetId)).toContain(yesterday);

    // A day without events says what makes clips when no camera records.
    for (const cam of cams) {
      const hc = await f.api.call('GET', `/hub-channels/${cam.hubChannelId}`);
      await f.api.call('PUT', `/hub-channels/${hc.id}`, { ...hc, isDeviceRecordingEnabled: false });
    }
    await page.reload();
    await page.getByRole('button', { name: 'Previous day' }).click();
    await page.getByRole('button', { name: 'Previous day' }).click();
    await expect(page.getByTestId('events-empty')).toContainText('Clips are made when a camera with both recording and motion detection on sees motion.');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a clip the hub rendered plays, or the player says this browser cannot play it and offers the file', async ({ page }) => {
  const dir = mkdtempSync(join(tmpdir(), 'brisol-rendered-'));
  try {
    const clip = renderedClip(dir);
    const cams = (await f.api.call<any[]>('GET', '/cameras/account')).filter((c) => c.kind === 'hub');
    const assetId = await uploadClip(clip);
    const id = randomUUID();
    await cloudCall(sharedCloud(), 'POST', '/platform/records', {
      kind: 'results',
      record: { id, resultId: id, assetIds: [assetId], status: 'Success', name: 'Rendered clip', time: Date.now(), duration: 3000,
        size: clip.length, metadata: JSON.stringify({ cameraId: cams[0].hubChannelId }), analysisResultJson: null, sessionId: null,
        workflowId: null, thumbnailUrl: null },
    });
    // What this browser says of the hub's clip format (H.265 in MP4).
    const playsH265 = await page.evaluate(() => {
      const type = 'video/mp4; codecs="hvc1.1.6.L93.B0"';
      return document.createElement('video').canPlayType(type) !== '' || MediaSource.isTypeSupported(type);
    });
    const cases = [
      // Read before playing: the clip's own codec names the reason.
      { readable: true, says: 'This browser cannot play this clip (H.265 video).' },
      // Not readable by the page: the player's error tells.
      { readable: false, says: 'This browser cannot play this clip.' },
    ];
    for (const c of cases) {
      await test.step(c.readable ? 'store readable by the page' : 'store not readable by the page', async () => {
        await page.unrouteAll({ behavior: 'wait' });
        await storeThroughTest(page, c.readable);
        await page.goto(`${f.hub.base}/events`);
        const row = page.getByTestId('event-row').filter({ hasText: 'Rendered clip' });
        await row.getByRole('button', { name: 'Play' }).last().click();
        const dialog = page.getByRole('dialog');
        if (playsH265) {
          const video = dialog.locator('video');
          await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 15_000 }).toBeGreaterThan(0.2);
          return;
        }
        const unplayable = dialog.getByTestId('clip-unplayable');
        await expect(unplayable).toContainText(c.says, { timeout: 15_000 });
        if (c.readable) {
          await expect(unplayable).toHaveAttribute('data-codec', /^hvc1\./);
          await expect(dialog.locator('video')).toHaveCount(0);
          const downloading = page.waitForEvent('download');
          await unplayable.getByRole('button', { name: 'Download the clip' }).click();
          const saved = readFileSync((await (await downloading).path())!);
          expect(createHash('sha256').update(saved).digest('hex')).toBe(createHash('sha256').update(clip).digest('hex'));
        } else {
          await expect(unplayable.getByRole('button', { name: 'Download the clip' })).toBeVisible();
        }
        await dialog.getByRole('button', { name: 'Close' }).click();
      });
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
