// What the pages say of a camera the hub pulls but cannot show, or that
// does not answer where it is stored, and the picture size of the Streams
// tab after its address changed.
import { createServer } from 'node:net';
import type { ChildProcess } from 'node:child_process';
import { test, expect, hubForFile } from './support/fixtures';
import { sharedCameras, sqlite, startCameras, startOnvifCamera, stopAll, type Cameras } from './support/stack';

const f = hubForFile({
  session: true,
  needs: ['GET /devices', 'GET /devices/{id}', 'POST /devices', 'PUT /devices/{id}', 'PUT /profiles/{id}', 'GET /cameras/account', 'POST /live/{channelId}/whep', 'POST /devices/onvif/add'],
});

// A camera with a login (Digest), and one that sends a smaller picture.
const LOGIN = { user: 'admin', password: 'gate-pass-1' };
// And an ONVIF camera.
const ONVIF_PASSWORD = 'porch-pass-1';
let guarded: Cameras;
let small: Cameras;
let onvif: { child: ChildProcess; onvifPort: number };
// And a camera that sends sound alone.
let soundOnly: Cameras;
test.beforeAll(async () => {
  guarded = await startCameras(['/gate'], ['--width', '640', '--height', '360', '--user', LOGIN.user, '--password', LOGIN.password]);
  small = await startCameras(['/small'], ['--width', '320', '--height', '240']);
  onvif = await startOnvifCamera(ONVIF_PASSWORD);
  soundOnly = await startCameras(['/doorbell'], ['--codec', 'none', '--audio', 'pcmu']);
});
test.afterAll(async () => {
  await stopAll(guarded?.child, small?.child, onvif?.child, soundOnly?.child);
});

