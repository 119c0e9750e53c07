import { test, expect, hubForFile } from './support/fixtures';
import { cloudCall, sharedCameras, sharedCloud, startCameras, startOnvifCamera, stopAll } from './support/stack';

const f = hubForFile({
  session: true,
  needs: ['GET /cameras/account', 'GET /hub-channels', 'PUT /hub-channels/{id}', 'POST /sync', 'GET /devices/{id}',
    'POST /devices', 'POST /devices/onvif/add',
    'GET /config/hub-channels/{hubChannelId}', 'GET /config/hub-channels/{hubChannelId}/mask', 'POST /config/hub-channels/{hubChannelId}/mask'],
  // Names that sort differently as text and as numbers. The first sync round
  // after sign-in may still be running and write the cloud's names back over
  // a rename made meanwhile, so the names are set again until a finished
  // round has kept them.
  before: async ({ api }) => {
    const names = ['Cam 10', 'Cam 2'];
    for (let attempt = 0; attempt < 5; attempt++) {
      const channels = await f.api.call<any[]>('GET', '/hub-channels');
      if (channels.length === names.length && channels.every((hc, i) => hc.name === names[i])) return;
      for (const [i, hc] of channels.entries()) await f.api.call('PUT', `/hub-channels/${hc.id}`, { ...hc, name: names[i] });
      await f.api.call('POST', '/sync');
    }
    throw new Error('the seeded cameras could not be renamed');
  },
});

test('the seeded cameras are listed under this hub in natural order, and the search narrows them', async ({ page }) => {
  await page.goto(`${f.hub.base}/cameras`);
  const section = page.locator('section[data-section=hub]');
  await expect(section.getByRole('heading', { name: 'This hub' })).toBeVisible();
  await expect(section.getByTestId('camera-row')).toHaveCount(2);
  await expect(section.locator('.row-title')).toHaveText(['Cam 2', 'Cam 10']);

  await page.getByRole('searchbox', { name: 'Search cameras' }).fill('cam 1');
  await expect(page.getByTestId('camera-row')).toHaveCount(1);
  await expect(page.locator('.row-title')).toHaveText(['Cam 10']);
  await page.getByRole('searchbox', { name: 'Search cameras' }).fill('nothing like it');
  await expect(page.getByTestId('camera-row')).toHaveCount(0);
  await expect(page.getByText('No camera matches the search.')).toBeVisible();
});

test('a recording switch turned off outside the page shows after a reload', async ({ page }) => {
  const cams = await f.api.call<any[]>('GET', '/cameras/account');
  const cam = cams.find((c) => c.name === 'Cam 2');
  await page.goto(`${f.hub.base}/cameras/configure?channelId=${cam.channelId}`);
  await page.getByRole('tab', { name: 'Recording' }).click();
  await expect(page.getByTestId('recording-switch')).toBeChecked();

  const hc = await f.api.call('GET', `/hub-channels/${cam.hubChannelId}`);
  await f.api.call('PUT', `/hub-channels/${hc.id}`, { ...hc, isDeviceRecordingEnabled: false });
  await page.reload();
  await page.getByRole('tab', { name: 'Recording' }).click();
  await expect(page.getByTestId('recording-switch')).not.toBeChecked();
});

