// A save the hub refuses for what one field holds says so beside that field,
// says no "Saved.", and leaves what the hub holds as it was.
import type { Locator, Page } from '@playwright/test';
import { test, expect, hubForFile } from './support/fixtures';
import { startOnvifCamera, stopAll } from './support/stack';

const f = hubForFile({
  session: true,
  needs: ['GET /cameras/account', 'GET /devices/{id}', 'PUT /devices/{id}', 'POST /devices', 'POST /devices/onvif/add',
    'PUT /profiles/{id}', 'GET /config/hub-channels/{hubChannelId}', 'PUT /config/hub-channels/{hubChannelId}',
    'GET /hub-channels/{id}'],
});

// The refusal shown in the field around an input.
const errorOf = (root: Page | Locator, input: string) => root.locator(`label.field:has(${input}) .field-error`);

async function firstCamera() {
  const cams = await f.api.call<any[]>('GET', '/cameras/account');
  const cam = cams.find((c) => c.hubChannelId);
  expect(cam).toBeTruthy();
  return cam;
}

test('the Streams tab says beside the address why one is refused, and the stream keeps its own', async ({ page }) => {
  const cam = await firstCamera();
  const before = await f.api.call('GET', `/devices/${cam.deviceId}`);
  const pulled: string = before.channels[0].profiles[0].url;
  await page.goto(`${f.hub.base}/cameras/configure?channelId=${cam.channelId}`);
  await page.getByRole('tab', { name: 'Streams' }).click();
  const form = page.getByTestId('profile').first();
  const cases: [string, RegExp][] = [
    ['hello world', /^"hello world" is not an address: give the rtsp:\/\/ or rtsps:\/\/ address/],
    ['http://127.0.0.1:9/video.mjpg', /^"http:\/\/127\.0\.0\.1:9\/video\.mjpg" uses http:\/\/: the hub pulls a camera’?'?s stream over RTSP/],
    ['', /^Required: give the rtsp:\/\/ or rtsps:\/\/ address/],
  ];
  for (const [typed, said] of cases) {
    await form.locator('input[name=streamUrl]').fill(typed);
    await form.getByRole('button', { name: 'Save', exact: true }).click();
    await expect(errorOf(form, 'input[name=streamUrl]')).toHaveText(said);
    await expect(form.getByText('Saved.')).toHaveCount(0);
    await expect(form.locator('.notice')).toHaveCount(0);
  }
  const after = await f.api.call('GET', `/devices/${cam.deviceId}`);
  expect(after.channels[0].profiles[0].url).toBe(pulled);
});

test('the Debug tab says beside a number that 0 is none it takes, and stores nothing', async ({ page }) => {
  const cam = await firstCamera();
  const before = await f.api.call('GET', `/config/hub-channels/${cam.hubChannelId}`);
  await page.goto(`${f.hub.base}/cameras/configure?channelId=${cam.channelId}`);
  await page.getByRole('tab', { name: 'Debug' }).click();
  const field = page.locator('label.field', { hasText: 'Longest processing time (ms)' });
  await field.locator('input').fill('0');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(field.locator('.field-error')).toHaveText('Must be between 1 and 5000');
  await expect(page.getByText('Saved.')).toHaveCount(0);
  expect(await f.api.call('GET', `/config/hub-channels/${cam.hubChannelId}`)).toEqual(before);
});

test('in Serbian, the hub’s refusals show beside the field in Serbian, and nothing is stored', async ({ page }) => {
  await page.addInitScript(() => localStorage.setItem('language', '"sr"'));
  const cam = await firstCamera();
  const device = await f.api.call('GET', `/devices/${cam.deviceId}`);
  const config = await f.api.call('GET', `/config/hub-channels/${cam.hubChannelId}`);
  await page.goto(`${f.hub.base}/cameras/configure?channelId=${cam.channelId}`);
  await page.getByRole('tab', { name: 'Tokovi' }).click();
  const form = page.getByTestId('profile').first();
  const cases: [string, string][] = [
    ['hello world', '„hello world“ nije adresa: upiši rtsp:// ili rtsps:// adresu sa koje se uzima tok kamere, na primer rtsp://192.168.1.20:554/stream1'],
    ['http://127.0.0.1:9/v', '„http://127.0.0.1:9/v“ koristi http://: hab uzima tok kamere preko RTSP-a; upiši rtsp:// ili rtsps:// adresu sa koje se uzima tok kamere, na primer rtsp://192.168.1.20:554/stream1'],
    ['rtsp://10.0.0 .5/live', '„rtsp://10.0.0 .5/live“: njen host „10.0.0 .5“ sadrži razmak'],
    ['rtsp://10.0.0.5:99999/live', '„rtsp://10.0.0.5:99999/live“: njen port „99999“ nije broj od 1 do 65535'],
  ];
  for (const [typed, said] of cases) {
    await form.locator('input[name=streamUrl]').fill(typed);
    await form.getByRole('button', { name: 'Sačuvaj', exact: true }).click();
    await expect(errorOf(form, 'input[name=streamUrl]')).toHaveText(said);
  }
  await page.getByRole('tab', { name: 'Otklanjanje grešaka' }).click();
  const field = page.locator('label.field', { hasText: 'Najduža obrada (ms)' });
  await field.locator('input').fill('0');
  await page.getByRole('button', { name: 'Sačuvaj', exact: true }).click();
  await expect(field.locator('.field-error')).toHaveText('Mora biti između 1 i 5000');
  expect(await f.api.call('GET', `/devices/${cam.deviceId}`)).toEqual(device);
  expect(await f.api.call('GET', `/config/hub-channels/${cam.hubChannelId}`)).toEqual(config);
});

test('the AI tab says beside the interval that it is out of range, and stores nothing', async ({ page }) => {
  const cam = await firstCamera();
  const before = await f.api.call('GET', `/hub-channels/${cam.hubChannelId}`);
  await page.goto(`${f.hub.base}/cameras/configure?channelId=${cam.channelId}`);
  await page.getByRole('tab', { name: 'AI' }).click();
  const field = page.locator('label.field', { hasText: 'Interval (s)' });
  await field.locator('input').fill('0');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await expect(field.locator('.field-error')).toHaveText('From 1 to 3600 seconds.');
  await expect(page.locator('.notice')).toHaveCount(0);
  expect(await f.api.call('GET', `/hub-channels/${cam.hubChannelId}`)).toEqual(before);
});

test('the Add dialog says what is wrong with an http:// address and what it takes', async ({ page }) => {
  const devices = (await f.api.call<any[]>('GET', '/devices')).length;
  await page.goto(`${f.hub.base}/cameras`);
  await page.getByRole('button', { name: 'Add camera' }).first().click();
  await page.getByRole('button', { name: /Enter by hand/ }).click();
  const dialog = page.getByRole('dialog');
  await dialog.locator('input[name=name]').fill('Porch');
  await dialog.locator('input[name=address]').fill('http://127.0.0.1:9/video.mjpg');
  await dialog.getByRole('button', { name: 'Add', exact: true }).click();
  await expect(errorOf(dialog, 'input[name=address]')).toContainText('uses http://');
  await expect(errorOf(dialog, 'input[name=address]')).toContainText('give the rtsp:// or rtsps:// address');
  expect((await f.api.call<any[]>('GET', '/devices')).length).toBe(devices);
});

test('an ONVIF camera’s Basic tab says beside the host what is wrong with one, and the camera stays', async ({ page }) => {
  const onvif = await startOnvifCamera('cam-Pa55');
  try {
    const id: string = await f.api.call('POST', '/devices/onvif/add', {
      name: 'Gate', hostname: '127.0.0.1', port: String(onvif.onvifPort), username: 'admin', password: 'cam-Pa55',
    });
    const before = await f.api.call('GET', `/devices/${id}`);
    const cam = (await f.api.call<any[]>('GET', '/cameras/account')).find((c) => c.deviceId === id);
    await page.goto(`${f.hub.base}/cameras/configure?channelId=${cam.channelId}`);
    const host = page.locator('input[name=host]');
    await expect(host).toHaveValue('127.0.0.1');
    const cases: [string, RegExp][] = [
      // Said by the page before anything is sent.
      ['', /IP address or host name is required/],
      ['10.99 .3.3', /has no spaces/],
      // Said by the hub.
      ['10.99.3.3/onvif', /^"10\.99\.3\.3\/onvif" is an address, not a host/],
    ];
    for (const [typed, said] of cases) {
      await host.fill(typed);
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      await expect(errorOf(page, 'input[name=host]')).toHaveText(said);
      await expect(page.getByText('Saved.')).toHaveCount(0);
    }
    const after = await f.api.call('GET', `/devices/${id}`);
    expect([after.host, after.port, after.url]).toEqual([before.host, before.port, before.url]);
  } finally {
    await stopAll(onvif.child);
  }
});