// A port of 127.0.0.1 where nothing listens.
async function closedPort(): Promise<number> {
  const probe = createServer();
  await new Promise<void>((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const port = (probe.address() as { port: number }).port;
  await new Promise<void>((resolve) => probe.close(() => resolve()));
  return port;
}

async function addStreamCamera(name: string, url: string, username = '', password = ''): Promise<{ deviceId: string; channelId: string }> {
  const deviceId: string = await f.api.call('POST', '/devices', { name, url, deviceType: 'stream', username, password });
  const cam = (await f.api.call<any[]>('GET', '/cameras/account')).find((c) => c.deviceId === deviceId);
  return { deviceId, channelId: cam.channelId };
}

// Names of this run's cameras, apart from those of an earlier run on the same hub.
const run = () => Math.random().toString(36).slice(2, 7);

test('a camera that refuses its login, or has no stream at its address, says so in words', async ({ page }) => {
  const [gate, garden] = [`Gate ${run()}`, `Garden ${run()}`];
  const refused = await addStreamCamera(gate, guarded.urls[0], LOGIN.user, 'not-the-password');
  await addStreamCamera(garden, guarded.urls[0].replace('/gate', '/nowhere'), LOGIN.user, LOGIN.password);

  // The Cameras list, each row with its reason (generous: the hub pulls the
  // cameras first, which a loaded machine takes seconds to start).
  await page.goto(`${f.hub.base}/cameras`);
  const row = (name: string) => page.getByTestId('camera-row').filter({ hasText: name });
  await expect(row(gate).locator('.status')).toHaveText(/Offline/, { timeout: 30_000 });
  await expect(row(gate).getByTestId('camera-why')).toHaveText('The camera refused the user name or password.', { timeout: 30_000 });
  await expect(row(garden).getByTestId('camera-why')).toHaveText('The camera has no stream at this address, or sends no pictures on it.', { timeout: 30_000 });

  // The live tile.
  await page.goto(`${f.hub.base}/live/${refused.channelId}`);
  const tile = page.getByTestId('live-tile');
  await expect(tile).toHaveAttribute('data-state', 'offline', { timeout: 30_000 });
  await expect(tile.getByTestId('live-why')).toHaveText('The camera refused the user name or password.');

  // The Login tab, where it is put right: the notice goes once the camera
  // takes the new password, without a reload.
  await page.goto(`${f.hub.base}/cameras/configure?channelId=${refused.channelId}`);
  await page.getByRole('tab', { name: 'Login' }).click();
  const why = page.getByTestId('login-why');
  await expect(why).toContainText('The camera refused the user name or password.');
  // Another wrong password: the save's answer is the tab's one notice.
  await page.locator('input[name=password]').fill('still-not-it');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(why).toHaveText('Saved. The camera refused this user name or password; check them against the camera’s own settings.', { timeout: 30_000 });
  await expect(page.locator('.notice')).toHaveCount(1);
  await expect(page.getByText('refused', { exact: false })).toHaveCount(1);
  await page.locator('input[name=password]').fill(LOGIN.password);
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(why).toHaveCount(0, { timeout: 30_000 });
  // The notice goes as soon as the login is taken; pictures follow when the pull has started again.
  await expect.poll(async () => (await f.api.call('GET', `/devices/${refused.deviceId}`)).streamStatus, { timeout: 30_000 }).toBe('live');
  await page.getByRole('link', { name: 'Cameras' }).click();
  await expect(row(gate).locator('.status')).toHaveText(/Online/, { timeout: 30_000 });
  await expect(row(gate).getByTestId('camera-why')).toHaveCount(0);
});

test('a camera that sends sound alone says so, and its page says motion needs video', async ({ page }) => {
  const name = `Doorbell ${run()}`;
  const cam = await addStreamCamera(name, soundOnly.urls[0]);
  // Generous: the hub pulls the camera first.
  await page.goto(`${f.hub.base}/cameras`);
  const row = page.getByTestId('camera-row').filter({ hasText: name });
  await expect(row.locator('.status')).toHaveText(/Online/, { timeout: 30_000 });
  await expect(row.getByTestId('camera-why')).toHaveText('The camera sends sound but no video.', { timeout: 30_000 });

  await page.goto(`${f.hub.base}/cameras/configure?channelId=${cam.channelId}`);
  await page.getByRole('tab', { name: 'Recording' }).click();
  await expect(page.getByTestId('motion-switch')).toBeChecked();
  await expect(page.getByTestId('motion-needs-video')).toHaveText('Motion detection needs video: this camera sends sound alone.', { timeout: 30_000 });
});

test('the Streams tab shows the size of the picture sent from a new address once it is saved', async ({ page }) => {
  const cam = await addStreamCamera(`Shed ${run()}`, sharedCameras()[0]);
  await page.goto(`${f.hub.base}/cameras/configure?channelId=${cam.channelId}`);
  await page.getByRole('tab', { name: 'Streams' }).click();
  const size = page.getByTestId('profile-in-use');
  // Generous: the hub pulls the camera before the tab can measure it.
  await expect(size).toContainText('640 × 360', { timeout: 30_000 });

  const profile = page.getByTestId('profile');
  await profile.getByLabel('Stream address').fill(small.urls[0]);
  await profile.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(profile.getByText('Saved.')).toBeVisible();
  await expect(size).toContainText('320 × 240', { timeout: 30_000 });
});

test('an ONVIF camera moved to an address where nothing answers says so in the Cameras list', async ({ page }) => {
  const name = `Porch ${run()}`;
  const deviceId: string = await f.api.call('POST', '/devices/onvif/add', {
    name, hostname: '127.0.0.1', port: String(onvif.onvifPort), username: 'admin', password: ONVIF_PASSWORD,
  });
  // The Basic tab's save: the device as read, at another port (with the
  // password typed again, which a move does not carry over).
  const moveTo = async (port: number, password?: string) => {
    const device = await f.api.call<any>('GET', `/devices/${deviceId}`);
    return f.api.call<any>('PUT', `/devices/${deviceId}`, { ...device, port, ...(password ? { password } : {}) });
  };
  const dead = await closedPort();
  expect((await moveTo(dead)).code).toBe('camera_not_reached');

  // Every channel of the camera, live from where it was, says where nothing
  // answers (generous: the hub pulls the camera first).
  await page.goto(`${f.hub.base}/cameras`);
  const rows = page.getByTestId('camera-row').filter({ hasText: name });
  await expect(rows.first()).toBeVisible({ timeout: 30_000 });
  const unreached = rows.getByTestId('camera-unreached');
  await expect(unreached).toHaveCount(await rows.count());
  await expect(unreached.first()).toHaveText(
    `Nothing answers at 127.0.0.1:${dead}, the address saved for this camera. The hub goes on pulling its streams from where it did until the camera answers there; check the address in its settings.`,
  );
  await expect(rows.first().locator('.status')).toHaveText(/Online/, { timeout: 30_000 });

  // Back where it answers: the notice goes without a reload.
  expect((await moveTo(onvif.onvifPort, ONVIF_PASSWORD)).code ?? '').toBe('');
  await expect(unreached).toHaveCount(0, { timeout: 30_000 });
});

// A camera added by an address with its login in it: the Cameras page, the
// Basic and the Streams tab, and every answer the pages read, show the
// address with its password masked; saving the Basic tab (a new name) and
// the Streams tab (the address left as shown) keeps the stored password,
// and the hub still pulls the camera with it.
test('an address with a password shows it masked, and saves that leave it keep it', async ({ page }) => {
  const name = `Porch ${run()}`;
  const withLogin = guarded.urls[0].replace('rtsp://', `rtsp://${LOGIN.user}:${LOGIN.password}@`);
  const masked = guarded.urls[0].replace('rtsp://', `rtsp://${LOGIN.user}:******@`);
  const answers: string[] = [];
  page.on('response', async (r) => {
    if (new URL(r.url()).pathname.startsWith('/api/')) answers.push(await r.text().catch(() => ''));
  });
  const cam = await addStreamCamera(name, withLogin);
  const stored = () => sqlite(f.hub.db, `SELECT url FROM profiles WHERE channel_id = (SELECT id FROM channels WHERE device_id = '${cam.deviceId}')`);
  expect(stored()).toBe(withLogin);

  await page.goto(`${f.hub.base}/cameras`);
  const row = page.getByTestId('camera-row').filter({ hasText: name });
  await expect(row.locator('.status')).toHaveText(/Online/, { timeout: 30_000 });

  await page.goto(`${f.hub.base}/cameras/configure?channelId=${cam.channelId}`);
  const address = page.locator('input[name=url]');
  await expect(address).toHaveValue(masked);
  await page.locator('input[name=name]').fill(`${name} renamed`);
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(page.getByText('Saved.', { exact: true })).toBeVisible();
  expect(stored()).toBe(withLogin);

  await page.getByRole('tab', { name: 'Streams' }).click();
  const profile = page.getByTestId('profile');
  await expect(profile.getByLabel('Stream address')).toHaveValue(masked);
  await profile.getByLabel('Profile name').fill('Main stream');
  await profile.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(profile.getByText('Saved.')).toBeVisible();
  expect(stored()).toBe(withLogin);
  expect((await f.api.call('GET', `/devices/${cam.deviceId}`)).streamStatus).toBe('live');

  expect(await page.content()).not.toContain(LOGIN.password);
  expect(answers.length).toBeGreaterThan(3);
  for (const a of answers) expect(a).not.toContain(LOGIN.password);
});