test('a drawn 4 x 4 zone is what is saved, and it comes back after a reload', async ({ page }) => {
  const cams = await f.api.call<any[]>('GET', '/cameras/account');
  const cam = cams.find((c) => c.name === 'Cam 10');
  await page.goto(`${f.hub.base}/cameras/configure?channelId=${cam.channelId}`);
  await page.getByRole('tab', { name: 'Debug' }).click();
  const grid = page.getByTestId('mask-grid');
  await expect(grid).toBeVisible();
  // Drawn over a picture of the camera as it is now, taken from its live stream.
  await expect(grid).toHaveAttribute('data-picture', 'live', { timeout: 20_000 });
  expect(await grid.evaluate((el) => getComputedStyle(el).backgroundImage)).toMatch(/^url\("blob:/);
  const box = (await grid.boundingBox())!;
  const cell = { w: box.width / 16, h: box.height / 16 };
  // From the middle of cell (2, 3) to the middle of cell (5, 6).
  await page.mouse.move(box.x + cell.w * 2.5, box.y + cell.h * 3.5);
  await page.mouse.down();
  await page.mouse.move(box.x + cell.w * 4, box.y + cell.h * 5, { steps: 4 });
  await page.mouse.move(box.x + cell.w * 5.5, box.y + cell.h * 6.5, { steps: 4 });
  await page.mouse.up();
  await expect(page.getByTestId('mask-zone')).toHaveCount(1);

  const saved = page.waitForRequest((r) => r.url().endsWith('/mask') && r.method() === 'POST');
  await page.getByRole('button', { name: 'Save zones' }).click();
  expect((await saved).postDataJSON()).toEqual({ zones: [{ x: 2, y: 3, width: 4, height: 4 }] });
  await expect(page.getByText('Zones saved.')).toBeVisible();

  await page.reload();
  await page.getByRole('tab', { name: 'Debug' }).click();
  await expect(page.getByTestId('mask-zone')).toHaveCount(1);
  const stored = await f.api.call('GET', `/config/hub-channels/${cam.hubChannelId}/mask`);
  expect(stored.zones).toEqual([{ x: 2, y: 3, width: 4, height: 4 }]);
});

test('leaving a page with unsaved changes asks first', async ({ page }) => {
  const cams = await f.api.call<any[]>('GET', '/cameras/account');
  await page.goto(`${f.hub.base}/cameras/configure?channelId=${cams[0].channelId}`);
  await page.locator('input[name=name]').fill('Renamed but not saved');
  await page.getByRole('link', { name: 'Events' }).click();
  const dialog = page.getByRole('dialog', { name: 'Unsaved changes' });
  await expect(dialog).toBeVisible();
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await expect(page).toHaveURL(/\/cameras\/configure/);
  await page.getByRole('link', { name: 'Events' }).click();
  await page.getByRole('dialog', { name: 'Unsaved changes' }).getByRole('button', { name: 'Discard' }).click();
  await expect(page).toHaveURL(/\/events$/);
});

test('the motion switch has one value on the page: saving another tab keeps it', async ({ page }) => {
  const cams = await f.api.call<any[]>('GET', '/cameras/account');
  const cam = cams.find((c) => c.name === 'Cam 2');
  const stored = () => f.api.call('GET', `/hub-channels/${cam.hubChannelId}`);
  await page.goto(`${f.hub.base}/cameras/configure?channelId=${cam.channelId}`);
  await page.getByRole('tab', { name: 'Recording' }).click();
  await expect(page.getByTestId('motion-switch')).toBeChecked();
  await page.getByTestId('motion-switch').uncheck({ force: true });
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(page.getByText('Saved.')).toBeVisible();
  expect((await stored()).isMotionDetectionEnabled).toBe(false);

  // The debug settings show the switch as saved, and saving them leaves it alone.
  await page.getByRole('tab', { name: 'Debug' }).click();
  await expect(page.getByTestId('debug-motion-switch')).not.toBeChecked();
  await page.getByLabel('Frames per second').fill('5');
  // "Saved." still shows from the last save: the answer to this one is what to wait for.
  const debugSaved = () =>
    page.waitForResponse((r) => r.url().includes('/config/hub-channels/') && r.request().method() === 'PUT');
  let answer = debugSaved();
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  expect((await answer).request().postDataJSON().motionDetection).not.toHaveProperty('enabled');
  await expect(page.getByText('Saved.')).toBeVisible();
  expect((await stored()).isMotionDetectionEnabled).toBe(false);
  expect((await f.api.call('GET', `/config/hub-channels/${cam.hubChannelId}`)).frameCapture.frameRate).toBe(5);

  // Turned on where the debug settings are, it shows on the Recording tab.
  await page.getByTestId('debug-motion-switch').check({ force: true });
  answer = debugSaved();
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  expect((await answer).ok()).toBe(true);
  await expect(page.getByText('Saved.')).toBeVisible();
  expect((await stored()).isMotionDetectionEnabled).toBe(true);
  await page.getByRole('tab', { name: 'Recording' }).click();
  await expect(page.getByTestId('motion-switch')).toBeChecked();
  await expect(page.getByRole('button', { name: 'Save', exact: true })).toBeDisabled();
});

// A sync round's answer overwrites the records it carries, so a rename made
// while one is under way can be undone (the hub's sync runs 2 s after the
// last change). Waits until the camera has reached the cloud and no round
// has run for a while.
async function syncSettled(deviceId: string) {
  await expect
    .poll(
      async () => {
        const account = await cloudCall(sharedCloud(), 'GET', '/account');
        if (!account.devices.some((d: any) => d.id === deviceId)) return false;
        const { entries } = await cloudCall(sharedCloud(), 'GET', '/journal?op=PostApiV2Sync');
        const last = entries[entries.length - 1];
        return !!last && last.answered !== null && Date.now() - last.answered > 3000;
      },
      { timeout: 30_000, intervals: [500] },
    )
    .toBe(true);
}

// Last: it adds a camera to the hub that the tests above count.
test('a stream camera added by hand asks no port, and its new name shows everywhere', async ({ page }) => {
  await page.goto(`${f.hub.base}/cameras`);
  await page.getByRole('button', { name: 'Add camera' }).first().click();
  await page.getByRole('button', { name: /Enter by hand/ }).click();
  await page.locator('input[name=name]').fill('Carport');
  await expect(page.locator('input[name=port]')).toBeVisible();
  await page.locator('input[name=address]').fill(sharedCameras()[0]);
  await expect(page.locator('input[name=port]')).toHaveCount(0);
  const added = page.waitForResponse((r) => r.url().endsWith('/api/v1/devices') && r.request().method() === 'POST');
  await page.getByRole('dialog').getByRole('button', { name: 'Add', exact: true }).click();
  const answer = await added;
  expect(answer.status(), await answer.text()).toBe(201);
  const deviceId: string = await answer.json();
  await syncSettled(deviceId);

  // New cameras watch motion but record nothing: the row says what clips need.
  const row = page.getByTestId('camera-row').filter({ hasText: 'Carport' });
  await expect(row.getByTestId('clips-hint')).toBeVisible();
  await row.getByRole('button', { name: 'Configure' }).click();
  await expect(page.getByRole('heading', { name: 'Carport' })).toBeVisible();
  await expect(page.locator('input[name=port]')).toHaveCount(0);
  await expect(page.locator('input[name=url]')).toHaveValue(sharedCameras()[0]);
  await page.locator('input[name=name]').fill('Front gate');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(page.getByText('Saved.')).toBeVisible();
  await expect(page.getByRole('heading', { name: 'Front gate' })).toBeVisible();

  const cam = (await f.api.call<any[]>('GET', '/cameras/account')).find((c) => c.deviceId === deviceId);
  expect(cam.name).toBe('Front gate');
  expect((await f.api.call('GET', `/devices/${deviceId}`)).name).toBe('Front gate');
  await page.getByRole('link', { name: 'Cameras' }).click();
  await expect(page.getByTestId('camera-row').filter({ hasText: 'Front gate' })).toHaveCount(1);
  await expect(page.getByTestId('camera-row').filter({ hasText: 'Carport' })).toHaveCount(0);
  await page.goto(`${f.hub.base}/live/${cam.channelId}`);
  await expect(page.getByRole('heading', { name: 'Front gate' })).toBeVisible();

  // Online by the same rule as the camera list once the hub pulls it, with
  // the times it was made.
  await expect.poll(async () => (await f.api.call('GET', `/devices/${deviceId}`)).isOnline, { timeout: 30_000 }).toBe(true);
  const device = await f.api.call('GET', `/devices/${deviceId}`);
  for (const t of [device.createdAt, device.updatedAt, device.channels[0].createdAt, device.channels[0].modifiedAt]) {
    expect(Math.abs(Date.now() - t)).toBeLessThan(3_600_000);
  }
});

// After the camera added above: the list of an open page follows the hub.
test('a camera added elsewhere shows on the open Cameras page, online, without a reload', async ({ page }) => {
  await page.goto(`${f.hub.base}/cameras`);
  const rows = page.locator('section[data-section=hub]').getByTestId('camera-row');
  await expect(rows.first()).toBeVisible();
  const row = rows.filter({ hasText: 'Side door' });
  await expect(row).toHaveCount(0);
  const reloads: string[] = [];
  page.on('framenavigated', (frame) => frame === page.mainFrame() && reloads.push(frame.url()));

  // Added through the API, as the command line or another page would.
  const deviceId: string = await f.api.call('POST', '/devices', { name: 'Side door', url: sharedCameras()[1], deviceType: 'stream', username: '', password: '' });
  // Generous: the hub pulls the stream first (RTSP set-up on a loaded machine).
  await expect(row).toHaveCount(1, { timeout: 30_000 });
  await expect(row.locator('.status')).toHaveText(/Online/, { timeout: 30_000 });
  const cam = (await f.api.call<any[]>('GET', '/cameras/account')).find((c) => c.deviceId === deviceId);
  expect(cam.status).toBe('online');
  expect(reloads).toEqual([]);
});

// Last as well: a camera added by its stream address reports no size.
test('the Streams tab shows the size of the picture a camera sends, not the motion frame', async ({ page }) => {
  const deviceId: string = await f.api.call('POST', '/devices', { name: 'Shed', url: sharedCameras()[0], deviceType: 'stream', username: '', password: '' });
  const device = await f.api.call('GET', `/devices/${deviceId}`);
  expect(device.channels[0].profiles[0].width ?? 0).toBe(0);
  const cam = (await f.api.call<any[]>('GET', '/cameras/account')).find((c) => c.deviceId === deviceId);
  // The first shared camera sends 640 x 360; motion runs on frames 320 pixels wide.
  await expect
    .poll(async () => (await f.api.call('GET', `/config/hub-channels/${cam.hubChannelId}/mask`)).frameWidth, { timeout: 30_000 })
    .toBe(320);
  await page.goto(`${f.hub.base}/cameras/configure?channelId=${cam.channelId}`);
  await page.getByRole('tab', { name: 'Streams' }).click();
  await expect(page.getByTestId('profile-in-use')).toContainText('640 × 360', { timeout: 30_000 });
});

// A login saved in the Login tab is tried on the camera: one it refuses is
// saved all the same, and the tab says the camera refused it.
test('the Login tab says when the camera refuses the login saved', async ({ page }) => {
  const cameras = await startCameras(['/gate'], ['--width', '320', '--height', '240', '--user', 'viewer', '--password', 'cam-Pa55']);
  try {
    const deviceId: string = await f.api.call('POST', '/devices', { name: 'Gate', url: cameras.urls[0], deviceType: 'stream', username: 'viewer', password: 'cam-Pa55' });
    const cam = (await f.api.call<any[]>('GET', '/cameras/account')).find((c) => c.deviceId === deviceId);
    await page.goto(`${f.hub.base}/cameras/configure?channelId=${cam.channelId}`);
    await page.getByRole('tab', { name: 'Login' }).click();
    const save = page.getByRole('button', { name: 'Save', exact: true });
    await page.locator('input[name=password]').fill('wrong');
    await save.click();
    await expect(page.getByText(/^Saved\. The camera refused this user name or password/)).toBeVisible();
    await page.locator('input[name=password]').fill('cam-Pa55');
    await save.click();
    await expect(page.getByText('Saved.', { exact: true })).toBeVisible();
  } finally {
    await stopAll(cameras.child);
  }
});

// The hub keeps a camera's stored password only for the address and user
// name it was saved with: an edit that moves the address, or changes the
// user name, without a password says so beside the field.
test('an address or user name edited without a password asks for the new one', async ({ page }) => {
  const deviceId: string = await f.api.call('POST', '/devices', { name: 'Porch', url: 'rtsp://admin:Qx7k@127.0.0.1:1/live', deviceType: 'stream', username: 'admin', password: 'Qx7k' });
  const cam = (await f.api.call<any[]>('GET', '/cameras/account')).find((c) => c.deviceId === deviceId);
  await page.goto(`${f.hub.base}/cameras/configure?channelId=${cam.channelId}`);
  await page.getByRole('tab', { name: 'Streams' }).click();
  const url = page.locator('input[name=streamUrl]');
  const forAddress = page.getByText('type the password for the new address');
  await expect(url).toHaveValue('rtsp://admin:******@127.0.0.1:1/live');
  const edits: [string, boolean][] = [
    ['rtsp://admin:******@127.0.0.1:1/other', false],
    ['rtsp://admin:******@127.0.0.2:1/live', true],
    ['rtsp://127.0.0.1:2/live', true],
    ['rtsp://viewer:******@127.0.0.1:1/live', true],
    ['rtsp://admin:n3w@127.0.0.2:1/live', false],
  ];
  for (const [edit, asked] of edits) {
    await url.fill(edit);
    await expect(forAddress, edit).toHaveCount(asked ? 1 : 0);
  }
  await page.getByRole('tab', { name: 'Login' }).click();
  await page.locator('input[name=username]').fill('viewer');
  await expect(page.getByText('type the password for the new user name')).toBeVisible();
  await page.locator('input[name=password]').fill('n3w');
  await expect(page.getByText('type the password for the new user name')).toHaveCount(0);
});

// The same for an ONVIF camera's host and port on its Basic tab.
test('an ONVIF camera moved to another host or port asks for the password there', async ({ page }) => {
  const onvif = await startOnvifCamera('cam-Pa55');
  try {
    const id: string = await f.api.call('POST', '/devices/onvif/add', {
      name: 'Gate', hostname: '127.0.0.1', port: String(onvif.onvifPort), username: 'admin', password: 'cam-Pa55',
    });
    const cam = (await f.api.call<any[]>('GET', '/cameras/account')).find((c) => c.deviceId === id);
    await page.goto(`${f.hub.base}/cameras/configure?channelId=${cam.channelId}`);
    const host = page.locator('input[name=host]');
    const port = page.getByLabel('Port', { exact: true });
    await expect(host).toHaveValue('127.0.0.1');
    const forAddress = page.getByText('type the password for the new address');
    const edits: [string, string, boolean][] = [
      ['127.0.0.2', String(onvif.onvifPort), true],
      ['127.0.0.1', String(onvif.onvifPort + 1), true],
      ['127.0.0.1', String(onvif.onvifPort), false],
    ];
    for (const [h, p, asked] of edits) {
      await host.fill(h);
      await port.fill(p);
      await expect(forAddress, `${h}:${p}`).toHaveCount(asked ? 1 : 0);
    }
  } finally {
    await stopAll(onvif.child);
  }
});
